// The host's update flow over a fake upgrade library: every result of the
// library's calls, which directive reaches the browser, the flow's result or
// error, and that the library is closed exactly once after it was opened.
// Then the loop guard, the hand-off file, the wait for the browser and the
// language and address rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "../UpgradeTestSupport.h"
#include "host/HostException.h"
#include "host/StdoutMessages.h"
#include "logging/Logger.h"
#include "platform/Spawn.h"
#include "support/LogCapture.h"
#include "upgrade/RequestPoster.h"
#include "upgrade/flow/ORVUpgrade.h"
#include "upgrade/flow/ProgressDialog.h"

namespace {

using ORVBrenmarHost::ORVUpgrade;
using ORVBrenmarHost::UpgradeLibrary;
using orvtest::Exists;
using orvtest::ReadFile;
using orvtest::ScopedEnv;
using orvtest::TempFolder;
using orvtest::Wide;
using orvtest::WriteFile;

// What the fake library answers, and what it was asked.
struct Fake {
    int setConfig = 0, init = 0, callback = 0, check = 0, need = 1, download = 0, hand = 7999;
    int controlState = -1;  // the control library's state on the list; -1 absent
    std::vector<unsigned int> remote{3, 1, 2};
    int setLogLevelCalls = 0, setConfigCalls = 0, downloadCalls = 0, handCalls = 0, closeCalls = 0;
    std::string address;
} g_fake;

const UpgradeLibrary kFakeLibrary{
    [](int) { return ++g_fake.setLogLevelCalls, 0; },
    [](Config config) {
        ++g_fake.setConfigCalls;
        g_fake.address = config.getAddress();
        return g_fake.setConfig;
    },
    [](int) { return g_fake.init; },
    [](void (*)(int, int, int, const wchar_t*)) { return g_fake.callback; },
    [](UpdateFileList* list, std::vector<unsigned int>* remote, int* need) {
        if (g_fake.check != 0) return g_fake.check;
        FileItem other;
        other.path = L"other.dll";
        other.state = 3;
        list->files.push_back(other);
        if (g_fake.controlState >= 0) {
            FileItem control;
            control.path = L"libORVBrenmarActiveX.so";
            control.state = g_fake.controlState;
            list->files.push_back(control);
        }
        *remote = g_fake.remote;
        *need = g_fake.need;
        return 0;
    },
    [](UpdateFileList*) { return ++g_fake.downloadCalls, g_fake.download; },
    [](int) { return ++g_fake.handCalls, g_fake.hand; },
    [](std::wstring* out, int) {
        *out = L"library log";
        return 0;
    },
    [](const wchar_t** message) {
        *message = L"8020 : refused";
        return 0;
    },
    [] { return ++g_fake.closeCalls, 0; },
};

// A process that has ended and been reaped: its id names nobody.
pid_t EndedProcess() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    orv::platform::WaitChild(pid);
    return pid;
}

class FlowTest : public ::testing::Test {
  protected:
    FlowTest()
        : data("ORV_PROGRAMDATA", tree.File("data")),
          registry("ORV_REGISTRY_DIR", tree.File("registry")),
          lang("LC_ALL", "C"),
          display("DISPLAY", "") {}

    void SetUp() override {
        g_fake = Fake{};
        ASSERT_EQ(pipe2(frames, O_NONBLOCK | O_CLOEXEC), 0);
        ORVBrenmarHost::SetFrameChannel(frames[1]);
        std::filesystem::create_directories(tree.File("registry"));
        Machine("");
    }
    void TearDown() override {
        ORVBrenmarHost::SetFrameChannel(STDOUT_FILENO);
        close(frames[0]);
        close(frames[1]);
    }
    void Machine(const std::string& values) {
        WriteFile(tree.File("registry/HKLM.reg"), "[SOFTWARE\\ORV\\Orv BrenmarHost]\n" + values);
    }
    std::string UpdateFile(const std::string& name) {
        return tree.File("data/Orv BrenmarHost/Update/" + name);
    }
    // The bodies of the frames the flow wrote.
    std::vector<std::string> Frames() {
        std::vector<std::string> out;
        char buffer[4096];
        ssize_t n = read(frames[0], buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at + 4 <= n;) {
            uint32_t length;
            std::memcpy(&length, buffer + at, 4);
            out.emplace_back(buffer + at + 4, length);
            at += 4 + length;
        }
        return out;
    }

