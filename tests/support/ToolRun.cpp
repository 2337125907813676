/*
 * Runs a program as a child with stdin from the null device and both stdout and stderr on one
 * pipe. It collects the output until the pipe reaches end of file or a deadline passes, then reaps
 * the child for its exit code. The two `RunProgram` overloads differ only in whether `Run` gets an
 * explicit environment. `AddSanitizerSettings` fills such an environment with the test's own
 * sanitizer variables.
 */
#include "support/ToolRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Spawn.h"
#include "support/TestEnvironment.h"

namespace orvtest {

namespace {

// `env`: the child's whole environment; null to inherit this process's.
ToolResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>* env,
               std::chrono::seconds limit) {
    ToolResult result;
    int fds[2];
    // A failed pipe returns `exitCode` -1 and no output.
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    orv::platform::SpawnOptions options;
    options.argv = args;
    options.searchPath = true;
    if (env) {
        std::vector<std::string> envText;
        // The map yields the variables sorted by name. The child gets only these variables and
        // inherits none.
        for (const auto& [name, value] : *env) envText.push_back(name + "=" + value);
        options.environment = std::move(envText);
    }
    options.stdIn = orv::platform::ChildFd::Null();
    options.stdOut = orv::platform::ChildFd::From(fds[1]);
    options.stdErr = orv::platform::ChildFd::From(fds[1]);
    options.closeOthers = false;
    const orv::platform::SpawnResult started = orv::platform::Spawn(options);
    // The parent's write end must be closed here, or `read` would never see end of file.
    close(fds[1]);
    if (!started) {
        close(fds[0]);
        return result;
    }
    const pid_t pid = started.pid;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At the deadline the child is sent SIGKILL. Reaping it below then finds no normal exit,
        // so `exitCode` stays -1.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // On a poll timeout or an interrupted poll, the loop recomputes the time left and tries
        // again.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    const int status = orv::platform::WaitChild(pid).value_or(-1);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace

ToolResult RunProgram(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, std::chrono::seconds limit) {
    return Run(args, &env, limit);
}

ToolResult RunProgram(const std::vector<std::string>& args, std::chrono::seconds limit) {
    return Run(args, nullptr, limit);
}

// Copies any of the three sanitizer variables that are set in this process, then appends
// `detect_leaks=0` to `ASAN_OPTIONS`, adding ':' only when it already has text. For example,
// "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0", and an unset variable becomes
// "detect_leaks=0".
void AddSanitizerSettings(std::map<std::string, std::string>& env) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const std::optional<std::string> value = Env(name)) env[name] = *value;
    }
    env["ASAN_OPTIONS"] += std::string(env["ASAN_OPTIONS"].empty() ? "" : ":") + "detect_leaks=0";
}

}  // namespace orvtest
