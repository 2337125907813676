// The real host program's start-up update check against the test update
// server on 127.0.0.1: what reaches the browser, what is staged, what the
// maintenance tool receives, and how the host ends or goes on serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "UpgradeTestSupport.h"
#include "host/TextUtils.h"
#include "platform/Processes.h"
#include "platform/Spawn.h"
#include "support/HostProgramFixture.h"
#include "support/SquidProxy.h"
#include "support/TestPki.h"
#include "support/UpdateTestServer.h"
#include "support/XvfbDisplay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvtest::CallMessage;
using orvtest::CloseDirective;
using orvtest::Exists;
using orvtest::HostConnection;
using orvtest::HostFunctionCall;
using orvtest::HostProgram;
using orvtest::HostProgramFixture;
using orvtest::HostStart;
using orvtest::JsonText;
using orvtest::ReadFile;
using orvtest::WriteFile;

const char kControlLibrary[] = "libORVBrenmarActiveX.so";

// Lets this test wait for a host whose browser, its parent, has ended.
struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The exit code of `pid`, a child of this process; -1 when it has not ended
// within 30 s (it is then killed).
int WaitForExit(pid_t pid) {
    if (const std::optional<int> status =
            orv::platform::WaitChildFor(pid, std::chrono::seconds(30)))
        return orv::platform::ExitCodeOf(*status);
    orv::platform::KillChild(pid);
    return -1;
}

class HostUpdate : public HostProgramFixture {
  protected:
    void SetUp() override {
        showLogOnFailure_ = true;
        program = fs::path(sandbox_.InstallHost()).parent_path().string();
        for (const char* folder : {"system", "com", "scenario"})
            fs::create_directories(sandbox_.Root() + "/" + folder);
        server = std::make_unique<orvtest::UpdateTestServer>(
            orvtest::UpdateTestServer::Options{false, "", "", sandbox_.Root() + "/scenario"});
        tool = orvtest::WriteStubProgram(sandbox_.Root() + "/upkeep");
        sandbox_.AddMachineSettings(
            "[SOFTWARE\\ORV\\Orv BrenmarHost]\n"
            "\"Environment\"=\"test\"\n"
            "\"TestUpdateServer\"=\"http://127.0.0.1:" +
            std::to_string(server->Port()) + "\"\n");
    }

    void MaintenanceTool() {
        sandbox_.AddMachineSettings("[SOFTWARE\\ORV\\Orv Upkeep\\product]\n\"path\"=\"" + tool +
                                    "\"\n");
    }
    // A newer release than the host's 3.1.1.1, with `settings` added.
    void NewerRelease(const std::string& settings = "") {
        Release("program_folder/ORVBrenmarHost", "the new host");
        Release("program_folder/new.dll", "new");
        Release("system_folder/s.dll", "system");
        WriteFile(sandbox_.Root() + "/scenario/scenario.txt", "version 3.1.1.2\n" + settings);
    }
    void Release(const std::string& path, const std::string& bytes) {
        WriteFile(sandbox_.Root() + "/scenario/release/" + path, bytes);
    }
    std::string Update(const std::string& rest) {
        return sandbox_.DataRoot() + "/Orv BrenmarHost/Update/" + rest;
    }

