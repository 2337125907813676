// Pages in the real engine script the control: the test browser under Xvfb
// loads pages from a server on 127.0.0.1, the web-process extension gives
// their <object> elements the control, and the control talks to the real
// host. The host runs under a small shell wrapper that records how it ended.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kestrix/ControlHarness.h"
#include "Kestrix/interface/KestrixLib.h"
#include "e2e/LibraryRelease.h"
#include "platform/Spawn.h"
#include "support/JsonText.h"
#include "support/SigningKey.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"
#include "support/TestServer.h"
#include "support/XvfbDisplay.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_init();
#endif

namespace orv::kestrix::test {
namespace {

using Clock = std::chrono::steady_clock;

using orvtest::ReadFile;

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

        server_.SetHandler(ServePages);
    }

    // The test pages; the top pages set an HttpOnly cookie of their origin,
    // the frame page one of its own.
    static orvtest::Answer ServePages(const orvtest::RecordedRequest& request) {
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
        if (page == "host.html" || page == "frames.html" || page == "navigate.html")
            answer.headers.push_back({"Set-Cookie", "session=s3cr3t; Path=/; HttpOnly"});
        if (page == "frame.html")
            answer.headers.push_back({"Set-Cookie", "frame=own; Path=/; HttpOnly"});
        return answer;
    }

    void TearDown() override { StopBrowser(); }

    // cookieDelayMs: how long the browser holds back its cookie answers;
    // output: a file for what it prints, else the test's own stdout.
    void StartBrowser(const std::string& url, int cookieDelayMs = 0,
                      const std::string& output = {}) {
        const std::string display = display_.Name();
        const std::string delay = std::to_string(cookieDelayMs);
        std::map<std::string, std::string> changes{{"DISPLAY", display},
                                                   {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                                   // Inherited by the web process and the
                                                   // hosts it starts.
                                                   {kMarkName, Mark()}};
        PreloadSanitizer(changes);
        orv::platform::SpawnOptions options;
        options.argv = {ORV_TEST_BROWSER, ORV_WEBKIT_EXTENSION_DIR, url, "60", delay};
        options.environment = orv::platform::EnvironmentWith(changes);
        options.closeOthers = false;
        options.endWithParent = true;
        if (!output.empty())
            options.stdOut = orv::platform::ChildFd::File(output, O_WRONLY | O_CREAT | O_TRUNC);
        browser_ = orv::platform::Spawn(options).pid;
        ASSERT_GE(browser_, 0);
    }

    // An instrumented extension needs the sanitizer's runtime in the web
    // process, which is not built with it; the engine's own leaks at exit
    // are not the extension's.
    static void PreloadSanitizer([[maybe_unused]] std::map<std::string, std::string>& env) {
#if defined(__SANITIZE_ADDRESS__)
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&__asan_init), &info) && info.dli_fname)
            env["LD_PRELOAD"] = info.dli_fname;
        env["ASAN_OPTIONS"] = orvtest::Env("ASAN_OPTIONS").value_or("") + ":detect_leaks=0";
