/*
 * Finds a process by its resolved executable path among the descendants of a given ancestor by
 * polling /proc, and watches for its end through ptrace from a dedicated thread. ExitWatch's
 * constructor starts the tracer thread. That thread seizes the process and publishes the attach
 * result under mutex_, then resumes every stop until the wait reports a non-stop status, which it
 * stores in status_. Attached, Error and WaitEnd read that shared state under the same mutex and
 * are woken through changed_. The destructor waits for the attach result and kills a still-running
 * attached process, so the tracer's wait loop ends before join.
 */
#include "e2e/HostProcess.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Processes.h"
#include "platform/Spawn.h"

namespace orv::e2e {

// Returns 0 when the stamp can't be read, which ends the ancestor walk in FindHostProcess because
// that loop stops at any value of 1 or less.
pid_t ParentOf(pid_t pid) {
    auto stamp = orv::platform::ReadProcessStamp(pid);
    return stamp ? stamp->parent : 0;
}

std::string ExecutableOf(pid_t pid) {
    int error = 0;
    auto image = orv::platform::ReadProcessImage(pid, &error);
    // The error code is discarded; an unreadable image yields an empty string.
    return image ? image->path : std::string();
}

std::optional<pid_t> FindHostProcess(const std::string& program, pid_t ancestor,
                                     std::chrono::steady_clock::time_point deadline) {
    const std::string wanted = orv::platform::ResolvedPath(program);
    for (;;) {
        if (DIR* proc = opendir("/proc")) {
            while (dirent* entry = readdir(proc)) {
                char* end = nullptr;
                long pid = std::strtol(entry->d_name, &end, 10);
                // Skips entries that are not wholly a positive decimal number, such as "self".
                if (pid <= 0 || *end != '\0') continue;
                if (ExecutableOf(static_cast<pid_t>(pid)) != wanted) continue;
                // Walks up through the parents until reaching pid 1 or an unreadable parent (0);
                // the candidate itself is never compared with ancestor, only its parents.
                for (pid_t p = ParentOf(static_cast<pid_t>(pid)); p > 1; p = ParentOf(p)) {
                    if (p == ancestor) {
                        closedir(proc);
                        return static_cast<pid_t>(pid);
                    }
                }
            }
            closedir(proc);
        }
        // The deadline is checked only after a full scan, so at least one scan always runs.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ExitWatch::ExitWatch(pid_t pid) : pid_(pid) {
    tracer_ = std::thread([this] { Trace(); });
}

ExitWatch::~ExitWatch() {
    // The tracer thread waits for the process; make sure it has an end.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return attachDone_; });
        // Without this SIGKILL, a tracee that is still running would keep WaitChild blocked and
        // join would never return.
        if (attached_ && !status_) kill(pid_, SIGKILL);
    }
    tracer_.join();
}

void ExitWatch::Trace() {
    // ptrace binds the tracee to this thread: attach and wait here only.
    bool ok = ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) == 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        attachDone_ = true;
        attached_ = ok;
        if (!ok) error_ = std::string("PTRACE_SEIZE: ") + strerror(errno);
    }
    changed_.notify_all();
    if (!ok) return;
    for (;;) {
        const std::optional<int> waited = orv::platform::WaitChild(pid_, true);
        if (!waited) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = std::string("waitpid: ") + strerror(errno);
            status_ = -1;
            break;
        }
        const int status = *waited;
        if (WIFSTOPPED(status)) {
            // Signals pass on to the host unchanged; event stops carry none.
            int signal = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
            // A signal-delivery stop such as status 0x0F7F has zero high bits, so signal 15 is
            // passed on. Event stops carry the event in bits 16 and up, so they resume with 0.
            ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        break;
    }
    changed_.notify_all();
}

bool ExitWatch::Attached() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return attachDone_; });
    return attached_;
}

std::string ExitWatch::Error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::optional<int> ExitWatch::WaitEnd(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout the predicate is still false and status_ stays empty, so the caller gets nullopt.
    changed_.wait_until(lock, deadline, [&] { return status_.has_value(); });
    return status_;
}

std::string DescribeWaitStatus(int status) {
    // -1 is the value Trace stores when waiting fails.
    if (status == -1) return "unknown end";
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

}  // namespace orv::e2e