    using Environment = std::vector<std::pair<std::string, std::string>>;
    std::unique_ptr<HostConnection> Start(const Environment& extra = {}) {
        return StartWith({orvtest::kTestExtensionOrigin}, extra);
    }
    // The host started as `arguments` say, by `browser` when one is given
    // (the stand-in browser then holds the host's pipes), else by this test.
    std::unique_ptr<HostConnection> StartWith(const std::vector<std::string>& arguments,
                                              const Environment& extra = {},
                                              const std::string& browser = "") {
        HostStart start;
        start.program = browser.empty() ? program + "/ORVBrenmarHost" : browser;
        start.arguments.clear();
        if (!browser.empty()) start.arguments = {program + "/ORVBrenmarHost"};
        start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
        start.environment = {{"ORV_SYSTEM_FOLDER", sandbox_.Root() + "/system"},
                             {"ORV_SYSTEM_COM_FOLDER", sandbox_.Root() + "/com"},
                             {"ORV_STUB_RECORD", sandbox_.Root() + "/record"},
                             {"ORV_TOOL_LOG", sandbox_.Root() + "/tool"},
                             {"ORV_STANDIN_PID_FILE", sandbox_.Root() + "/host.pid"},
                             {"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""}};
        start.environment.insert(start.environment.end(), extra.begin(), extra.end());
        return HostProgramFixture::Start(start);
    }
    void TestServerSetting(const std::string& value) {
        sandbox_.AddMachineSettings("[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"TestUpdateServer\"=\"" +
                                    value + "\"\n");
    }
    // Serving, and ending cleanly when the browser closes.
    void ExpectServingToTheEnd(HostConnection& host) {
        ExpectServing(host);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(host.Send(CloseDirective()));
        EXPECT_EQ(host.Wait(), 0);
    }
    void ExpectDirective(HostConnection& host, const char* content) {
        auto first = host.ReadJson();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ((*first)["type"], "directive");
        EXPECT_EQ((*first)["content"], content);
    }
    // The update error and the host's end; what follows is not looked at.
    void ExpectUpdateError(HostConnection& host, int code) {
        auto error = host.ReadJson();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ((*error)["type"], "error");
        EXPECT_EQ((*error)["number"].asInt(), code);
        EXPECT_EQ(host.Wait(), 1);
    }

    // Until the tool that was handed the folder, and all it started, ended.
    void WaitForTheToolsEnd() {
        long long session = 0;
        unsigned long long start = 0;
        std::ifstream(Update("update.lock")) >> session >> start;
        for (int wait = 0; wait < 500 && orv::platform::SessionIsAlive(session, start); ++wait)
            std::this_thread::sleep_for(10ms);
    }
    // The private folders of stagings beside the update folder.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Update("")))
            if (entry.path().filename().string().rfind("update.part-", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }
    // The host log's lines that hold `text`.
    std::vector<std::string> LogLinesWith(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(sandbox_.ReadLog());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }

    std::string program;
    std::string tool;
    std::unique_ptr<orvtest::UpdateTestServer> server;
};

TEST_F(HostUpdate, ANewerReleaseIsStagedAndHandedToTheMaintenanceTool) {
    NewerRelease();
    MaintenanceTool();
    WriteFile(Update("runIE.txt"), "0");
    auto host = Start();
    ExpectDirective(*host, "upgrading");
    EXPECT_EQ(host->Wait(), 0);
    EXPECT_FALSE(host->Read(200ms).has_value()) << "the directive is the only frame";

    EXPECT_EQ(ReadFile(Update("update/ORVBrenmarHost")), "the new host");
    EXPECT_EQ(ReadFile(Update("update/new.dll")), "new");
    EXPECT_EQ(ReadFile(Update("update/_ORV_UPGRADE_SYSTEM/s.dll")), "system");
    EXPECT_FALSE(Exists(Update("runIE.txt")));

    std::vector<std::string> args = orvtest::StubRecord(sandbox_.Root() + "/record");
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], tool);
    std::vector<std::string> rest(args.begin() + 2, args.end());
    std::vector<std::string> expected = {"-op", "update",      "-mode", "loader",
                                         "-pp", program + "/", "-dp",   Update("")};
    ASSERT_GE(rest.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.begin() + expected.size()), expected);
    EXPECT_NE(std::find(rest.begin(), rest.end(), "-hpid"), rest.end());
    EXPECT_NE(sandbox_.ReadLog().find("main: update found. Terminating host to process upgrade."),
              std::string::npos);
}

// Every way the check can end without an update leaves the host serving.
TEST_F(HostUpdate, WithoutAnUpdateTheHostServes) {
    struct Row {
        const char* name;
        const char* scenario;
        const char* logged;
    } table[] = {
        {"same version", "version 3.1.1.1\n", "remote version of update: 3.1.1.1"},
        {"older version", "version 3.1\n", "remote version of update: 3.1.0.0"},
        {"maintenance", "version 3.1.1.2\nmaintenance\n", "Repository server is just upgrading"},
        {"server error", "error 8020 no such distribution\n", "when checking updates"},
        {"http error", "http-status 500\n", "when checking updates"},
    };
    MaintenanceTool();
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        Release("program_folder/new.dll", "new");
        WriteFile(sandbox_.Root() + "/scenario/scenario.txt", row.scenario);
        // What a start killed while it staged left behind.
        WriteFile(Update("update.part-Xy12Zw/new.dll"), "ne");
        auto host = Start();
        ExpectServingToTheEnd(*host);
        EXPECT_NE(sandbox_.ReadLog().find(row.logged), std::string::npos);
        EXPECT_FALSE(Exists(sandbox_.Root() + "/record"));
        EXPECT_TRUE(Leftovers().empty());
    }
}

