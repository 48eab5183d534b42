// The FTP test server fixture, driven by curl: if it records or stores wrongly, every FTP
// client test built on it would pass or fail for the wrong reason.
#include "FtpServerPeer.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr int CurlCouldNotConnect = 7;

struct TTransferMode {
    const char* Name;
    QStringList CurlOptions;
    const char* DataCommand; // the command that opens the data connection
};

class FtpServerPeerTest : public testing::TestWithParam<TTransferMode> {
  protected:
    void SetUp() override { ASSERT_TRUE(QDir(Folder.QPath()).mkpath("root")); }

    QString Root() const { return Folder.File("root"); }

    // curl's exit code for storing `localFile` as `remoteName` (127: curl did not run).
    int CurlUpload(const TFtpServerPeer& server, const QString& localFile,
                   const QString& remoteName) const {
        QProcess curl;
        const QString url =
            QStringLiteral("ftp://user:secret@127.0.0.1:%1/%2").arg(server.Port()).arg(remoteName);
        curl.start("curl", QStringList{"-s", "-S", "--max-time", "20", "-T", localFile, url} +
                               GetParam().CurlOptions);
        if (!curl.waitForFinished(30000) || curl.exitStatus() != QProcess::NormalExit)
            return 127;
        return curl.exitCode();
    }

    QByteArray SampleFile(const QString& name, int size) const {
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7 + i / 251);
        WriteTextFile(Folder.File(name), bytes);
        return bytes;
    }

    TTempDir Folder;
};

TEST_P(FtpServerPeerTest, StoresTheFileAndRecordsEveryCommandUnmasked) {
    TFtpServerPeer server(Root(), "user", "secret");
    const QByteArray sent = SampleFile("local.bin", 200000);

    ASSERT_EQ(CurlUpload(server, Folder.File("local.bin"), "snap.jpg"), 0);

    EXPECT_EQ(ReadTextFile(Root() + "/snap.jpg"), sent);
    const QStringList commands = server.Commands();
    EXPECT_EQ(commands.value(0), "USER user");
    EXPECT_EQ(commands.value(1), "PASS secret");
    EXPECT_TRUE(commands.contains("STOR snap.jpg")) << testing::PrintToString(commands);
    const auto isDataCommand = [](const QString& line) {
        return line.startsWith(GetParam().DataCommand);
    };
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), isDataCommand))
        << testing::PrintToString(commands);
}

TEST_P(FtpServerPeerTest, RestartsOnTheSamePortAndKeepsTheRecord) {
    TFtpServerPeer server(Root(), "user", "secret");
    SampleFile("a.bin", 1000);
    ASSERT_EQ(CurlUpload(server, Folder.File("a.bin"), "first.bin"), 0);
    const int port = server.Port();

    server.Stop();
    EXPECT_FALSE(server.Running());
    EXPECT_EQ(CurlUpload(server, Folder.File("a.bin"), "refused.bin"), CurlCouldNotConnect);

    server.Start();
    EXPECT_EQ(server.Port(), port);
    ASSERT_EQ(CurlUpload(server, Folder.File("a.bin"), "second.bin"), 0);
    EXPECT_TRUE(QFile::exists(Root() + "/second.bin"));
    EXPECT_FALSE(QFile::exists(Root() + "/refused.bin"));
    const QStringList commands = server.Commands();
    EXPECT_TRUE(commands.contains("STOR first.bin"));
    EXPECT_TRUE(commands.contains("STOR second.bin"));

    server.ClearCommands();
    EXPECT_TRUE(server.Commands().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FtpServerPeerTest,
    testing::Values(TTransferMode{"Passive", {"--ftp-pasv", "--disable-epsv"}, "PASV"},
                    TTransferMode{"Active", {"-P", "127.0.0.1", "--disable-eprt"}, "PORT"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(FtpServerPeerStart, FailureThrowsWithTheServersOwnMessage) {
    try {
        TFtpServerPeer server("/nonexistent/kamvero", "user", "secret");
        FAIL() << "started on a missing root";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no such directory"), std::string::npos)
            << error.what();
    }
}

} // namespace
