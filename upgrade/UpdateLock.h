// One start at a time checks, downloads and stages an update: a lock on the
// file "update.lock" in the download folder, held from the check until the
// library is closed (the kernel drops it when the process ends however it
// ends). The file also names the maintenance tool that the staged folder
// was last handed to; while that tool, or anything it started in its
// session, runs, no start touches the folder.
#pragma once

#include <sys/types.h>

#include <string>

namespace UpdateLock {

enum class Outcome {
    Taken,   // this process holds the lock (it may have held it already)
    Busy,    // another start holds it, or a tool still has the staged folder
    Failed,  // the lock file cannot be opened, or is not a file of this user's alone
};

// Takes the lock for the download folder `downloadPath` without waiting.
Outcome Take(const std::wstring& downloadPath);
// Notes, while the lock is held, the tool the staged folder went to: the
// leader of a session of its own.
void HandedTo(pid_t tool);
// Drops the lock, if held.
void Release();

}  // namespace UpdateLock