// A failed update: the page gets the flow's error, the host log the
// library's line that says why, and no half-made staging stays behind.
TEST_F(HostUpdate, AFailedUpdateEndsWithItsErrorAndItsCauseInTheLog) {
    struct Row {
        const char* name;
        const char* scenario;
        bool tool;
        int error;
        const char* cause;
    } table[] = {
        // The tool, once registered, stays for the rows after.
        {"no maintenance tool", "", false, 10068,
         "RegOpenKeyEx Could not find any Orv Upkepe instance"},
        {"a file failing its digest", "corrupt program_folder new.dll\n", true, 10067,
         "ORVUPGR_DownloadUpdates: Kontrolni hash souboru "},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        fs::remove_all(Update(""));
        fs::remove(sandbox_.LogPath());
        if (row.tool) MaintenanceTool();
        NewerRelease(row.scenario);
        auto host = Start();
        ExpectDirective(*host, "upgrading");
        ExpectUpdateError(*host, row.error);
        EXPECT_FALSE(Exists(sandbox_.Root() + "/record"));
        EXPECT_EQ(LogLinesWith(row.cause).size(), 1u);
        EXPECT_TRUE(LogLinesWith("(message too long)").empty());
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(HostUpdate, TheThirdAttemptOfADayAsksNoServer) {
    NewerRelease();
    MaintenanceTool();
    WriteFile(Update("UpgradeLoopingCheck.txt"), ORVBrenmarHost::GetLocalDateString() + " 2");
    auto host = Start();
    ExpectServingToTheEnd(*host);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_NE(sandbox_.ReadLog().find("UpdatePending: upgrade is deadlocked."), std::string::npos);
}

// An installed file whose name the delete list cannot carry stays
// installed, with a warning, and the update goes on.
TEST_F(HostUpdate, ANameTheDeleteListCannotCarryIsLeftOutOfIt) {
    NewerRelease();
    MaintenanceTool();
    WriteFile(program + "/pozn\u00E1mka-\u0159.txt", "a note");
    WriteFile(program + "/old\u00E9.dll", "old");
    auto host = Start();
    ExpectDirective(*host, "upgrading");
    EXPECT_EQ(host->Wait(), 0);
    EXPECT_FALSE(orvtest::StubRecord(sandbox_.Root() + "/record").empty());
    const std::string list = ReadFile(Update("update/._ORV_UPGRADE_delete"));
    EXPECT_NE(list.find("old\xE9.dll\r\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("pozn"), std::string::npos) << list;
    std::vector<std::string> warned = LogLinesWith("pozn\u00E1mka-\u0159.txt");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
    EXPECT_TRUE(Leftovers().empty());
}

// A release the tool never applies, as when it cannot write a system-wide
// install: twice a day it is fetched and handed over, then the host serves.
TEST_F(HostUpdate, AReleaseTheToolNeverAppliesIsTriedTwiceADay) {
    NewerRelease();
    MaintenanceTool();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto host = Start();
        ExpectDirective(*host, "upgrading");
        EXPECT_EQ(host->Wait(), 0);
        EXPECT_FALSE(orvtest::StubRecord(sandbox_.Root() + "/record").empty());
        WaitForTheToolsEnd();
        EXPECT_EQ(ReadFile(Update("UpgradeLoopingCheck.txt")),
                  ORVBrenmarHost::GetLocalDateString() + " " + std::to_string(attempt));
    }
    size_t requests = server->Requests().size();
    auto third = Start();
    ExpectServingToTheEnd(*third);
    EXPECT_EQ(server->Requests().size(), requests);
    EXPECT_NE(sandbox_.ReadLog().find("UpdatePending: upgrade is deadlocked."), std::string::npos);
}

// The lock names the tool by its session and start time; once the tool has
// ended, a process that got its id later is not it.
TEST_F(HostUpdate, AProcessThatReusedTheToolsIdDoesNotHoldTheUpdate) {
    orv::platform::SpawnOptions options;
    options.argv = {"sleep", "30"};
    options.searchPath = true;
    options.group = orv::platform::SpawnOptions::Group::NewSession;
    const orv::platform::SpawnResult leader = orv::platform::Spawn(options);
    ASSERT_EQ(leader.error, 0);
    auto stamp = orv::platform::ReadProcessStamp(leader.pid);
    ASSERT_TRUE(stamp);
    // The tool was recorded a tick before this session leader started.
    WriteFile(Update("update.lock"),
              std::to_string(leader.pid) + " " + std::to_string(stamp->startTime - 1));
    NewerRelease();
    MaintenanceTool();
    auto host = Start();
    ExpectDirective(*host, "upgrading");
    EXPECT_EQ(host->Wait(), 0);
    EXPECT_FALSE(orvtest::StubRecord(sandbox_.Root() + "/record").empty());
    orv::platform::KillChild(leader.pid);
}

// A user's file hard-linked at the lock is never written, and a lock that
// is not the host's own stops no start from serving.
TEST_F(HostUpdate, AHardLinkAtTheLockIsLeftAlone) {
    const std::string precious = sandbox_.Root() + "/precious.txt";
    WriteFile(precious, "12 34 precious user text");
    fs::create_directories(Update(""));
    ASSERT_EQ(link(precious.c_str(), Update("update.lock").c_str()), 0);
    NewerRelease();
    MaintenanceTool();
    auto host = Start();
    ExpectServingToTheEnd(*host);
    EXPECT_EQ(ReadFile(precious), "12 34 precious user text");
    EXPECT_FALSE(Exists(sandbox_.Root() + "/record"));
    EXPECT_NE(sandbox_.ReadLog().find("Nepodarilo se uzamknout slozku"), std::string::npos);
}

// While another start holds the lock no check is made, and the host log
// says why rather than showing a version nobody asked for.
TEST_F(HostUpdate, ABusyLockIsToldInTheLog) {
    NewerRelease();
    MaintenanceTool();
    fs::create_directories(Update(""));
    int fd = open(Update("update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    auto host = Start();
    ExpectServingToTheEnd(*host);
    close(fd);
    EXPECT_TRUE(server->Requests().empty());
    const std::string log = sandbox_.ReadLog();
    EXPECT_NE(log.find("UpdatePending: no update check was made"), std::string::npos);
    EXPECT_NE(log.find("tato kontrola se vynechava"), std::string::npos);
    EXPECT_EQ(log.find("remote version of update"), std::string::npos);
}

// A maintenance tool that stays a while, as one applying an update does: it
// notes the staged folder (names, sizes, the delete list) when it starts and
// again before it ends, in $ORV_TOOL_LOG.PID.start and .end.
constexpr char kLingeringTool[] =
    "#!/bin/sh\n"
    "dp=; prev=; for a in \"$@\"; do [ \"$prev\" = -dp ] && dp=$a; prev=$a; done\n"
    "snap() { find \"${dp}update\" -printf '%P %s\\n' | sort; "
    "cat \"${dp}update/._ORV_UPGRADE_delete\"; }\n"
    "run=\"$ORV_TOOL_LOG.$$\"\n"
    "snap > \"$run.start\"\n"
    "sleep 2\n"
    "snap > \"$run.part\" && mv \"$run.part\" \"$run.end\"\n";

class HostUpdateTogether : public HostUpdate {
  protected:
    void SetUp() override {
        HostUpdate::SetUp();
        orvtest::WriteFile(tool, kLingeringTool);
        MaintenanceTool();
        for (int i = 0; i < 20; ++i)
            Release("program_folder/lib/part" + std::to_string(i) + ".so", std::string(i + 1, 'x'));
        for (const char* old : {"old-a.so", "old-b.so"}) WriteFile(program + "/" + old, "old");
    }
    // Each tool run that has ended, as its start and end notes.
    std::vector<std::pair<std::string, std::string>> EndedRuns(size_t expected) {
        std::vector<std::pair<std::string, std::string>> runs;
        for (int wait = 0; wait < 1000; ++wait) {
            runs.clear();
            for (const auto& entry : fs::directory_iterator(sandbox_.Root())) {
                std::string name = entry.path().filename().string();
                if (name.rfind("tool.", 0) == 0 && name.size() > 4 &&
                    name.compare(name.size() - 4, 4, ".end") == 0) {
                    std::string base = entry.path().string();
                    base.resize(base.size() - 4);
                    runs.emplace_back(ReadFile(base + ".start"), ReadFile(base + ".end"));
                }
            }
            if (runs.size() >= expected) break;
            std::this_thread::sleep_for(10ms);
        }
        return runs;
    }
    void ExpectAWholeStaging(const std::string& note) {
        EXPECT_NE(note.find("lib/part19.so 20\n"), std::string::npos) << note;
        EXPECT_NE(note.find("old-a.so\r\nold-b.so\r\n"), std::string::npos) << note;
    }
};

// The two roads: a start 0.3 s after another has handed its staging
// over, and a start 0.3 s after another began, while it downloads. The
// later start serves without checking, and the tool's folder stays as the
// tool was given it.
TEST_F(HostUpdateTogether, AStartNeverTouchesAStagingThatIsBeingMadeOrWasHandedOver) {
    for (bool overlapping : {false, true}) {
        SCOPED_TRACE(overlapping ? "overlapping" : "one after the other");
        fs::remove_all(Update(""));
        for (const auto& entry : fs::directory_iterator(sandbox_.Root()))
            if (entry.path().filename().string().rfind("tool.", 0) == 0) fs::remove(entry.path());
        NewerRelease(overlapping ? "download-delay 1500\n" : "");
        size_t requestsBefore = server->Requests().size();

        auto first = Start();
        std::unique_ptr<HostConnection> second;
        if (overlapping) {
            std::this_thread::sleep_for(300ms);
            second = Start();
        }
        ExpectDirective(*first, "upgrading");
        EXPECT_EQ(first->Wait(), 0);
        if (!overlapping) {
            std::this_thread::sleep_for(300ms);
            second = Start();
        }
        ExpectServingToTheEnd(*second);
        EXPECT_EQ(server->Requests().size(), requestsBefore + 2)
            << "the second start asked nothing";

        auto runs = EndedRuns(1);
        ASSERT_EQ(runs.size(), 1u);
        ExpectAWholeStaging(runs[0].first);
        EXPECT_EQ(runs[0].first, runs[0].second) << "the tool's folder changed under it";
        WaitForTheToolsEnd();
    }

    // Once the tool has ended, the next start updates again, from a folder
    // it makes whole.
    auto third = Start();
    ExpectDirective(*third, "upgrading");
    EXPECT_EQ(third->Wait(), 0);
    auto runs = EndedRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) EXPECT_EQ(run.first, run.second);
    WaitForTheToolsEnd();
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(Update("")))
        beside.push_back(entry.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside,
              (std::vector<std::string>{"UpgradeLoopingCheck.txt", "update", "update.lock"}));
}

// A release that replaces the control, its file changed (state 3). Started
// by the control, the host tells the control, leaves runIE.txt with the
// user's language, starts the maintenance tool and waits for the browser to
// end before it ends itself; started by a browser, it does none of that.
TEST_F(HostUpdate, AReleaseReplacingTheControlWaitsForTheBrowser) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        const char* locale;
        const char* directive;
        const char* runIE;  // nullptr: no file afterwards
    } table[] = {
        {"started by the control, Czech",
         {"--parent-window=0", "chrome-extension://ORVBrenmarActiveX/"},
         "cs_CZ.UTF-8",
         "upgradingAx",
         "0"},
        {"started by the control, English",
         {"--parent-window=0", "chrome-extension://ORVBrenmarActiveX/"},
         "en_US.UTF-8",
         "upgradingAx",
         "2"},
        {"started by a browser",
         {orvtest::kTestExtensionOrigin},
         "sk_SK.UTF-8",
         "upgrading",
         nullptr},
    };
    sandbox_.AddMachineSettings(
        "[SOFTWARE\\ORV\\Orv BrenmarHost\\TrustedBrowsers]\n\"StandIn\"=\"" +
        std::string(ORV_BROWSER_STANDIN) + "\"\n");
    MaintenanceTool();
    Subreaper reaper;
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        fs::remove_all(Update(""));
        fs::remove(sandbox_.Root() + "/host.pid");
        WriteFile(program + "/" + kControlLibrary, "the control in use");
        Release(std::string("program_folder/") + kControlLibrary, "the new control");
        NewerRelease();
        WriteFile(Update("runIE.txt"), "1");
        auto browser = StartWith(row.arguments, {{"LC_ALL", row.locale}}, ORV_BROWSER_STANDIN);
        ExpectDirective(*browser, row.directive);
        for (int i = 0; i < 200 && !Exists(sandbox_.Root() + "/host.pid"); ++i)
            std::this_thread::sleep_for(50ms);
        pid_t host = std::atoi(ReadFile(sandbox_.Root() + "/host.pid").c_str());
        ASSERT_GT(host, 0);
        // The tool is started before the wait: it receives the host's id.
        std::vector<std::string> args = orvtest::StubRecord(sandbox_.Root() + "/record");
        EXPECT_NE(std::find(args.begin(), args.end(), std::to_string(host)), args.end());
        EXPECT_EQ(ReadFile(Update("update/") + kControlLibrary), "the new control");

        if (row.runIE) {
            // runIE.txt is written right before the wait.
            for (int i = 0; i < 400 && ReadFile(Update("runIE.txt")) != row.runIE; ++i)
                std::this_thread::sleep_for(50ms);
            EXPECT_EQ(ReadFile(Update("runIE.txt")), row.runIE);
            // The host waits while the browser runs.
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(kill(host, 0), 0) << "the host did not wait";
            browser->CloseInput();  // the user closes the browser
            EXPECT_EQ(browser->Wait(), 0);
            EXPECT_EQ(WaitForExit(host), 0);
            const std::string log = sandbox_.ReadLog();
            EXPECT_NE(
                log.find("WaitForIETermination: waiting for termination of IE process of PID: " +
                         std::to_string(browser->Pid())),
                std::string::npos);
            EXPECT_NE(log.find("UpdatePending: user closed the IE. Upgrade is going on."),
                      std::string::npos);
        } else {
            EXPECT_EQ(WaitForExit(host), 0);
            EXPECT_FALSE(Exists(Update("runIE.txt")));
        }
        EXPECT_NE(
            sandbox_.ReadLog().find("main: update found. Terminating host to process upgrade."),
            std::string::npos);
        if (!row.runIE) {
            browser->CloseInput();
            EXPECT_EQ(browser->Wait(), 0);
        }
    }
}

