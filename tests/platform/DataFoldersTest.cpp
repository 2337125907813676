#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/DataFolders.h"

namespace {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

  private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(DataFolders, RootFollowsTheEnvironmentInOrder) {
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
    mode_t old = umask(0);
    std::string deep = (base / "a" / "b c" / "d").string();
    EXPECT_TRUE(orv::platform::CreateFolderTree(deep));
    EXPECT_TRUE(orv::platform::CreateFolderTree(deep));  // existing is fine
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(orv::platform::CreateFolderTree(""));
    std::filesystem::remove_all(base);
}

}  // namespace
