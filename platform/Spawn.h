// Starting another program: an argument vector, never a shell, with the
// child's descriptors, environment, folder, signals and session set before it
// runs, so that nothing of this process leaks into it by accident.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

// What one descriptor of the child is.
struct ChildFd {
    enum class Kind { Inherit, Null, Descriptor, File };
    Kind kind = Kind::Inherit;
    int fd = -1;         // Descriptor: this process's descriptor to hand over
    std::string path;    // File: opened in the child
    int flags = 0;       // File: open(2) flags
    mode_t mode = 0644;  // File: the mode of a file it creates

    // Whatever this process has there, unless it is close-on-exec.
    static ChildFd Inherit() { return {}; }
    // /dev/null, read-only for stdin and write-only for the others.
    static ChildFd Null() {
        ChildFd null;
        null.kind = Kind::Null;
        return null;
    }
    // A descriptor of this process; close-on-exec on it does not matter.
    static ChildFd From(int fd) {
        ChildFd given;
        given.kind = Kind::Descriptor;
        given.fd = fd;
        return given;
    }
    static ChildFd File(std::string path, int flags, mode_t mode = 0644) {
        return {Kind::File, -1, std::move(path), flags, mode};
    }
};

struct SpawnOptions {
    // argv[0] included; the program itself unless `program` says otherwise.
    std::vector<std::string> argv;
    std::string program;
    // Look the program up in PATH when it holds no '/', as a shell would.
    bool searchPath = false;
    // "NAME=value" entries; nothing means this process's environment.
    std::optional<std::vector<std::string>> environment;
    ChildFd stdIn, stdOut, stdErr;
    // Further descriptors: this process's `first` is the child's `second`.
    std::vector<std::pair<int, int>> extraFds;
    // Every descriptor not set above is closed in the child.
    bool closeOthers = true;
    // Empty: this process's working folder.
    std::string workingFolder;
    // Empty signal mask and every disposition at its default.
    bool resetSignals = false;
    enum class Group { Same, NewGroup, NewSession };
    Group group = Group::Same;
    // The child is killed when the thread that started it ends, and never
    // runs when that has already happened (tests' servers and displays).
    bool endWithParent = false;
};

struct SpawnResult {
    pid_t pid = -1;
    int error = 0;  // errno of the failure; 0 when the program runs
    explicit operator bool() const { return error == 0; }
};

// Starts the program; the caller reaps it.
SpawnResult Spawn(const SpawnOptions& options);

// Waiting for a child started here. A status is waitpid's; an interrupted
// wait is resumed, and a child is reaped once, by whichever call sees it end.

// Blocks until the child ends; with `traced`, until it also stops or is
// seized under ptrace. Nothing when it is not (or no longer) a child of
// this process, errno saying why.
std::optional<int> WaitChild(pid_t pid, bool traced = false);
// The status if the child has ended; nothing while it runs or when it is
// not a child.
std::optional<int> PollChild(pid_t pid);
// True while the child runs and has not been reaped.
bool ChildRuns(pid_t pid);
// Waits at most `limit`; nothing when the child still runs then, or was
// never this process's to reap.
std::optional<int> WaitChildFor(pid_t pid, std::chrono::milliseconds limit);
// SIGKILL and reap; the status, nothing when it was not a child.
std::optional<int> KillChild(pid_t pid);
// `signal` first, SIGKILL when the child has not ended within `grace`.
std::optional<int> StopChild(pid_t pid, int signal, std::chrono::milliseconds grace);
// Reaps every child that has ended, of process group `group` only when it
// is above 0; how many.
int ReapEndedChildren(pid_t group = 0);
// True when this process has no child left, running or unreaped.
bool HasNoChildren();
// The exit code of a status; 128 + the signal for a child a signal ended.
int ExitCodeOf(int status);

// This process's environment as "NAME=value" entries, each variable of
// `changes` set to its value.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes);

}  // namespace orv::platform
