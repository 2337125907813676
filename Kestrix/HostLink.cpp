/*
 * Starts the native host as a child process and carries length-prefixed messages both ways over
 * two nonblocking pipes. Start refuses a confined browser, spawns the host and hands the pipe ends
 * to a detached thread. That thread's Run loop polls an eventfd, the host's stdout and, while
 * frames wait, its stdin. Callers add frames under mutex_ and write the eventfd; the thread writes
 * them out, splits incoming bytes into frames, answers 'extensionID' itself and queues the rest
 * for the page, calling notify. SendClose or Detach begin a wind-down: the thread closes the
 * host's input, waits a grace time, then reaps or kills the host.
 */
#include "Kestrix/HostLink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "Kestrix/AxException.h"
#include "Kestrix/BrowserIntegrity.h"
#include "Kestrix/PageMessages.h"
#include "Kestrix/interface/ControlText.h"
#include "platform/Spawn.h"

namespace orv::kestrix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kSOk = 0;
// The command line a browser would give the host is bounded; so is ours.
constexpr std::size_t kMaxCommandLine = 499;

// Milliseconds a winding-down host gets to end before it is killed. Every link shares it, and only
// SetGraceForTesting changes it.
std::atomic<long long> g_graceMs{5000};
// When set, Start spawns nothing and SendToHost hands each message to this function instead of a
// pipe.
HostLink::HostForTesting g_testHost;

// Threads of hosts that were told to go and have not ended yet. They still
// log; a process that exits right after releasing its controls (a browser
// closing its last page) waits for them briefly, before it takes down what
// they use.
std::atomic<int> g_windingThreads{0};
// Ensures the first StartThread registers the exit-time wait with atexit, and no later one does.
std::once_flag g_exitWait;

void WaitForWindingThreads() {
    // Waits up to the grace time plus 100 ms, checking every 2 ms. With the default 5000 ms that
    // is at most about 5.1 s; after that, exit goes on even if threads remain.
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_graceMs.load() + 100);
    while (g_windingThreads.load() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void CloseFd(int& fd) {
    // Resetting to -1 makes a second close of the same variable harmless, which the destructors
    // rely on.
    if (fd >= 0) close(fd);
    fd = -1;
}

// The two pipes to a host being started; whatever is left open when the
// start raises is closed.
struct HostPipes {
    int out[2] = {-1, -1};  // host's stdout -> the link
    int in[2] = {-1, -1};   // the link -> host's stdin
    // Closes the ends still held when OpenPipes, RefuseLowBrowser or SpawnHost raises partway
    // through Start. Ends already moved into Io were set to -1 and are skipped.
    ~HostPipes() {
        for (int* fd : {&out[0], &out[1], &in[0], &in[1]}) CloseFd(*fd);
    }
};

void OpenPipes(HostPipes& pipes, int& wake) {
    // O_CLOEXEC closes these descriptors across any exec, so the host gets only what SpawnHost
    // passes as its standard streams.
    if (pipe2(pipes.out, O_CLOEXEC) != 0)
        ThrowAxException(kAxPipe, "CORVBrenmarControl: STDOUT CreatePipe.");
    if (pipe2(pipes.in, O_CLOEXEC) != 0)
        ThrowAxException(kAxPipe, "CORVBrenmarControl: STDIN CreatePipe.");
    // Wake adds to this counter. It is nonblocking, so the thread's draining read never blocks.
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) ThrowAxException(kAxPipe, "CORVBrenmarControl: wake-up event.");
    // The sizes a browser gives these pipes; a smaller system limit is fine.
    fcntl(pipes.out[0], F_SETPIPE_SZ, static_cast<int>(HostLink::kMaxFromHost));
    fcntl(pipes.in[1], F_SETPIPE_SZ, static_cast<int>(HostLink::kMaxToHost));
}

// The command line a browser would give the host: the program quoted, the
// other words as they are.
std::string CommandLineText(const std::vector<std::string>& argv) {
    std::string text = "\"" + argv.front() + "\"";
    for (std::size_t i = 1; i < argv.size(); ++i) text += " " + argv[i];
    return text;
}

