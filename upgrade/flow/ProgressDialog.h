// The window that shows an update's download: a title, one line of text and
// a bar from 0 to 100, on a GTK thread of its own so that the download runs
// on the caller's thread. The user cannot close it; only Close ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "logging/HostNamespace.h"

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

    // Each is queued to the window's thread and never waited for, so that a
    // slow or stopped display cannot hold up the download; nothing happens
    // while the window is not shown. A bar position that has not changed is
    // not sent again, and positions queued while the window is busy are
    // shown as the newest one. Once a request has waited longer than
    // kCallBound the window is given up: nothing more is sent to it.
    void SetRange(int low, int high);
    void SetPos(int position);
    void SetText(const std::wstring& text);
    void SetTitle(const std::wstring& title);
    bool GivenUp() const { return givenUp.load(); }
    // The window's thread has ended (a thread left to end by itself too).
    bool Ended() const { return ended.load(); }

    // Ends the window, then waits (bounded) for its thread; false when the
    // thread did not end in time (it is then left to end by itself). A
    // window given up is not waited for.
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
    void ShowWindow(bool& acquired);
    // Runs `apply` on the window's thread and waits for it (bounded); for
    // the questions tests ask.
    bool Post(std::function<void(Widgets&)> apply);
    bool PostWhenReady(std::function<void(Widgets&)> apply);
    // Queues `apply` to the window's thread without waiting for it.
    void Send(std::function<void(Widgets&)> apply);
    // True, and the window given up, once a queued request has waited too long.
    bool Stalled();

    std::atomic<bool> ready{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> givenUp{false};
    bool closing = false;  // guarded by mutex
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    Widgets* widgets = nullptr;  // owned by the window's thread
    int low = 0;
    int high = 100;
    std::wstring text;
    // The bar: the newest fraction asked for, and whether a request that
    // will show it is already queued.
    std::atomic<double> wantedFraction{0};
    std::atomic<bool> barQueued{false};
    int sentPosition = -1;
    // Requests queued and applied, counted; the caller's side keeps when
    // each still-queued one was sent. Only the caller's thread sends.
    std::atomic<unsigned long> applied{0};
    unsigned long sent = 0;
    std::deque<std::pair<unsigned long, std::chrono::steady_clock::time_point>> inFlight;
};

// The process's one progress window, and the upgrade library's callback that
// moves its bar.
ProgressDialog& TheProgressDialog();
// Moves the bar only when the percentage changes.
void UpgradeProgressCallback(int phase, int total, int done, const wchar_t* name);

}  // namespace ORVBRENMARHOST_NAMESPACE
