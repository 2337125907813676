/*
 * Checks the file helpers used when installing a library, inside a temporary folder that
 * ORV_PROGRAMDATA points at. The tests cover building the data-root path and its capacity limit,
 * creating folder trees and their permissions, SHA-256 hashing of memory and files, writing files
 * and joining paths. Each helper returns 0 or an error code, and on failure the tests check that
 * output arguments are left as they were.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bridge/LibraryFiles.h"
#include "support/TestFiles.h"

using namespace ORVBRENMARHOST_NAMESPACE;
namespace fs = std::filesystem;

namespace {

class LibraryFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("ORV_PROGRAMDATA", dir.c_str(), 1); }
    void TearDown() override { unsetenv("ORV_PROGRAMDATA"); }
    // Members initialise in declaration order, so folder exists before dir reads its path, and
    // wdir widens dir byte by byte.
    orvtest::TempFolder folder{"orv-files"};
    std::string dir = folder.Path();
    std::wstring wdir = std::wstring(dir.begin(), dir.end());
};

std::string Text(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

TEST_F(LibraryFilesTest, DataRootPathWithSuffixAndItsLimit) {
    std::wstring out = L"unchanged";
    // The suffix is appended as given; with nullptr the result is the root alone. A fixed wchar_t
    // buffer of kDataPathCapacity works as well.
    ASSERT_EQ(GetUserDataRootPath(out, L"/Orv BrenmarHost/lib/"), 0);
    EXPECT_EQ(out, wdir + L"/Orv BrenmarHost/lib/");
    ASSERT_EQ(GetUserDataRootPath(out, nullptr), 0);
    EXPECT_EQ(out, wdir);
    wchar_t buffer[kDataPathCapacity];
    ASSERT_EQ(GetUserDataRootPath(buffer, L"/x"), 0);
    EXPECT_EQ(std::wstring(buffer), wdir + L"/x");

    // Root plus kDataPathCapacity - root length suffix characters leaves no room for the
    // terminator, so 10036 is returned and out stays untouched.
    std::wstring longSuffix(kDataPathCapacity - wdir.size(), L'a');
    out = L"unchanged";
    EXPECT_EQ(GetUserDataRootPath(out, longSuffix.c_str()), 10036);
    EXPECT_EQ(out, L"unchanged");
    longSuffix.pop_back();  // exactly fills the buffer with its terminator
    EXPECT_EQ(GetUserDataRootPath(out, longSuffix.c_str()), 0);
}

TEST_F(LibraryFilesTest, CreatesTheTreeBeforeTheLastSeparatorOnly) {
    // Both separators split the path, and the part after the last one is taken as a file name and
    // not created.
    ASSERT_EQ(CreateDirectoryTree(wdir.c_str(), L"/Orv BrenmarHost\\lib/A/1.0/file.so"), 0);
    EXPECT_TRUE(fs::is_directory(dir + "/Orv BrenmarHost/lib/A/1.0"));
    EXPECT_FALSE(fs::exists(dir + "/Orv BrenmarHost/lib/A/1.0/file.so"));
    struct stat st {};
    ASSERT_EQ(stat((dir + "/Orv BrenmarHost/lib").c_str(), &st), 0);
    // Mask 0022 selects the group and world write bits.
    EXPECT_EQ(st.st_mode & 0022, 0u) << "never group or world writable";
    // An existing folder is no error; a file in the way is.
    EXPECT_EQ(CreateDirectoryLast((wdir + L"/Orv BrenmarHost").c_str()), 0);
    std::ofstream(dir + "/plain") << "x";
    // A regular file where a folder is needed gives 10033. CreateDirectoryLast makes only the
    // final level, so a missing parent also gives 10033.
    EXPECT_EQ(CreateDirectoryTree(wdir.c_str(), L"/plain/sub/"), 10033);
    EXPECT_EQ(CreateDirectoryLast((wdir + L"/missing/deeper").c_str()), 10033);
}

TEST_F(LibraryFilesTest, HashesAndWrites) {
    std::vector<char> digest;
    HashDataSha256("abc", 3, digest);
    // The digest comes back as uppercase hex text; this is the standard SHA-256 of "abc".
    EXPECT_EQ(Text(digest), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");

    const std::wstring file = wdir + L"/f.bin";
    ASSERT_EQ(WriteDataToFile(file.c_str(), "abc", 3), 0);
    EXPECT_TRUE(FileExists(file.c_str()));
    std::vector<char> fromFile;
    ASSERT_EQ(GetFileHash(file.c_str(), fromFile), 0);
    EXPECT_EQ(fromFile, digest);

    // An empty file has a hash like any other.
    ASSERT_EQ(WriteDataToFile(file.c_str(), "", 0), 0);
    ASSERT_EQ(GetFileHash(file.c_str(), fromFile), 0);
    EXPECT_EQ(Text(fromFile), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

    std::vector<char> untouched = {'u'};
    // A missing path and a directory both give 10038 and leave the output vector unchanged.
    EXPECT_EQ(GetFileHash((wdir + L"/missing").c_str(), untouched), 10038);
    EXPECT_EQ(GetFileHash(wdir.c_str(), untouched), 10038);
    EXPECT_EQ(Text(untouched), "u");
    EXPECT_FALSE(FileExists((wdir + L"/missing").c_str()));
    // WriteDataToFile creates no parent folders, so a missing folder gives 10034.
    EXPECT_EQ(WriteDataToFile((wdir + L"/no/such/folder/f").c_str(), "x", 1), 10034);
    EXPECT_EQ(JoinPath(L"/a/", L"b\\c"), L"/a/b\\c");
    // JoinPath keeps backslashes; ToDiskPath turns them into '/' and narrows the path to bytes.
    EXPECT_EQ(ToDiskPath(L"/a/b\\c"), "/a/b/c");
}

}  // namespace
