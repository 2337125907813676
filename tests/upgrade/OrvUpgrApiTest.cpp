/*
 * Drives the exported ORVUPGR_ entry points end to end. It covers refusal before any configuration
 * is loaded, null pointers refused with the parameter named in the log, reading and clearing the
 * log and the last server error, configuration from C values, and the update path stopping when
 * the updater library cannot be loaded. Most tests load a configuration over a TempFolder through
 * ORVUPGR_SetConfig, capture the log with orvtest::LogCapture, and compare result codes and logged
 * texts. The unconfigured case runs inside a death test, so it sees a process in which no
 * configuration has been set yet.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "UpgradeTestSupport.h"
#include "upgrade/ORVUPGR.h"

namespace {

using orvtest::TempFolder;
using orvtest::Wide;

// Each entry that needs the configuration, before any was set: the number
// of results or log lines that are not as they should be.
int UnconfiguredFailures() {
    int failures = 0;
    // Failures are printed and counted rather than asserted, because this runs in the death-test
    // child and only its exit code reaches the parent.
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            fprintf(stderr, "not as expected: %s\n", what);
            ++failures;
        }
    };
    orvtest::LogCapture log;
    // Closing the log first gives the next check its meaning: a refused Init must leave the log
    // unopened and empty.
    UpgradeLogClose();
    check(ORVUPGR_Init(1) == kUpgrNotConfigured, "Init");
    check(UpgradeLogText(false).empty(), "Init wrote nothing");  // the log was not set up
    // Reopens the log with a null argument so that the refusals below are written where the
    // capture can find them.
    UpgradeLogInit(nullptr);

    UpdateFileList list;
    std::vector<unsigned int> version;
    unsigned int four[4];
    int need = 0;
    // Every call runs while the vector is built, all before the first check; each pair holds the
    // returned code and the log line it must leave. PrepareUpdate is expected to log under the
    // DoUpdate name, and DownloadUpdatesSingly_C under DownloadUpdateSingly, exactly as written.
    const std::vector<std::pair<int, const wchar_t*>> cases = {
        {ORVUPGR_CheckUpdates(&list, &version, &need),
         L"ORVUPGR_CheckUpdates: Není načtena platná konfigurace."},
        {ORVUPGR_CheckUpdates_C(four, &need),
         L"ORVUPGR_CheckUpdates_C: Není načtena platná konfigurace."},
        {ORVUPGR_DownloadUpdates(&list),
         L"ORVUPGR_DownloadUpdate: Není načtena platná konfigurace."},
        {ORVUPGR_DownloadUpdatesSingly_C(1),
         L"ORVUPGR_DownloadUpdateSingly: Není načtena platná konfigurace."},
        {ORVUPGR_DoUpdate(), L"ORVUPGR_DoUpdate: Není načtena platná konfigurace."},
        {ORVUPGR_PrepareUpdate(), L"ORVUPGR_DoUpdate: Není načtena platná konfigurace."},
        {ORVUPGR_StartUpdate(), L"ORVUPGR_StartUpdate: Není načtena platná konfigurace."},
        {ORVUPGR_DoUpdateUsingIM(0), L"ORVUPGR_DoUpdateUsingIM: Není načtena platná konfigurace."},
    };
    for (const auto& [result, logged] : cases) {
        // Each wide character is cut to a char, so non-ASCII letters come out garbled; the result
        // only labels a failure on stderr.
        std::string name(logged, logged + wcslen(logged));
        check(result == kUpgrNotConfigured, name.c_str());
        check(log.Contains(logged), name.c_str());
    }
    // A default-built Config is refused with the same not-configured code.
    check(ORVUPGR_SetConfig(Config()) == kUpgrNotConfigured, "SetConfig of an empty record");
    return failures;
}

// In a fresh run of the program, so that no other test has set a
// configuration yet.
TEST(OrvUpgrApiDeathTest, EveryEntryNeedingTheConfigurationRefusesWithoutIt) {
    // The threadsafe style starts the test binary anew for the child, which gives it a process
    // where no earlier test has set a configuration.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with its failure count, so only a run where every check held gives code 0;
    // the empty pattern asks nothing of stderr.
    EXPECT_EXIT(std::exit(UnconfiguredFailures()), ::testing::ExitedWithCode(0), "");
}

TEST(OrvUpgrApi, NullPointersAreRefusedNamingTheParameter) {
    TempFolder tree;
    // Program and download folder are the same empty temp folder; only the argument checks matter
    // here.
    ASSERT_EQ(ORVUPGR_SetConfig(orvtest::MakeConfig(Wide(tree.Path()), Wide(tree.Path()))), 0);
    orvtest::LogCapture log;
    UpdateFileList list;
    std::vector<unsigned int> version;
    unsigned int four[4];
    // Sentinel value: no refused call may write through pNeedToUpdate, which the check after the
    // loop confirms.
    int need = 7;
    struct Case {
        int result;
        const wchar_t* logged;
    };
    // A null version vector is not caught by CheckUpdates itself but by GetFileList inside it,
    // with its own message and still kUpgrNullArgument.
    const std::vector<Case> cases = {
        {ORVUPGR_GetLog(nullptr, 0), L"ORVUPGR_GetLog: parametr pOutBuffer nesmi byt NULL."},
        {ORVUPGR_GetLog_C(nullptr, 0), L"ORVUPGR_GetLog_C: parametr pOutBuffer nesmi byt NULL."},
        {ORVUPGR_GetLastServerError(nullptr),
         L"ORVUPGR_GetLastServerError: parametr pErrMsg nesmi byt NULL."},
        {ORVUPGR_CheckUpdates(nullptr, &version, &need),
         L"ORVUPGR_CheckUpdates: parametr pUpdateFl nesmi byt NULL."},
        {ORVUPGR_CheckUpdates(&list, &version, nullptr),
         L"ORVUPGR_CheckUpdates: parametr pNeedToUpdate nesmi byt NULL."},
        {ORVUPGR_CheckUpdates(&list, nullptr, &need),
         L"GetFileList: Fuknce byla zavolána s neplatnými parametry."},
        {ORVUPGR_CheckUpdates_C(nullptr, &need),
         L"ORVUPGR_CheckUpdates_C: parametr pRemoteVersion nesmi byt NULL."},
        {ORVUPGR_CheckUpdates_C(four, nullptr),
         L"ORVUPGR_CheckUpdates_C: parametr pNeedToUpdate nesmi byt NULL."},
        {ORVUPGR_DownloadUpdates(nullptr),
         L"ORVUPGR_DownloadUpdates: Parametr pUpdateFileList nesmí být NULL"},
        {ORVUPGR_DownloadUpdatesSingly(nullptr, 0),
         L"ORVUPGR_DownloadUpdatesSingly: Parametr pUpdateFileList nesmí být NULL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, kUpgrNullArgument) << c.logged;
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
    }
    EXPECT_EQ(need, 7);
    // A null progress callback is refused too; no log line is checked for it.
    EXPECT_EQ(ORVUPGR_SetProgressCallback(nullptr), kUpgrNullArgument);
}

TEST(OrvUpgrApi, LogAndLastServerErrorThroughTheEntryPoints) {
    TempFolder tree;
    ASSERT_EQ(ORVUPGR_SetConfig(orvtest::MakeConfig(Wide(tree.Path()), Wide(tree.Path()))), 0);
    ASSERT_EQ(ORVUPGR_SetLogLevel(3), 0);
    // Level 3 is accepted and 4 refused with kUpgrLogLevel.
    EXPECT_EQ(ORVUPGR_SetLogLevel(4), kUpgrLogLevel);
    ASSERT_EQ(ORVUPGR_Init(0), 0);
    // Starts from an empty log, so the text read back holds the one line written next.
    ORVUPGR_ClearLog();
    UpgradeLog(kUpgradeLogInfo, L"line");

    std::wstring text;
    ASSERT_EQ(ORVUPGR_GetLog(&text, 2), 0);  // only 1 clears
    EXPECT_NE(text.find(L"line"), std::wstring::npos);
    wchar_t* copy = nullptr;
    // Flag 1 hands out a heap copy equal to the text just read and clears the log, as the empty
    // read below shows; the copy goes back through ORVUPGR_FreeBuffer, which also accepts null.
    ASSERT_EQ(ORVUPGR_GetLog_C(&copy, 1), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::wstring(copy), text);
    EXPECT_EQ(ORVUPGR_FreeBuffer(copy), 0);
    ASSERT_EQ(ORVUPGR_GetLog(&text, 1), 0);
    EXPECT_EQ(text, L"");
    EXPECT_EQ(ORVUPGR_FreeBuffer(nullptr), 0);

    // GetLastServerError joins the two parts as code, space, colon, space, message.
    SetLastServerError(L"42", L"busy");
    const wchar_t* error = nullptr;
    ASSERT_EQ(ORVUPGR_GetLastServerError(&error), 0);
    EXPECT_STREQ(error, L"42 : busy");
    EXPECT_EQ(ORVUPGR_ClearLastServerError(), 0);
    // After clearing, the pointer is not null but points at an empty string, which EXPECT_STREQ
    // tells apart from null.
    ORVUPGR_GetLastServerError(&error);
    EXPECT_STREQ(error, L"");
    EXPECT_EQ(ORVUPGR_Close(), 0);
    // Close may be called twice; both calls return 0.
    EXPECT_EQ(ORVUPGR_Close(), 0);
}

TEST(OrvUpgrApi, SetConfigFromCValues) {
    TempFolder tree;
    std::wstring dir = Wide(tree.Path());
    // A complete set of C values loads with 0, here with a null eighth argument.
    EXPECT_EQ(ORVUPGR_SetConfig_C("Orv BrenmarHost", "default", "https://h/cgi-bin/upgradeapp.cgi",
                                  L"agent", dir.c_str(), dir.c_str(), dir.c_str(), nullptr,
                                  L"ignored", "/schemas", 3, 1, 1, 1, 1, 0),
              0);
    // A refused value leaves the record unloaded; the earlier one stays in place.
    EXPECT_EQ(
        ORVUPGR_SetConfig_C(std::string(33, 'c').c_str(), "d", "a", L"agent", dir.c_str(),
                            dir.c_str(), dir.c_str(), nullptr, nullptr, "/s", 1, 0, 0, 0, 1, 0),
        kUpgrNotConfigured);
    // With the first value short again, a 3 in the fifteenth argument, where the accepted call
    // passed 1, is refused.
    EXPECT_EQ(ORVUPGR_SetConfig_C("c", "d", "a", L"agent", dir.c_str(), dir.c_str(), dir.c_str(),
                                  nullptr, nullptr, "/s", 1, 0, 0, 0, 3, 0),
              kUpgrNotConfigured);
}

TEST(OrvUpgrApi, UpdaterPathStopsWithoutItsLibraryAfterTheBackup) {
    TempFolder tree;
    // One installed file gives the backup step something to copy.
    orvtest::WriteFile(tree.File("program/a.dll"), "a");
    std::filesystem::create_directories(tree.File("download"));
    ASSERT_EQ(ORVUPGR_SetConfig(
                  orvtest::MakeConfig(Wide(tree.File("program")), Wide(tree.File("download")))),
              0);
    orvtest::LogCapture log;
    // Without the updater library, DoUpdate stops with kUpgrUpdaterPlacement and logs the
    // LoadLibrary failure.
    EXPECT_EQ(ORVUPGR_DoUpdate(), kUpgrUpdaterPlacement);
    EXPECT_TRUE(log.Contains(L"ORVUPGR_DoUpdate: Nepodařilo se LoadLibrary."));
    // The backup under the download folder was written before the stop, with the installed file's
    // content.
    EXPECT_EQ(orvtest::ReadFile(tree.File("download/backup/a.dll")), "a");
}

}  // namespace