    TempFolder tree;
    ScopedEnv data, registry, lang, display;
    int frames[2] = {-1, -1};
};

struct Branch {
    const char* name;
    void (*arrange)(Fake&, ORVUpgrade&);
    const char* directive;  // "" for none
    int result;             // when no error
    int error;              // HostException code, 0 for none
    int closes;
};

TEST_F(FlowTest, BranchesOverTheLibraryResults) {
    const Branch table[] = {
        {"configuration refused", [](Fake& f, ORVUpgrade&) { f.setConfig = 8031; }, "", 0, 10063,
         0},
        {"init fails", [](Fake& f, ORVUpgrade&) { f.init = 8027; }, "", 0, 10064, 0},
        {"callback refused", [](Fake& f, ORVUpgrade&) { f.callback = 8023; }, "", 0, 10065, 1},
        {"check: maintenance", [](Fake& f, ORVUpgrade&) { f.check = 8018; }, "", 0, 0, 1},
        {"check: server error", [](Fake& f, ORVUpgrade&) { f.check = 8020; }, "", 0, 0, 1},
        {"check: transport", [](Fake& f, ORVUpgrade&) { f.check = 8021; }, "", 0, 0, 1},
        {"nothing to update", [](Fake& f, ORVUpgrade&) { f.need = 0; }, "", 0, 0, 1},
        {"short remote version", [](Fake& f, ORVUpgrade&) { f.remote = {4}, f.need = 0; }, "", 0, 0,
         1},
        {"download: maintenance", [](Fake& f, ORVUpgrade&) { f.download = 8018; }, "upgrading", 0,
         0, 1},
        {"download fails", [](Fake& f, ORVUpgrade&) { f.download = 8029; }, "upgrading", 0, 10067,
         1},
        {"nothing handed over", [](Fake& f, ORVUpgrade&) { f.hand = 0; }, "upgrading", 0, 0, 1},
        {"hand-off fails", [](Fake& f, ORVUpgrade&) { f.hand = 8033; }, "upgrading", 0, 10068, 1},
        {"handed over", [](Fake&, ORVUpgrade&) {}, "upgrading", 1, 0, 1},
        {"control replaced, started by the control",
         [](Fake& f, ORVUpgrade& u) {
             f.controlState = 3;
             u.startedByBrowserControl = true;
             u.browserProcessId = EndedProcess();
         },
         "upgradingAx", 1, 0, 1},
        {"control replaced, a browser started the host",
         [](Fake& f, ORVUpgrade& u) {
             f.controlState = 3;
             u.browserProcessId = EndedProcess();
         },
         "upgrading", 1, 0, 1},
        {"control replaced, no browser id",
         [](Fake& f, ORVUpgrade& u) {
             f.controlState = 3;
             u.startedByBrowserControl = true;
         },
         "upgrading", 1, 0, 1},
        {"control kept",
         [](Fake& f, ORVUpgrade& u) {
             f.controlState = 4;
             u.startedByBrowserControl = true;
             u.browserProcessId = EndedProcess();
         },
         "upgrading", 1, 0, 1},
    };
    for (const Branch& row : table) {
        SCOPED_TRACE(row.name);
        g_fake = Fake{};
        std::filesystem::remove_all(tree.File("data"));
        WriteFile(UpdateFile("runIE.txt"), "1");
        ORVUpgrade upgrade(kFakeLibrary);
        row.arrange(g_fake, upgrade);
        int result = -1, error = 0;
        try {
            result = upgrade.UpdatePending(Wide(tree.File("program")) + L"/");
        } catch (const ORVBrenmarHost::HostException& e) {
            error = e.GetCode();
        }
        EXPECT_EQ(error, row.error);
        if (row.error == 0) {
            EXPECT_EQ(result, row.result);
        }
        EXPECT_EQ(g_fake.closeCalls, row.closes);
        std::vector<std::string> sent = Frames();
        if (*row.directive)
            EXPECT_EQ(sent, std::vector<std::string>{ORVBrenmarHost::DirectiveText(row.directive)});
        else
            EXPECT_TRUE(sent.empty());
        // runIE.txt: rewritten with the language in the control case, gone
        // after any other hand-off, untouched otherwise.
        std::string runIE = std::string(row.directive) == "upgradingAx" ? "2"
                            : result == 1                               ? ""
                                                                        : "1";
        EXPECT_EQ(ReadFile(UpdateFile("runIE.txt")), runIE);
        EXPECT_EQ(Exists(UpdateFile("runIE.txt")), !runIE.empty());
    }
}

