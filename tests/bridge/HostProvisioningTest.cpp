// A page provisions and calls a library through the real host program: the
// configuration and package come from an HTTPS server on 127.0.0.1, signed
// with a key the machine settings trust.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bridge/ConfigBuilder.h"
#include "support/HostProgramFixture.h"
#include "support/SigningKey.h"
#include "support/SquidProxy.h"
#include "support/StuckScriptServer.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"
#include "support/TestServer.h"
#include "support/ZipBuilder.h"

using namespace orvtest;
using orvtest::ReadFile;
namespace fs = std::filesystem;

namespace {

Json::Value Call(const std::string& library, const std::string& name, const std::string& inParams,
                 const Json::Value& values, const std::string& outParams) {
    return LibraryCall(library, name, ParseJsonText(inParams), values, ParseJsonText(outParams));
}

class HostProvisioningTest : public HostProgramFixture {
  protected:
    HostProvisioningTest()
        : server({.tls = true,
                  .certFile = orvtest::TestPki::Get().serverCert,
                  .keyFile = orvtest::TestPki::Get().serverKey,
                  .clientCaFile = ""}) {
        const TestSigningKey& key = TestSigningKey::Shared();
        sandbox_.AddMachineSettings(
            "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"UpdateEnabled\"=dword:00000000\n"
            "\"AllowLocalDownloads\"=dword:00000001\n"
            "\"ConfigSigningKeyId\"=\"" +
            key.Id() +
            "\"\n"
            "\"ConfigSigningKey\"=\"" +
            key.PublicKeyBase64() +
            "\"\n"
            "\"CaFile\"=\"" +
            orvtest::TestPki::Get().caCert + "\"\n");
        const std::string library = ReadFile(ORV_PROVISIONED_LIBRARY);
        ConfigSpec spec;
        spec.extensions =
            "<AllowedExtensions Spec=\"list\"><Extension Id=\"provtestext\" Name=\"Test "
            "extension\"/></AllowedExtensions>";
        spec.files = {{"lib\\libprov.so", library, true}};
        const auto signedConfig = TestSigningKey::Shared().Container(spec.Xml());
        const auto zip = ZipBuilder().File("lib/libprov.so", library).Build();
        config.assign(signedConfig.begin(), signedConfig.end());
        package.assign(zip.begin(), zip.end());
        server.Route("/libs/prov.orv", {.status = 200, .headers = {}, .body = config});
        server.Route("/libs/package.zip", {.status = 200, .headers = {}, .body = package});
    }

