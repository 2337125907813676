// The update's progress window on a virtual display: found by its title, the
// bar following the download, a close request refused, a picture kept.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "support/XvfbDisplay.h"
#include "upgrade/flow/ProgressDialog.h"

namespace {

using ORVBrenmarHost::ProgressDialog;
using ORVBrenmarHost::TheProgressDialog;
using ORVBrenmarHost::UpgradeProgressCallback;

TEST(ProgressWindow, ShowsTheDownloadAndCannotBeClosedByTheUser) {
    orvtest::XvfbDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.Name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    ProgressDialog& dialog = TheProgressDialog();
    // Reports before the window exists (the file list) change nothing.
    UpgradeProgressCallback(1, 100, 50, nullptr);
    ASSERT_TRUE(dialog.Start());
    ASSERT_TRUE(dialog.WaitReady(10000));
    dialog.SetRange(0, 100);
    dialog.SetTitle(L"Orv BrenmarHost upgrade");
    dialog.SetText(L"Downloading upgrade files.");
    EXPECT_EQ(dialog.ShownTitle(), "Orv BrenmarHost upgrade");
    EXPECT_EQ(dialog.ShownText(), "Downloading upgrade files.");
    EXPECT_FALSE(display
                     .FindWindow("Orv BrenmarHost upgrade",
                                 std::chrono::steady_clock::now() + std::chrono::seconds(20))
                     .empty());

    EXPECT_DOUBLE_EQ(dialog.ShownFraction(), 0.0);
    UpgradeProgressCallback(3, 0, 10, nullptr);  // no total: no move
    EXPECT_DOUBLE_EQ(dialog.ShownFraction(), 0.0);
    UpgradeProgressCallback(3, 100000000, 50000000, nullptr);
    EXPECT_DOUBLE_EQ(dialog.ShownFraction(), 0.5);
    UpgradeProgressCallback(3, 2000000000, 1500000000, nullptr);  // beyond 32-bit products
    EXPECT_DOUBLE_EQ(dialog.ShownFraction(), 0.75);

    EXPECT_TRUE(dialog.AskToCloseAsUser()) << "the window closed at the user's request";
    EXPECT_TRUE(dialog.IsReady());

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string artifacts = std::string(ORV_BUILD_DIR) + "/test-artifacts";
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(display.SaveScreenshot(artifacts + "/update-progress.png"));

    // A stopped display: the download's reports never wait for the window,
    // and once a report has waited too long the window is given up.
    UpgradeProgressCallback(3, 100, 10, nullptr);
    EXPECT_DOUBLE_EQ(dialog.ShownFraction(), 0.1);
    ASSERT_EQ(kill(display.Pid(), SIGSTOP), 0);
    // The window's thread is held as soon as it next talks to the display.
    UpgradeProgressCallback(3, 100, 20, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto start = std::chrono::steady_clock::now();
    for (int done = 0; done <= 1000000 && !dialog.GivenUp(); done += 500) {
        UpgradeProgressCallback(3, 1000000, done, nullptr);
        if (done % 100000 == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(dialog.GivenUp());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dialog.Close()) << "a window given up is not waited for";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(dialog.IsReady());
    UpgradeProgressCallback(3, 100, 100, nullptr);  // after the close: nothing
    // The display back, the window's thread ends by itself.
    kill(display.Pid(), SIGCONT);
    for (int i = 0; i < 200 && !dialog.Ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(dialog.Ended());
    unsetenv("DISPLAY");
}

}  // namespace