// A confined browser gets no host: the host would run outside its sandbox.
void RefuseLowBrowser(Logger& log) {
    log.Debug(L"CreateHostProcess: IEIsProtectedModeProcess");
    int32_t protectedMode = 0;
    // Only a successful query that sets the flag refuses here. E_NOTIMPL or any failure falls
    // through to the seccomp check.
    if (QueryProtectedMode(&protectedMode) == kSOk && protectedMode) {
        log.Warn(L"CreateHostProcess: IE is running in Protected Mode.");
        ThrowAxException(kAxProtectedMode,
                         "CreateHostProcess: IE process is running in Protected Mode.");
    }
    log.Info(L"CreateHostProcess: IE process is NOT running in protected mode");
    log.Debug(L"CreateHostProcess: IsIEProcessIntegrityLevelLow");
    if (IsIEProcessIntegrityLevelLow(log))
        ThrowAxException(kAxProtectedMode,
                         "CreateHostProcess: IE process is running in Low Integrity Level.");
}

// An argument vector, never a shell; the host gets the two pipe ends as
// stdin and stdout, nothing as stderr, and none of the browser's other
// descriptors.
pid_t SpawnHost(const std::vector<std::string>& argv, const HostPipes& pipes) {
    platform::SpawnOptions options;
    options.argv = argv;
    options.stdIn = platform::ChildFd::From(pipes.in[0]);
    options.stdOut = platform::ChildFd::From(pipes.out[1]);
    options.stdErr = platform::ChildFd::Null();
    const platform::SpawnResult started = platform::Spawn(options);
    // Any spawn failure becomes kAxUnspecified, and HostPipes closes the pipes as the exception
    // leaves Start.
    if (!started)
        ThrowAxException(kAxUnspecified,
                         "CreateHostProcess: could not start host process with CreateProcess.");
    return started.pid;
}

std::string FrameBytes(const std::string& text) {
    // Writes the length as four bytes, low byte first, then the text: "hello" becomes 05 00 00 00
    // followed by its five bytes, nine in all.
    const auto size = static_cast<uint32_t>(text.size());
    std::string bytes;
    bytes.reserve(4 + text.size());
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(size >> (8 * i));
    return bytes.append(text);
}

}  // namespace

// What only the link's thread touches once it runs (Start fills it first).
struct HostLink::Io {
    int toHost = -1;
    int fromHost = -1;
    int wake = -1;
    pid_t pid = -1;
    // Set once the child has been waited for or killed, so Reap does neither a second time.
    bool reaped = false;
    // Reading: the length prefix, then the text.
    unsigned char header[4] = {};
    // How many of the four length bytes have arrived; a length may be split across reads.
    std::size_t headerHave = 0;
    bool inBody = false;
    // Total bytes the current message needs; body grows toward this across reads.
    std::size_t bodyNeed = 0;
    std::string body;
    // Writing: the frame being written and how much of it is out.
    std::optional<Frame> current;
    // How much of current is already out; after a partial write, the next POLLOUT resumes here.
    std::size_t written = 0;

    // Runs when the last shared_ptr goes, which may be the thread's own reference.
    ~Io() {
        CloseFd(toHost);
        CloseFd(fromHost);
        CloseFd(wake);
    }
};

std::shared_ptr<HostLink> HostLink::Create(std::string componentId, Notify notify,
                                           ThreadHold hold) {
    // Made through a shared_ptr because StartThread calls shared_from_this, which needs an owning
    // one.
    return std::shared_ptr<HostLink>(
        new HostLink(std::move(componentId), std::move(notify), std::move(hold)));
}

HostLink::HostLink(std::string componentId, Notify notify, ThreadHold hold)
    : componentId_(std::move(componentId)),
      io_(std::make_unique<Io>()),
      notify_(std::move(notify)),
      hold_(std::move(hold)) {}

HostLink::~HostLink() = default;

// Affects every link in the process, including one already winding down, because Run rereads the
// value on each pass.
void HostLink::SetGraceForTesting(std::chrono::milliseconds grace) { g_graceMs = grace.count(); }

