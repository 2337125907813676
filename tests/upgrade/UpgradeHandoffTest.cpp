/*
 * Tests the hand-over from the library to an external tool. The registry is a .reg text file in
 * tree/registry, found through ORV_REGISTRY_DIR, and each started stub records its arguments into
 * the file named by ORV_STUB_RECORD. Each test writes registry keys pointing at stub programs,
 * calls one of the hand-over functions, and compares the recorded arguments and log lines. SetUp
 * applies a fresh Config before every test, and TearDown collects stubs that have ended.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "UpgradeTestSupport.h"
#include "platform/Spawn.h"
#include "upgrade/ORVUPGR.h"

namespace {

using orvtest::ReadFile;
using orvtest::ScopedEnv;
using orvtest::TempFolder;
using orvtest::Wide;
using orvtest::WriteFile;

class HandoffTest : public ::testing::Test {
  protected:
    // tree is declared first, so its folder exists before the two variables point into it.
    HandoffTest()
        : registry("ORV_REGISTRY_DIR", tree.File("registry")),
          record("ORV_STUB_RECORD", tree.File("record")) {}

    void SetUp() override {
        std::filesystem::create_directories(tree.File("registry"));
        std::filesystem::create_directories(tree.File("program"));
        std::filesystem::create_directories(tree.File("download"));
        config = orvtest::MakeConfig(Wide(tree.File("program")), Wide(tree.File("download")));
        // An assertion in SetUp stops the test before its body runs.
        ASSERT_EQ(ORVUPGR_SetConfig(config), 0);
    }
    void TearDown() override { orv::platform::ReapEndedChildren(); }

    std::string Tool(const std::string& name) { return orvtest::WriteStubProgram(tree.File(name)); }
    // Machine hive with the tool's "path" under each key.
    void Register(const std::vector<std::pair<std::string, std::string>>& keys) {
        std::string text = "Windows Registry Editor Version 5.00\n";
        for (const auto& [key, path] : keys) {
            text += "\n[" + key + "]\n";
            if (!path.empty()) text += "\"path\"=\"" + path + "\"\n";
        }
        WriteFile(tree.File("registry/HKLM.reg"), text);
    }
    // The recorded lines without the working folder.
    std::vector<std::string> Recorded() {
        std::vector<std::string> lines = orvtest::StubRecord(tree.File("record"));
        // Drops only the second line, the working folder, and only when there is more than one
        // line.
        if (lines.size() > 1) lines.erase(lines.begin() + 1);
        return lines;
    }

    TempFolder tree;
    ScopedEnv registry;
    ScopedEnv record;
    Config config;
    orvtest::LogCapture log;
};

TEST_F(HandoffTest, TheHighestRegisteredInstanceGetsTheStagedFolders) {
    // Environment 0 looks under "product". Of the numbered instances 3 and 7 the higher wins, and
    // the "test" key is not considered.
    Register({{"SOFTWARE\\ORV\\Orv Upkeep3\\product", Tool("tool3")},
              {"SOFTWARE\\ORV\\Orv Upkeep7\\product", Tool("tool7")},
              {"SOFTWARE\\ORV\\Orv Upkeep\\test", Tool("tool-test")}});
    ASSERT_EQ(ORVUPGR_DoUpdateUsingIM(0), kUpgrHandedOver);
    std::string program = tree.File("program/");
    std::string download = tree.File("download/");
    std::string pid = std::to_string(getpid());
    // Arguments come in a fixed order. -hpid is this process's id, and -lang and -env come from
    // the config and the call.
    EXPECT_EQ(Recorded(), (std::vector<std::string>{tree.File("tool7"), "-op", "update", "-mode",
                                                    "loader", "-pp", program, "-dp", download,
                                                    "-lang", "2", "-env", "0", "-hpid", pid}));
    std::wstring wp = Wide(tree.File("program/"));
    std::wstring wd = Wide(tree.File("download/"));
    // The logged command line quotes both folder paths in double quotes.
    EXPECT_TRUE(log.Contains(L"CallOrvUpkeep: ShellExecute file='" + Wide(tree.File("tool7")) +
                             L"' par='-op update -mode loader -pp \"" + wp + L"\" -dp \"" + wd +
                             L"\" -lang 2 -env 0 -hpid " + std::wstring(pid.begin(), pid.end()) +
                             L"'"));

    ASSERT_EQ(ORVUPGR_DoUpdateUsingIM(1), kUpgrHandedOver);  // the unnumbered test instance
    EXPECT_EQ(Recorded().front(), tree.File("tool-test"));
}

TEST_F(HandoffTest, InstallerUpdateArguments) {
    Register({{"SOFTWARE\\ORV\\Orv Upkeep\\development", Tool("tool")}});
    // Environment 2 selects the "development" key, as -env 2 below shows.
    ASSERT_EQ(ORVUPGR_DoMsiUpdateUsingIM(2, L"/m/a b.msi", L"quiet", L"abc", 30), kUpgrHandedOver);
    std::string pid = std::to_string(getpid());
    // The installer's parameters travel as Base64 of their UTF-16LE bytes.
    EXPECT_EQ(Recorded(), (std::vector<std::string>{
                              tree.File("tool"), "-op", "msiupdate", "-mode", "loader", "-msi",
                              "/m/a b.msi", "-msimethod", "quiet", "-msipar", "YQBiAGMA",
                              "-msitimeout", "30", "-lang", "2", "-env", "2", "-hpid", pid}));
    // Null installer fields and a zero timeout drop -msi, -msimethod, -msipar and -msitimeout
    // entirely.
    ASSERT_EQ(ORVUPGR_DoMsiUpdateUsingIM(2, nullptr, nullptr, nullptr, 0), kUpgrHandedOver);
    EXPECT_EQ(Recorded(),
              (std::vector<std::string>{tree.File("tool"), "-op", "msiupdate", "-mode", "loader",
                                        "-lang", "2", "-env", "2", "-hpid", pid}));
}

TEST_F(HandoffTest, WhatStopsTheHandOff) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> keys;
        int env;
        const wchar_t* logged;
    };
    const std::string missing = tree.File("no-such-tool");
    // Every case must fail with kUpgrStartFailed and leave its log fragment. With environment 5
    // the environment name in the last key tried is empty. The "no instance" fragment shows the
    // last key tried, in lower-case "software".
    const std::vector<Case> cases = {
        {"no instance",
         {},
         0,
         L"RegOpenKeyEx Could not find any Orv Upkepe instance (last attempt: "
         L"'software\\ORV\\Orv Upkeep\\product')."},
        {"another environment only",
         {{"SOFTWARE\\ORV\\Orv Upkeep\\test", "x"}},
         0,
         L"Could not find any Orv Upkepe instance"},
        {"unknown environment",
         {{"SOFTWARE\\ORV\\Orv Upkeep\\product", "x"}},
         5,
         L"(last attempt: 'software\\ORV\\Orv Upkeep\\')."},
        {"no path value",
         {{"SOFTWARE\\ORV\\Orv Upkeep\\product", ""}},
         0,
         L"RegQueryValueEx: Error 2 Could not get registry value: path"},
        {"tool missing",
         {{"SOFTWARE\\ORV\\Orv Upkeep\\product", missing}},
         0,
         L"ORVUPGR_DoUpdateUsingIM: Chyba pro spousteni aktualizačního procesu"},
    };
    for (const auto& c : cases) {
        // Clearing the log first means each case's log check sees only that case's lines.
        UpgradeLogClear();
        Register(c.keys);
        EXPECT_EQ(ORVUPGR_DoUpdateUsingIM(c.env), kUpgrStartFailed) << c.name;
        EXPECT_TRUE(log.Contains(c.logged)) << c.name;
    }
}

TEST_F(HandoffTest, UpdaterIsWrittenFromItsLibraryAndStarted) {
    WriteFile(tree.File("program/a.dll"), "a");
    WriteFile(tree.File("program/sub/b.dll"), "b");
    WriteFile(tree.File("download/backup/stale"), "s");
    // Elevation, a log file and a program to run afterwards add -admin, -log and -exec to the
    // updater's arguments.
    config.setRunAsAdmin(1);
    config.setLogFilename(L"/var/log/u.log");
    config.setExecuteFilename(L"/opt/run me");
    ASSERT_EQ(ORVUPGR_SetConfig(config), 0);
    ASSERT_EQ(ORVUPGR_DoUpdate(), kUpgrHandedOver) << log.Narrow();

    std::string bin = tree.File("download/bin");
    std::string pid = std::to_string(getpid());
    // Read without Recorded, because here the second line is the expected working folder, bin.
    EXPECT_EQ(orvtest::StubRecord(tree.File("record")),
              (std::vector<std::string>{bin + "/Haldrun.exe", bin, "RunUpdate", "-admin", "-pp",
                                        tree.File("program/"), "-dp", tree.File("download/"),
                                        "-lang", "2", "-pid", pid, "-log", "/var/log/u.log",
                                        "-exec", "/opt/run me"}));
    // The program folder is copied into download/backup, and the stale file left there before is
    // gone.
    EXPECT_EQ(orvtest::TreeOf(tree.File("download/backup")),
              (std::vector<std::string>{"a.dll", "sub/", "sub/b.dll"}));
    struct stat st {};
    ASSERT_EQ(stat((bin + "/Haldrun.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Prepared once, started again without elevation or names.
    Config plain = orvtest::MakeConfig(Wide(tree.File("program")), Wide(tree.File("download")));
    ASSERT_EQ(ORVUPGR_SetConfig(plain), 0);
    // Starts the updater already written under bin without preparing it again. The plain config
    // adds no -admin, and with no -log or -exec the process id is the last argument.
    ASSERT_EQ(ORVUPGR_StartUpdate(), kUpgrHandedOver);
    std::vector<std::string> second = orvtest::StubRecord(tree.File("record"));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back(), pid);
    EXPECT_EQ(std::count(second.begin(), second.end(), "-admin"), 0);
}

}  // namespace