    // `exitIn` goes to the library as $ORV_PROV_EXIT. The stderr of a host
    // that is to die of a signal is not read: a sanitizer reports the death.
    std::unique_ptr<HostConnection> Start(const std::string& origin, const std::string& exitIn = "",
                                          bool diesOfASignal = false) {
        HostStart start;
        start.arguments = {"chrome-extension://" + origin + "/"};
        if (!exitIn.empty()) start.environment.emplace_back("ORV_PROV_EXIT", exitIn);
        start.keepStderr = !diesOfASignal;
        return HostProgramFixture::Start(start);
    }
    Json::Value LoadLibraryCall(const std::string& url = "") const {
        Json::Value values = ParseJsonText(R"(["Prov", "", null, 0, "", ""])");
        values[1] = url.empty() ? server.Url("/libs/prov.orv") : url;
        return Call(
            "ORVBrenmarHost", "LoadLibrary",
            R"(["const char*","const char*","char[#4]","int*","const char*","const char*"])",
            values, R"(["p3 char[#4] string"])");
    }
    // Sends a call and collects its response, answering the host's
    // extension-id question with `extensionId`.
    std::optional<Json::Value> Perform(HostConnection& host, const std::string& id,
                                       const Json::Value& call, const std::string& extensionId) {
        if (!host.Send(CallMessage("\"" + id + "\"", call))) return std::nullopt;
        auto text = host.ReadResponse(extensionId);
        if (!text) return std::nullopt;
        return ParseJsonText(*text);
    }

    std::string config, package;
    orvtest::TestServer server;
};

TEST_F(HostProvisioningTest, PageInstallsLoadsAndCallsALibrary) {
    auto host = Start("provtestext");
    ASSERT_TRUE(host->Started());
    auto init = Perform(*host, "1", HostFunctionCall("InitHost"), "provtestext");
    ASSERT_TRUE(init) << JsonText(host->LastMessage());
    EXPECT_EQ((*init)["function"]["returnVal"], 0);

    auto load = Perform(*host, "2", LoadLibraryCall(), "provtestext");
    ASSERT_TRUE(load) << JsonText(host->LastMessage()) << sandbox_.ReadLog();
    EXPECT_EQ((*load)["function"]["returnVal"], 0);
    const std::string folder = sandbox_.DataRoot() + "/Orv BrenmarHost/lib/ProvTest/1.0/";
    EXPECT_EQ((*load)["function"]["outParamsVal"][0].asString(), folder);
    EXPECT_TRUE(fs::exists(folder + "lib/libprov.so"));

    // The library's MORE_DATA (7) makes the host call again with a buffer of the size asked for.
    auto echo =
        Perform(*host, "3",
                Call("Prov", "ProvEcho", R"(["const char*","char[#3]","int*"])",
                     ParseJsonText(R"(["over the pipe", null, 0])"), R"(["p2 char[#3] string"])"),
                "provtestext");
    ASSERT_TRUE(echo) << JsonText(host->LastMessage());
    EXPECT_EQ((*echo)["function"]["returnVal"], 0);
    EXPECT_EQ((*echo)["function"]["outParamsVal"][0].asString(), "echo: over the pipe");

    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);

    // A second host process finds the files intact and fetches the configuration only.
    auto again = Start("provtestext");
    ASSERT_TRUE(Perform(*again, "1", HostFunctionCall("InitHost"), "provtestext"));
    ASSERT_TRUE(Perform(*again, "2", LoadLibraryCall(), "provtestext"));
    int packages = 0;
    for (const auto& r : server.Requests()) packages += r.target == "/libs/package.zip";
    EXPECT_EQ(packages, 1);
    ASSERT_TRUE(again->Send(CloseDirective()));
    EXPECT_EQ(again->Wait(), 0);
}

// A library's start-up and shutdown code that ends the process, and a call
// that overflows the worker's stack, find every line logged before them on
// disk: the provisioning's, and the main thread's of a message read while
// the library ran.
TEST_F(HostProvisioningTest, LinesBeforeALibraryEndsTheProcessAreOnDisk) {
    const std::string trigger = sandbox_.Root() + "/overflow-now";
    const Json::Value overflow = Call("Prov", "ProvOverflow", R"(["const char*"])",
                                      ParseJsonText("[\"" + trigger + "\"]"), "[]");
    const struct {
        const char* what;
        const char* exitIn;
        int exitCode;          // -1: dies of the fault (a sanitizer's handler may choose the code)
        const char* lastLine;  // logged last before the library's code ran
    } cases[] = {
        {"constructor exits", "constructor", 71, "Load(): loading library..."},
        {"destructor exits", "destructor", 72,
         "ProcessDirective(): closing formula detected. Breaking the loop."},
        {"call overflows its stack", "", -1, "ProcessDirective(): unknown directive received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(sandbox_.LogPath());
        auto host = Start("provtestext", c.exitIn, c.exitCode < 0);
        ASSERT_TRUE(Perform(*host, "1", HostFunctionCall("InitHost"), "provtestext"));
        const bool loads = c.exitCode != 71;
        EXPECT_EQ(Perform(*host, "2", LoadLibraryCall(), "provtestext").has_value(), loads);
        if (loads && c.exitCode == 72) {
            ASSERT_TRUE(host->Send(CloseDirective()));
        } else if (loads) {
            // The main thread reads a message while the call runs, then the
            // call overflows before the line's grace is spent.
            ASSERT_TRUE(host->Send(CallMessage("3", overflow)));
            ASSERT_TRUE(host->Send(R"({"type":"directive","content":{"note":1}})"));
            std::this_thread::sleep_for(50ms);
            std::ofstream(trigger).put('x');
        }
        const int exitCode = host->Wait();
        if (c.exitCode < 0)
            EXPECT_GT(exitCode, 0);  // 128 + SIGSEGV, or a sanitizer's own code
        else
            EXPECT_EQ(exitCode, c.exitCode);
        const std::string log = sandbox_.ReadLog();
        EXPECT_NE(log.find("AddLibrary"), std::string::npos);
        EXPECT_NE(log.find(c.lastLine), std::string::npos)
            << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
        std::filesystem::remove(trigger);
    }
}

// While a download stalls, the lines logged before it are on disk: the
// server answers each request only once the line the host logged last
// before asking is in the log (or after ten seconds), for the
// configuration and for the package.
TEST_F(HostProvisioningTest, LinesBeforeAStalledDownloadAreOnDisk) {
    std::mutex mutex;
    std::map<std::string, bool> seenWhileStalled;
    server.SetHandler([&](const RecordedRequest& request) {
        const bool isPackage = request.target == "/libs/package.zip";
        // The HTTP client's line just before its transfer.
        const std::string lastLine = "URL: " + server.Url(request.target);
        bool seen = false;
        for (int i = 0; i < 200 && !seen; ++i) {
            seen = sandbox_.ReadLog().find(lastLine) != std::string::npos;
            if (!seen) std::this_thread::sleep_for(50ms);
        }
        {
            std::lock_guard<std::mutex> hold(mutex);
            seenWhileStalled[request.target] = seen;
        }
        return Answer{.status = 200, .headers = {}, .body = isPackage ? package : config};
    });
    auto host = Start("provtestext");
    ASSERT_TRUE(Perform(*host, "1", HostFunctionCall("InitHost"), "provtestext"));
    auto load = Perform(*host, "2", LoadLibraryCall(), "provtestext");
    ASSERT_TRUE(load) << JsonText(host->LastMessage());
    EXPECT_EQ((*load)["function"]["returnVal"], 0);
    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_TRUE(seenWhileStalled["/libs/prov.orv"]);
    EXPECT_TRUE(seenWhileStalled["/libs/package.zip"]);
}

// A user behind a proxy that asks for a login: the configuration and the
// package pass through it, the password as the user wrote it (a ';', a '#',
// a blank and an encoded '%') and nowhere in the host's log.
TEST_F(HostProvisioningTest, LibraryArrivesThroughAnAuthenticatingProxy) {
    SquidProxy squid(
        {.users = {{"hostuser", "H0st;Pa#ss %41"}}, .hosts = {}, .refuseConnect = false});
    ASSERT_TRUE(squid.Running()) << squid.Diagnostics();
    HostStart start;
    start.arguments = {"chrome-extension://provtestext/"};
    start.environment = {{"https_proxy", "http://hostuser:H0st;Pa#ss %2541@127.0.0.1:" +
                                             std::to_string(squid.Port())}};
    auto host = HostProgramFixture::Start(start);
    ASSERT_TRUE(host->Started());
    ASSERT_TRUE(Perform(*host, "1", HostFunctionCall("InitHost"), "provtestext"));
    // A name: 127.0.0.1 itself never goes through the system proxy.
    const std::string port = std::to_string(server.Port());
    auto load = Perform(*host, "2", LoadLibraryCall("https://LOCALHOST:" + port + "/libs/prov.orv"),
                        "provtestext");
    ASSERT_TRUE(load) << JsonText(host->LastMessage()) << sandbox_.ReadLog();
    EXPECT_EQ((*load)["function"]["returnVal"], 0);
    ASSERT_TRUE(host->Send(CloseDirective()));
    EXPECT_EQ(host->Wait(), 0);

    const std::string tunnel = "CONNECT localhost:" + port + " hostuser ";
    const std::string access = squid.AccessLog();
    size_t first = access.find(tunnel);
    ASSERT_NE(first, std::string::npos) << access;
    EXPECT_NE(access.find(tunnel, first + 1), std::string::npos) << "one tunnel per download";
    const std::string log = sandbox_.ReadLog();
    EXPECT_NE(log.find("Setting proxy to http://***@127.0.0.1:"), std::string::npos);
    for (const char* secret : {"H0st", "Pa#ss", "%2541", "ss %"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(HostProvisioningTest, ExtensionIsCheckedAgainstTheConfigurationAndTheCommandLine) {
    struct Case {
        const char* what;
        std::string origin;    // on the command line
        std::string reported;  // in answer to the "extensionID" directive
    } cases[] = {
        {"extension not listed", "otherext", "otherext"},
        {"reported id disagrees with the command line", "otherext", "provtestext"},
        {"control's id from a browser", "otherext", "ORVBrenmarActiveX"},
    };
    for (const Case& c : cases) {
        auto host = Start(c.origin);
        ASSERT_TRUE(Perform(*host, "1", HostFunctionCall("InitHost"), c.reported)) << c.what;
        EXPECT_FALSE(Perform(*host, "2", LoadLibraryCall(), c.reported)) << c.what;
        const Json::Value& error = host->LastMessage();
        EXPECT_EQ(error["type"].asString(), "error") << c.what;
        const std::string text = FromBase64(error["content"].asString());
        EXPECT_NE(text.find("Error when verifying the calling extension ID."), std::string::npos)
            << text;
        EXPECT_NE(text.find("AddLibrary: extension is not allowed. Id: " + c.reported),
                  std::string::npos)
            << text;
        EXPECT_EQ(host->Wait(), 1) << c.what;
    }
    EXPECT_FALSE(
        fs::exists(sandbox_.DataRoot() + "/Orv BrenmarHost/lib/ProvTest/1.0/lib/libprov.so"));
}

}  // namespace

// GNOME's automatic proxy whose script server accepts and never answers:
// the download fails as a time-out does once its own time is spent (an
// "error" the host ends after, as after every failure), and "close" sent
// meanwhile ends the host by then, while libproxy still waits for the script.
TEST_F(HostProvisioningTest, AProxyScriptThatNeverComesEndsTheDownloadInItsTime) {
    StuckScriptServer stuck;
    const std::string settings = sandbox_.Root() + "/config/glib-2.0/settings";
    fs::create_directories(settings);
    std::ofstream(settings + "/keyfile")
        << "[system/proxy]\nmode='auto'\nautoconfig-url='" << stuck.Origin() << "/proxy.pac'\n";
    sandbox_.AddMachineSettings(
        "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"ConfigDownloadTimeout\"=dword:00000003\n");
    HostStart start;
    start.arguments = {"chrome-extension://provtestext/"};
    // GIO reads the keyfile for the host, and libproxy's GNOME module (in
    // a helper of its own) the same file.
    start.environment = {{"XDG_CURRENT_DESKTOP", "GNOME"},
                         {"DESKTOP_SESSION", "gnome"},
                         {"GSETTINGS_BACKEND", "keyfile"},
                         {"XDG_CONFIG_HOME", sandbox_.Root() + "/config"},
                         {"http_proxy", ""},
                         {"https_proxy", ""}};
    // A name libproxy's own ignore list does not hold.
    const std::string url =
        "https://pac-stuck.test:" + std::to_string(server.Port()) + "/libs/x.orv";
    {
        auto host = HostProgramFixture::Start(start);
        ASSERT_TRUE(Perform(*host, "1", HostFunctionCall("InitHost"), "provtestext"));
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(Perform(*host, "2", LoadLibraryCall(url), "provtestext"));
        const auto spent = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(host->LastMessage()["type"], "error") << sandbox_.ReadLog();
        EXPECT_EQ(host->LastMessage()["number"], 10019);
        EXPECT_GE(spent, 2900ms);
        EXPECT_LT(spent, 10s);
        EXPECT_EQ(host->Wait(10s), 1);
        const std::string log = sandbox_.ReadLog();
        EXPECT_NE(log.find("Detecting proxy from system config: no answer within the time-out"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("http status code: 123"), std::string::npos);
    }
    {
        auto host = HostProgramFixture::Start(start);
        ASSERT_TRUE(Perform(*host, "1", HostFunctionCall("InitHost"), "provtestext"));
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(host->Send(CallMessage("\"2\"", LoadLibraryCall(url))));
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(host->Send(CloseDirective()));
        EXPECT_EQ(host->Wait(20s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    }
    // Each host's lookup reached the script server and got no answer.
    EXPECT_GE(stuck.Connections(), 2);
}
