// Pages in the real engine script the control: the test browser under Xvfb
// loads pages from a server on 127.0.0.1, the web-process extension gives
// their <object> elements the control, and the control talks to the real
// host. The host runs under a small shell wrapper that records how it ended.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Kestrix/ControlHarness.h"
#include "Kestrix/KestrixLib.h"
#include "e2e/LibraryRelease.h"
#include "support/SigningKey.h"
#include "support/TestPki.h"
#include "support/TestServer.h"
#include "support/XvfbDisplay.h"

namespace orv::kestrix::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string PageFile(const std::string& name) {
    return ReadFile(std::string(ORV_SOURCE_DIR) + "/tests/fixtures/webkit/" + name);
}

class WebKitControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(display_.Name().empty()) << "Xvfb did not start";
        // The control's class, registered as the installer registers it.
        std::ofstream(sandbox_.RegistryDir() + "/HKCR.reg")
            << "Windows Registry Editor Version 5.00\n\n[CLSID\\"
            << CLSID_ORVBrenmarControl.ToString() << "\\InprocServer32]\n@=\""
            << ORV_CONTROL_LIBRARY << "\"\n";
        // The host under a wrapper that notes each start and exit code. Its
        // caller is the engine's web process, a root-owned program.
        wrapper_ = sandbox_.Root() + "/host.sh";
        ends_ = sandbox_.Root() + "/host-ends";
        std::ofstream(wrapper_) << "#!/bin/sh\necho start >> '" << ends_ << "'\n'"
                                << ORV_HOST_PROGRAM << "' \"$@\"\necho \"exit $?\" >> '" << ends_
                                << "'\n";
        chmod(wrapper_.c_str(), 0755);
        sandbox_.InstallHost(wrapper_);

        server_.SetHandler([](const orvtest::RecordedRequest& request) {
            orvtest::Answer answer;
            const std::string path = request.target.substr(0, request.target.find('?'));
            if (request.method == "POST") return answer;
            std::string page = path == "/" ? "host.html" : path.substr(1);
            if (page.find('/') != std::string::npos || page.find("..") != std::string::npos) {
                answer.status = 404;
                return answer;
            }
            answer.body = PageFile(page);
            answer.headers = {{"Content-Type", "text/html; charset=utf-8"},
                              {"Cache-Control", "no-store"}};
            if (page == "host.html")
                answer.headers.push_back({"Set-Cookie", "session=s3cr3t; Path=/; HttpOnly"});
            return answer;
        });
    }

    void TearDown() override { StopBrowser(); }

    void StartBrowser(const std::string& url) {
        const std::string display = display_.Name();
        browser_ = fork();
        ASSERT_GE(browser_, 0);
        if (browser_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("DISPLAY", display.c_str(), 1);
            setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
            execl(ORV_TEST_BROWSER, ORV_TEST_BROWSER, ORV_WEBKIT_EXTENSION_DIR, url.c_str(), "60",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    void StopBrowser() {
        if (browser_ <= 0) return;
        kill(browser_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(browser_, nullptr, WNOHANG) == browser_) {
                browser_ = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(browser_, SIGKILL);
        waitpid(browser_, nullptr, 0);
        browser_ = -1;
    }

    // The result a page posted to /result, waiting up to the deadline.
    std::optional<Json::Value> Result(const std::string& name, std::chrono::seconds limit = 30s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            for (const auto& request : server_.Requests()) {
                if (request.method != "POST" || request.target != "/result/" + name) continue;
                Json::Value value;
                std::istringstream in(request.body);
                if (Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr))
                    return value;
                ADD_FAILURE() << request.body;
                return std::nullopt;
            }
            int status = 0;
            if (waitpid(browser_, &status, WNOHANG) == browser_) {
                browser_ = -1;
                ADD_FAILURE() << "the browser ended with " << status;
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no result " << name;
        return std::nullopt;
    }

    // The wrapper's record once `exits` hosts have ended, or as it stands
    // when the time is up.
    std::string HostEnds(int exits, std::chrono::seconds limit = 15s) {
        const auto deadline = Clock::now() + limit;
        std::string text;
        for (;;) {
            text = ReadFile(ends_);
            size_t count = 0;
            for (size_t at = text.find("exit"); at != std::string::npos;
                 at = text.find("exit", at + 1))
                ++count;
            if (static_cast<int>(count) >= exits || Clock::now() >= deadline) return text;
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string LocalUrl(const std::string& path) const {
        return "http://localhost:" + std::to_string(server_.Port()) + path;
    }

    orv::test::XvfbDisplay display_;
    ControlSandbox sandbox_;
    orvtest::TestServer server_{{}};
    std::string wrapper_;
    std::string ends_;
    pid_t browser_ = -1;
};

TEST_F(WebKitControlTest, APageCallsTheHostThroughTheControlAndItsHostEndsWithThePage) {
    StartBrowser(LocalUrl("/"));
    std::optional<Json::Value> result = Result("host");
    ASSERT_TRUE(result);
    const Json::Value& r = *result;
    EXPECT_EQ(r["error"], Json::Value()) << r["error"];
    EXPECT_EQ(r["methods"], "function,function,function");
    // Another registered class is never loaded for a page.
    EXPECT_EQ(r["otherClass"], "undefined");
    EXPECT_EQ(r["version"], "3.1.1.1");
    EXPECT_EQ(r["connect"]["content"], "connectExtension");
    EXPECT_EQ(r["extensionVersion"]["content"]["extensionVersion"], "1.4.0.0");
    // The HttpOnly cookie the server set was found and the completed call
    // went on to the host, which answered it.
    EXPECT_EQ(r["cookie"]["id"].asString(), "4") << r["cookie"];
    EXPECT_EQ(r["cookie"]["function"]["returnVal"], 0) << r["cookie"];
    // Both forms of the event reached the page.
    EXPECT_GT(r["attached"].asInt(), 0);
    EXPECT_GT(r["domEvents"].asInt(), 0);
    EXPECT_EQ(r["attached"], r["domEvents"]);

    // The page navigated away: its control told the host to close.
    ASSERT_TRUE(Result("gone"));
    EXPECT_EQ(HostEnds(1), "start\nexit 0\n");
}

TEST_F(WebKitControlTest, ClosingTheViewEndsTheHost) {
    StartBrowser(LocalUrl("/close.html"));
    std::optional<Json::Value> result = Result("close");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["init"], 0) << *result;
    // The browser still runs; only the page went.
    EXPECT_EQ(HostEnds(1), "start\nexit 0\n");
    EXPECT_EQ(waitpid(browser_, nullptr, WNOHANG), 0);
}

TEST_F(WebKitControlTest, APageProvisionsALibraryAndGetsABigOutputInConfirmedChunks) {
    const orvtest::TestPki& pki = orvtest::TestPki::Get();
    orvtest::TestServer https(
        {.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey, .clientCaFile = ""});
    const auto& key = orv::test::TestSigningKey::Shared();
    sandbox_.AddMachineSettings(
        "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"UpdateEnabled\"=dword:00000000\n"
        "\"AllowLocalDownloads\"=dword:00000001\n"
        "\"ConfigSigningKeyId\"=\"" +
        key.Id() + "\"\n\"ConfigSigningKey\"=\"" + key.PublicKeyBase64() + "\"\n\"CaFile\"=\"" +
        pki.caCert + "\"\n");
    // The control introduces itself to the host by its own name.
    const orv::e2e::LibraryRelease release =
        orv::e2e::MakeLibraryRelease(ORV_E2E_LIBRARY, {"ORVBrenmarActiveX"}, "e2epki.zip", key);
    orvtest::Answer config, package;
    config.body = release.config;
    package.body = release.package;
    https.Route("/libs/e2epki.orv", config);
    https.Route("/libs/e2epki.zip", package);

    constexpr int kLength = 1300000;  // over 1 MB
    StartBrowser(LocalUrl("/library.html?length=" + std::to_string(kLength) +
                          "&config=" + https.Url("/libs/e2epki.orv")));
    std::optional<Json::Value> result = Result("library", 60s);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["error"], Json::Value()) << (*result)["error"];
    EXPECT_EQ((*result)["load"], 0) << *result;
    EXPECT_EQ((*result)["returnVal"], 0);
    EXPECT_EQ((*result)["length"], kLength);
    EXPECT_GE((*result)["chunks"].asInt(), 2);
    EXPECT_EQ((*result)["matches"], true);
}

TEST_F(WebKitControlTest, ElementsAddedByScriptGetTheControlUpToThePagesBound) {
    StartBrowser(LocalUrl("/limit.html"));
    std::optional<Json::Value> result = Result("limit");
    ASSERT_TRUE(result);
    // Each control is a host process of its own.
    EXPECT_EQ((*result)["scriptable"], 16);
}

TEST_F(WebKitControlTest, CookieRequestsForAnotherOriginOrAMissingCookieAreRefused) {
    StartBrowser(LocalUrl("/cookies.html"));
    std::optional<Json::Value> result = Result("cookies");
    ASSERT_TRUE(result);
    for (const char* name : {"otherOrigin", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ((*result)[name]["type"], "error") << (*result)[name];
        EXPECT_EQ((*result)[name]["number"], 11008);
    }
}

TEST_F(WebKitControlTest, APageOutsideTheSiteLockGetsNoMethods) {
    // The lock approves the name localhost, not its address.
    StartBrowser("http://127.0.0.1:" + std::to_string(server_.Port()) + "/refused.html");
    std::optional<Json::Value> result = Result("refused");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["control"], "undefined,undefined");
    // No host started at all: the wrapper notes a start before anything
    // else, and has nothing to note, however long it is given.
    EXPECT_EQ(HostEnds(1, 3s), "");
}

}  // namespace
}  // namespace orv::kestrix::test
