#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "bridge/Download.h"
#include "bridge/LibraryConfig.h"
#include "bridge/ProvisioningFixture.h"
#include "host/HostException.h"
#include "host/TextUtils.h"
#include "httpclient/HttpClientLib.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"
#include "support/SquidProxy.h"
#include "support/TestPki.h"
#include "support/TestServer.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override { ORVHttpClientLib::SetDefaultCaFile(orvtest::TestPki::Get().caCert); }
    void TearDown() override { ORVHttpClientLib::SetDefaultCaFile(""); }
    orvtest::ProvisioningFolders folders;
};

TEST_F(DownloadTest, BodyOfASuccessAnd10019ForAnyClientFailure) {
    const auto& pki = orvtest::TestPki::Get();
    orvtest::TestServer server(
        {.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey, .clientCaFile = ""});
    server.Route("/config.sig", {.status = 200,
                                 .headers = {{"Content-Type", "application/octet-stream"}},
                                 .body = std::string("ORVSIG1\0binary", 14)});
    std::vector<char> out = {'o', 'l', 'd'};
    Download download;
    download.Execute(server.WideUrl("/config.sig"), out, 1000);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("ORVSIG1\0binary", 14));

    {
        try {
            download.Execute(server.WideUrl("/missing.zip"), out, 1000);
            ADD_FAILURE() << "no exception";
        } catch (const HostException& e) {
            EXPECT_EQ(e.GetCode(), 10019);
            const std::string prefix = "DownloadFileFromURL(): http status code: ";
            ASSERT_EQ(e.GetMessage().rfind(prefix, 0), 0u) << e.GetMessage();
            int clientCode = std::stoi(e.GetMessage().substr(prefix.size()));
            EXPECT_GE(clientCode, 101);
            EXPECT_LE(clientCode, 150);
        }
        EXPECT_TRUE(out.empty());
    }
    // A server whose certificate is not trusted is a failure, never a body.
    ORVHttpClientLib::SetDefaultCaFile(pki.foreignCaCert);
    EXPECT_THROW(download.Execute(server.WideUrl("/config.sig"), out, 1000), HostException);
}

TEST_F(DownloadTest, CredentialsInTheUrlStayOutOfTheLog) {
    orvtest::LogRecorder recorder;
    SetLogOps(&recorder.Ops());
    {
        orvtest::TestServer server({});
        std::wstring url = server.WideUrl("/missing.zip");
        url.replace(url.find(L"127.0.0.1"), 0, L"someone:s3cr3t@");
        std::vector<char> out;
        Download download;
        EXPECT_THROW(download.Execute(url, out, 1000), HostException);
    }
    SetLogOps(nullptr);
    bool logged = false;
    for (const auto& entry : recorder.Entries()) {
        EXPECT_EQ(entry.text.find(L"s3cr3t"), std::wstring::npos) << entry.text;
        EXPECT_EQ(entry.text.find(L"someone"), std::wstring::npos) << entry.text;
        logged = logged ||
                 entry.text.find(L"Execute: file: http://***@127.0.0.1:") != std::wstring::npos;
    }
    EXPECT_TRUE(logged);
}

// The HTTP client's code inside a 10019, or 0 without a failure.
int ClientCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const HostException& e) {
        EXPECT_EQ(e.GetCode(), 10019);
        const std::string prefix = "DownloadFileFromURL(): http status code: ";
        EXPECT_EQ(e.GetMessage().rfind(prefix, 0), 0u) << e.GetMessage();
        return std::atoi(e.GetMessage().c_str() + prefix.size());
    }
    return 0;
}

