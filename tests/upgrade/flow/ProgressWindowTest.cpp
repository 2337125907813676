// The update's progress window on a virtual display: found by its title, the
// bar following the download, a close request refused, a picture kept.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/XvfbDisplay.h"
#include "upgrade/flow/ProgressDialog.h"

namespace {

using ORVBrenmarHost::ProgressDialog;
using ORVBrenmarHost::TheProgressDialog;
using ORVBrenmarHost::UpgradeProgressCallback;

// The window asks for a title bar without buttons, and the window manager
// offers the user no way to close, minimize, maximize or resize it.
void ExpectNoWindowButtons(const orvtest::XvfbDisplay& display, const std::string& window) {
    const std::vector<std::string> type = display.AtomProperty(window, "_NET_WM_WINDOW_TYPE");
    EXPECT_EQ(type, std::vector<std::string>{"_NET_WM_WINDOW_TYPE_DIALOG"});
    // flags, functions, decorations: only moving, only a border and a title.
    const std::vector<long> hints = display.NumberProperty(window, "_MOTIF_WM_HINTS");
    ASSERT_GE(hints.size(), 3u);
    EXPECT_EQ(hints[0] & 3, 3) << "functions and decorations both given";
    EXPECT_EQ(hints[1], 4) << "functions: move alone";
    EXPECT_EQ(hints[2], 2 | 8) << "decorations: border and title alone";
    std::vector<std::string> allowed;
    for (int i = 0; i < 100; ++i) {
        allowed = display.AtomProperty(window, "_NET_WM_ALLOWED_ACTIONS");
        if (!allowed.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(allowed.empty()) << "the window manager says nothing of the window";
    for (const char* action :
         {"_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
          "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN"})
        EXPECT_EQ(std::count(allowed.begin(), allowed.end(), action), 0) << action;
}

TEST(ProgressWindow, ShowsTheDownloadAndCannotBeClosedByTheUser) {
    orvtest::XvfbDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.Name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    // A real window manager decides what the title bar offers.
    ASSERT_TRUE(display.StartWindowManager()) << "metacity did not start";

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
    const std::string window = display.FindWindow(
        "Orv BrenmarHost upgrade", std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_FALSE(window.empty());
    ExpectNoWindowButtons(display, window);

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
