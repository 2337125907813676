/*
 * Tests the Logger wrapper by installing a recording log table and comparing what it records with
 * the expected logger names, levels and texts. SetUp picks the formatting path, installs the
 * recorder's table and clears the prefix before each test builds its Loggers. The tests then cover
 * prefixed names, inert names, keeping the table a Logger was built with, silent writers when
 * table entries are missing, cutting of formatted text, and matching the C library's formatting.
 * With ORV_LOG_CONTROL_BUFFER defined, the same cases run under ControlLoggerTest, with control
 * formatting and a larger buffer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <string>

#include "logging/Logger.h"
#include "support/LogCapture.h"

using ORVBRENMARHOST_NAMESPACE::Logger;
using ORVBRENMARHOST_NAMESPACE::SetLogOps;
using ORVBRENMARHOST_NAMESPACE::SetLogPrefix;
using orvtest::LogRecorder;

namespace {

// The control's formatting runs the same cases under its own suite name.
#ifdef ORV_LOG_CONTROL_BUFFER
#define LoggerTest ControlLoggerTest
// Passed to SetControlFormatting in SetUp, so every test in this build uses the same formatting
// path.
constexpr bool kControlFormatting = true;
#else
constexpr bool kControlFormatting = false;
#endif

// Each test installs its recorder and leaves the process with no table.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVBRENMARHOST_NAMESPACE::SetControlFormatting(kControlFormatting);
        SetLogOps(&recorder.Ops());
        // Cleared so that names come out unprefixed unless a test sets a prefix of its own.
        SetLogPrefix(nullptr);
    }
    void TearDown() override {
        SetLogOps(nullptr);
        SetLogPrefix(nullptr);
    }
    LogRecorder recorder;
};

#ifdef ORV_LOG_CONTROL_BUFFER
// Worked numbers: the control keeps 10215 characters plus the 21-character marker, 10236 of the
// 10240-character buffer, and marks debug texts too.
constexpr size_t kBuffer = 10240, kKept = 10215, kDebugKept = 10215;
constexpr bool kDebugMarked = true;
#else
// Here a cut text keeps 999 characters plus the marker, 1020 of 1024. A cut debug text keeps 1000
// characters and gets no marker.
constexpr size_t kBuffer = 1024, kKept = 999, kDebugKept = 1000;
constexpr bool kDebugMarked = false;
#endif
const std::wstring kMarker = L"...(message too long)";

// A prefix is joined to the name with a dot. A name with a leading dot drops both the prefix and
// that dot. A null or empty prefix leaves the name as it is.
TEST_F(LoggerTest, NamesFollowThePrefixRules) {
    struct Case {
        const wchar_t* prefix;
        const wchar_t* name;
        const wchar_t* full;
    } cases[] = {
        {nullptr, L"Receiver", L"Receiver"},
        {L"ORVBrenmarHost", L"Receiver", L"ORVBrenmarHost.Receiver"},
        {L"ORVBrenmarHost", L".ORVBrenmarHost", L"ORVBrenmarHost"},
        {nullptr, L".X", L"X"},
        {L"P", L".X", L"X"},
        {L"", L"Security", L"Security"},
    };
    for (const Case& c : cases) {
        SetLogPrefix(c.prefix);
        Logger logger(c.name);
        logger.Info(L"hello");
    }
    auto entries = recorder.Entries();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].logger, cases[i].full);
}

TEST_F(LoggerTest, InertNamesNeverCreateAndIgnoreWrites) {
    // None of these names calls the table's create entry, and every writer drops its text, the
    // formatted ones included.
    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"", L"."}) {
        Logger logger(name);
        logger.Error(L"x");
        logger.ErrorF(L"%d", 1);
        logger.DebugF(L"%d", 1);
        EXPECT_EQ(logger.IsErrorEnabled(), 0);
        EXPECT_EQ(logger.IsInfoEnabled(), 0);
    }
    EXPECT_TRUE(recorder.Created().empty());
    EXPECT_TRUE(recorder.Entries().empty());
}

// A Logger holds the table that was installed when it was built. "Before" still logs after the
// table is removed, and "After" stays inert even once the table is back.
TEST_F(LoggerTest, KeepsTheTableItWasBuiltWith) {
    Logger before(L"Before");
    SetLogOps(nullptr);
    Logger after(L"After");
    before.Warn(L"still logs");
    after.Warn(L"inert");
    SetLogOps(&recorder.Ops());
    after.Warn(L"still inert");
    auto entries = recorder.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].logger, L"Before");
    EXPECT_EQ(entries[0].text, L"still logs");
}

TEST_F(LoggerTest, WritersReachTheirEntries) {
    Logger logger(L"L");
    logger.Error(L"e");
    logger.Warn(L"w");
    logger.Info(L"i");
    logger.Debug(L"d");
    logger.ErrorF(L"%ls-%d", L"ef", 1);
    logger.WarnF(L"%s-%u", "wf", 2u);
    logger.InfoF(L"%lu", 3ul);
    logger.DebugF(L"%x", 255);
    logger.ErrorF(L"");
    // Plain writers do no formatting, so a '%' in their text stays as written. A '%' inside a %ls
    // argument also stays, as the next line shows.
    logger.Info(L"100% literal %s");
    logger.InfoF(L"%ls", L"50% and %d stay");
    EXPECT_EQ(logger.IsErrorEnabled(), 1);
    EXPECT_EQ(logger.IsInfoEnabled(), 1);

    std::vector<std::pair<char, std::wstring>> expected = {
        {'E', L"e"},
        {'W', L"w"},
        {'I', L"i"},
        {'D', L"d"},
        {'E', L"ef-1"},
        {'W', L"wf-2"},
        {'I', L"3"},
        {'D', L"ff"},
        {'E', L""},
        {'I', L"100% literal %s"},
        {'I', L"50% and %d stay"},
    };
    auto entries = recorder.Entries();
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].level, expected[i].first) << i;
        EXPECT_EQ(entries[i].text, expected[i].second) << i;
    }
}

TEST_F(LoggerTest, MissingEntriesMakeWritersSilent) {
    // A copy of the recorder's table with two entries nulled. A null writer drops its text, and a
    // null enabled-check reports 0. The other entries keep working.
    LogOps ops = recorder.Ops();
    ops.warn = nullptr;
    ops.isInfoEnabled = nullptr;
    SetLogOps(&ops);
    Logger logger(L"L");
    logger.Warn(L"dropped");
    logger.WarnF(L"%ls", L"dropped");
    EXPECT_EQ(logger.IsInfoEnabled(), 0);
    logger.Error(L"kept");
    auto entries = recorder.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, L"kept");
}

TEST_F(LoggerTest, FormattedTextsAreCutAtTheBufferLimit) {
    Logger logger(L"L");
    // 1023 characters plus the terminator fill the buffer exactly. tooLong is one character over,
    // and its leading 'c' shows that the cut keeps the start.
    const std::wstring fits(kBuffer - 1, L'a');
    std::wstring tooLong(kBuffer, L'b');
    tooLong[0] = L'c';
    const std::wstring muchTooLong(kBuffer * 3, L'd');

    logger.ErrorF(L"%ls", fits.c_str());
    errno = 77;
    logger.ErrorF(L"%ls", tooLong.c_str());
    EXPECT_EQ(errno, 77);  // the failed format is not the caller's error
    logger.WarnF(L"%ls", muchTooLong.c_str());
    logger.InfoF(L"%ls", tooLong.c_str());
    logger.DebugF(L"%ls", fits.c_str());
    logger.DebugF(L"%ls", tooLong.c_str());
    logger.Error(muchTooLong.c_str());  // plain writers never cut

    const std::wstring debugCut = tooLong.substr(0, kDebugKept) + (kDebugMarked ? kMarker : L"");
    std::vector<std::wstring> expected = {
        fits,
        tooLong.substr(0, kKept) + kMarker,
        muchTooLong.substr(0, kKept) + kMarker,
        tooLong.substr(0, kKept) + kMarker,
        fits,
        debugCut,
        muchTooLong,
    };
    auto entries = recorder.Entries();
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(entries[i].text, expected[i]) << i;
    // In the default build this is 999 + 21 = 1020.
    EXPECT_EQ(entries[1].text.size(), kKept + kMarker.size());
}

// Reference formatter with the logger's buffer size. vswprintf returns a negative count when the
// output does not fit, which gives "(failed)".
std::wstring Vswprintf(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    wchar_t buffer[kBuffer];
    const int count = std::vswprintf(buffer, kBuffer, format, args);
    va_end(args);
    return count < 0 ? L"(failed)" : std::wstring(buffer, static_cast<size_t>(count));
}

// Each conversion, whichever way it is formatted, gives the C library's text.
TEST_F(LoggerTest, FormattedTextsAreTheCLibrarysTexts) {
    Logger logger(L"L");
    std::vector<std::wstring> expected;
    // Each format and its arguments go to both InfoF and Vswprintf, so the expected text is the C
    // library's own rendering.
    const auto check = [&](const wchar_t* format, auto... args) {
        logger.InfoF(format, args...);
        expected.push_back(Vswprintf(format, args...));
    };
    check(L"%i|%d|%i", INT_MIN, INT_MAX, 0);
    check(L"%u|%u", 0u, UINT_MAX);
    check(L"%lu|%ld|%ld", ULONG_MAX, LONG_MIN, LONG_MAX);
    check(L"%lld|%lld|%llu", LLONG_MIN, LLONG_MAX, ULLONG_MAX);
    check(L"%zu|%zu", static_cast<size_t>(0), SIZE_MAX);
    check(L"%ls|%ls|", L"", L"caf\u00e9 \U0001F600");
    check(L"100%% %ls%%", L"x");
    check(L"%08x|%5d|%-3ls|%.2ls", 255, 3, L"a", L"abc");
    check(L"%s|%lc|%c", "narrow", static_cast<wint_t>(L'w'), 'c');
    // Whatever the C library prints for a null %ls, the logger must print the same.
    check(L"%ls", static_cast<const wchar_t*>(nullptr));
    // 7 is passed as int for %hd, by the usual variadic promotion.
    check(L"%zd|%hd", static_cast<ptrdiff_t>(-5), 7);
    auto entries = recorder.Entries();
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(entries[i].text, expected[i]) << i;
}

}  // namespace