#endif
    }

    // Marks the processes of this test's browser.
    static constexpr char kMarkName[] = "ORV_WEBKIT_TEST_MARK";
    static std::string Mark() { return std::to_string(getpid()); }

    // The hosts running under this test's browser, by pid.
    static std::vector<pid_t> LiveHosts() {
        std::vector<pid_t> pids;
        const std::string host = std::filesystem::canonical(ORV_HOST_PROGRAM).string();
        const std::string mark = std::string(kMarkName) + "=" + Mark();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path() / "exe", error).string() != host)
                continue;
            const std::string environment = ReadFile(entry.path().string() + "/environ");
            for (size_t at = 0; at < environment.size();) {
                const size_t end = environment.find('\0', at);
                if (environment.compare(at, end - at, mark) == 0) pids.push_back(std::stoi(name));
                if (end == std::string::npos) break;
                at = end + 1;
            }
        }
        return pids;
    }

    // Waits until no host of this browser runs; false when some still do.
    static bool NoLiveHosts(std::chrono::seconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (!LiveHosts().empty()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    static int Count(const std::string& text, const std::string& word) {
        int count = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            ++count;
        return count;
    }

    void StopBrowser() {
        if (browser_ <= 0) return;
        kill(browser_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (!orv::platform::ChildRuns(browser_)) {
                browser_ = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        orv::platform::KillChild(browser_);
        browser_ = -1;
    }

    // The result a page posted to /result, waiting up to the deadline.
    std::optional<Json::Value> Result(const std::string& name, std::chrono::seconds limit = 30s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            for (const auto& request : server_.Requests()) {
                if (request.method != "POST" || request.target != "/result/" + name) continue;
                if (std::optional<Json::Value> value = orvtest::ParseJson(request.body))
                    return value;
                ADD_FAILURE() << request.body;
                return std::nullopt;
            }
            if (const std::optional<int> status = orv::platform::PollChild(browser_)) {
                browser_ = -1;
                ADD_FAILURE() << "the browser ended with " << *status;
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

    orvtest::XvfbDisplay display_;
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
    EXPECT_TRUE(orv::platform::ChildRuns(browser_));
}

// Whoever tries a page in the test browser sees its console and the
// exceptions it left uncaught, a rejected promise's included.
TEST_F(WebKitControlTest, TheTestBrowserPrintsAPagesUncaughtExceptions) {
    const std::string output = sandbox_.Root() + "/browser-out.txt";
    StartBrowser(LocalUrl("/uncaught.html"), 0, output);
    ASSERT_TRUE(Result("uncaught"));
    std::string printed;
    for (int i = 0; i < 100; ++i) {
        printed = ReadFile(output);
        if (printed.find("rejected by the page") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(printed.find("log: before the throw\n"), std::string::npos) << printed;
    EXPECT_NE(
        printed.find("uncaught: Error: thrown by the page (" + LocalUrl("/uncaught.html") + ":8:"),
        std::string::npos)
        << printed;
    EXPECT_NE(printed.find("uncaught (in promise): Error: rejected by the page"), std::string::npos)
        << printed;
}

TEST_F(WebKitControlTest, APageProvisionsALibraryAndGetsABigOutputInConfirmedChunks) {
    const orvtest::TestPki& pki = orvtest::TestPki::Get();
    orvtest::TestServer https(
        {.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey, .clientCaFile = ""});
    const auto& key = orvtest::TestSigningKey::Shared();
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

// A frame is judged as its own site, whatever the page around it is: the
// lock, the zone and the cookies are the frame's.
TEST_F(WebKitControlTest, AFrameIsItsOwnSite) {
    orvtest::TestServer other{{}};
    other.SetHandler(ServePages);
    const std::string top = LocalUrl("");
    struct Case {
        const char* name;
        std::string frame;
        bool works;
    } cases[] = {
        // An address the lock refuses, shown by an approved page.
        {"refused", "http://127.0.0.1:" + std::to_string(server_.Port()), false},
        // An approved origin of its own: it works, with its own cookies only.
        {"approved", "http://localhost:" + std::to_string(other.Port()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(ends_.c_str());
        // The frame's address goes into the query: its own query escaped.
        StartBrowser(LocalUrl(std::string("/frames.html?name=") + c.name + "&frame=" + c.frame +
                              "/frame.html%3Ftop%3D" + top));
        std::optional<Json::Value> result = Result(c.name);
        ASSERT_TRUE(result);
        const Json::Value& r = *result;
        EXPECT_EQ(r["error"], Json::Value()) << r["error"];
        EXPECT_EQ(r["origin"], c.frame);
        if (c.works) {
            EXPECT_EQ(r["methods"], "function,function,function");
            EXPECT_EQ(r["init"], 0) << r;
            EXPECT_EQ(r["own"], 0) << r;
            // The page around it set an HttpOnly cookie the frame must not get.
            EXPECT_EQ(r["top"], 11008) << r;
        } else {
            EXPECT_EQ(r["methods"], "undefined,undefined,undefined");
            // No host was started for the frame.
            EXPECT_EQ(HostEnds(1, 3s), "");
            EXPECT_TRUE(LiveHosts().empty());
        }
        StopBrowser();
    }
}

TEST_F(WebKitControlTest, ARemovedElementReleasesItsControl) {
    StartBrowser(LocalUrl("/remove.html"));
    std::optional<Json::Value> result = Result("remove", 60s);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["error"], Json::Value()) << (*result)["error"];
    // Each of the twenty got a control, though no more than 16 may live at once.
    EXPECT_EQ((*result)["scriptable"], 20);
    EXPECT_EQ((*result)["init"].size(), 20u);
    for (const Json::Value& init : (*result)["init"]) EXPECT_EQ(init, 0);
    // The page is still open, and every host has ended.
    EXPECT_TRUE(NoLiveHosts()) << LiveHosts().size() << " hosts still run";
    EXPECT_EQ(Count(HostEnds(20), "exit 0"), 20);
    EXPECT_TRUE(orv::platform::ChildRuns(browser_));
}

// A removed frame releases the controls inside it: its hosts end while the
// page stays, and new frames get controls within the page's bound again.
TEST_F(WebKitControlTest, ARemovedFrameReleasesItsControls) {
    StartBrowser(LocalUrl("/iframes.html"));
    std::optional<Json::Value> result = Result("iframes", 60s);
    ASSERT_TRUE(result);
    const Json::Value& r = *result;
    EXPECT_EQ(r["error"], Json::Value()) << r["error"];
    ASSERT_EQ(r["first"].size(), 16u) << r;
    ASSERT_EQ(r["later"].size(), 4u) << r;
    for (const char* group : {"first", "later"}) {
        for (const Json::Value& frame : r[group]) {
            SCOPED_TRACE(group);
            EXPECT_EQ(frame["methods"], "function,function,function");
            EXPECT_EQ(frame["init"], 0) << frame;
        }
    }
    // The eight removed frames' hosts ended; twelve still serve the page.
    EXPECT_EQ(Count(HostEnds(8), "exit 0"), 8);
    EXPECT_EQ(LiveHosts().size(), 12u);
    EXPECT_TRUE(orv::platform::ChildRuns(browser_));
}

TEST_F(WebKitControlTest, ElementsMadeByScriptAreScriptableAtOnceAndEmptyMessagesAreNothing) {
    StartBrowser(LocalUrl("/script.html"));
    std::optional<Json::Value> result = Result("script");
    ASSERT_TRUE(result);
    const Json::Value& r = *result;
    EXPECT_EQ(r["error"], Json::Value()) << r["error"];
    // Not in the document yet: nothing.
    EXPECT_EQ(r["beforeAppend"], "undefined,undefined,undefined");
    EXPECT_EQ(r["afterAppend"], "function,function,function");
    EXPECT_EQ(r["afterInnerHTML"], "function,function,function");
    EXPECT_EQ(r["otherClass"], "undefined,undefined,undefined");
    // null, nothing and '' are the empty message: no error, and the control
    // goes on working.
    EXPECT_EQ(r["queuedAfterEmpty"], 0);
    EXPECT_EQ(r["init"], 0);
    EXPECT_EQ(r["version"], "3.1.1.1");
}

// The browser holds back its cookie answers for 2 s while the frame that
// asked is navigated away after 300 ms: the answers find their control gone.
TEST_F(WebKitControlTest, NavigatingAwayDuringACookieRequestIsSafe) {
    constexpr int kRuns = 20;
    StartBrowser(LocalUrl("/navigate.html?runs=" + std::to_string(kRuns)), 2000);
    std::optional<Json::Value> result = Result("navigate", 120s);
    ASSERT_TRUE(result);
    const Json::Value& r = *result;
    EXPECT_EQ(r["error"], Json::Value()) << r["error"];
    EXPECT_EQ(r["runs"], kRuns);
    EXPECT_EQ(r["requestErrors"], 0);
    // No page script ran inside the page's call.
    EXPECT_EQ(r["timerInside"], 0);
    EXPECT_EQ(r["ownTimerInside"], false);
    // A request whose answer comes late still completes.
    EXPECT_EQ(r["own"], 0) << r;
    // Every frame's host ended; the page's own still runs.
    const std::string ends = HostEnds(kRuns);
    EXPECT_EQ(Count(ends, "exit 0"), kRuns) << ends;
    EXPECT_TRUE(orv::platform::ChildRuns(browser_));
}

}  // namespace
}  // namespace orv::kestrix::test
