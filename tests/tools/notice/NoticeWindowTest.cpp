// Pellick's real window on a virtual display: found by its title, kept as a
// screenshot in the build folder, and confirmed with Return.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "support/XvfbDisplay.h"
#include "tools/notice/GtkNoticeWindow.h"
#include "tools/notice/NoticeTexts.h"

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
    // The leading blank and the CR LF are accepted around the number, and 0 selects the Czech
    // texts, whose caption is what the search below looks for.
    std::ofstream(update + "/runIE.txt") << " 0\r\n";

    // Only these variables reach the program, and there is no WAYLAND_DISPLAY, so it must use the
    // Xvfb display; NO_AT_BRIDGE=1 keeps GTK from loading its accessibility bridge.
    std::map<std::string, std::string> env{{"ORV_PROGRAMDATA", root},   {"HOME", root},
                                           {"DISPLAY", display.Name()}, {"LANG", "C.UTF-8"},
                                           {"NO_AT_BRIDGE", "1"},       {"PATH", "/usr/bin:/bin"}};
    AddSanitizerSettings(env);
    ToolResult run;
    // The program blocks until its window is confirmed, so it runs on its own thread while this
    // one finds the window and presses Return; its 90-second limit is longer than the 60-second
    // search.
    std::thread pellick([&] { run = RunTool(PELLICK_PROGRAM, env, std::chrono::seconds(90)); });

    const std::string window = display.FindWindow(
        "Aktualizace dokončena", std::chrono::steady_clock::now() + std::chrono::seconds(60));
    // EXPECT rather than ASSERT, so that join below always runs; returning early would destroy a
    // joinable std::thread, which calls std::terminate.
    EXPECT_FALSE(window.empty()) << "no window with the Czech caption";
    if (!window.empty()) {
        // Let the dialog draw itself before it is photographed.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // ORV_BUILD_DIR is a compile-time definition, so the screenshot lands in the build tree,
        // not in the temporary folder that is removed at the end.
        const std::string artifacts = std::string(ORV_BUILD_DIR) + "/test-artifacts";
        fs::create_directories(artifacts);
        EXPECT_TRUE(display.SaveScreenshot(artifacts + "/pellick-notice.png"));
        // --sync waits until the window really has focus, so the Return key that follows goes to
        // the dialog.
        EXPECT_TRUE(display.XDoTool({"windowfocus", "--sync", window}));
        EXPECT_TRUE(display.XDoTool({"key", "Return"}));
    }
    // run is written by the thread and may be read only after join.
    pellick.join();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    fs::remove_all(root);
}

// Every image below a widget.
void CollectImages(GtkWidget* widget, std::vector<GtkWidget*>* images) {
    // Depth-first: the widget itself first, then every child; gtk_container_forall also visits
    // internal children, such as the parts a message dialog builds for itself.
    if (GTK_IS_IMAGE(widget)) images->push_back(widget);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer found) {
                // A lambda with no captures converts to the plain callback GTK expects, and the
                // vector comes through as the gpointer.
                CollectImages(child, static_cast<std::vector<GtkWidget*>*>(found));
            },
            images);
}

// In each language the box shows the information icon before its text, as
// a message box with MB_ICONINFORMATION does, under a real window manager.
TEST(NoticeWindow, ShowsTheInformationIconInEachLanguage) {
    XvfbDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    // A window manager is started here because the checks below need the dialog mapped and laid
    // out.
    ASSERT_TRUE(display.StartWindowManager()) << "metacity did not start";
    // Unlike the first test, GTK runs inside this test process, so DISPLAY must be set here before
    // gtk_init_check reads it.
    setenv("DISPLAY", display.Name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // gtk_init_check returns false instead of exiting the process when the display cannot be
    // opened.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "dialog-information"))
        << "the icon theme lacks the information icon";
    const std::string artifacts = std::string(ORV_BUILD_DIR) + "/test-artifacts";
    fs::create_directories(artifacts);
    // Language numbers 0, 1 and 2 go to NoticeTextFor, and each code labels the trace and its
    // screenshot.
    const std::pair<int, const char*> languages[] = {{0, "cs"}, {1, "sk"}, {2, "en"}};
    for (const auto& [language, code] : languages) {
        SCOPED_TRACE(code);
        const orv::tools::NoticeText& text = orv::tools::NoticeTextFor(language);
        GtkWidget* dialog = orv::tools::GtkNoticeWindow::MakeDialog(text.caption, text.message);
        gtk_widget_show(dialog);
        // The window manager maps it; then it draws itself.
        for (int i = 0; i < 400 && !gtk_widget_get_mapped(dialog); ++i) {
            while (gtk_events_pending()) gtk_main_iteration();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // Then 20 more rounds, about half a second, so that drawing and size allocation finish
        // before anything is measured.
        for (int i = 0; i < 20; ++i) {
            while (gtk_events_pending()) gtk_main_iteration();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_FALSE(display
                         .FindWindow(text.caption,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(10))
                         .empty())
            << "no window with the caption";

        std::vector<GtkWidget*> images;
        CollectImages(dialog, &images);
        // Exactly one image in the whole dialog: the icon.
        ASSERT_EQ(images.size(), 1u);
        GtkWidget* icon = images.front();
        // Stored by icon name, so it comes from the icon theme checked above rather than from a
        // pixbuf.
        EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(icon)), GTK_IMAGE_ICON_NAME);
        const gchar* name = nullptr;
        gtk_image_get_icon_name(GTK_IMAGE(icon), &name, nullptr);
        EXPECT_STREQ(name, "dialog-information");
        EXPECT_TRUE(gtk_widget_get_mapped(icon));
        // Before the text, on its row, at a message box's size.
        GtkWidget* message = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        GtkAllocation iconBox{}, messageBox{};
        gtk_widget_get_allocation(icon, &iconBox);
        gtk_widget_get_allocation(message, &messageBox);
        // At least 32 pixels wide.
        EXPECT_GE(iconBox.width, 32);
        // The icon's right edge is not past the left edge of the message area, so the icon stands
        // before the text.
        EXPECT_LE(iconBox.x + iconBox.width, messageBox.x);

        EXPECT_TRUE(display.SaveScreenshot(artifacts + "/pellick-notice-" + code + ".png"));
        // Destroyed, with events drained, so that the next language's search cannot find this
        // window.
        gtk_widget_destroy(dialog);
        while (gtk_events_pending()) gtk_main_iteration();
    }
}

}  // namespace
}  // namespace orvtest
