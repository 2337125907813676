#include "upgrade/UpdateLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/Processes.h"
#include "upgrade/UpgradeFileUtils.h"

namespace {

std::mutex g_lock;
int g_fd = -1;  // under g_lock
std::string g_path;

// The tool recorded in the file: "SESSION STARTTIME", nothing when empty.
bool RecordedTool(int fd, long long& session, unsigned long long& start) {
    char text[64] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n > 0 && std::sscanf(text, "%lld %llu", &session, &start) == 2;
}

void Drop() {
    if (g_fd >= 0) ::close(g_fd);  // closing the last descriptor drops the lock
    g_fd = -1;
    g_path.clear();
}

}  // namespace

namespace UpdateLock {

Outcome Take(const std::wstring& downloadPath) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::string path = NativePath(downloadPath + L"update.lock");
    if (path.empty()) return Outcome::Failed;
    if (g_fd >= 0 && g_path == path) return Outcome::Taken;
    Drop();
    // No link followed, no FIFO waited on: a file of the data folder is
    // outside input like any other. Only a file that is ours alone is
    // written: a hard link there would have another file truncated.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != geteuid()) {
        if (fd >= 0) ::close(fd);
        return Outcome::Failed;
    }
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const bool held = errno == EWOULDBLOCK;  // read before close can change it
        ::close(fd);
        return held ? Outcome::Busy : Outcome::Failed;
    }
    long long session = 0;
    unsigned long long start = 0;
    if (RecordedTool(fd, session, start)) {
        if (orv::platform::SessionIsAlive(static_cast<pid_t>(session), start)) {
            ::close(fd);
            return Outcome::Busy;
        }
        // That tool is done with the folder.
        if (ftruncate(fd, 0) != 0) {
            ::close(fd);
            return Outcome::Failed;
        }
    }
    g_fd = fd;
    g_path = path;
    return Outcome::Taken;
}

void HandedTo(pid_t tool) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_fd < 0) return;
    std::optional<orv::platform::ProcessStamp> stamp = orv::platform::ReadProcessStamp(tool);
    // A tool that has already ended needs no protection.
    if (!stamp) return;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%lld %llu", static_cast<long long>(tool),
                          stamp->startTime);
    if (ftruncate(g_fd, 0) == 0 && n > 0) {
        if (pwrite(g_fd, text, static_cast<size_t>(n), 0) != n) {
            // A record written only in part reads as no record: the folder
            // is then as unprotected as before it was handed over.
        }
    }
}

void Release() {
    std::lock_guard<std::mutex> guard(g_lock);
    Drop();
}

}  // namespace UpdateLock