// A GTK that cannot be loaded, with a display: the update goes on as it does
// without a display, and nothing aborts.
TEST_F(HostUpdate, AGtkThatFailsToLoadLeavesTheUpdateGoingOn) {
    orvtest::XvfbDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    const std::string broken = sandbox_.Root() + "/broken-libs";
    WriteFile(broken + "/libgtk-3.so.0", "");
    NewerRelease();
    MaintenanceTool();
    auto host = Start({{"DISPLAY", display.Name()}, {"LD_LIBRARY_PATH", broken}});
    ExpectDirective(*host, "upgrading");
    EXPECT_EQ(host->Wait(), 0);
    EXPECT_EQ(ReadFile(Update("update/new.dll")), "new");
    EXPECT_FALSE(orvtest::StubRecord(sandbox_.Root() + "/record").empty());
    EXPECT_NE(sandbox_.ReadLog().find("downloading without it"), std::string::npos);
    EXPECT_EQ(ReadFile(sandbox_.Root() + "/stderr.txt").find("terminate called"),
              std::string::npos);
}

// The test server's setting with or without the script's path, with a
// trailing "/", and as an IPv6 literal: every request reaches the script.
TEST_F(HostUpdate, TheServerSettingMayNameTheScriptOrNot) {
    orvtest::UpdateTestServer ipv6(
        orvtest::UpdateTestServer::Options{false, "", "", sandbox_.Root() + "/scenario", true});
    const std::string port = std::to_string(server->Port());
    struct Row {
        std::string setting;
        orvtest::UpdateTestServer* reached;
    } table[] = {
        {"http://127.0.0.1:" + port + "/", server.get()},
        {"http://127.0.0.1:" + port + "/cgi-bin/upgradeapp.cgi", server.get()},
        {"http://127.0.0.1:" + port + "/cgi-bin/upgradeapp.cgi/", server.get()},
        {"http://[::1]:" + std::to_string(ipv6.Port()), &ipv6},
    };
    Release("program_folder/new.dll", "new");
    WriteFile(sandbox_.Root() + "/scenario/scenario.txt", "version 3.1.1.1\n");
    for (const Row& row : table) {
        SCOPED_TRACE(row.setting);
        TestServerSetting(row.setting);
        size_t before = row.reached->Requests().size();
        auto host = Start();
        ExpectServingToTheEnd(*host);
        std::vector<orvtest::RecordedRequest> requests = row.reached->Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, "/cgi-bin/upgradeapp.cgi");
        EXPECT_NE(sandbox_.ReadLog().find("remote version of update: 3.1.1.1"), std::string::npos);
    }
}

}  // namespace

