/*
 * Tests the upgrade log: filtering by level, the line layout of date, time, level word, process id
 * and thread id, reading with or without clearing, the cut of long messages, and silence after
 * close. They also cover file output that appends in code page 1250 with fixed permissions, and
 * the last server error text. The fixture starts every test with the level at nothing, an
 * in-memory log from UpgradeLogInit(nullptr) and empty text, and returns to that state afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "UpgradeTestSupport.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeLog.h"

namespace {

using orvtest::TempFolder;
using orvtest::Wide;

class UpgradeLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The level is lowered before Init, so setting up writes no lines.
        UpgradeLogSetLevel(kUpgradeLogNothing);
        ASSERT_EQ(UpgradeLogInit(nullptr), 0);
        UpgradeLogClear();
    }
    void TearDown() override {
        UpgradeLogInit(nullptr);
        UpgradeLogClear();
    }
};

TEST_F(UpgradeLogTest, LevelDecidesWhatIsWritten) {
    UpgradeLog(kUpgradeLogError, L"at level zero");
    EXPECT_EQ(UpgradeLogText(false), L"");

    // At level 1 only errors are written. Levels 4 and -1 are refused with kUpgrLogLevel and leave
    // the level at 1, so "still info" is dropped.
    ASSERT_EQ(UpgradeLogSetLevel(1), 0);
    UpgradeLog(kUpgradeLogError, L"error %d", 1);
    UpgradeLog(kUpgradeLogInfo, L"info");
    UpgradeLog(kUpgradeLogDebug, L"debug");
    EXPECT_EQ(UpgradeLogSetLevel(4), kUpgrLogLevel);
    EXPECT_EQ(UpgradeLogSetLevel(-1), kUpgrLogLevel);
    UpgradeLog(kUpgradeLogInfo, L"still info");
    std::wstring text = UpgradeLogText(false);
    EXPECT_NE(text.find(L"error 1"), std::wstring::npos);
    EXPECT_EQ(text.find(L"info"), std::wstring::npos);
    EXPECT_EQ(text.find(L"debug"), std::wstring::npos);
}

// "DD.MM.YYYY HH:MM:SS " with digits where the pattern has 9.
bool IsDateAndTime(const std::wstring& text) {
    // Compares character by character: a '9' in the pattern needs a digit, and any other pattern
    // character must match exactly. A line starting with a letter fails at the first character.
    const std::wstring pattern = L"99.99.9999 99:99:99 ";
    if (text.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        bool digit = text[i] >= L'0' && text[i] <= L'9';
        if (pattern[i] == L'9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

TEST_F(UpgradeLogTest, LineCarriesDateTimeLevelAndIds) {
    UpgradeLogSetLevel(3);
    UpgradeLog(kUpgradeLogInfo, L"%ls and %lc", L"wide ž", L'č');
    UpgradeLog(kUpgradeLogDebug, L"d");
    UpgradeLog(kUpgradeLogError, L"e");
    // The process id and the thread id, each followed by a space. Level words are padded to six
    // characters.
    std::wstring ids = std::to_wstring(getpid()) + L" " + std::to_wstring(gettid()) + L" ";
    const std::vector<std::wstring> expected = {L"INFO  " + ids + L"wide ž and č",
                                                L"DEBUG " + ids + L"d", L"ERROR " + ids + L"e"};
    std::wistringstream in(UpgradeLogText(false));
    std::vector<std::wstring> lines;
    for (std::wstring line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(IsDateAndTime(lines[i])) << i;
        // Skips the 20-character date and time prefix.
        EXPECT_EQ(lines[i].substr(20), expected[i]) << i;
    }
}

TEST_F(UpgradeLogTest, ReadingWithClearEmptiesAndLongMessagesAreCut) {
    UpgradeLogSetLevel(3);
    // 25000 characters go in. From the first x to the end 20000 characters remain, 19999 x's plus
    // the line end, so a message is cut to 19999 characters.
    std::wstring longText(25000, L'x');
    UpgradeLog(kUpgradeLogError, L"%ls", longText.c_str());
    std::wstring first = UpgradeLogText(true);
    size_t start = first.find(L'x');
    ASSERT_NE(start, std::wstring::npos);
    EXPECT_EQ(first.size() - start - 1, 19999u);  // the x's, then the line end
    // Reading with clear empties the text, so a second read gives nothing.
    EXPECT_EQ(UpgradeLogText(true), L"");
}

TEST_F(UpgradeLogTest, NothingIsWrittenBeforeSetUpOrAfterClose) {
    UpgradeLogSetLevel(3);
    UpgradeLogClose();
    // Logged after close and before the next Init, so it is dropped.
    UpgradeLog(kUpgradeLogError, L"after close");
    ASSERT_EQ(UpgradeLogInit(nullptr), 0);
    UpgradeLog(kUpgradeLogError, L"after init");
    UpgradeLogClose();
    std::wstring text = UpgradeLogText(false);  // the text outlives the close
    EXPECT_EQ(text.find(L"after close"), std::wstring::npos);
    EXPECT_NE(text.find(L"after init"), std::wstring::npos);
}

TEST_F(UpgradeLogTest, FileModeAppendsCodePage1250AndStaysPrivate) {
    TempFolder tree;
    std::string file = tree.File("upgrade.log");
    std::wstring wide(file.begin(), file.end());
    UpgradeLogSetLevel(3);
    umask(0);  // the mode must not depend on the caller's mask
    ASSERT_EQ(UpgradeLogInit(wide.c_str()), 0);
    umask(022);
    UpgradeLog(kUpgradeLogError, L"Nepodařilo se — ✓");
    // Opening the same file again keeps the first line and adds the second after it.
    UpgradeLogInit(wide.c_str());  // reopens for appending
    UpgradeLog(kUpgradeLogError, L"second");
    UpgradeLogInit(nullptr);
    std::string bytes = orvtest::ReadFile(file);
    // ř is 0xF8 and the em dash 0x97 in code page 1250; the check mark has no byte.
    EXPECT_NE(bytes.find("Nepoda\xF8ilo se \x97 ?\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(" second\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Mode 0644 results even though the umask was 0 when the file was created.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A file in a missing folder cannot be opened, and kUpgrLogStream is returned.
    EXPECT_EQ(UpgradeLogInit((Wide(tree.Path()) + L"/missing/x.log").c_str()), kUpgrLogStream);
}

TEST(LastServerError, StoresCodeAndMessage) {
    // The code and the message are joined with " : ". An empty code still leaves the separator,
    // and SetLastServerErrorText stores its text unchanged.
    SetLastServerError(L"42", L"busy");
    EXPECT_STREQ(GetLastServerErrorText(), L"42 : busy");
    SetLastServerError(L"", L"m");
    EXPECT_STREQ(GetLastServerErrorText(), L" : m");
    SetLastServerErrorText(L"as is");
    EXPECT_STREQ(GetLastServerErrorText(), L"as is");
    EXPECT_EQ(IntToWString(-17), L"-17");
}

}  // namespace
