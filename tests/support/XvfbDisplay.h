// A virtual X display for tests that show real windows, with the window
// tools the tests drive it by.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvtest {

class XvfbDisplay {
  public:
    // Starts Xvfb on a free display number; Name() is empty when it failed.
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& Name() const { return name_; }
    // The server's process, for tests that stop it.
    pid_t Pid() const { return pid_; }

    // Runs xdotool on this display; its output, or nothing when it failed.
    bool XDoTool(const std::vector<std::string>& args, std::string* output = nullptr) const;
    // The id of a window whose title is `title`, waiting for it until the
    // deadline; empty when none appeared.
    std::string FindWindow(const std::string& title,
                           std::chrono::steady_clock::time_point deadline) const;
    // Saves the whole screen as a PNG file.
    bool SaveScreenshot(const std::string& file) const;

    // Starts a real window manager (metacity) on the display and waits until
    // it has taken the screen; it ends with the display.
    bool StartWindowManager();
    // The names in an atom list property of a window (a decimal id, as
    // FindWindow gives), and the numbers of a 32-bit property; empty when
    // the window has no such property.
    std::vector<std::string> AtomProperty(const std::string& window,
                                          const std::string& property) const;
    std::vector<long> NumberProperty(const std::string& window, const std::string& property) const;

  private:
    pid_t pid_ = -1;
    pid_t windowManager_ = -1;
    std::string name_;
};

}  // namespace orvtest
