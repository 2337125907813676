// Runs a program as its own process with a given environment, stdout and
// stderr captured, bounded in time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace orvtest {

struct ToolResult {
    int exitCode = -1;  // -1: killed or not started
    std::string output;
};

// `args` starts with the program, looked up in $PATH when it names no
// folder. A child that is still running at the deadline is killed.
inline ToolResult RunProgram(std::vector<std::string> args,
                             const std::map<std::string, std::string>& env,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    ToolResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// This process's own environment, to start a child as it would start.
inline std::map<std::string, std::string> InheritedEnvironment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return env;
}

// A companion tool takes no arguments.
inline ToolResult RunTool(const std::string& program, const std::map<std::string, std::string>& env,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    return RunProgram({program}, env, limit);
}

// The sanitizer settings of the test, for a child built the same way; leak
// reports stay off, since GTK keeps what it allocated until the process ends.
inline void AddSanitizerSettings(std::map<std::string, std::string>& env) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    env["ASAN_OPTIONS"] += std::string(env["ASAN_OPTIONS"].empty() ? "" : ":") + "detect_leaks=0";
}

}  // namespace orvtest