void HostLink::SetHostForTesting(HostForTesting receive) { g_testHost = std::move(receive); }

pid_t HostLink::HostPid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostPid_;
}

// The order matters: the pipes and eventfd come first, then the confinement and length checks, and
// only then the spawn. A raise before the hand-off leaves HostPipes to close the pipes, while the
// eventfd stays in io for Wake.
void HostLink::Start(const std::string& hostPath) {
    Io& io = *io_;
    HostPipes pipes;
    OpenPipes(pipes, io.wake);

    log_.Debug(L"CreateHostProcess: start");
    const std::vector<std::string> argv{hostPath, "--parent-window=0",
                                        "chrome-extension://" + componentId_ + "/"};
    // The length is counted in wide characters after UTF-8 conversion; an empty result is refused
    // just like one over 499.
    const std::wstring commandLine = CodePageToWide(CommandLineText(argv), kCodePageUtf8);
    RefuseLowBrowser(log_);
    log_.Info(L"CreateHostProcess: starting host process with default integrity level");
    if (commandLine.empty() || commandLine.size() > kMaxCommandLine)
        ThrowAxException(kAxUnspecified,
                         "CreateHostProcess: could not start host process with CreateProcess.");
    // A test host needs no pipes, process or thread; input is only marked open so that SendToHost
    // accepts messages.
    if (g_testHost) {
        std::lock_guard<std::mutex> lock(mutex_);
        inputOpen_ = true;
        return;
    }
    const pid_t pid = SpawnHost(argv, pipes);

    // The host's ends are closed here, so its end shows as the end of input.
    CloseFd(pipes.in[0]);
    CloseFd(pipes.out[1]);
    // std::exchange moves ownership into io and leaves -1, so HostPipes' destructor skips these
    // ends.
    io.toHost = std::exchange(pipes.in[1], -1);
    io.fromHost = std::exchange(pipes.out[0], -1);
    // Nonblocking ends let the thread write or read only what is ready and go back to poll, so
    // neither pipe can stall the loop.
    fcntl(io.toHost, F_SETFL, fcntl(io.toHost, F_GETFL) | O_NONBLOCK);
    fcntl(io.fromHost, F_SETFL, fcntl(io.fromHost, F_GETFL) | O_NONBLOCK);
    io.pid = pid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hostPid_ = pid;
        inputOpen_ = true;
    }
    // Started last, once hostPid_ and inputOpen_ are set, so the thread and SendToHost find the
    // link ready.
    StartThread();
}

void HostLink::StartThread() {
    Io& io = *io_;
    // This hold_(true) is matched by exactly one hold_(false): at the thread's end, or in the
    // catch below when the thread cannot start.
    if (hold_) hold_(true);
    std::call_once(g_exitWait, [] { std::atexit(WaitForWindingThreads); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threadRunning_ = true;
    }
    try {
        // The thread owns a reference, so the link and its descriptors outlive whichever owner
        // released it; the thread is detached and never joined.
        std::thread([self = shared_from_this()]() mutable {
            self->Run();
            bool counted;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->threadRunning_ = false;
                counted = self->windingCounted_;
            }
            // Copied first because self.reset() may destroy the link and its hold_; the copy lets
            // hold(false) and the count update run afterwards.
            ThreadHold hold = self->hold_;
            self.reset();
            if (hold) hold(false);
            // Only a thread that BeginWindDown counted lowers the count WaitForWindingThreads
            // watches.
            if (counted) --g_windingThreads;
        }).detach();
    } catch (...) {
        // std::thread raised: the hold is undone, the spawned host is killed, its pipes are closed
        // and the error goes on to the caller.
        if (hold_) hold_(false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inputOpen_ = false;
            threadRunning_ = false;
        }
        platform::KillChild(io.pid);
        io.reaped = true;
        CloseFd(io.toHost);
        CloseFd(io.fromHost);
        throw;
    }
}

void HostLink::QueueForPage(std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // pageBytes_ is the total waiting for the page; Run stops reading the host while it is at or
    // above kMaxQueuedForPage.
    pageBytes_ += message.size();
    pageQueue_.push_back(std::move(message));
}