TEST_F(FlowTest, EnvironmentsChooseTheServer) {
    struct Row {
        const char* values;
        int setConfigCalls;
        const char* address;
    } table[] = {
        {"\"Environment\"=\"noupgrade\"\n", 0, ""},
        {"\"Environment\"=\"development\"\n", 0, ""},
        {"", 1, "https://upgrade.orvbrenmar.cz/cgi-bin/upgradeapp.cgi"},
        {"\"UpdateServer\"=\"https://updates.example:8443\"\n", 1,
         "https://updates.example:8443/cgi-bin/upgradeapp.cgi"},
        {"\"Environment\"=\"test\"\n", 1, "http://127.0.0.1:8080/cgi-bin/upgradeapp.cgi"},
        {"\"Environment\"=\"test\"\n\"TestUpdateServer\"=\"http://localhost:9\"\n", 1,
         "http://localhost:9/cgi-bin/upgradeapp.cgi"},
        // Plain http to anything but this machine is never asked.
        {"\"Environment\"=\"test\"\n\"TestUpdateServer\"=\"http://updates.example\"\n", 0, ""},
        // An IPv6 loopback literal passes the gate.
        {"\"Environment\"=\"test\"\n\"TestUpdateServer\"=\"http://[::1]:9\"\n", 1,
         "http://[::1]:9/cgi-bin/upgradeapp.cgi"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.values);
        g_fake = Fake{};
        g_fake.need = 0;
        Machine(row.values);
        ORVUpgrade upgrade(kFakeLibrary);
        EXPECT_EQ(upgrade.UpdatePending(Wide(tree.File("program")) + L"/"), 0);
        EXPECT_EQ(g_fake.setConfigCalls, row.setConfigCalls);
        EXPECT_EQ(g_fake.address, row.address);
        EXPECT_EQ(g_fake.closeCalls, row.setConfigCalls);
    }
}

