/*
 * Unit tests for the upgrade file helpers, each run against a fresh TempFolder. They cover UTF-8
 * and wide text conversion with its error code and log line, slash conversion, the relative-path
 * guard, and deleting a folder either outright or to the trash without following links. They also
 * cover recursive copying that keeps links as links and limits permissions, plus byte reading,
 * elevation and install-path expansion. Tests that check log text open a LogCapture first. The
 * copy tests call Sha1Hash::init before and Sha1Hash::close after their CopyDir calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "UpgradeTestSupport.h"
#include "upgrade/Sha1Hash.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeFileUtils.h"

namespace {

using orvtest::Exists;
using orvtest::ReadFile;
using orvtest::TempFolder;
using orvtest::Wide;
using orvtest::WriteFile;

TEST(TextConversion, Utf8AndWide) {
    orvtest::LogCapture log;
    struct Case {
        std::string utf8;
        bool valid;
        std::wstring wide;
    };
    // Valid input gives the listed wide text and 0. Invalid input returns kUpgrConversion and
    // leaves the output as it was.
    const std::vector<Case> cases = {
        {"plain", true, L"plain"},
        {"p\xC5\x99\xC3\xAD\x6C i\xF0\x9F\x98\x80", true, L"p\u0159\u00EDl i\U0001F600"},
        {"", true, L""},
        {std::string("cut\0here", 8), true, L"cut"},  // a C string ends at its NUL
        {"\xC0\xAF", false, L""},                     // overlong '/'
        {"\xED\xA0\x80", false, L""},                 // a surrogate
        {"\xF4\x90\x80\x80", false, L""},             // above U+10FFFF
        {"trunc\xE2\x82", false, L""},
    };
    for (const auto& c : cases) {
        // The sentinel value shows that a failed conversion does not touch the output.
        std::wstring out = L"unchanged";
        EXPECT_EQ(Utf8ToWide(c.utf8, out), c.valid ? 0 : kUpgrConversion) << c.utf8;
        EXPECT_EQ(out, c.valid ? c.wide : L"unchanged") << c.utf8;
    }
    // Each failure direction writes its own fixed log line, checked once after all cases.
    EXPECT_TRUE(log.Contains(L"Nezdaøil se pøevod textu z UTF-8 do wchar."));

    std::string narrow;
    ASSERT_EQ(WideToUtf8(L"p\u0159\u00EDl \U0001F600", narrow), 0);
    EXPECT_EQ(narrow, "p\xC5\x99\xC3\xAD\x6C \xF0\x9F\x98\x80");
    // A lone high surrogate has no UTF-8 form, so the conversion is refused.
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)), narrow), kUpgrConversion);
    EXPECT_TRUE(log.Contains(L"Nezdaøil se pøevod textu z wchar do UTF-8."));

    // Every forward slash is converted, including a trailing one. Text that already uses
    // backslashes is unchanged.
    EXPECT_EQ(ToBackslashes(L"a/b/c/"), L"a\\b\\c\\");
    EXPECT_EQ(ToBackslashes(L"a\\b"), L"a\\b");
    EXPECT_EQ(ToForwardSlashes(L"a\\b\\"), L"a/b/");
}

TEST(IsSafeRelativePath, RefusesWhatCouldLeaveItsFolder) {
    // Allowed: plain names, subfolders, and a trailing separator of either kind. Refused: any "."
    // or ".." part, a leading separator, a drive letter at the start, a doubled separator, empty
    // text and control characters. The length limit is inclusive, so kMaxRelativePath characters
    // pass and one more fails.
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"a.dll", true},
        {L"plugins\\x.dll", true},
        {L"plugins/", true},
        {L"plugins\\", true},
        {L"..\\up.dll", false},
        {L"a\\..\\..\\b", false},
        {L"a/../b", false},
        {L"..", false},
        {L".\\a", false},
        {L"\\abs", false},
        {L"/etc/passwd", false},
        {L"\\\\server\\share", false},
        {L"C:\\Windows", false},
        {L"c:rel", false},
        {L"a\\\\b", false},
        {L"", false},
        {L"bad\x01name", false},
        {L"line\nbreak", false},
        {L"with...dots", true},
        {std::wstring(kMaxRelativePath, L'x'), true},
        {std::wstring(kMaxRelativePath + 1, L'x'), false},
        {L"ab:c", true},  // a colon past the drive place is a plain name here
    };
    for (const auto& [path, safe] : cases) {
        EXPECT_EQ(IsSafeRelativePath(path), safe) << std::string(path.begin(), path.end());
    }
}

TEST(DeleteDirectory, TrashesOrDeletesWithoutFollowingLinks) {
    orvtest::LogCapture log;
    TempFolder tree;
    WriteFile(tree.File("keep/precious"), "p");
    WriteFile(tree.File("gone/sub/f"), "x");
    // gone/link points at keep. Deleting gone must remove the link itself and never reach into
    // keep/precious.
    ASSERT_EQ(symlink(tree.File("keep").c_str(), tree.File("gone/link").c_str()), 0);

    EXPECT_TRUE(DeleteDirectory(Wide(tree.File("gone/")).c_str(), true));
    EXPECT_FALSE(Exists(tree.File("gone")));
    EXPECT_EQ(ReadFile(tree.File("keep/precious")), "p");
    // The path was passed with a trailing '/', but the log shows it without one.
    EXPECT_TRUE(log.Contains(L"DeleteDirectory: pszFrom = " + Wide(tree.File("gone")) + L"\n"));

    WriteFile(tree.File("old/f"), "x");
    // With false, the folder is moved into the trash under the test home instead of being removed.
    EXPECT_TRUE(DeleteDirectory(Wide(tree.File("old")).c_str(), false));
    EXPECT_FALSE(Exists(tree.File("old")));
    EXPECT_TRUE(Exists(orvtest::g_privateHome.home.File("data/Trash/files/old/f")));

    // A missing folder returns false, and the log records the underlying result 2.
    EXPECT_FALSE(DeleteDirectory(Wide(tree.File("missing")).c_str(), false));
    EXPECT_TRUE(log.Contains(L"SHFileOperation returns 2"));
}

TEST(CopyDir, CopiesTreeWithLinksAsLinks) {
    ASSERT_EQ(Sha1Hash::init(), 0);
    TempFolder tree;
    WriteFile(tree.File("src/a.txt"), "a");
    WriteFile(tree.File("src/sub/deep/b.bin"), std::string("b\0b", 3));
    WriteFile(tree.File("src/.hidden"), "h");
    // Mode 0777 on the source is copied as 0755, as checked below.
    chmod(tree.File("src/a.txt").c_str(), 0777);
    // sub/etc points at /etc. The copy must contain the link, not the contents of /etc.
    ASSERT_EQ(symlink("/etc", tree.File("src/sub/etc").c_str()), 0);
    std::filesystem::create_directories(tree.File("dst"));

    EXPECT_TRUE(CopyDir(Wide(tree.File("src")), Wide(tree.File("dst"))));
    EXPECT_EQ(orvtest::TreeOf(tree.File("dst")),
              (std::vector<std::string>{".hidden", "a.txt", "sub/", "sub/deep/", "sub/deep/b.bin",
                                        "sub/etc"}));
    EXPECT_EQ(ReadFile(tree.File("dst/sub/deep/b.bin")), std::string("b\0b", 3));
    EXPECT_TRUE(std::filesystem::is_symlink(tree.File("dst/sub/etc")));
    struct stat st {};
    stat(tree.File("dst/a.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // never writable by others
    // With the trailing separator the result is the same.
    EXPECT_TRUE(CopyDir(Wide(tree.File("src/")), Wide(tree.File("dst/"))));
    Sha1Hash::close();
}

TEST(CopyDir, AFileThatCannotBeWrittenPassesOnlyWithTheSameContent) {
    ASSERT_EQ(Sha1Hash::init(), 0);
    TempFolder tree;
    WriteFile(tree.File("src/same"), "1");
    WriteFile(tree.File("src/z/other"), "o");
    WriteFile(tree.File("elsewhere"), "1");
    std::filesystem::create_directories(tree.File("dst"));
    // The destination name is a link: it is not written through, but holds the same bytes.
    ASSERT_EQ(symlink(tree.File("elsewhere").c_str(), tree.File("dst/same").c_str()), 0);
    EXPECT_TRUE(CopyDir(Wide(tree.File("src")), Wide(tree.File("dst"))));

    // Now the target differs. The copy fails but still copies the other files, and it leaves the
    // link's target untouched.
    WriteFile(tree.File("elsewhere"), "2");
    orvtest::LogCapture log;
    EXPECT_FALSE(CopyDir(Wide(tree.File("src")), Wide(tree.File("dst"))));
    EXPECT_TRUE(log.Contains(L"Chyba pri kopirovani souboru"));
    EXPECT_EQ(ReadFile(tree.File("elsewhere")), "2");
    EXPECT_EQ(ReadFile(tree.File("dst/z/other")), "o");  // the rest is still copied

    std::wstring longSource =
        Wide(tree.Path()) + L"/" + std::wstring(258 - Wide(tree.Path()).size() - 1, L's');
    ASSERT_EQ(longSource.size(), 258u);
    EXPECT_FALSE(CopyDir(longSource, Wide(tree.File("dst"))));
    Sha1Hash::close();
}

TEST(FileUtilities, SmallHelpers) {
    TempFolder tree;
    WriteFile(tree.File("f"), std::string("x\0y", 3));
    // Embedded NUL bytes are kept. A missing file gives an empty vector.
    EXPECT_EQ(ReadFileBytes(Wide(tree.File("f"))), (std::vector<char>{'x', '\0', 'y'}));
    EXPECT_TRUE(ReadFileBytes(Wide(tree.File("missing"))).empty());
    // Reports 1 only when the effective user id is 0.
    EXPECT_EQ(IsProcessElevated(), geteuid() == 0 ? 1 : 0);

    Config config = orvtest::MakeConfig(L"/opt/{__INSTALL_PATH__}", L"/d");
    // Each placeholder becomes the program path plus '/'. The placeholder text inside the program
    // path itself is not expanded again. For example, "{__INSTALL_PATH__}a" becomes
    // "/opt/{__INSTALL_PATH__}/a".
    EXPECT_EQ(ExpandInstallPath(L"{__INSTALL_PATH__}a;{__INSTALL_PATH__}b", &config),
              L"/opt/{__INSTALL_PATH__}/a;/opt/{__INSTALL_PATH__}/b");
    EXPECT_EQ(ExpandInstallPath(L"none", &config), L"none");
}

}  // namespace
