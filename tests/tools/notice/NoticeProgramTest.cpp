// The Pellick program itself where no window can open: the notice that
// cannot be shown is its own exit code, and stderr says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace orvtest {
namespace {

namespace fs = std::filesystem;

TEST(NoticeProgram, WithoutADisplayOnlyAPendingNoticeFails) {
    orvtest::TempFolder temp("orv-pellick");
    const std::string root = temp.Path();
    // No DISPLAY, no WAYLAND_DISPLAY.
    std::map<std::string, std::string> env{
        {"ORV_PROGRAMDATA", root}, {"HOME", root}, {"PATH", "/usr/bin:/bin"}};
    AddSanitizerSettings(env);

    ToolResult run = RunTool(PELLICK_PROGRAM, env);
    EXPECT_EQ(run.exitCode, 0) << run.output;

    const std::string update = root + "/Orv BrenmarHost/Update";
    fs::create_directories(update);
    std::ofstream(update + "/runIE.txt") << "1\n";
    run = RunTool(PELLICK_PROGRAM, env);
    EXPECT_EQ(run.exitCode, 3) << run.output;
    // It says why: nothing else would.
    EXPECT_NE(run.output.find("Pellick: cannot show the update notice: no display"),
              std::string::npos)
        << run.output;
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvtest
