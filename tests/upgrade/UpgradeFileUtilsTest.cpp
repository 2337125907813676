#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "UpgradeTestSupport.h"
#include "upgrade/Sha1Hash.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeFileUtils.h"

namespace {

using upgradetest::Exists;
using upgradetest::ReadFile;
using upgradetest::TempTree;
using upgradetest::WriteFile;

TEST(TextConversion, Utf8AndWide) {
    upgradetest::LogCapture log;
    struct Case {
        std::string utf8;
        bool valid;
        std::wstring wide;
    };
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
        std::wstring out = L"unchanged";
        EXPECT_EQ(Utf8ToWide(c.utf8, out), c.valid ? 0 : kUpgrConversion) << c.utf8;
        EXPECT_EQ(out, c.valid ? c.wide : L"unchanged") << c.utf8;
    }
    EXPECT_TRUE(log.Contains(L"Nezdaøil se pøevod textu z UTF-8 do wchar."));

    std::string narrow;
    ASSERT_EQ(WideToUtf8(L"p\u0159\u00EDl \U0001F600", narrow), 0);
    EXPECT_EQ(narrow, "p\xC5\x99\xC3\xAD\x6C \xF0\x9F\x98\x80");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)), narrow), kUpgrConversion);
    EXPECT_TRUE(log.Contains(L"Nezdaøil se pøevod textu z wchar do UTF-8."));

    EXPECT_EQ(ToBackslashes(L"a/b/c/"), L"a\\b\\c\\");
    EXPECT_EQ(ToBackslashes(L"a\\b"), L"a\\b");
    EXPECT_EQ(ToForwardSlashes(L"a\\b\\"), L"a/b/");
}

TEST(IsSafeRelativePath, RefusesWhatCouldLeaveItsFolder) {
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
    upgradetest::LogCapture log;
    TempTree tree;
    WriteFile(tree / "keep/precious", "p");
    WriteFile(tree / "gone/sub/f", "x");
    ASSERT_EQ(symlink((tree / "keep").c_str(), (tree / "gone/link").c_str()), 0);

    EXPECT_TRUE(DeleteDirectory(tree.Wide("gone/").c_str(), true));
    EXPECT_FALSE(Exists(tree / "gone"));
    EXPECT_EQ(ReadFile(tree / "keep/precious"), "p");
    EXPECT_TRUE(log.Contains(L"DeleteDirectory: pszFrom = " + tree.Wide("gone") + L"\n"));

    WriteFile(tree / "old/f", "x");
    EXPECT_TRUE(DeleteDirectory(tree.Wide("old").c_str(), false));
    EXPECT_FALSE(Exists(tree / "old"));
    EXPECT_TRUE(Exists(upgradetest::g_privateHome.home / "data/Trash/files/old/f"));

    EXPECT_FALSE(DeleteDirectory(tree.Wide("missing").c_str(), false));
    EXPECT_TRUE(log.Contains(L"SHFileOperation returns 2"));
}

TEST(CopyDir, CopiesTreeWithLinksAsLinks) {
    ASSERT_EQ(Sha1Hash::init(), 0);
    TempTree tree;
    WriteFile(tree / "src/a.txt", "a");
    WriteFile(tree / "src/sub/deep/b.bin", std::string("b\0b", 3));
    WriteFile(tree / "src/.hidden", "h");
    chmod((tree / "src/a.txt").c_str(), 0777);
    ASSERT_EQ(symlink("/etc", (tree / "src/sub/etc").c_str()), 0);
    std::filesystem::create_directories(tree / "dst");

    EXPECT_TRUE(CopyDir(tree.Wide("src"), tree.Wide("dst")));
    EXPECT_EQ(upgradetest::TreeOf(tree / "dst"),
              (std::vector<std::string>{".hidden", "a.txt", "sub/", "sub/deep/", "sub/deep/b.bin",
                                        "sub/etc"}));
    EXPECT_EQ(ReadFile(tree / "dst/sub/deep/b.bin"), std::string("b\0b", 3));
    EXPECT_TRUE(std::filesystem::is_symlink(tree / "dst/sub/etc"));
    struct stat st {};
    stat((tree / "dst/a.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // never writable by others
    // With the trailing separator the result is the same.
    EXPECT_TRUE(CopyDir(tree.Wide("src/"), tree.Wide("dst/")));
    Sha1Hash::close();
}

TEST(CopyDir, AFileThatCannotBeWrittenPassesOnlyWithTheSameContent) {
    ASSERT_EQ(Sha1Hash::init(), 0);
    TempTree tree;
    WriteFile(tree / "src/same", "1");
    WriteFile(tree / "src/z/other", "o");
    WriteFile(tree / "elsewhere", "1");
    std::filesystem::create_directories(tree / "dst");
    // The destination name is a link: it is not written through, but holds the same bytes.
    ASSERT_EQ(symlink((tree / "elsewhere").c_str(), (tree / "dst/same").c_str()), 0);
    EXPECT_TRUE(CopyDir(tree.Wide("src"), tree.Wide("dst")));

    WriteFile(tree / "elsewhere", "2");
    upgradetest::LogCapture log;
    EXPECT_FALSE(CopyDir(tree.Wide("src"), tree.Wide("dst")));
    EXPECT_TRUE(log.Contains(L"Chyba pri kopirovani souboru"));
    EXPECT_EQ(ReadFile(tree / "elsewhere"), "2");
    EXPECT_EQ(ReadFile(tree / "dst/z/other"), "o");  // the rest is still copied

    std::wstring longSource = tree.Wide() + L"/" + std::wstring(258 - tree.Wide().size() - 1, L's');
    ASSERT_EQ(longSource.size(), 258u);
    EXPECT_FALSE(CopyDir(longSource, tree.Wide("dst")));
    Sha1Hash::close();
}

TEST(FileUtilities, SmallHelpers) {
    TempTree tree;
    WriteFile(tree / "f", std::string("x\0y", 3));
    EXPECT_EQ(ReadFileBytes(tree.Wide("f")), (std::vector<char>{'x', '\0', 'y'}));
    EXPECT_TRUE(ReadFileBytes(tree.Wide("missing")).empty());
    EXPECT_EQ(IsProcessElevated(), geteuid() == 0 ? 1 : 0);

    Config config = upgradetest::MakeConfig(L"/opt/{__INSTALL_PATH__}", L"/d");
    EXPECT_EQ(ExpandInstallPath(L"{__INSTALL_PATH__}a;{__INSTALL_PATH__}b", &config),
              L"/opt/{__INSTALL_PATH__}/a;/opt/{__INSTALL_PATH__}/b");
    EXPECT_EQ(ExpandInstallPath(L"none", &config), L"none");
}

}  // namespace