std::optional<std::string> HostLink::TakeForPage() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pageQueue_.empty()) return std::nullopt;
    // The thread may be polling without its read slot because the queue was full; taking from a
    // full queue wakes it to look again.
    const bool wasFull = pageBytes_ >= kMaxQueuedForPage;
    std::string message = std::move(pageQueue_.front());
    pageQueue_.pop_front();
    pageBytes_ -= message.size();
    lock.unlock();
    if (wasFull) Wake();
    return message;
}

std::size_t HostLink::PageCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pageQueue_.size();
}

bool HostLink::Enqueue(const std::string& message, bool fromPage) {
    // The caller holds mutex_. Nothing is queued once input is closed.
    if (!inputOpen_) return false;
    Frame frame{FrameBytes(message), fromPage};
    toHostBytes_ += frame.bytes.size();
    toHost_.push_back(std::move(frame));
    return true;
}

void HostLink::SendToHost(const std::string& message) {
    // Checked before taking any lock, so a message over kMaxToHost never reaches the queue.
    if (message.size() > kMaxToHost) {
        log_.Error(L"WriteToHostSTDIN: maximum host input message size exceeded.");
        ThrowAxException(kAxHostIo, "maximum host input message size exceeded.");
    }
    log_.DebugF(L"WriteToHostSTDIN: sending message of %zu bytes", message.size());
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (windDown_ || !inputOpen_) {
            lock.unlock();
            log_.Error(L"WriteToHostSTDIN: could not write to file. The host is gone.");
            ThrowAxException(kAxHostIo, "WriteToHostSTDIN: could not write to file.");
        }
        // The 4 is the length prefix: with 100 bytes pending, a 20-byte message counts as 124
        // against kMaxPendingToHost.
        if (toHostBytes_ + message.size() + 4 > kMaxPendingToHost) {
            lock.unlock();
            log_.Error(L"WriteToHostSTDIN: the host does not read its input.");
            ThrowAxException(kAxHostIo, "WriteToHostSTDIN: the host does not read its input.");
        }
        if (!g_testHost) Enqueue(message, true);
    }
    // A test host gets the message synchronously, outside the lock, and nothing is queued.
    if (g_testHost) return g_testHost(message);
    Wake();
}

void HostLink::BeginWindDown() {
    // The caller holds mutex_. Only the first call counts, and windDownStart_ is where the grace
    // time runs from.
    if (windDown_) return;
    windDown_ = true;
    windDownStart_ = Clock::now();
    // A running thread is counted once so that exit waits for it; a test host or a failed start
    // counts nothing.
    if (threadRunning_) {
        windingCounted_ = true;
        ++g_windingThreads;
    }
}

void HostLink::SendClose() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The close directive is queued at most once and only while input is open. It goes behind
        // frames already pending, so the host gets those first.
        if (!closeSent_ && Enqueue(kCloseDirective, false)) {
            log_.Debug(L"FinalRelease: start, sending close directive to the host.");
            closeSent_ = true;
        }
        BeginWindDown();
    }
    Wake();
}

void HostLink::Detach() {
    {
        std::lock_guard<std::mutex> lock(notifyMutex_);
        // Cleared under notifyMutex_, the same lock every notify call holds, so once Detach
        // returns no notify runs or starts.
        notify_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        detached_ = true;
        // Messages not yet taken are dropped, since no one will take them now.
        pageQueue_.clear();
        pageBytes_ = 0;
        BeginWindDown();
    }
    Wake();
}

void HostLink::Wake() {
    const int fd = io_->wake;
    // A negative fd means OpenPipes raised before the eventfd existed, so there is no thread to
    // wake.
    if (fd < 0) return;
    const uint64_t one = 1;
    // The result is ignored: any nonzero counter already makes poll report the eventfd readable.
    [[maybe_unused]] ssize_t ignored = write(fd, &one, sizeof one);
}

