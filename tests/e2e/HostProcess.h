// The host process a browser started, seen from the test: found in /proc
// below the browser, and watched until it ends so that its exit code can be
// checked although the browser, not the test, is its parent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orv::e2e {

// A running process whose executable is `program` and that descends from
// `ancestor`; waits for one to appear until `deadline`.
std::optional<pid_t> FindHostProcess(const std::string& program, pid_t ancestor,
                                     std::chrono::steady_clock::time_point deadline);

pid_t ParentOf(pid_t pid);
std::string ExecutableOf(pid_t pid);

// Attaches to the process as its tracer (without stopping it), which makes
// the kernel report the process's end to the test before its parent. The
// process must descend from the test.
class ExitWatch {
  public:
    explicit ExitWatch(pid_t pid);
    ~ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // Empty when attaching failed (see Error()).
    bool Attached();
    std::string Error();
    // The wait status once the process has ended, waiting until `deadline`.
    std::optional<int> WaitEnd(std::chrono::steady_clock::time_point deadline);

  private:
    void Trace();

    pid_t pid_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool attachDone_ = false;
    bool attached_ = false;
    std::string error_;
    std::optional<int> status_;
    std::thread tracer_;
};

// "exit code N" or "signal N", for messages.
std::string DescribeWaitStatus(int status);

}  // namespace orv::e2e