TEST_F(DownloadTest, ConfigurationAndPackageDownloadsStopAtTheirCaps) {
    const auto& pki = orvtest::TestPki::Get();
    orvtest::TestServer server(
        {.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey, .clientCaFile = ""});
    const size_t configCap = LibraryConfig::kMaxConfigSize;
    const size_t packageCap = 300000;
    struct Case {
        const char* path;
        size_t size;
        bool chunked;
        int code;
    } cases[] = {
        {"/c-fits.sig", configCap, false, 0},         {"/c-over.sig", configCap + 1, false, 105},
        {"/c-chunked.sig", configCap + 1, true, 105}, {"/p-fits.zip", packageCap, true, 0},
        {"/p-over.zip", packageCap + 1, false, 105},  {"/p-chunked.zip", packageCap + 1, true, 105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        server.Route(
            c.path,
            {.status = 200, .headers = {}, .body = std::string(c.size, 'z'), .chunked = c.chunked});
        LibraryConfig config;
        config.maxPackageSize = packageCap;
        const bool isConfig = c.path[1] == 'c';
        EXPECT_EQ(ClientCodeOf([&] {
                      if (isConfig)
                          config.DownloadConfigFile(server.WideUrl(c.path));
                      else
                          config.DownloadLibraryZip(NarrowToWide(c.path + 1, "UTF-8"),
                                                    server.WideUrl("/c.sig"));
                  }),
                  c.code);
        EXPECT_EQ((isConfig ? config.data : config.zipData).size(), c.code == 0 ? c.size : 0u);
    }
    // The package cap the provisioning has unless a caller lowers it.
    EXPECT_EQ(LibraryConfig().maxPackageSize, LibraryConfig::kMaxPackageSize);
}

TEST_F(DownloadTest, TricklingServerMeetsTheDeadlineOfItsKind) {
    const auto& pki = orvtest::TestPki::Get();
    orvtest::TestServer server(
        {.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey, .clientCaFile = ""});
    // Fast enough for the low-speed guard, far too slow for the whole body.
    server.Route(
        "/slow",
        {.status = 200, .headers = {}, .body = std::string(3 << 20, 's'), .trickleMs = 100});
    server.Route("/c.sig", {.status = 200, .headers = {}, .body = "config"});
    for (bool package : {false, true}) {
        SCOPED_TRACE(package ? "package" : "configuration");
        // Only the deadline of the download's own kind is short.
        folders.SetMachineValues(
            {{package ? "PackageDownloadTimeout" : "ConfigDownloadTimeout", "dword:00000001"}});
        LibraryConfig config;
        EXPECT_EQ(ClientCodeOf([&] {
                      if (package)
                          config.DownloadLibraryZip(L"slow", server.WideUrl("/c.sig"));
                      else
                          config.DownloadConfigFile(server.WideUrl("/slow"));
                  }),
                  123);
        // The other kind keeps its long default and is not cut short.
        EXPECT_EQ(ClientCodeOf([&] {
                      if (package)
                          config.DownloadConfigFile(server.WideUrl("/c.sig"));
                      else
                          config.DownloadLibraryZip(L"c.sig", server.WideUrl("/c.sig"));
                  }),
                  0);
    }
}

TEST_F(DownloadTest, LocalServersAreRefusedUnlessAMachineSettingAllowsThem) {
    const auto& pki = orvtest::TestPki::Get();
    orvtest::TestServer server(
        {.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey, .clientCaFile = ""});
    server.Route("/c.sig", {.status = 200, .headers = {}, .body = "config"});
    server.AddRedirectChain("/hop", 2, "/c.sig");
    std::wstring byName = server.WideUrl("/c.sig");
    byName.replace(byName.find(L"127.0.0.1"), 9, L"localhost");
    const std::wstring urls[] = {server.WideUrl("/c.sig"), byName, server.WideUrl("/hop/0")};
    for (bool allowed : {false, true}) {
        folders.SetMachineValues({}, allowed);
        for (const std::wstring& url : urls) {
            SCOPED_TRACE(WideToNarrow(url.c_str(), "UTF-8") + (allowed ? " allowed" : ""));
            const int before = server.Connections();
            LibraryConfig config;
            for (bool package : {false, true})
                EXPECT_EQ(ClientCodeOf([&] {
                              if (package)
                                  config.DownloadLibraryZip(url, server.WideUrl("/c.sig"));
                              else
                                  config.DownloadConfigFile(url);
                          }),
                          allowed ? 0 : 105);
            // Refused before connecting: an open and a closed port look alike.
            if (!allowed) {
                EXPECT_EQ(server.Connections(), before);
            }
        }
    }
}

TEST_F(DownloadTest, AProxyReachesNoLocalServerForThePage) {
    const auto& pki = orvtest::TestPki::Get();
    orvtest::TestServer server(
        {.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey, .clientCaFile = ""});
    server.Route("/c.sig", {.status = 200, .headers = {}, .body = "config"});
    orvtest::SquidProxy squid(
        {.users = {{"dl", "Pw;Of#The%40Proxy"}}, .hosts = {}, .refuseConnect = false});
    ASSERT_TRUE(squid.Running()) << squid.Diagnostics();
    const std::string proxy =
        "http://dl:Pw;Of#The%2540Proxy@127.0.0.1:" + std::to_string(squid.Port());
    setenv("https_proxy", proxy.c_str(), 1);
    orvtest::LogRecorder recorder;
    SetLogOps(&recorder.Ops());
    ORVHttpClientLib::InitHttpClientLib(&recorder.Ops(), 1);
    const std::string port = std::to_string(server.Port());
    for (bool allowed : {false, true}) {
        folders.SetMachineValues({}, allowed);
        for (const std::string& url :
             {"https://[::1]:" + port + "/c.sig", "https://LOCALHOST:" + port + "/c.sig",
              "https://127.0.0.1:" + port + "/c.sig"}) {
            SCOPED_TRACE(url + (allowed ? " allowed" : ""));
            LibraryConfig config;
            const int code = ClientCodeOf(
                [&] { config.DownloadConfigFile(NarrowToWide(url.c_str(), "UTF-8")); });
            // Allowed, LOCALHOST goes through the proxy with its login, and
            // 127.0.0.1 past it; nothing listens on [::1].
            if (!allowed) {
                EXPECT_EQ(code, 105);
            } else if (url.find("[::1]") == std::string::npos) {
                EXPECT_EQ(code, 0);
                EXPECT_EQ(std::string(config.data.begin(), config.data.end()), "config");
            }
        }
        if (!allowed) {
            EXPECT_EQ(squid.AccessLog(), "");
            EXPECT_EQ(server.Connections(), 0);
        }
    }
    unsetenv("https_proxy");
    ORVHttpClientLib::InitHttpClientLib(nullptr, 1);
    SetLogOps(nullptr);
    EXPECT_NE(squid.AccessLog().find("CONNECT localhost:" + port + " dl "), std::string::npos)
        << squid.AccessLog();
    for (const auto& entry : recorder.Entries())
        for (const wchar_t* secret : {L"Pw;", L"Of#", L"The%", L"Proxy@"})
            EXPECT_EQ(entry.text.find(secret), std::wstring::npos) << entry.text;
}

TEST(ResolvePackageURL, RelativeAbsoluteAndRefused) {
    const std::wstring config = L"https://h.example/libs/demo/config.sig?v=2";
    struct Case {
        std::wstring library;
        std::wstring config;
        const char* expected;  // null: refused with 10019
    } cases[] = {
        {L"package.zip", config, "https://h.example/libs/demo/package.zip"},
        {L"sub/package.zip", config, "https://h.example/libs/demo/sub/package.zip"},
        {L"../other.zip", config, "https://h.example/libs/other.zip"},
        {L"/root.zip", config, "https://h.example/root.zip"},
        {L"https://cdn.example/p.zip", config, "https://cdn.example/p.zip"},
        {L"http://cdn.example/p.zip", config, "http://cdn.example/p.zip"},
        {L"www.example.com/p.zip", config, "http://www.example.com/p.zip"},
        {L"package.zip", L"http://127.0.0.1:8443/c.sig", "http://127.0.0.1:8443/package.zip"},
        {L"ftp://h.example/p.zip", config, nullptr},
        {L"file:///etc/passwd", config, nullptr},
        {L"FILE:///etc/passwd", config, nullptr},
        {L"package.zip", L"file:///srv/config.sig", nullptr},
        {L"package.zip", L"config.sig", nullptr},
    };
    for (const Case& c : cases) {
        if (c.expected) {
            EXPECT_EQ(LibraryConfig::ResolvePackageURL(c.library, c.config), c.expected);
        } else {
            try {
                LibraryConfig::ResolvePackageURL(c.library, c.config);
                ADD_FAILURE() << "accepted a package URL that is not http(s)";
            } catch (const HostException& e) {
                EXPECT_EQ(e.GetCode(), 10019);
            }
        }
    }
}

}  // namespace
