// The hive files: where each hive lives, reading one with the trust checks
// a machine hive needs, and replacing one atomically under a lock.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/DataFolders.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/linux/RegistryInternal.h"

namespace orv::platform {

namespace {

using registry::kMaxHiveBytes;

std::string UserConfigFolder() {
    std::string xdg = EnvValue("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    std::string home = EnvValue("HOME");
    if (home.empty())
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    if (home.empty()) return {};
    return home + "/.config";
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The whole file of a path that exists; nothing when it does not count.
std::optional<std::string> ReadHiveFile(const std::string& path, bool rootOnly, HiveState* state,
                                        struct stat* opened, std::string* resolved) {
    std::string toOpen = path;
    if (rootOnly) {
        switch (CheckRootPath(path, &toOpen)) {
            case FileTrust::Trusted:
                break;
            case FileTrust::Unreadable:
                throw RegistryError(ErrnoText("cannot check", path));
            case FileTrust::NotRegularFile:
                throw RegistryError("not a registry file: " + path);
            default:
                *state = HiveState::Untrusted;
                return std::nullopt;
        }
    }
    // The resolved path of a machine hive lies in root's folders only, so
    // what was checked is what opens.
    // Non-blocking, so that a FIFO in the hive's place cannot stall the open.
    int fd = open(toOpen.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rootOnly ? O_NOFOLLOW : 0));
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw RegistryError(ErrnoText("cannot open", path));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMaxHiveBytes) {
        close(fd);
        throw RegistryError("not a registry file: " + path);
    }
    if (rootOnly && CheckRootFile(st) != FileTrust::Trusted) {
        close(fd);
        *state = HiveState::Untrusted;
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            throw RegistryError(ErrnoText("cannot read", path));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxHiveBytes) {
            close(fd);
            throw RegistryError("not a registry file: " + path);
        }
    }
    close(fd);
    *opened = st;
    *resolved = toOpen;
    return text;
}

// What this process last read of a few small hive files: a start reads the
// machine hive several times, and each read would resolve its path and check
// every folder above it again. A file counts as unchanged while the same
// inode keeps its size and times, which any write or change of owner or mode
// moves; the folders above a machine hive are still checked each time, only
// the links on the way are not resolved again. A file changed in the last
// second is read again each time: its times are coarser than two writes
// close together.
struct KnownHive {
    std::string path;
    bool rootOnly = false;
    std::string folder;  // of the resolved path
    struct stat file {};
    RegistryHive hive;
};

constexpr size_t kKnownHives = 4;
constexpr off_t kKnownHiveBytes = 64 << 10;
constexpr time_t kSettledSeconds = 1;

struct KnownHives {
    std::mutex mutex;
    std::vector<KnownHive> hives;
};

// Made at first use, which may come before this file's statics are.
KnownHives& Known() {
    static KnownHives* known = new KnownHives;
    return *known;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// `now` is the status of the path as it stands.
std::optional<RegistryHive> KnownHiveAt(const std::string& path, bool rootOnly,
                                        const struct stat& now) {
    std::string folder;
    std::optional<RegistryHive> hive;
    {
        KnownHives& known = Known();
        std::lock_guard<std::mutex> lock(known.mutex);
        for (const KnownHive& entry : known.hives)
            if (entry.rootOnly == rootOnly && entry.path == path && SameFile(entry.file, now)) {
                folder = entry.folder;
                hive = entry.hive;
                break;
            }
    }
    if (hive && rootOnly && CheckResolvedRootFolders(folder) != FileTrust::Trusted)
        return std::nullopt;
    return hive;
}

void RememberHive(const std::string& path, bool rootOnly, const std::string& resolved,
                  const struct stat& file, const RegistryHive& hive) {
    if (file.st_size > kKnownHiveBytes) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    for (const timespec& changed : {file.st_mtim, file.st_ctim})
        if (changed.tv_sec > now.tv_sec - kSettledSeconds ||
            (changed.tv_sec == now.tv_sec - kSettledSeconds && changed.tv_nsec > now.tv_nsec))
            return;
    KnownHives& known = Known();
    std::lock_guard<std::mutex> lock(known.mutex);
    auto same = std::find_if(known.hives.begin(), known.hives.end(), [&](const KnownHive& entry) {
        return entry.rootOnly == rootOnly && entry.path == path;
    });
    if (same != known.hives.end())
        known.hives.erase(same);
    else if (known.hives.size() >= kKnownHives)
        known.hives.erase(known.hives.begin());
    known.hives.push_back(KnownHive{path, rootOnly, FolderOf(resolved), file, hive});
}

RegistryHive LoadHiveAt(const std::string& path, bool rootOnly, HiveState* state) {
    struct stat now {};
    if (stat(path.c_str(), &now) != 0) {
        if (errno == ENOENT) {
            if (state) *state = HiveState::Missing;
            return {};
        }
    } else if (std::optional<RegistryHive> known = KnownHiveAt(path, rootOnly, now)) {
        if (state) *state = HiveState::Loaded;
        return std::move(*known);
    }
    HiveState local = HiveState::Loaded;
    struct stat file {};
    std::string resolved;
    std::optional<std::string> text = ReadHiveFile(path, rootOnly, &local, &file, &resolved);
    if (!text && local == HiveState::Loaded) local = HiveState::Missing;
    if (state) *state = local;
    if (!text) return {};
    try {
        RegistryHive hive = RegistryHive::Parse(*text);
        RememberHive(path, rootOnly, resolved, file, hive);
        return hive;
    } catch (const RegistryError& e) {
        throw RegistryError(path + " " + e.what());
    }
}

// Temporary file beside the target, then rename: readers see the old file or
// the new one, never a part.
void ReplaceFile(const std::string& path, const std::string& text) {
    ReplaceOptions options;
    options.exactMode = options.keepMode = true;
    options.keptModes = 0777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    options.sync = true;
    const ReplaceResult done =
        orv::platform::ReplaceFile(AT_FDCWD, path, path + ".XXXXXX", options,
                                   [&](int fd) { return WriteAll(fd, text.data(), text.size()); });
    if (done) return;
    errno = done.error;
    switch (done.failed) {
        case ReplaceStep::Create:
            throw RegistryError(ErrnoText("cannot create", done.temporary));
        case ReplaceStep::Mode:
            throw RegistryError(ErrnoText("cannot set the mode of", done.temporary));
        case ReplaceStep::Write:
            throw RegistryError(ErrnoText("cannot write", done.temporary));
        default:
            throw RegistryError(ErrnoText("cannot replace", path));
    }
}

}  // namespace

std::string HiveFilePath(Hive hive) {
    const char* file = hive == Hive::LocalMachine  ? "HKLM.reg"
                       : hive == Hive::CurrentUser ? "HKCU.reg"
                                                   : "HKCR.reg";
    std::string dir = EnvValue("ORV_REGISTRY_DIR");
    if (!dir.empty()) return dir + "/" + file;
    if (hive == Hive::LocalMachine) return "/etc/orv/HKLM.reg";
    std::string config = UserConfigFolder();
    return config.empty() ? std::string() : config + "/orv/" + file;
}

std::string MachineClassesFilePath() {
    std::string dir = EnvValue("ORV_REGISTRY_DIR");
    return dir.empty() ? std::string("/etc/orv/HKCR.reg") : dir + "/HKCR.reg";
}

std::string HiveFileToWrite(Hive hive) {
    if (hive == Hive::ClassesRoot && geteuid() == 0) return MachineClassesFilePath();
    return HiveFilePath(hive);
}

namespace {

// The reads of this thread's outermost HiveReadScope; null outside one.
struct ScopedRead {
    Hive hive;
    std::string path;
    HiveState state;
    RegistryHive data;
};
thread_local std::vector<ScopedRead>* t_scopedReads = nullptr;

RegistryHive ReadHive(Hive hive, const std::string& path, HiveState* state) {
    if (hive == Hive::ClassesRoot && EnvValue("ORV_REGISTRY_DIR").empty())
        return LoadClasses(MachineClassesFilePath(), path, state);
    if (path.empty()) throw RegistryError("no folder for the user's registry");
    return LoadHiveAt(path, hive == Hive::LocalMachine, state);
}

}  // namespace

HiveReadScope::HiveReadScope() : outermost_(t_scopedReads == nullptr) {
    if (outermost_) t_scopedReads = new std::vector<ScopedRead>;
}

HiveReadScope::~HiveReadScope() {
    if (!outermost_) return;
    delete t_scopedReads;
    t_scopedReads = nullptr;
}

RegistryHive LoadHive(Hive hive, HiveState* state) {
    const std::string path = HiveFilePath(hive);
    if (t_scopedReads)
        for (const ScopedRead& read : *t_scopedReads)
            if (read.hive == hive && read.path == path) {
                if (state) *state = read.state;
                return read.data;
            }
    HiveState local = HiveState::Loaded;
    RegistryHive data = ReadHive(hive, path, &local);
    if (state) *state = local;
    // A failed read is not kept: the next one tries again and reports again.
    if (t_scopedReads) t_scopedReads->push_back(ScopedRead{hive, path, local, data});
    return data;
}

RegistryHive LoadClasses(const std::string& machineFile, const std::string& userFile,
                         HiveState* state) {
    HiveState machineState = HiveState::Missing, userState = HiveState::Missing;
    RegistryHive classes = LoadHiveAt(machineFile, true, &machineState);
    // Without a home folder there are only the machine's classes.
    if (!userFile.empty()) classes.Overlay(LoadHiveAt(userFile, false, &userState));
    if (state)
        *state = machineState == HiveState::Loaded || userState == HiveState::Loaded
                     ? HiveState::Loaded
                     : machineState;
    return classes;
}

namespace {

// Runs `edit` on the hive's file under the lock that every writer of the
// system takes. `edit` is given the path and whether it is a machine file,
// and returns the new text, or nothing to leave the file as it is.
void LockedHiveEdit(
    Hive hive, const std::function<std::optional<std::string>(const std::string&, bool)>& edit) {
    std::string path = HiveFileToWrite(hive);
    if (path.empty()) throw RegistryError("no folder for the user's registry");
    if (!CreateFolderTree(FolderOf(path)))
        throw RegistryError(ErrnoText("cannot create the folder of", path));
    // The lock lives in its own file: the hive file itself is replaced.
    std::string lockPath = path + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A lock made here gets its mode whatever the umask, as the hive does.
    if (lock >= 0 && fchmod(lock, 0644) != 0) {
        close(lock);
        throw RegistryError(ErrnoText("cannot set the mode of", lockPath));
    }
    if (lock < 0 && errno == EEXIST) lock = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) throw RegistryError(ErrnoText("cannot open", lockPath));
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lock);
            throw RegistryError(ErrnoText("cannot lock", lockPath));
        }
    }
    try {
        // The machine's classes are held to the machine hive's rule.
        bool machine = hive == Hive::LocalMachine ||
                       (hive == Hive::ClassesRoot && path == MachineClassesFilePath() &&
                        EnvValue("ORV_REGISTRY_DIR").empty());
        if (std::optional<std::string> text = edit(path, machine)) {
            // A file the next read would refuse loses every value in it.
            if (text->size() > kMaxHiveBytes) throw RegistryError("registry too large: " + path);
            ReplaceFile(path, *text);
        }
    } catch (...) {
        close(lock);
        throw;
    }
    close(lock);
}

}  // namespace

void ModifyHive(Hive hive, const std::function<void(RegistryHive&)>& edit) {
    LockedHiveEdit(hive, [&](const std::string& path, bool machine) -> std::optional<std::string> {
        HiveState state = HiveState::Loaded;
        RegistryHive data = LoadHiveAt(path, machine, &state);
        if (state == HiveState::Untrusted)
            throw RegistryError("machine registry not under root's control: " + path);
        const std::string before = data.Serialize();
        edit(data);
        std::string text = data.Serialize();
        // A file the edit did not change stays as the administrator wrote it.
        if (text == before) return std::nullopt;
        return text;
    });
}

void ModifyHiveText(Hive hive, const std::function<void(std::string&)>& edit) {
    LockedHiveEdit(hive, [&](const std::string& path, bool machine) -> std::optional<std::string> {
        HiveState state = HiveState::Loaded;
        struct stat file {};
        std::string resolved;
        std::optional<std::string> before;
        if (stat(path.c_str(), &file) == 0 || errno != ENOENT)
            before = ReadHiveFile(path, machine, &state, &file, &resolved);
        if (state == HiveState::Untrusted)
            throw RegistryError("machine registry not under root's control: " + path);
        std::string text = before.value_or("");
        edit(text);
        if (before ? text == *before : text.empty()) return std::nullopt;
        // Only a file that reads back is written.
        try {
            RegistryHive::Parse(text);
        } catch (const RegistryError& e) {
            throw RegistryError(path + " " + e.what());
        }
        return text;
    });
}

}  // namespace orv::platform
