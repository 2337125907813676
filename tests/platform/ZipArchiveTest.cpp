/*
 * Tests the archive helpers. SafeRelativePath and IsSafeFolderName judge names taken from an
 * archive. ZipArchive reads entries from an in-memory buffer built by ZipBuilder and extracts them
 * under a size cap. WriteFileBelow and CreateFoldersBelow place files and folders under a root
 * folder. A damaged archive or an oversized entry surfaces as a ZipError exception, while the name
 * and writing helpers return an empty optional or false. The writing test checks replacement
 * through a temporary file, the permissions of created folders, and symbolic links planted along
 * the path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ZipArchive.h"
#include "support/TestFiles.h"
#include "support/ZipBuilder.h"

namespace fs = std::filesystem;
using orv::platform::SafeRelativePath;
using orv::platform::ZipArchive;
using orv::platform::ZipError;
using orvtest::ReadFile;
using orvtest::TempFolder;
using orvtest::ZipBuilder;

namespace {

TEST(SafeRelativePath, AcceptsRelativeNamesAndRefusesEscapes) {
    // Backslashes count as separators, and accepted names come out with forward slashes; "."
    // parts, doubled slashes and a trailing slash are dropped. A name is refused if it is empty,
    // rooted, drive-qualified, reduces to nothing, holds a control character (tab and DEL
    // included) or has any ".." part, even one that stays inside. Dots within a part, as in
    // "a..b", are allowed.
    struct Case {
        std::string name;
        const char* expected;  // null: refused
    } cases[] = {
        {"lib.so", "lib.so"},
        {"sub\\dir\\lib.so", "sub/dir/lib.so"},
        {"sub/./dir//lib.so", "sub/dir/lib.so"},
        {"dir/", "dir"},
        {"a..b/c...", "a..b/c..."},
        {"", nullptr},
        {"/etc/passwd", nullptr},
        {"\\evil.so", nullptr},
        {"\\\\server\\share\\x", nullptr},
        {"C:\\Windows\\x.dll", nullptr},
        {"c:x.dll", nullptr},
        {"..", nullptr},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"a\\..\\..\\x", nullptr},
        {"a/..\\b", nullptr},
        {"./.", nullptr},
        {std::string("a\nb"), nullptr},
        {std::string("a\x7f"), nullptr},
        {std::string("a\tb"), nullptr},
    };
    for (const Case& c : cases) {
        auto got = SafeRelativePath(c.name);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.expected) << c.name;
        } else {
            EXPECT_FALSE(got.has_value()) << c.name;
        }
    }
    // A folder name must be exactly one plain part: not empty, not "." or "..", and without a
    // separator of either kind at any position.
    EXPECT_TRUE(orv::platform::IsSafeFolderName("1.0.2"));
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/a", "a/"})
        EXPECT_FALSE(orv::platform::IsSafeFolderName(bad)) << bad;
}

TEST(ZipArchive, ListsAndExtractsEntries) {
    // Entries are numbered in the order the builder adds them, and a directory's name keeps its
    // trailing slash.
    auto bytes = ZipBuilder()
                     .Directory("sub")
                     .File("sub/a.txt", "alpha")
                     .File("empty", "")
                     .Symlink("link", "/etc/passwd")
                     .Build();
    ZipArchive zip(bytes.data(), bytes.size());
    ASSERT_EQ(zip.EntryCount(), 4u);
    auto dir = zip.Entry(0);
    EXPECT_EQ(dir.name, "sub/");
    EXPECT_TRUE(dir.isDirectory);
    auto file = zip.Entry(1);
    EXPECT_EQ(file.name, "sub/a.txt");
    EXPECT_FALSE(file.isDirectory);
    EXPECT_FALSE(file.isSymlink);
    EXPECT_EQ(file.size, 5u);
    // The second argument is the largest size accepted; 100 is above the 5 bytes of content.
    auto data = zip.Extract(1, 100);
    EXPECT_EQ(std::string(data.begin(), data.end()), "alpha");
    EXPECT_TRUE(zip.Extract(2, 0).empty());
    EXPECT_TRUE(zip.Entry(3).isSymlink);
    // Index 4 is one past the last entry, so it throws rather than returning an empty entry.
    EXPECT_THROW(zip.Entry(4), ZipError);
}

TEST(ZipArchive, RefusesDamageAndOversizedEntries) {
    // A local-header signature with nothing valid after it, or a buffer of length zero, already
    // fails in the constructor.
    std::vector<char> notZip = {'P', 'K', 3, 4, 'x'};
    EXPECT_THROW(ZipArchive(notZip.data(), notZip.size()), ZipError);
    EXPECT_THROW(ZipArchive(notZip.data(), 0), ZipError);

    auto bytes = ZipBuilder().File("a", "MARKER-content-of-a", true).Build();
    ZipBuilder::Damage(bytes, "MARKER");
    // The archive still opens, because only the stored data was altered; the damage shows when
    // Extract reads that data.
    ZipArchive damaged(bytes.data(), bytes.size());
    EXPECT_THROW(damaged.Extract(0, 1000), ZipError);

    auto big = ZipBuilder().File("big", std::string(4096, 'z')).Build();
    ZipArchive zip(big.data(), big.size());
    // The cap is inclusive: 4096 bytes fail with a limit of 4095 and pass with a limit of 4096.
    EXPECT_THROW(zip.Extract(0, 4095), ZipError);
    EXPECT_EQ(zip.Extract(0, 4096).size(), 4096u);
}

TEST(ZipArchive, CapHoldsWhenTheDeclaredSizeLies) {
    // The central directory and local header claim 4 bytes; the stream has 4096.
    std::string content(4096, 'q');
    auto bytes = ZipBuilder().File("liar", content).Build();
    std::string text(bytes.begin(), bytes.end());
    // Patch every uncompressed-size field (local header offset 22, central 24) from 4096 to 4.
    size_t local = text.find("PK\x03\x04");
    size_t central = text.find("PK\x01\x02");
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    for (size_t at : {local + 22, central + 24}) {
        // The fields are little-endian, so 4 is written as 04 00 00 00; the compressed size and
        // checksum stay as built.
        bytes[at] = 4, bytes[at + 1] = 0, bytes[at + 2] = 0, bytes[at + 3] = 0;
    }
    try {
        ZipArchive zip(bytes.data(), bytes.size());
        // The cap of 100 is above the declared 4 but below the 4096 bytes really stored, so
        // Extract has to count what it decompresses instead of trusting the headers.
        EXPECT_THROW(zip.Extract(0, 100), ZipError);
    } catch (const ZipError&) {
        // libzip may refuse the inconsistent archive outright: equally safe.
    }
}

TEST(WriteFileBelow, WritesThroughTemporaryNameWithoutFollowingLinks) {
    TempFolder root("orv-ziptest");
    const std::string outside = root.Path() + "/outside";
    fs::create_directory(outside);

    // The missing folders a and a/b are created along the way.
    ASSERT_TRUE(orv::platform::WriteFileBelow(root.Path(), "a/b/file.so", "one", 3));
    EXPECT_EQ(ReadFile(root.Path() + "/a/b/file.so"), "one");
    struct stat st {};
    ASSERT_EQ(stat((root.Path() + "/a/b").c_str(), &st), 0);
    // Neither the group nor others may write a created folder: mode & 022 is zero.
    EXPECT_EQ(st.st_mode & 0022, 0u);

    // Replacing a file keeps a reader of the old one whole.
    std::ifstream old(root.Path() + "/a/b/file.so", std::ios::binary);
    // The stream opened earlier still reads "one" after the rewrite, which holds only if the new
    // content goes to a separate file that replaces the old name. The backslash form of the name
    // reaches the same file.
    ASSERT_TRUE(orv::platform::WriteFileBelow(root.Path(), "a\\b\\file.so", "second", 6));
    std::string oldContent((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    EXPECT_EQ(oldContent, "one");
    EXPECT_EQ(ReadFile(root.Path() + "/a/b/file.so"), "second");

    // A planted folder link is not followed.
    fs::create_directory_symlink(outside, root.Path() + "/a/linked");
    // Both calls stop at the linked folder, so nothing is written through it and `outside` stays
    // empty.
    EXPECT_FALSE(orv::platform::WriteFileBelow(root.Path(), "a/linked/x.so", "x", 1));
    EXPECT_FALSE(orv::platform::CreateFoldersBelow(root.Path(), "a/linked/deeper"));
    EXPECT_TRUE(fs::is_empty(outside));

    // A planted file link is replaced, its target untouched.
    std::ofstream(outside + "/target") << "keep";
    fs::create_symlink(outside + "/target", root.Path() + "/a/lib.so");
    // The link itself is replaced by a regular file; writing through it would have changed "keep".
    ASSERT_TRUE(orv::platform::WriteFileBelow(root.Path(), "a/lib.so", "new", 3));
    EXPECT_FALSE(fs::is_symlink(root.Path() + "/a/lib.so"));
    EXPECT_EQ(ReadFile(outside + "/target"), "keep");

    // Unsafe names and a folder in the file's place fail; no temporary is left.
    EXPECT_FALSE(orv::platform::WriteFileBelow(root.Path(), "../escape", "x", 1));
    // "a" is an existing folder, so a file cannot take its place.
    EXPECT_FALSE(orv::platform::WriteFileBelow(root.Path(), "a", "x", 1));
    // Temporary names contain ".tmp-", and none may remain after the failed writes.
    for (const auto& e : fs::recursive_directory_iterator(root.Path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    // "../escape" must not have been created beside the root.
    EXPECT_FALSE(fs::exists(fs::path(root.Path()).parent_path() / "escape"));
}

}  // namespace