namespace {

// The update check over https through the system proxy, which the host's
// HTTP client decides for it: through a real proxy with a login, and with
// proxy settings libcurl cannot use, whose passwords no log line may hold.
class HostUpdateThroughProxy : public HostUpdate {
  protected:
    void SetUp() override {
        HostUpdate::SetUp();
        const orvtest::TestPki& pki = orvtest::TestPki::Get();
        tlsServer = std::make_unique<orvtest::UpdateTestServer>(orvtest::UpdateTestServer::Options{
            true, pki.serverCert, pki.serverKey, sandbox_.Root() + "/scenario"});
        // The production server's place; a name, since 127.0.0.1 and
        // localhost themselves never use the proxy.
        sandbox_.AddMachineSettings(
            "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"Environment\"=\"product\"\n\"CaFile\"=\"" +
            pki.caCert + "\"\n\"UpdateServer\"=\"https://LOCALHOST:" +
            std::to_string(tlsServer->Port()) + "\"\n");
        Release("program_folder/new.dll", "new");
        WriteFile(sandbox_.Root() + "/scenario/scenario.txt", "version 3.1.1.1\n");
    }
    std::unique_ptr<orvtest::UpdateTestServer> tlsServer;
};

}  // namespace

TEST_F(HostUpdateThroughProxy, TheCheckGoesThroughTheProxyWithItsLogin) {
    orvtest::SquidProxy squid(
        {.users = {{"alice", "Upd #PW;31"}}, .hosts = {}, .refuseConnect = false});
    ASSERT_TRUE(squid.Running()) << squid.Diagnostics();
    auto host =
        Start({{"https_proxy", "http://alice:Upd #PW;31@127.0.0.1:" + std::to_string(squid.Port())},
               {"no_proxy", ""}});
    ExpectServingToTheEnd(*host);
    const std::string log = sandbox_.ReadLog();
    EXPECT_NE(log.find("remote version of update: 3.1.1.1"), std::string::npos) << log;
    EXPECT_NE(squid.AccessLog().find("CONNECT localhost:" + std::to_string(tlsServer->Port()) +
                                     " alice "),
              std::string::npos)
        << squid.AccessLog();
    for (const char* secret : {"Upd #PW", "Upd%20%23PW", "PW;31"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(HostUpdateThroughProxy, NoMalformedProxySettingPutsItsPasswordInTheLog) {
    const char* forms[] = {
        "http://alice:Upd-PW-31@127.0.0.1:99999",  // a port out of range
        "http://alice:Upd PW-31@127.0.0.1:99999",  // a blank
        "http://alice:Upd#PW-31@127.0.0.1:99999",  // a '#'
        "http://alice:Upd#PW-31@127.0.0.1:1",      // a '#', and nothing listens
        "htp://alice:Upd-PW-31@127.0.0.1:3128",    // a misspelt scheme
        "http:/alice:Upd-PW-31@127.0.0.1:3128",    // one slash
        "alice:Upd-PW-31@127.0.0.1:99999",         // no scheme
        "http://alice:Upd-PW-31@127.0.0.1:3x28",   // a port that is no number
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        fs::remove(sandbox_.LogPath());
        auto host = Start({{"https_proxy", form}, {"no_proxy", ""}});
        ExpectServingToTheEnd(*host);
        const std::string log = sandbox_.ReadLog();
        EXPECT_NE(log.find("when checking updates"), std::string::npos) << log;
        for (const char* secret : {"Upd-PW", "Upd PW", "Upd#PW", "Upd%20PW", "Upd%23PW", "PW-31"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}