void HostLink::Fail(int code, const std::string& text) {
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first failure is reported, and none at all once wind-down has begun.
        if (failed_ || windDown_) return;
        failed_ = true;
        report = !detached_;
        if (report) {
            // The error is queued like host output under the same lock, so it counts against
            // pageBytes_ as well.
            std::string message = ErrorMessageText(code, text);
            pageBytes_ += message.size();
            pageQueue_.push_back(std::move(message));
        }
    }
    if (report) {
        std::lock_guard<std::mutex> lock(notifyMutex_);
        if (notify_) notify_();
    }
    log_.Info(L"ReadFromHostSTDOUT: error message send. Finishing the loop.");
    SendClose();
}

void HostLink::HandleHostMessage(const std::string& text) {
    log_.Info(L"ReadFromHostSTDOUT: Reading finished.");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once the host was told to go, nobody waits for what it says.
        if (detached_ || failed_) return;
    }
    std::string content;
    const bool directive = CheckDirective(text, content, log_);
    // Answered to the host directly; the page never sees this directive.
    if (directive && content == "extensionID") {
        log_.Info(L"ReadFromHostSTDOUT: message is 'extensionID' directive.");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Queued with fromPage false, so if writing it fails, input is closed without an error
            // for the page.
            Enqueue(ExtensionIdAnswer(componentId_), false);
        }
        return;
    }
    if (directive && content == "upgrading")
        log_.Info(
            L"ReadFromHostSTDOUT: message is 'upgrading' directive. No need to close the Ax "
            L"component.");
    else if (directive && content == "upgradingAx")
        log_.Info(
            L"ReadFromHostSTDOUT: message is 'upgradingAx' directive. Need to close component "
            L"after resending the directive to the page.");
    else if (!directive)
        log_.Debug(L"ReadFromHostSTDOUT: message is not directive.");
    // Every message except 'extensionID', directive or not, goes to the page unchanged;
    // 'upgrading' and 'upgradingAx' differ only in what is logged.
    QueueForPage(text);
    // notify runs without mutex_ held, so it may call TakeForPage.
    std::lock_guard<std::mutex> lock(notifyMutex_);
    if (notify_) notify_();
}

// Takes what the host wrote; a whole frame goes to HandleHostMessage.
void HostLink::ReadFromHost() {
    Io& io = *io_;
    char buffer[65536];
    const ssize_t got = read(io.fromHost, buffer, sizeof buffer);
    // EAGAIN means nothing is ready after all; EINTR is retried on the next pass.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Zero bytes is the host's end of output, and an error is treated the same. HostOutputEnded
    // always raises, so TakeHostOutput never gets a negative size.
    if (got <= 0) {
        CloseFd(io.fromHost);
        HostOutputEnded();
    }
    TakeHostOutput(buffer, static_cast<std::size_t>(got));
}

void HostLink::HostOutputEnded() {
    const Io& io = *io_;
    // The end of output raises even between messages, and the Fail that follows closes the
    // session. Between frames or within a length prefix, it reads as a failed length read.
    if (!io.inBody)
        ThrowAxException(kAxHostIo, "ReadFromHostSTDOUT: could not fetch message length.");
    // Inside a body, the text depends on the bytes still missing. For example, a 1500-byte body
    // with 200 bytes read lacks 1300 and gives the 1000-byte text; lacking 999 or fewer gives the
    // 1-byte text.
    ThrowAxException(kAxHostIo, io.bodyNeed - io.body.size() >= 1000
                                    ? "ReadFromHostSTDOUT: could not read 1000 bytes host output."
                                    : "ReadFromHostSTDOUT: could not read 1 byte host output.");
}

void HostLink::TakeHostOutputForTesting(const char* bytes, std::size_t size) {
    try {
        // A zero size takes the end-of-output path, as a zero read does in ReadFromHost, and the
        // raise becomes a Fail as in Run.
        if (size == 0) HostOutputEnded();
        TakeHostOutput(bytes, size);
    } catch (...) {
        const auto [code, text] = CurrentExceptionError();
        Fail(code, text);
    }
}

