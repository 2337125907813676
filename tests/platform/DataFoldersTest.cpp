/*
 * Tests the data-folder helpers against the environment and the file system. DataRootPath takes
 * ORV_PROGRAMDATA, then an absolute XDG_DATA_HOME, then HOME/.local/share. ProductDataPath appends
 * the product folder to that root. CreateFolderTree and MakeFolder give mode 0755 whatever the
 * umask, and MakeUniqueFolder makes a new 0700 folder whose name adds six characters to a prefix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/DataFolders.h"
#include "support/TestEnvironment.h"

namespace {

using orvtest::ScopedEnv;

TEST(DataFolders, RootFollowsTheEnvironmentInOrder) {
    // The cases show that a trailing slash is dropped, a relative XDG_DATA_HOME is ignored, and an
    // empty ORV_PROGRAMDATA falls through to HOME.
    struct Case {
        const char* programData;
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {"/srv/pd/", "/x", "/h", "/srv/pd"},
        {nullptr, "/x/data", "/h", "/x/data"},
        {nullptr, "relative", "/h", "/h/.local/share"},
        {"", nullptr, "/home/u", "/home/u/.local/share"},
    };
    for (const Case& c : cases) {
        ScopedEnv a("ORV_PROGRAMDATA", c.programData), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(orv::platform::DataRootPath(), c.expected);
        EXPECT_EQ(orv::platform::ProductDataPath(), c.expected + "/Orv BrenmarHost");
    }
}

TEST(DataFolders, CreatesTreeWithPrivateModes) {
    std::filesystem::path base = std::filesystem::temp_directory_path() / "orv-datafolders-test";
    std::filesystem::remove_all(base);
    // Neither an open umask nor root's 077 changes the modes of what is made.
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove_all(base);
        // The umask is changed only around the calls and restored before the modes are read.
        mode_t old = umask(mask);
        std::string deep = (base / "a" / "b c" / "d").string();
        EXPECT_TRUE(orv::platform::CreateFolderTree(deep));
        EXPECT_TRUE(orv::platform::CreateFolderTree(deep));  // existing is fine
        // MakeFolder on an existing folder fails with errno EEXIST, unlike CreateFolderTree.
        EXPECT_FALSE(orv::platform::MakeFolder(deep));
        EXPECT_EQ(errno, EEXIST);
        umask(old);
        for (const std::string& folder : {base.string(), (base / "a" / "b c").string(), deep}) {
            struct stat st {};
            ASSERT_EQ(stat(folder.c_str(), &st), 0);
            // Every level, including the base itself, gets 0755.
            EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        }
    }
    EXPECT_FALSE(orv::platform::CreateFolderTree(""));
    std::filesystem::remove_all(base);
}

TEST(DataFolders, UniqueFoldersAreNewAndPrivate) {
    // The prefix contains a non-ASCII letter and a space, and each must survive in the folder
    // name.
    const std::string prefix = (std::filesystem::temp_directory_path() / "orv-unique-ä ").string();
    const std::string first = orv::platform::MakeUniqueFolder(prefix);
    const std::string second = orv::platform::MakeUniqueFolder(prefix);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    for (const std::string& folder : {first, second}) {
        // Six characters are appended to the prefix.
        EXPECT_EQ(folder.size(), prefix.size() + 6);
        EXPECT_EQ(folder.compare(0, prefix.size(), prefix), 0);
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        std::filesystem::remove(folder);
    }
    // A missing parent gives an empty string, with errno ENOENT.
    EXPECT_EQ(orv::platform::MakeUniqueFolder("/nonexistent-orv/x-"), "");
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
