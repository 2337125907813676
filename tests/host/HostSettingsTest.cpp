/*
 * Checks how the host reads its settings from two registry hive files, HKLM.reg for the machine
 * and HKCU.reg for the user. The tests write them in .reg text form into a temporary folder that
 * ORV_REGISTRY_DIR points at. The fixture owns the folder, the environment override and a log
 * recorder. Each test writes hives, calls GetHostDistribution, GetHostEnvironment, IsUpdateEnabled
 * or IsVerifyHostCertEnabled, and compares the results and the recorded log lines. The cases cover
 * where each setting may come from and its fallback, the folder mode under which the machine hive
 * is ignored, and the 10017 exceptions raised when a read fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "host/HostException.h"
#include "host/HostSettings.h"
#include "host/WinRegistry.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

namespace {

using namespace ORVBRENMARHOST_NAMESPACE;

// All hives in a private folder for the life of one test.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so every test in this fixture needs an
        // effective user id of 0.
        ASSERT_EQ(geteuid(), 0u) << "machine settings in a temporary folder count only for root";
        // mkdtemp leaves the folder at 0700. 0755 keeps it writable only by its owner, which the
        // machine hive needs; MachineHiveThatUsersCouldWriteIsIgnored shows this by opening it to
        // 0777.
        chmod(folder_.Path().c_str(), 0755);
        // From here on every logger call lands in recorder_. TearDown removes the table again
        // before recorder_ is destroyed with the fixture.
        SetLogOps(&recorder_.Ops());
    }
    void TearDown() override { SetLogOps(nullptr); }
    // A null text deletes the hive, so a case can model "no file". Write runs for both hives in
    // every case, so nothing from an earlier case is left over. The temporary ofstream closes, and
    // so flushes, at the end of its statement, before chmod sets 0644.
    void Write(const char* hive, const char* text) {
        std::string path = folder_.File(hive);
        if (!text) {
            unlink(path.c_str());
            return;
        }
        std::ofstream(path) << text;
        chmod(path.c_str(), 0644);
    }
    // rfind(start, 0) == 0 is a prefix test, so an empty start counts every entry of that level.
    // The recorder is never cleared within a test, so counts include every call made earlier in
    // it.
    size_t Count(char level, const std::wstring& start) {
        size_t n = 0;
        for (const orvtest::LogEntry& e : recorder_.Entries())
            n += e.level == level && e.text.rfind(start, 0) == 0;
        return n;
    }

    orvtest::TempFolder folder_;
    // Declared after folder_, so it is built from a path that already exists, and it is restored
    // before the folder is removed.
    orvtest::ScopedEnv registry_{"ORV_REGISTRY_DIR", folder_.Path()};
    orvtest::LogRecorder recorder_;
};

#define PRODUCT "[SOFTWARE\\ORV\\Orv BrenmarHost]\n"
#define TALLOWBOX "[SOFTWARE\\ORV\\Tallowbox]\n"

// When nothing is found, the distribution is "default", the environment is 1 and both switches are
// true. Environment maps "noupgrade" to 0, "test" to 2 and "development" to 3, case sensitively,
// and anything else to 1. Key and value names match regardless of case. A user product key, even
// one without Distrib, keeps the machine's Distrib from being read and leaves the Tallowbox
// ORV_DIST value; an empty Distrib is skipped the same way. The switches come only from the
// machine hive: DWORD 0 turns them off, DWORD 5 keeps them on, and the text "0" reads as -1, which
// counts as on.
TEST_F(SettingsTest, ReadsEachSettingWhereItCounts) {
    struct Case {
        const char* what;
        const char* hklm;  // nullptr: no file
        const char* hkcu;
        std::string distribution;
        int environment;
        bool update;
        bool verify;
    } cases[] = {
        {"nothing present", nullptr, nullptr, "default", 1, true, true},
        {"machine values", PRODUCT "\"Distrib\"=\"m\"\n\"Environment\"=\"test\"\n", nullptr, "m", 2,
         true, true},
        {"user key hides the machine's values",
         PRODUCT "\"Distrib\"=\"m\"\n\"Environment\"=\"test\"\n", PRODUCT "\"Distrib\"=\"u\"\n",
         "u", 1, true, true},
        {"user key without Distrib: other product, not the machine's Distrib",
         PRODUCT "\"Distrib\"=\"m\"\n" TALLOWBOX "\"ORV_DIST\"=\"tb\"\n", PRODUCT, "tb", 1, true,
         true},
        {"empty Distrib falls through",
         PRODUCT "\"Distrib\"=\"\"\n" TALLOWBOX "\"ORV_DIST\"=\"tb\"\n", nullptr, "tb", 1, true,
         true},
        {"Distrib as DWORD 0x41 reads as text", PRODUCT "\"Distrib\"=dword:00000041\n", nullptr,
         "A", 1, true, true},
        {"names compare without case", "[software\\orv\\ORV BRENMARHOST]\n\"distrib\"=\"x\"\n",
         nullptr, "x", 1, true, true},
        {"noupgrade", PRODUCT "\"Environment\"=\"noupgrade\"\n", nullptr, "default", 0, true, true},
        {"development", PRODUCT "\"Environment\"=\"development\"\n", nullptr, "default", 3, true,
         true},
        {"Test is not test", PRODUCT "\"Environment\"=\"Test\"\n", nullptr, "default", 1, true,
         true},
        {"Environment missing while the key exists", PRODUCT, nullptr, "default", 1, true, true},
        {"switches off",
         PRODUCT "\"UpdateEnabled\"=dword:0\n\"VerifyHostCertEnabled\"=dword:00000000\n", nullptr,
         "default", 1, false, false},
        {"switches at 5", PRODUCT "\"UpdateEnabled\"=dword:5\n\"VerifyHostCertEnabled\"=dword:5\n",
         nullptr, "default", 1, true, true},
        {"switch stored as text \"0\" reads -1", PRODUCT "\"UpdateEnabled\"=\"0\"\n", nullptr,
         "default", 1, true, true},
        {"switches are machine-only", nullptr,
         PRODUCT "\"UpdateEnabled\"=dword:0\n\"VerifyHostCertEnabled\"=dword:0\n", "default", 1,
         true, true},
        {"malformed user hive: search ends, fallbacks apply", PRODUCT "\"Distrib\"=\"m\"\n",
         PRODUCT "\"Distrib\"=x\n", "default", 1, true, true},
    };
    // Each pass rewrites both hives before the four reads. The last case shows that a user hive
    // that fails to parse ends the Distrib search outright: the machine's "m" is not used and the
    // result is "default".
    for (const Case& c : cases) {
        Write("HKLM.reg", c.hklm);
        Write("HKCU.reg", c.hkcu);
        EXPECT_EQ(GetHostDistribution(), c.distribution) << c.what;
        EXPECT_EQ(GetHostEnvironment(), c.environment) << c.what;
        EXPECT_EQ(IsUpdateEnabled(), c.update) << c.what;
        EXPECT_EQ(IsVerifyHostCertEnabled(), c.verify) << c.what;
    }
}

// With no hive at all, GetHostDistribution warns once for the product key and once for the
// Tallowbox key. GetHostEnvironment then adds its own warning.
TEST_F(SettingsTest, LogsWhatItFindsAndWhatIsMissing) {
    EXPECT_EQ(GetHostDistribution(), "default");
    EXPECT_EQ(Count('W',
                    L"GetHostDistribution: unable to find host registry key: 'SOFTWARE\\ORV\\Orv "
                    L"BrenmarHost'"),
              1u);
    EXPECT_EQ(Count('W',
                    L"GetHostDistribution: unable to find Tallowbox registry key: "
                    L"'SOFTWARE\\ORV\\Tallowbox'"),
              1u);
    // An empty prefix matches every warning, so this proves the two above are the only ones so
    // far.
    EXPECT_EQ(Count('W', L""), 2u);
    GetHostEnvironment();
    EXPECT_EQ(
        Count('W',
              L"GetHostEnvironment: unable to find registry key: 'SOFTWARE\\ORV\\Orv BrenmarHost'"),
        1u);

    // With the switches off, IsUpdateEnabled logs the raw registry value and its result at info
    // level. IsVerifyHostCertEnabled repeats its warning and info line on each call, hence the
    // counts of 2 below.
    Write("HKLM.reg", PRODUCT "\"UpdateEnabled\"=dword:0\n\"VerifyHostCertEnabled\"=dword:0\n");
    EXPECT_FALSE(IsUpdateEnabled());
    EXPECT_EQ(Count('I', L"IsUpdateEnabled: registry value is: '0'"), 1u);
    EXPECT_EQ(Count('I', L"IsUpdateEnabled: update enabled: '0'"), 1u);
    // Verification switched off is worth a warning on every read.
    EXPECT_FALSE(IsVerifyHostCertEnabled());
    EXPECT_FALSE(IsVerifyHostCertEnabled());
    EXPECT_EQ(
        Count(
            'W',
            L"IsVerifyHostCertEnabled: host certificate verification of downloads is switched off"),
        2u);
    EXPECT_EQ(Count('I', L"IsVerifyHostCertEnabled: verification enabled: '0'"), 2u);
}

TEST_F(SettingsTest, MachineHiveThatUsersCouldWriteIsIgnored) {
    Write("HKLM.reg", PRODUCT
          "\"UpdateEnabled\"=dword:0\n\"VerifyHostCertEnabled\"=dword:0\n\"Distrib\"=\"m\"\n");
    EXPECT_FALSE(IsUpdateEnabled());
    // Opening the folder to 0777 makes the machine hive ignored. The switches return to true,
    // Distrib returns to "default", and a warning names the machine file's path.
    chmod(folder_.Path().c_str(), 0777);
    EXPECT_TRUE(IsUpdateEnabled());
    EXPECT_TRUE(IsVerifyHostCertEnabled());
    EXPECT_EQ(GetHostDistribution(), "default");
    // The path is widened byte by byte, which gives the same text as the logged path when the path
    // is ASCII.
    EXPECT_GE(Count('W', L"WinRegistry: machine registry file '" +
                             std::wstring(folder_.Path().begin(), folder_.Path().end())),
              1u);
    // Puts back the mode SetUp chose.
    chmod(folder_.Path().c_str(), 0755);
}

// In each check the call must throw a HostException with code 10017 and exactly the given message;
// returning normally is recorded as a failure.
TEST_F(SettingsTest, ReadFailuresAre10017) {
    auto expect10017 = [](auto&& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no exception for " << message;
        } catch (const HostException& e) {
            EXPECT_EQ(e.GetCode(), 10017);
            EXPECT_EQ(e.GetMessage(), message);
        }
    };
    const std::string key = "SOFTWARE\\ORV\\Orv BrenmarHost";
    // The value 2 is cast into RegistryRoot and is rejected with its number in the message.
    expect10017([] { WinRegistry::getPredefinedKey(static_cast<WinRegistry::RegistryRoot>(2)); },
                "WinRegistry::getPredefinedKey(): 2 is not a member of WinRegistry::RegistryRoot "
                "enumeration");
    // No hive has been written in this test, so the key cannot be opened. The exception carries
    // only "unknown error.", and the detail goes to the error log checked next.
    expect10017(
        [&] { WinRegistry::getDwordValue(WinRegistry::LocalMachine, 0, key, "UpdateEnabled"); },
        "WinRegistry::getDwordValue(): unknown error.");
    EXPECT_EQ(Count('E',
                    L"Description: Error when accessing registry content.. Message: "
                    L"WinRegistry::getDwordValue(): unable to open registry key: "
                    L"SOFTWARE\\ORV\\Orv BrenmarHost"),
              1u);
    expect10017([&] { WinRegistry::getStringValue(WinRegistry::CurrentUser, 0, key, "Distrib"); },
                "WinRegistry::getStringValue(): unknown error.");

    // The value has DWORD type but only two bytes of data. The key exists and a missing value
    // reads as -1, yet reading this value throws, and IsUpdateEnabled passes that exception on
    // instead of falling back.
    Write("HKLM.reg", PRODUCT "\"UpdateEnabled\"=hex(4):01,00\n");  // a DWORD of two bytes
    EXPECT_TRUE(WinRegistry::keyExists(WinRegistry::LocalMachine, 0, key));
    EXPECT_EQ(WinRegistry::getDwordValue(WinRegistry::LocalMachine, 0, key, "Missing"), -1);
    expect10017(
        [&] { WinRegistry::getDwordValue(WinRegistry::LocalMachine, 0, key, "UpdateEnabled"); },
        "WinRegistry::getDwordValue(): unknown error.");
    expect10017([] { IsUpdateEnabled(); }, "WinRegistry::getDwordValue(): unknown error.");

    // A malformed machine hive is an error, never an empty registry.
    Write("HKLM.reg", PRODUCT "\"UpdateEnabled\"=dword:0\n\"broken\n");
    // The unterminated value name fails the hive as a whole, and both switch readers throw from
    // keyExists.
    expect10017([] { IsUpdateEnabled(); },
                "WinRegistry::keyExists(): unable to read registry for key: SOFTWARE\\ORV\\Orv "
                "BrenmarHost");
    expect10017([] { IsVerifyHostCertEnabled(); },
                "WinRegistry::keyExists(): unable to read registry for key: SOFTWARE\\ORV\\Orv "
                "BrenmarHost");
    // GetHostDistribution, by contrast, does not throw: it logs an error and returns its fallback.
    EXPECT_EQ(GetHostDistribution(), "default");
    EXPECT_GE(Count('E', L"WinRegistry: unable to read registry: "), 1u);
}

}  // namespace
