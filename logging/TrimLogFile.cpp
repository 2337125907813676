#include "logging/TrimLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ORVBRENMARHOST_NAMESPACE {

bool TrimLogFile(const std::string& path, unsigned maxBytes) {
    if (path.empty()) return false;
    // A link is not followed, and a FIFO at the path must not block the open.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    if (info.st_size <= static_cast<off_t>(maxBytes)) {
        close(fd);
        return true;
    }
    std::string tail(maxBytes, '\0');
    off_t from = info.st_size - static_cast<off_t>(maxBytes);
    size_t got = 0;
    while (got < tail.size()) {
        ssize_t n = pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != tail.size()) return false;

    // Rewritten only when the path still names the file that was read. The
    // tail goes over the head and the rest is cut off: emptying the file
    // first would free, and on a discarding file system discard, every block
    // it holds, which made this the dearest step of a start.
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat again {};
    if (fstat(fd, &again) != 0 || again.st_dev != info.st_dev || again.st_ino != info.st_ino) {
        close(fd);
        return false;
    }
    size_t done = 0;
    while (done < tail.size()) {
        ssize_t n = pwrite(fd, tail.data() + done, tail.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool cut = done == tail.size() && ftruncate(fd, static_cast<off_t>(done)) == 0;
    bool closed = close(fd) == 0;
    return cut && closed;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
