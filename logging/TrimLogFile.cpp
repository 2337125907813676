#include "logging/TrimLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// Moves `bytes` bytes from `from` on to the head of the same file, read
// through `in` and written through `out`; returns how many moved. The
// kernel copies them where it can, in pieces no longer than the distance
// they move, since a piece may not overlap where it lands; otherwise they
// pass through a small buffer, each piece read before it is written over.
size_t MoveTail(int in, int out, off_t from, size_t bytes) {
    char buffer[16 << 10];
    size_t done = 0;
    // A short move would take many small copies: the buffer serves it.
    bool inKernel = static_cast<size_t>(from) >= sizeof buffer;
    while (done < bytes) {
        if (inKernel) {
            const size_t piece = std::min(bytes - done, static_cast<size_t>(from));
            loff_t readAt = from + static_cast<off_t>(done);
            loff_t writeAt = static_cast<off_t>(done);
            const ssize_t n = copy_file_range(in, &readAt, out, &writeAt, piece, 0);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) break;
            inKernel = false;  // a file system or kernel without it
        }
        const size_t piece = std::min(bytes - done, sizeof buffer);
        const ssize_t got = pread(in, buffer, piece, from + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size_t written = 0;
        while (written < static_cast<size_t>(got)) {
            const ssize_t n = pwrite(out, buffer + written, static_cast<size_t>(got) - written,
                                     static_cast<off_t>(done + written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return done + written;
            written += static_cast<size_t>(n);
        }
        done += written;
    }
    return done;
}

}  // namespace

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
    // Rewritten only when the path still names the file that was read. The
    // tail goes over the head and the rest is cut off: emptying the file
    // first would free, and on a discarding file system discard, every block
    // it holds, which made this the dearest step of a start.
    const int out = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (out < 0) {
        close(fd);
        return false;
    }
    struct stat again {};
    if (fstat(out, &again) != 0 || again.st_dev != info.st_dev || again.st_ino != info.st_ino) {
        close(out);
        close(fd);
        return false;
    }
    const off_t from = info.st_size - static_cast<off_t>(maxBytes);
    const size_t done = MoveTail(fd, out, from, maxBytes);
    close(fd);
    bool cut = done == maxBytes && ftruncate(out, static_cast<off_t>(done)) == 0;
    bool closed = close(out) == 0;
    return cut && closed;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
