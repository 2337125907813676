// The whole write and the write-beside-then-rename of platform/Files.h.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace orv::platform {

// Loops over partial writes and retries EINTR; a zero-byte write is reported as EIO so the loop
// cannot spin, and size 0 succeeds without writing.
bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

constexpr std::string_view kUnique = "XXXXXX";
// After this many names that already exist, the create gives up and leaves errno as EEXIST.
constexpr int kNameTries = 100;

// The temporary, made exclusively; its unique ending filled in when asked for.
int CreateTemporary(int folder, std::string& temporary, mode_t mode) {
    // Only a name ending in the six-X marker is randomized; any other name gets a single try
    // exactly as given.
    const bool unique =
        temporary.size() >= kUnique.size() &&
        std::string_view(temporary).substr(temporary.size() - kUnique.size()) == kUnique;
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < (unique ? kNameTries : 1); ++attempt) {
        if (unique) {
            unsigned char random[kUnique.size()];
            if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
                return -1;
            // Each X becomes one of the 62 letters by byte modulo 62; byte 200 gives 200 - 186 =
            // 14, the letter o.
            for (std::size_t i = 0; i < kUnique.size(); ++i)
                temporary[temporary.size() - kUnique.size() + i] =
                    kLetters[random[i] % (sizeof kLetters - 1)];
        }
        // O_EXCL with O_NOFOLLOW means an existing file or link at the name is never opened, only
        // reported.
        const int fd = openat(folder, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The new file's mode and owner, from the one it replaces where asked.
bool SetModeAndOwner(int fd, int folder, const std::string& name, const ReplaceOptions& options) {
    struct stat old {};
    // The target is looked up only when its mode or owner is to be kept; a missing target leaves
    // the new file as it was created.
    const bool existed =
        (options.keepMode || options.keepOwner) && fstatat(folder, name.c_str(), &old, 0) == 0;
    if (options.exactMode || (existed && options.keepMode)) {
        // A kept mode is the old one masked by keptModes, so 04755 with 0777 gives 0755; otherwise
        // exactMode applies options.mode.
        const mode_t mode =
            existed && options.keepMode ? (old.st_mode & options.keptModes) : options.mode;
        if (fchmod(fd, mode) != 0) return false;
    }
    if (existed && options.keepOwner && (old.st_uid != geteuid() || old.st_gid != getegid())) {
        // Only root can give the file back to its owner; others keep theirs.
        if (fchown(fd, old.st_uid, old.st_gid) != 0 && geteuid() == 0) return false;
    }
    return true;
}

}  // namespace

ReplaceResult ReplaceFile(int folder, const std::string& name, std::string temporary,
                          const ReplaceOptions& options, const std::function<bool(int fd)>& fill) {
    ReplaceResult result;
    // Records only the first failing step, with EIO when errno was left at 0.
    auto fail = [&](ReplaceStep step) {
        if (result.failed == ReplaceStep::None) {
            result.failed = step;
            result.error = errno ? errno : EIO;
        }
    };
    const int fd = CreateTemporary(folder, temporary, options.mode);
    // Set before any check, so the caller sees the chosen name even when creation failed.
    result.temporary = temporary;
    if (fd < 0) {
        fail(ReplaceStep::Create);
        return result;
    }
    // Held through a second descriptor that outlives the close: a locked
    // temporary is in use, not a leftover of a killed writer.
    int lock = options.lockTemporary ? dup(fd) : -1;
    if (lock >= 0) flock(lock, LOCK_EX);
    auto remove = [&] {
        unlinkat(folder, temporary.c_str(), 0);
        if (lock >= 0) close(lock);
    };
    try {
        // Cleared so that a stale errno is not reported for a step that failed without setting
        // one.
        errno = 0;
        if (!SetModeAndOwner(fd, folder, name, options)) {
            fail(ReplaceStep::Mode);
        } else {
            errno = 0;
            if (!fill(fd) || (options.sync && fsync(fd) != 0)) fail(ReplaceStep::Write);
        }
    } catch (...) {
        close(fd);
        remove();
        throw;
    }
    if (close(fd) != 0) fail(ReplaceStep::Replace);
    // Renaming only while no step has failed keeps a partial file from replacing the target.
    if (result && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        fail(ReplaceStep::Replace);
    if (!result) {
        // remove() can change errno, so the recorded error is put back for the caller.
        const int saved = result.error;
        remove();
        errno = saved;
        return result;
    }
    // On success the temporary name is gone, and releasing the lock is all that is left to do.
    if (lock >= 0) close(lock);
    if (options.sync) {
        // The parent of name inside folder is synced so the rename lasts: "a/b" gives "a", "/b"
        // gives "/" and "b" gives "."; a failure here does not change the result.
        const std::size_t slash = name.find_last_of('/');
        const std::string parent = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : name.substr(0, slash);
        const int dir = openat(folder, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return result;
}

}  // namespace orv::platform