// The setting may name the server alone or the script too, with or without
// a trailing "/"; a setting that is no usable address is an ERROR, and no
// check is made.
TEST_F(FlowTest, UpdateServerSettingForms) {
    const std::string script = "/cgi-bin/upgradeapp.cgi";
    struct Row {
        const char* setting;
        const char* address;  // nullptr: refused
    } table[] = {
        {"https://updates.example", "https://updates.example"},
        {"https://updates.example/", "https://updates.example"},
        {"https://updates.example:8443/cgi-bin/upgradeapp.cgi", "https://updates.example:8443"},
        {"https://updates.example/cgi-bin/upgradeapp.cgi/", "https://updates.example"},
        {"https://updates.example/orv//", "https://updates.example/orv"},
        {"https://[2001:db8::7]:8443/", "https://[2001:db8::7]:8443"},
        // Host names that also stand in the scheme.
        {"https://s:443/", "https://s:443"},
        {"https://t", "https://t"},
        {"https://tp/cgi-bin/upgradeapp.cgi", "https://tp"},
        {"https://updates.example:99999", nullptr},
        {"https://updates.example:84x3", nullptr},
        {"https://updates.example/?x=1", nullptr},
        {"https://user:secret@updates.example", nullptr},
        {"https://[2001:db8::7", nullptr},
        {"ftp://updates.example", nullptr},
        {"updates.example", nullptr},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.setting);
        orvtest::LogRecorder recorder;
        ORVBrenmarHost::SetLogOps(&recorder.Ops());
        g_fake = Fake{};
        g_fake.need = 0;
        Machine(std::string("\"UpdateServer\"=\"") + row.setting + "\"\n");
        {
            ORVUpgrade upgrade(kFakeLibrary);
            EXPECT_EQ(upgrade.UpdatePending(Wide(tree.File("program")) + L"/"), 0);
        }
        ORVBrenmarHost::SetLogOps(nullptr);
        EXPECT_EQ(g_fake.setConfigCalls, row.address ? 1 : 0);
        EXPECT_EQ(g_fake.address, row.address ? row.address + script : "");
        EXPECT_EQ(recorder.Contains(L"UpdatePending: the update server setting is not", 'E'),
                  row.address == nullptr);
        const std::wstring all = recorder.All();
        EXPECT_FALSE(recorder.Contains(L"secret")) << "a password in the setting is not logged:\n"
                                                   << std::string(all.begin(), all.end());
    }
}

TEST_F(FlowTest, TheChecksDeadlineIsAMachineSetting) {
    const std::pair<const char*, long> table[] = {
        {"", 60},
        {"\"UpdateCheckTimeout\"=dword:0000000a\n", 10},
        {"\"UpdateCheckTimeout\"=dword:00000000\n", 60},
    };
    for (auto [values, seconds] : table) {
        SCOPED_TRACE(values);
        g_fake = Fake{};
        g_fake.need = 0;
        Machine(values);
        RequestPoster::setLimits(RequestPoster::Limits{});
        ORVUpgrade upgrade(kFakeLibrary);
        EXPECT_EQ(upgrade.UpdatePending(Wide(tree.File("program")) + L"/"), 0);
        EXPECT_EQ(RequestPoster::getLimits().checkTimeoutSeconds, seconds);
        // The download keeps its own bound.
        EXPECT_EQ(RequestPoster::getLimits().totalTimeoutSeconds,
                  RequestPoster::Limits{}.totalTimeoutSeconds);
    }
    RequestPoster::setLimits(RequestPoster::Limits{});
}

// Each hand-off file is read only when it is a regular file: a FIFO there
// would hold the start for ever, a link would have its target rewritten.
TEST_F(FlowTest, HandOffFilesThatAreNoRegularFilesCountAsAbsent) {
    const std::string today = "2026-12-16";
    const std::string victimText = today + " 1";
    for (const char* name : {"UpgradeLoopingCheck.txt", "runIE.txt"}) {
        for (const char* kind : {"fifo", "link"}) {
            SCOPED_TRACE(std::string(name) + " as a " + kind);
            std::filesystem::remove_all(tree.File("data"));
            std::filesystem::create_directories(tree.File("data/Orv BrenmarHost/Update"));
            const std::string victim = tree.File("victim.txt");
            WriteFile(victim, victimText);
            if (std::string(kind) == "fifo")
                ASSERT_EQ(mkfifo(UpdateFile(name).c_str(), 0644), 0);
            else
                ASSERT_EQ(symlink(victim.c_str(), UpdateFile(name).c_str()), 0);

            g_fake = Fake{};
            ORVUpgrade upgrade(kFakeLibrary);
            upgrade.localDate = [] { return std::string("2026-12-16"); };
            auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(upgrade.IsLooping());
            // A whole update: the loop count and the hand-off file are handled.
            EXPECT_EQ(upgrade.UpdatePending(Wide(tree.File("program")) + L"/"), 1);
            upgrade.SaveRunIEFile(1);
            upgrade.DeleteRunIEFile();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            EXPECT_EQ(ReadFile(victim), victimText) << "written through the " << kind;
            Frames();
        }
    }
    // A file far larger than a count needs is read no further than one.
    std::filesystem::remove_all(tree.File("data"));
    WriteFile(UpdateFile("UpgradeLoopingCheck.txt"), today + " 2" + std::string(1 << 20, ' '));
    ORVUpgrade upgrade(kFakeLibrary);
    upgrade.localDate = [] { return std::string("2026-12-16"); };
    EXPECT_TRUE(upgrade.IsLooping());
    Frames();
}

