// Pellick's real window on a virtual display: found by its title, kept as a
// screenshot in the build folder, and confirmed with Return.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "support/XvfbDisplay.h"

namespace orvtest {
namespace {

namespace fs = std::filesystem;

TEST(NoticeWindow, ShowsTheCzechNoticeAndReturnConfirmsIt) {
    XvfbDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    orvtest::TempFolder temp("orv-pellick");
    const std::string root = temp.Path();
    const std::string update = root + "/Orv BrenmarHost/Update";
    fs::create_directories(update);
    std::ofstream(update + "/runIE.txt") << " 0\r\n";

    std::map<std::string, std::string> env{{"ORV_PROGRAMDATA", root},   {"HOME", root},
                                           {"DISPLAY", display.Name()}, {"LANG", "C.UTF-8"},
                                           {"NO_AT_BRIDGE", "1"},       {"PATH", "/usr/bin:/bin"}};
    AddSanitizerSettings(env);
    ToolResult run;
    std::thread pellick([&] { run = RunTool(PELLICK_PROGRAM, env, std::chrono::seconds(90)); });

    const std::string window = display.FindWindow(
        "Aktualizace dokončena", std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_FALSE(window.empty()) << "no window with the Czech caption";
    if (!window.empty()) {
        // Let the dialog draw itself before it is photographed.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string artifacts = std::string(ORV_BUILD_DIR) + "/test-artifacts";
        fs::create_directories(artifacts);
        EXPECT_TRUE(display.SaveScreenshot(artifacts + "/pellick-notice.png"));
        EXPECT_TRUE(display.XDoTool({"windowfocus", "--sync", window}));
        EXPECT_TRUE(display.XDoTool({"key", "Return"}));
    }
    pellick.join();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvtest
