/*
 * Starts an Xvfb server and learns its display name from a pipe that Xvfb writes its display
 * number to, then serves tests with window tools on that display: xdotool runs for searching and
 * driving windows, GDK for screenshots, metacity as the window manager, and xcb reads of window
 * properties. Most tools check that the name is not empty before they use the display. Each
 * property read opens and closes an xcb connection of its own. The destructor stops and reaps the
 * window manager, then Xvfb.
 */
#include "support/XvfbDisplay.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/Spawn.h"
#include "support/ToolRun.h"

namespace orvtest {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXDoTool = "/usr/bin/xdotool";
constexpr const char* kWindowManager = "/usr/bin/metacity";

// Asks the server for an atom's name; the text is empty when no reply comes, and the reply is
// freed with free as xcb requires.
std::string AtomName(xcb_connection_t* connection, xcb_atom_t atom) {
    xcb_get_atom_name_reply_t* reply =
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr);
    std::string name;
    if (reply) name.assign(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    free(reply);
    return name;
}

// A 32-bit property of a window of the display (the root window for ""),
// read over a connection of its own through xcb, which is safe beside a
// window's GTK thread in the same process; false when the display or the
// window is not there, or the window lacks the property.
bool ReadProperty(const std::string& displayName, const std::string& window,
                  const std::string& property, std::string* type,
                  std::vector<std::uint32_t>* items) {
    // xcb_connect hands back a connection object even when connecting fails, so the error path
    // must still disconnect it.
    xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    bool found = false;
    // An empty window means the root window of the first screen; any other text is parsed as a
    // decimal id, and std::stoul throws on text that is not a number.
    const xcb_window_t target = window.empty()
                                    ? xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root
                                    : static_cast<xcb_window_t>(std::stoul(window));
    // With only_if_exists set to 1, a property name the server has never seen gives XCB_ATOM_NONE
    // and a false result, and no atom is created.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, property.size(), property.c_str()), nullptr);
    if (atom && atom->atom != XCB_ATOM_NONE) {
        // Reads at most 1024 32-bit units from offset 0, and leaves the property in place because
        // delete is 0.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, target, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        // Only 32-bit properties count; a type of XCB_ATOM_NONE means the window lacks the
        // property.
        if (reply && reply->format == 32 && reply->type != XCB_ATOM_NONE) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            // The value length is in bytes, so 12 bytes become 3 items.
            items->assign(data, data + xcb_get_property_value_length(reply) / 4);
            *type = AtomName(connection, reply->type);
            found = true;
        }
        free(reply);
    }
    free(atom);
    xcb_disconnect(connection);
    return found;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
    int fds[2];
    // The read end is close-on-exec. The write end keeps its number in the child through extraFds,
    // so the number given after -displayfd is valid in Xvfb. If the pipe fails, pid_ stays -1 and
    // the name stays empty.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    orv::platform::SpawnOptions options;
    // No reset when the last client leaves: a client that connects while
    // the server resets is refused (the window manager, right after a
    // property read).
    options.argv = {kXvfb,      "-displayfd", fd,  "-nolisten", "tcp",
                    "-noreset", "-screen",    "0", "800x600x24"};
    options.extraFds = {{fds[1], fds[1]}};
    options.stdIn = orv::platform::ChildFd::Null();
    options.stdOut = orv::platform::ChildFd::Null();
    options.stdErr = orv::platform::ChildFd::Null();
    options.closeOthers = false;
    // Xvfb ends with the test, however the test ends.
    options.endWithParent = true;
    const orv::platform::SpawnResult started = orv::platform::Spawn(options);
    if (!started) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    // With the parent's write end closed, a read sees end of file when Xvfb exits without writing,
    // which ends the loop.
    close(fds[1]);
    pid_ = started.pid;
    // Xvfb writes its display number when it is ready for clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
    if (windowManager_ > 0) {
        kill(windowManager_, SIGTERM);
        orv::platform::WaitChild(windowManager_);
    }
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    orv::platform::WaitChild(pid_);
}