TEST_F(FlowTest, LoopGuardCountsAttemptsPerDay) {
    struct Row {
        const char* file;  // nullptr: no file
        bool looping;
        const char* after;  // the file after one attempt
    } table[] = {
        {nullptr, false, "2026-12-16 1"},        {"2026-12-15 5", false, "2026-12-16 1"},
        {"2026-12-16 1", false, "2026-12-16 2"}, {"2026-12-16 2", true, nullptr},
        {"2026-12-16 7\r\n", true, nullptr},     {"", false, "2026-12-16 1"},
        {"yesterday", false, "2026-12-16 1"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.file ? row.file : "(missing)");
        std::filesystem::remove_all(tree.File("data"));
        if (row.file) WriteFile(UpdateFile("UpgradeLoopingCheck.txt"), row.file);
        g_fake = Fake{};
        orvtest::LogRecorder recorder;
        ORVBrenmarHost::SetLogOps(&recorder.Ops());
        {
            ORVUpgrade upgrade(kFakeLibrary);
            upgrade.localDate = [] { return std::string("2026-12-16"); };
            EXPECT_EQ(upgrade.IsLooping(), row.looping);
            EXPECT_EQ(upgrade.UpdatePending(Wide(tree.File("program")) + L"/"),
                      row.looping ? 0 : 1);
        }
        ORVBrenmarHost::SetLogOps(nullptr);
        // A missing file is said as it always was, then counted anew.
        EXPECT_EQ(recorder.Contains(L"UpgradeLoopIncrement: cannot open the file", 'W'),
                  row.file == nullptr);
        // A looping start asks nothing of the library.
        EXPECT_EQ(g_fake.setLogLevelCalls, row.looping ? 0 : 1);
        if (!row.looping) {
            EXPECT_EQ(ReadFile(UpdateFile("UpgradeLoopingCheck.txt")), row.after);
        }
        Frames();
    }
}

TEST_F(FlowTest, ControlLibraryOnTheList) {
    struct Row {
        const wchar_t* path;
        int state;
        bool replaced;
    } table[] = {
        {L"libORVBrenmarActiveX.so", 1, true},
        {L"libORVBrenmarActiveX.so", 3, true},
        {L"libORVBrenmarActiveX.so", 4, false},
        {L"libORVBrenmarActiveX.so", 5, false},
        {L"liborvbrenmaractivex.so", 3, false},
        {L"sub\\libORVBrenmarActiveX.so", 3, false},
        // The Windows control's name is no control here.
        {L"ORVBrenmarActiveX.dll", 3, false},
    };
    // The name the build gives the control is the one looked for.
    EXPECT_STREQ(ORVBrenmarHost::kControlFileName, "libORVBrenmarActiveX.so");
    ORVUpgrade upgrade(kFakeLibrary);
    for (const Row& row : table) {
        UpdateFileList list;
        FileItem item;
        item.path = row.path;
        item.state = row.state;
        list.files.push_back(item);
        EXPECT_EQ(upgrade.IsAxOnUpdateFileList(list), row.replaced) << row.state;
    }
    EXPECT_FALSE(upgrade.IsAxOnUpdateFileList(UpdateFileList{}));
}

