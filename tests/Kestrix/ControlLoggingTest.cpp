// The control's log set-up, each case in a fresh child process: logging is
// set up once per process, and the trim of "logax.txt" runs only then.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Kestrix/ControlLogging.h"
#include "platform/Spawn.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

namespace orv::kestrix::test {
namespace {

namespace fs = std::filesystem;

// An old log of 80,003 bytes of numbered lines, so a wrong cut shows.
std::string OldLog() {
    std::string text;
    for (int i = 0; text.size() < 80003; ++i) text += "old line " + std::to_string(i) + "\n";
    return text.substr(0, 80003);
}

// Sets up the control's logging below `dataRoot` and writes one line, in a
// child; true when the child got that far.
bool SetUpInChild(const std::string& dataRoot) {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        orvtest::ScopedEnv data("ORV_PROGRAMDATA", dataRoot);
        ConfigureControlLogging();
        ControlRootLogger().Info(L"first line of this run");
        _exit(0);
    }
    const std::optional<int> status = orv::platform::WaitChild(child);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(ControlLoggingTest, AnOldLogKeepsItsLast50000BytesBeforeTheFirstLine) {
    orvtest::TempFolder root("orv-control-log", 0755);
    const std::string folder = root.File("Orv BrenmarHost");
    fs::create_directories(folder);
    const std::string old = OldLog();
    orvtest::WriteFile(folder + "/logax.txt", old);

    ASSERT_TRUE(SetUpInChild(root.Path()));
    const std::string log = orvtest::ReadFile(folder + "/logax.txt");
    ASSERT_GT(log.size(), 50000u);
    EXPECT_EQ(log.substr(0, 50000), old.substr(old.size() - 50000));
    EXPECT_NE(log.find("first line of this run", 50000), std::string::npos);
}

// A link at the log's name is not followed: neither the trim nor the
// logger touches the file it points to.
TEST(ControlLoggingTest, ALinkAtTheLogsNameLeavesItsTargetWhole) {
    orvtest::TempFolder root("orv-control-log", 0755);
    const std::string folder = root.File("Orv BrenmarHost");
    fs::create_directories(folder);
    const std::string target = root.File("someone-elses.txt");
    const std::string old = OldLog();
    orvtest::WriteFile(target, old);
    fs::create_symlink(target, folder + "/logax.txt");

    ASSERT_TRUE(SetUpInChild(root.Path()));
    EXPECT_EQ(orvtest::ReadFile(target), old);
    EXPECT_TRUE(fs::is_symlink(folder + "/logax.txt"));
}

}  // namespace
}  // namespace orv::kestrix::test
