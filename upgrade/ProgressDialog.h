// The window that shows an update's download: a title, one line of text and
// a bar from 0 to 100, on a GTK thread of its own so that the download runs
// on the caller's thread. The user cannot close it; only Close ends it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class ProgressDialog {
  public:
    ProgressDialog() = default;
    ~ProgressDialog();
    ProgressDialog(const ProgressDialog&) = delete;
    ProgressDialog& operator=(const ProgressDialog&) = delete;

    // Starts the window's thread; false when no thread can be made.
    bool Start();
    // Waits until the window is shown; false when it is not within the time
    // (no display, or GTK cannot start).
    bool WaitReady(int milliseconds);
    bool IsReady() const { return ready.load(); }

    // Each waits until the window's thread has applied it; nothing happens
    // while the window is not shown.
    void SetRange(int low, int high);
    void SetPos(int position);
    void SetText(const std::wstring& text);
    void SetTitle(const std::wstring& title);

    // Ends the window, then waits (bounded) for its thread; false when the
    // thread did not end in time (it is then left to end by itself).
    bool Close();

    // For tests: what the window shows, a close request as the window
    // manager sends it (true when the window stayed), and a picture of it.
    double ShownFraction();
    std::string ShownTitle();
    std::string ShownText();
    bool AskToCloseAsUser();
    bool SaveScreenshot(const std::string& pngPath);

    // 0..100 from the bytes received of the bytes expected; -1 for a total
    // of 0. Computed in 64 bits, so any download size works.
    static int Percentage(int total, int done);

  private:
    struct Widgets;
    void Run();
    // Runs `apply` on the window's thread and waits for it (bounded).
    bool Post(std::function<void(Widgets&)> apply);
    bool PostWhenReady(std::function<void(Widgets&)> apply);

    std::atomic<bool> ready{false};
    std::atomic<bool> ended{false};
    bool closing = false;  // guarded by mutex
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    Widgets* widgets = nullptr;  // owned by the window's thread
    int low = 0;
    int high = 100;
    std::wstring text;
};

// The process's one progress window, and the upgrade library's callback that
// moves its bar.
ProgressDialog& TheProgressDialog();
void UpgradeProgressCallback(int phase, int total, int done, const wchar_t* name);

}  // namespace ORVBRENMARHOST_NAMESPACE