void HostLink::TakeHostOutput(const char* buffer, std::size_t size) {
    Io& io = *io_;
    // One buffer may hold several frames or parts of them, so header and body state stays in io
    // between calls.
    std::size_t at = 0;
    while (at < size) {
        if (!io.inBody) {
            if (io.headerHave == 0) {
                log_.Debug(L"ReadFromHostSTDOUT: start");
                log_.Debug(L"ReadFromHostSTDOUT: reading message length");
            }
            while (at < size && io.headerHave < 4)
                io.header[io.headerHave++] = static_cast<unsigned char>(buffer[at++]);
            // A length split across reads waits here for its remaining bytes.
            if (io.headerHave < 4) return;
            // Assembled low byte first: bytes 10 00 00 00 give 16, and 00 01 00 00 give 256.
            const uint32_t length = static_cast<uint32_t>(io.header[0]) |
                                    static_cast<uint32_t>(io.header[1]) << 8 |
                                    static_cast<uint32_t>(io.header[2]) << 16 |
                                    static_cast<uint32_t>(io.header[3]) << 24;
            io.headerHave = 0;
            log_.InfoF(L"ReadFromHostSTDOUT: reading message of length: %u", length);
            // A negative count reads as nothing, as does 0.
            const auto count = static_cast<int32_t>(length);
            // For example, FF FF FF FF is -1 as int32_t and gives an empty body. A length above
            // kMaxFromHost raises before any body is buffered.
            if (count > 0 && static_cast<std::size_t>(count) > kMaxFromHost)
                ThrowAxException(kAxHostIo,
                                 "ReadFromHostSTDOUT: message longer than the host may send.");
            io.bodyNeed = count > 0 ? static_cast<std::size_t>(count) : 0;
            io.body.clear();
            io.body.reserve(io.bodyNeed);
            io.inBody = true;
        }
        const std::size_t take = std::min(size - at, io.bodyNeed - io.body.size());
        io.body.append(buffer + at, take);
        at += take;
        // A zero-length body completes at once, even with no bytes left in this buffer, and is
        // handled as an empty message.
        if (io.body.size() == io.bodyNeed) {
            io.inBody = false;
            // The body is moved out and replaced, so the next frame starts from an empty string.
            std::string text = std::move(io.body);
            io.body = std::string();
            HandleHostMessage(text);
        }
    }
}

// Writes as much of the pending frames as the pipe takes.
void HostLink::WriteToHost() {
    Io& io = *io_;
    for (;;) {
        if (!io.current) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (toHost_.empty()) return;
            io.current = std::move(toHost_.front());
            toHost_.pop_front();
            io.written = 0;
        }
        const std::string& bytes = io.current->bytes;
        const ssize_t n = write(io.toHost, bytes.data() + io.written, bytes.size() - io.written);
        if (n < 0 && errno == EINTR) continue;
        // The pipe is full; the rest of this frame waits in io.current for the next POLLOUT.
        if (n < 0 && errno == EAGAIN) return;
        // Any other error, or zero bytes written, closes input for good and drops pending frames.
        // Because Run blocks SIGPIPE, a host that has closed its stdin shows up here as a write
        // error.
        if (n <= 0) {
            const int error = errno;
            log_.ErrorF(L"WriteToHostSTDIN: could not write to file. Error %i", error);
            const bool fromPage = io.current->fromPage;
            io.current.reset();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                inputOpen_ = false;
                toHost_.clear();
                toHostBytes_ = 0;
            }
            CloseFd(io.toHost);
            // Only a failed page frame reports an error to the page; a failed close directive or
            // extension answer just ends input.
            if (fromPage)
                Fail(kAxHostIo, AxException(kAxHostIo, "WriteToHostSTDIN: could not write to file.")
                                    .GetTextBase64());
            return;
        }
        const std::size_t before = io.written;
        io.written += static_cast<std::size_t>(n);
        // The length prefix is out once its fourth byte is.
        if (before < 4 && io.written >= 4)
            log_.DebugF(L"WriteToHostSTDIN: message length(%d) successfully written to pipe.",
                        static_cast<int>(bytes.size() - 4));
        if (io.written < bytes.size()) continue;
        log_.Debug(L"WriteToHostSTDIN: successful");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The frame's whole size, prefix included, leaves the pending count only once the
            // frame is fully written.
            toHostBytes_ -= bytes.size();
        }
        io.current.reset();
    }
}

