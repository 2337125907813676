// Whole writes and whole-file replacement: a write cut short or interrupted
// by a signal is carried on, and a replaced file is seen whole or not at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace orv::platform {

// Writes all `size` bytes to `fd`, again after EINTR and short writes; false
// with errno set at the first failure (EIO for a write that takes nothing).
// It calls only write(2) and sets only errno: safe in a signal handler.
bool WriteAll(int fd, const void* data, std::size_t size);

// The step of ReplaceFile that failed.
enum class ReplaceStep { None, Create, Mode, Write, Replace };

struct ReplaceResult {
    ReplaceStep failed = ReplaceStep::None;
    int error = 0;          // errno of the first failure
    std::string temporary;  // the temporary's name as made
    explicit operator bool() const { return failed == ReplaceStep::None; }
};

struct ReplaceOptions {
    mode_t mode = 0644;      // the new file's mode
    bool exactMode = false;  // set past the umask
    bool keepMode = false;   // an existing file's mode instead, within keptModes
    mode_t keptModes = 07777;
    bool keepOwner = false;      // an existing file's owner (only root fails for it)
    bool sync = false;           // flushed to disk, and the folder after the rename
    bool lockTemporary = false;  // an flock held on the temporary until the rename
};

// Replaces `name` in the folder open as `folder` (AT_FDCWD: relative to the
// working folder) with what `fill` writes to the descriptor it is given. The
// text goes to `temporary` in the same folder first, made exclusively and
// never through a link (a trailing "XXXXXX" made unique), which is then
// renamed over `name`; a link there is replaced, not followed. On a failure
// or an exception of `fill` the temporary is removed.
ReplaceResult ReplaceFile(int folder, const std::string& name, std::string temporary,
                          const ReplaceOptions& options, const std::function<bool(int fd)>& fill);

}  // namespace orv::platform
