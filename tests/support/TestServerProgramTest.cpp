// The standalone servers as scripts and benchmarks use them: started as a
// process, each prints its port, serves (a folder's files, or a scenario's
// update answers) and stops on SIGTERM or when its time is up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "httpclient/CurlHttpClient.h"
#include "httpclient/HttpClientException.h"
#include "httpclient/HttpClientLib.h"
#include "platform/Spawn.h"
#include "support/LoopbackServer.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"

namespace {

// Holds the child's pid and the first number it wrote to stdout. The port stays 0 when the child
// closes stdout without printing a number, as a program that stops at its usage message does.
struct Started {
    pid_t pid = -1;
    int port = 0;
};

// Spawns `args[0]` with stdout on a pipe and reads one decimal number from it. The parent closes
// its write end right after spawning, so `fscanf` meets end of file once the child exits or closes
// stdout, instead of waiting on the parent's own copy.
Started Start(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    orv::platform::SpawnOptions options;
    options.argv = args;
    options.stdOut = orv::platform::ChildFd::From(out[1]);
    options.closeOthers = false;
    Started started;
    started.pid = orv::platform::Spawn(options).pid;
    close(out[1]);
    FILE* reader = fdopen(out[0], "r");
    // Closing the `FILE` also closes `out[0]`. When `fdopen` fails, the port is left at 0.
    if (!reader || fscanf(reader, "%d", &started.port) != 1) started.port = 0;
    if (reader) fclose(reader);
    return started;
}

// Gives the exit status of a child that exited normally, for example 2 for a usage error.
// Otherwise it gives -1, both for a signal death and when the wait itself fails.
int WaitExit(pid_t pid) {
    const int status = orv::platform::WaitChild(pid).value_or(-1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends `request` over plain HTTP and reads until the server closes.
std::string Exchange(int port, const std::string& request) {
    // Each call makes one request on its own connection and reads until `recv` returns 0 or fails,
    // so it depends on the server closing the connection after answering. `MSG_NOSIGNAL` keeps a
    // peer that has gone away from raising SIGPIPE here, and a short send yields an empty answer.
    std::string answer;
    int fd = orvtest::ConnectLoopback(port);
    if (fd < 0) return answer;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

}  // namespace

// Serves over TLS with the test PKI, and the client trusts its CA. The zip file must come back
// byte for byte. A missing file, a folder, and a parent-folder path (both plain and
// percent-encoded) must each fail with status 404.
TEST(TestServerProgramTest, ServesAFolderUntilSigterm) {
    const orvtest::TestPki& pki = orvtest::TestPki::Get();
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("orv-serve-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "packages");
    std::ofstream(root / "packages" / "lib.zip", std::ios::binary) << "PK-bytes";

    Started server = Start({ORV_TEST_SERVER, "--root", root.string(), "--cert", pki.serverCert,
                            "--key", pki.serverKey, "--seconds", "60"});
    ASSERT_GT(server.pid, 0);
    ASSERT_GT(server.port, 0);
    std::wstring base = L"https://127.0.0.1:" + std::to_wstring(server.port);

    // The default CA file is process-wide, so it is set back to empty at the end and later tests
    // do not inherit it.
    ORVHttpClientLib::SetDefaultCaFile(pki.caCert);
    ORVHttpClientLib::CurlHttpClient client;
    client.ResponseContentType = L"application/zip";
    std::vector<unsigned char> body = client.Get((base + L"/packages/lib.zip").c_str());
    EXPECT_EQ(std::string(body.begin(), body.end()), "PK-bytes");
    client.ResponseContentType.clear();
    for (const wchar_t* path :
         {L"/packages/missing.zip", L"/packages", L"/../etc/passwd", L"/%2e%2e/etc/passwd"}) {
        try {
            client.Get((base + path).c_str());
            ADD_FAILURE() << "served " << std::string(path, path + wcslen(path));
        } catch (const ORVHttpClientLib::HttpClientException& e) {
            EXPECT_EQ(client.HttpStatus, 404);
        }
    }

    // SIGTERM has to end the server with exit status 0 rather than a signal death.
    kill(server.pid, SIGTERM);
    EXPECT_EQ(WaitExit(server.pid), 0);
    ORVHttpClientLib::SetDefaultCaFile("");
    std::filesystem::remove_all(root);
}

TEST(TestServerProgramTest, StopsWhenItsTimeIsUp) {
    const orvtest::TestPki& pki = orvtest::TestPki::Get();
    auto start = std::chrono::steady_clock::now();
    // `--plain` needs no certificate, and the PKI folder only serves as an existing root. The
    // 10-second bound shows that `--seconds 1` alone ended the process.
    Started server = Start({ORV_TEST_SERVER, "--root", pki.dir, "--plain", "--seconds", "1"});
    ASSERT_GT(server.port, 0);
    EXPECT_EQ(WaitExit(server.pid), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TestServerProgramTest, MakesAPki) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orv-made-pki-" + std::to_string(getpid()));
    // `--make-pki` exits without printing a port, so only the exit status and the written files
    // are checked here.
    Started maker = Start({ORV_TEST_SERVER, "--make-pki", dir.string()});
    EXPECT_EQ(WaitExit(maker.pid), 0);
    for (const char* name :
         {"ca.pem", "server.pem", "server.key", "client.p12", "client-legacy.p12"})
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    std::filesystem::remove_all(dir);
}

// The scenario holds one release file and a version line. A `getfilelist` POST must get a 200
// answer that carries that version and lists the file by its path relative to `program_folder`.
TEST(TestServerProgramTest, UpdateServerAnswersFromItsScenarioUntilSigterm) {
    orvtest::TempFolder scenario("orv-update-scenario");
    std::filesystem::create_directories(scenario.File("release/program_folder"));
    std::ofstream(scenario.File("release/program_folder/host.bin"), std::ios::binary) << "bytes";
    std::ofstream(scenario.File("scenario.txt")) << "version 3.1.1.2\n";

    Started server =
        Start({ORV_UPDATE_TEST_SERVER, "--scenario", scenario.Path(), "--seconds", "60"});
    ASSERT_GT(server.pid, 0);
    ASSERT_GT(server.port, 0);
    const std::string body =
        "<?xml version=\"1.0\"?><ORV><Request><Header><SubType>getfilelist</SubType>"
        "</Header></Request></ORV>";
    const std::string answer =
        Exchange(server.port,
                 "POST /cgi-bin/upgradeapp.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("<Version>3.1.1.2</Version>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<Path>host.bin</Path>"), std::string::npos) << answer;

    kill(server.pid, SIGTERM);
    EXPECT_EQ(WaitExit(server.pid), 0);
}

// Every line must end with exit status 2 and no printed port. The lines cover missing arguments,
// HTTPS without a certificate, an option the program does not accept, and the update server given
// `--cert` alone or `--plain`.
TEST(TestServerProgramTest, BadCommandLinesGetTheUsage) {
    const std::vector<std::vector<std::string>> lines = {
        {ORV_TEST_SERVER},
        {ORV_TEST_SERVER, "--root"},
        {ORV_TEST_SERVER, "--root", "/tmp"},  // https without a certificate
        {ORV_TEST_SERVER, "--root", "/tmp", "--plain", "--port", "1"},
        {ORV_UPDATE_TEST_SERVER},
        {ORV_UPDATE_TEST_SERVER, "--scenario", "/tmp", "--cert", "cert.pem"},
        {ORV_UPDATE_TEST_SERVER, "--scenario", "/tmp", "--plain"},
    };
    for (const std::vector<std::string>& line : lines) {
        Started started = Start(line);
        ASSERT_GT(started.pid, 0);
        EXPECT_EQ(started.port, 0);
        EXPECT_EQ(WaitExit(started.pid), 2) << line.size() << " words from " << line[0];
    }
}
