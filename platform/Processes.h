// What the host can learn about the processes around it from /proc: who holds
// the other ends of its pipes, what they run, whether a file is under root's
// sole control, and how this process is confined.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

// One end of an anonymous pipe.
struct PipeEnd {
    unsigned long inode = 0;
    bool writeEnd = false;
};

// The pipe end behind one of this process's descriptors; nothing when the
// descriptor is closed or is not an anonymous pipe.
std::optional<PipeEnd> PipeOfDescriptor(int fd);

enum class Holding { Holds, DoesNotHold, Unreadable };

// Whether process `pid` has a descriptor open on `end`.
Holding ProcessHoldsPipeEnd(pid_t pid, const PipeEnd& end);
// The same for several ends, from one reading of the process's descriptors
// (a browser holds hundreds); one answer per end, in order.
std::vector<Holding> ProcessHoldsPipeEnds(pid_t pid, const std::vector<PipeEnd>& ends);

// Identity of a running process: pid reuse shows as another start time.
struct ProcessStamp {
    pid_t pid = 0;
    pid_t parent = 0;
    unsigned long long startTime = 0;
    bool operator==(const ProcessStamp&) const = default;
};
std::optional<ProcessStamp> ReadProcessStamp(pid_t pid);

// Whether the program started at `startTime` (clock ticks since boot, as the
// stamp has it) as the leader of session `session`, or anything it started
// in that session, still runs. An id that now names a process of another
// start time has been reused: that session is over.
bool SessionIsAlive(pid_t session, unsigned long long startTime);

// The executable a process runs, as the kernel sees it: status read through
// the process's own link, so a replaced or deleted file is not confused with
// its successor.
struct ProcessImage {
    std::string path;  // without the kernel's " (deleted)" mark
    bool deleted = false;
    struct stat file {};
};
// On failure returns nothing and stores errno in *error.
std::optional<ProcessImage> ReadProcessImage(pid_t pid, int* error);

enum class FileTrust {
    Trusted,
    NotRootOwned,
    WritableByOthers,  // the file is root's, but group or others may write it
    FolderNotTrusted,  // a folder above it is not under root's sole control
    NotRegularFile,
    Unreadable,
};

// A regular file owned by root that group and others cannot write.
FileTrust CheckRootFile(const struct stat& file);
// Every folder from `folder` up to "/" (after resolving links) is root's and
// writable by nobody else, or sticky.
FileTrust CheckRootFolders(const std::string& folder);
// The same for a folder whose path holds no links already.
FileTrust CheckResolvedRootFolders(std::string folder);
// Both checks for a path; `resolved` receives the path without links, which
// is the one to open afterwards.
FileTrust CheckRootPath(const std::string& path, std::string* resolved = nullptr);

// The program this process runs, as the kernel names it; empty when that
// cannot be read.
std::string ExecutablePath();

// The path with every link resolved; empty when it does not exist.
std::string ResolvedPath(const std::string& path);

// This process's seccomp mode as the kernel reports it (0 none, 1 strict,
// 2 a filter); nothing when the status cannot be read.
std::optional<long> SeccompMode();

}  // namespace orv::platform
