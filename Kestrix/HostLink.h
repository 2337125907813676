// One control's host: the process, the two pipes to it, the thread that moves
// frames both ways, and the queue of messages waiting for the page. It is
// shared between the control and that thread, so the thread never needs the
// control: once the control has gone (Detach) the thread only winds the host
// down and ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Kestrix/ControlLogging.h"

namespace orv::kestrix {

class HostLink : public std::enable_shared_from_this<HostLink> {
  public:
    // Largest message the host is given; one byte more is refused.
    static constexpr std::size_t kMaxToHost = 0x400000;
    // Largest message the host sends: its output limit.
    static constexpr std::size_t kMaxFromHost = 0x100000;
    // Bytes waiting for the host before the page is told it does not read.
    static constexpr std::size_t kMaxPendingToHost = 4 * kMaxToHost;
    // Bytes queued for the page before the thread stops reading the host.
    static constexpr std::size_t kMaxQueuedForPage = 64 * kMaxFromHost;

    // Called on the link's thread after it queued a message for the page;
    // it must not wait for the page's thread.
    using Notify = std::function<void()>;
    // Called by the thread around its life, to keep the module loaded.
    using ThreadHold = std::function<void(bool start)>;

    static std::shared_ptr<HostLink> Create(std::string componentId, Notify notify,
                                            ThreadHold hold);
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    // Checks the browser's confinement, starts the host with `hostPath` and
    // the thread. Raises kAxPipe, kAxProtectedMode or kAxUnspecified; a failure
    // leaves no child.
    void Start(const std::string& hostPath);

    // The page's queue. Appending does not notify: the caller fires.
    void QueueForPage(std::string message);
    std::optional<std::string> TakeForPage();
    std::size_t PageCount() const;

    // Queues one frame for the host. Raises kAxHostIo for a message above
    // kMaxToHost, when the host is gone or when it has stopped reading. A
    // write that fails later is reported to the page.
    void SendToHost(const std::string& message);
    // The close directive, when the host is running; never raises.
    void SendClose();

    // The control goes: no more notifications; the thread delivers what is
    // pending, closes the host's input and ends. A host that is still running
    // after the grace time is killed, and always reaped.
    void Detach();

    // How long a host gets to end once it was told to.
    static void SetGraceForTesting(std::chrono::milliseconds grace);
    pid_t HostPid() const;
    // While set, Start starts no host and each frame the page sends is
    // handed to `receive` at once, as the host would read it. Set before any
    // link starts; empty to end.
    using HostForTesting = std::function<void(const std::string& frame)>;
    static void SetHostForTesting(HostForTesting receive);
    // What the link's thread does with `size` bytes one read of the host's
    // output gave, or, for none, with the end of that output; for a link
    // that was never started.
    void TakeHostOutputForTesting(const char* bytes, std::size_t size);

  private:
    HostLink(std::string componentId, Notify notify, ThreadHold hold);
    struct Io;
    void StartThread();
    void Run();
    void ReadFromHost();
    void TakeHostOutput(const char* buffer, std::size_t size);
    [[noreturn]] void HostOutputEnded();
    void HandleHostMessage(const std::string& text);
    void WriteToHost();
    void Reap();
    void Wake();
    // Queues a frame under mutex_; false when the host's input is closed.
    bool Enqueue(const std::string& message, bool fromPage);
    // Under mutex_: the host is told to go, or is gone; the grace time starts.
    void BeginWindDown();
    // Reports a failure of the link to the page once, then winds down.
    void Fail(int code, const std::string& content);

    const std::string componentId_;
    Logger log_{L"HostLink"};

    mutable std::mutex mutex_;
    std::deque<std::string> pageQueue_;
    std::size_t pageBytes_ = 0;
    struct Frame {
        std::string bytes;  // length prefix and text
        bool fromPage = false;
    };
    std::deque<Frame> toHost_;
    std::size_t toHostBytes_ = 0;
    pid_t hostPid_ = -1;
    bool inputOpen_ = false;  // frames may still be queued for the host
    bool closeSent_ = false;
    bool failed_ = false;    // an error of the link was reported
    bool detached_ = false;  // the control has gone
    bool windDown_ = false;  // the host was told to go, or is gone
    bool threadRunning_ = false;
    bool windingCounted_ = false;  // counted among the threads the exit waits for
    std::chrono::steady_clock::time_point windDownStart_{};
    std::unique_ptr<Io> io_;

    std::mutex notifyMutex_;  // held while notify_ runs on the thread
    Notify notify_;
    ThreadHold hold_;
};

}  // namespace orv::kestrix