void HostLink::Run() {
    // A host that has gone must give a write error, not a signal that would
    // end the browser.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // This blocks SIGPIPE for this thread only; the browser's other threads keep their own
    // handling.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    Io& io = *io_;
    for (;;) {
        bool windDown, pending, pageFull;
        Clock::time_point windDownStart;
        {
            // The state is copied under the lock and then polled without it, so callers are never
            // held up by the waiting thread.
            std::lock_guard<std::mutex> lock(mutex_);
            windDown = windDown_;
            windDownStart = windDownStart_;
            pending = io.current || !toHost_.empty();
            pageFull = pageBytes_ >= kMaxQueuedForPage;
            // Told to go and nothing left to say: the host sees its input end.
            if (windDown && !pending && io.toHost >= 0) {
                inputOpen_ = false;
                CloseFd(io.toHost);
            }
        }
        const Clock::time_point deadline =
            windDownStart + std::chrono::milliseconds(g_graceMs.load());
        // The loop ends once winding down if the host has closed its output or the grace time has
        // passed. With a 5000 ms grace and a silent host, that is about 5 s after SendClose.
        if (windDown && (io.fromHost < 0 || Clock::now() >= deadline)) break;

        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {io.wake, POLLIN, 0};
        int readSlot = -1, writeSlot = -1;
        // Reading pauses while the page queue is full, so a host that outpaces the page is held
        // back by its own pipe. During wind-down, reading goes on regardless, so the host's end
        // can still be seen.
        if (io.fromHost >= 0 && (!pageFull || windDown)) {
            readSlot = static_cast<int>(count);
            fds[count++] = {io.fromHost, POLLIN, 0};
        }
        // stdin is watched only while frames wait; otherwise poll would report it writable on
        // every pass.
        if (io.toHost >= 0 && pending) {
            writeSlot = static_cast<int>(count);
            fds[count++] = {io.toHost, POLLOUT, 0};
        }
        // Without a wind-down, poll sleeps until something is ready. During one, the wait is
        // capped at the time left plus 1 ms, so the deadline check runs once the deadline has
        // passed.
        int timeout = -1;
        if (windDown) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::max<long long>(left.count(), 0) + 1);
        }
        if (poll(fds, count, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Reading drains the counter, so the next poll blocks again until the next Wake.
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] ssize_t ignored = read(io.wake, &value, sizeof value);
        }
        try {
            // Writing comes before reading within a pass. An exception from either becomes a
            // single Fail, which queues the error and starts the close.
            if (writeSlot >= 0 && fds[writeSlot].revents) WriteToHost();
            if (readSlot >= 0 && fds[readSlot].revents) ReadFromHost();
        } catch (...) {
            const auto [code, text] = CurrentExceptionError();
            Fail(code, text);
        }
    }
    Reap();
}

// The host ends within the grace time or is killed; either way it is
// waited for, so no zombie is left.
void HostLink::Reap() {
    Io& io = *io_;
    CloseFd(io.toHost);
    CloseFd(io.fromHost);
    Clock::time_point start;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inputOpen_ = false;
        // The grace time counts from when the wind-down began, so time already spent in Run's loop
        // is not granted again.
        start = windDownStart_;
    }
    const Clock::time_point deadline = start + std::chrono::milliseconds(g_graceMs.load());
    while (!io.reaped) {
        // Ended and reaped now, or not a child to wait for.
        if (!platform::ChildRuns(io.pid)) {
            io.reaped = true;
            break;
        }
        if (Clock::now() >= deadline) {
            log_.Warn(L"ReadFromHostSTDOUT: the host did not end in time; it is stopped.");
            platform::KillChild(io.pid);
            io.reaped = true;
            break;
        }
        // Checks every 5 ms. With the default grace, a host that ignores the close is killed about
        // 5 s after the wind-down began.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    log_.Debug(L"ReadFromHostSTDOUT: finished");
}

}  // namespace orv::kestrix