bool XvfbDisplay::XDoTool(const std::vector<std::string>& args, std::string* output) const {
    // Without a display, xdotool is not run at all.
    if (name_.empty()) return false;
    std::vector<std::string> argv{kXDoTool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env{
        {"DISPLAY", name_}, {"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}};
    ToolResult run = RunProgram(argv, env, std::chrono::seconds(30));
    // The output is handed back even when xdotool fails; success means exit code 0 and nothing
    // else.
    if (output) *output = run.output;
    return run.exitCode == 0;
}

std::string XvfbDisplay::FindWindow(const std::string& title,
                                    std::chrono::steady_clock::time_point deadline) const {
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out;
        // The ^ and $ anchor the --name pattern, so only a window with exactly this title matches.
        // Until a window matches, the search is retried every 100 ms.
        if (XDoTool({"search", "--onlyvisible", "--name", "^" + title + "$"}, &out)) {
            const size_t end = out.find('\n');
            // Several matches give several lines; only the first id is returned.
            return out.substr(0, end);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

bool XvfbDisplay::SaveScreenshot(const std::string& file) const {
    // The backend is limited to x11 before the display is opened by name, and each call opens and
    // closes a GdkDisplay of its own.
    gdk_set_allowed_backends("x11");
    GdkDisplay* display = gdk_display_open(name_.c_str());
    if (!display) return false;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    const bool ok = shot && gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    if (shot) g_object_unref(shot);
    gdk_display_close(display);
    return ok;
}

bool XvfbDisplay::StartWindowManager() {
    // A second call reports the running window manager without starting another one.
    if (name_.empty() || windowManager_ > 0) return windowManager_ > 0;
    orv::platform::SpawnOptions options;
    options.argv = {kWindowManager, "--sm-disable", "--no-composite"};
    // Its settings from their defaults, not from a session's.
    options.environment = {"DISPLAY=" + name_,         "LANG=C.UTF-8",
                           "PATH=/usr/bin:/bin",       "HOME=/nonexistent",
                           "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"};
    options.stdIn = orv::platform::ChildFd::Null();
    options.stdOut = orv::platform::ChildFd::Null();
    options.stdErr = orv::platform::ChildFd::Null();
    options.endWithParent = true;
    const orv::platform::SpawnResult started = orv::platform::Spawn(options);
    if (!started) return false;
    windowManager_ = started.pid;
    // A window manager says it is there on the root window.
    for (int i = 0; i < 100; ++i) {
        if (!NumberProperty("", "_NET_SUPPORTING_WM_CHECK").empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::vector<std::string> XvfbDisplay::AtomProperty(const std::string& window,
                                                   const std::string& property) const {
    std::string type;
    std::vector<std::uint32_t> items;
    std::vector<std::string> names;
    // Only ATOM-typed properties count; their items are atom ids, which are turned into names over
    // a second connection.
    if (!ReadProperty(name_, window, property, &type, &items) || type != "ATOM") return names;
    xcb_connection_t* connection = xcb_connect(name_.c_str(), nullptr);
    if (!xcb_connection_has_error(connection))
        for (std::uint32_t item : items) names.push_back(AtomName(connection, item));
    xcb_disconnect(connection);
    return names;
}

std::vector<long> XvfbDisplay::NumberProperty(const std::string& window,
                                              const std::string& property) const {
    std::string type;
    std::vector<std::uint32_t> items;
    std::vector<long> numbers;
    if (!ReadProperty(name_, window, property, &type, &items)) return numbers;
    // Each item passes through a signed 32-bit value, so 0xFFFFFFFF comes back as -1.
    for (std::uint32_t item : items) numbers.push_back(static_cast<std::int32_t>(item));
    return numbers;
}

}  // namespace orvtest