TEST_F(FlowTest, WaitForTheBrowserToEnd) {
    ORVUpgrade upgrade(kFakeLibrary);
    upgrade.browserProcessId = EndedProcess();
    EXPECT_TRUE(upgrade.WaitForIETermination(5));

    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    upgrade.browserProcessId = running;
    EXPECT_FALSE(upgrade.WaitForIETermination(1));
    kill(running, SIGTERM);
    EXPECT_TRUE(upgrade.WaitForIETermination(5));
    orv::platform::WaitChild(running);

    // An id that names no process at all.
    upgrade.browserProcessId = 0x7fffffff;
    EXPECT_TRUE(upgrade.WaitForIETermination(1));
}

TEST_F(FlowTest, HandOffFile) {
    ORVUpgrade upgrade(kFakeLibrary);
    std::filesystem::create_directories(tree.File("data/Orv BrenmarHost/Update"));
    upgrade.SaveRunIEFile(1);
    EXPECT_EQ(ReadFile(UpdateFile("runIE.txt")), "1");
    upgrade.SaveRunIEFile(0);
    EXPECT_EQ(ReadFile(UpdateFile("runIE.txt")), "0");
    upgrade.DeleteRunIEFile();
    EXPECT_FALSE(Exists(UpdateFile("runIE.txt")));
    upgrade.DeleteRunIEFile();  // nothing to delete is no error
}

TEST(UpgradeRules, ProgressPercentage) {
    const int table[][3] = {
        {0, 5, -1},
        {100, 0, 0},
        {100, 50, 50},
        {104857600, 52428800, 50},
        {2000000000, 1999999999, 99},
        {100, 250, 100},
    };
    for (const auto& row : table)
        EXPECT_EQ(ORVBrenmarHost::ProgressDialog::Percentage(row[0], row[1]), row[2]) << row[1];
}

// Without a display the window never shows and the flow is not held up.
TEST_F(FlowTest, WithoutADisplayTheWindowIsSkipped) {
    ORVBrenmarHost::ProgressDialog dialog;
    ASSERT_TRUE(dialog.Start());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dialog.WaitReady(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    dialog.SetText(L"nobody sees this");
    EXPECT_TRUE(dialog.Close());
}

TEST(UpgradeRules, LanguageFromTheLocale) {
    struct Row {
        const char* all;
        const char* messages;
        const char* lang;
        int language;
    } table[] = {
        {"cs_CZ.UTF-8", nullptr, nullptr, 0},
        {nullptr, "sk_SK", "cs_CZ", 1},
        {"", "", "sk", 1},
        {"en_US.UTF-8", "cs_CZ", nullptr, 2},
        {nullptr, nullptr, "cs@euro", 0},
        {nullptr, nullptr, nullptr, 2},
        {"csb_PL", nullptr, nullptr, 2},
        {"C", nullptr, "cs_CZ", 2},
    };
    for (const Row& row : table) {
        ScopedEnv all("LC_ALL", row.all), messages("LC_MESSAGES", row.messages),
            lang("LANG", row.lang);
        EXPECT_EQ(ORVBrenmarHost::UserInterfaceLanguage(), row.language)
            << (row.all ? row.all : "-") << " " << (row.lang ? row.lang : "-");
    }
}

TEST(UpgradeRules, LoopbackHttpAddresses) {
    const std::pair<const char*, bool> table[] = {
        {"http://127.0.0.1:8080/cgi-bin/upgradeapp.cgi", true},
        {"http://127.1.2.3/x", true},
        {"http://localhost/x", true},
        {"http://[::1]:80/x", true},
        {"http://[0:0::1]/x", true},
        {"https://127.0.0.1/x", false},
        {"http://127.0.0.1.evil.example/x", false},
        {"http://127.0.0.1@evil.example/x", false},
        {"http://localhost.evil.example/", false},
        {"http://10.0.0.1/x", false},
        {"http://127.0.0.256/x", false},
        {"http://0127.0.0.1/x", false},  // octal to curl: 87.0.0.1
        {"http://127.01.0.1/x", false},
        {"127.0.0.1", false},
    };
    for (auto [address, loopback] : table)
        EXPECT_EQ(ORVBrenmarHost::IsLoopbackHttpAddress(address), loopback) << address;
}

}  // namespace
