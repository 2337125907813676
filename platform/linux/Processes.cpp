#include "platform/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

namespace orv::platform {

namespace {

std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX + 1];
    ssize_t n = readlink(path.c_str(), buffer, PATH_MAX);
    // A link that fills the buffer may have been cut short.
    if (n < 0 || n >= PATH_MAX) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string PipeLinkText(unsigned long inode) { return "pipe:[" + std::to_string(inode) + "]"; }

// A small /proc file in one read; these are made by the kernel on the read
// and are far below the buffer's size. Nothing when it cannot be read.
std::optional<std::string> ReadProcText(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[4096];
    ssize_t n;
    do {
        n = read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

// Access mode of an open descriptor from /proc/PID/fdinfo/N ("flags:" is octal).
std::optional<int> DescriptorAccessMode(const std::string& fdinfoPath) {
    std::optional<std::string> text = ReadProcText(fdinfoPath);
    if (!text) return std::nullopt;
    for (size_t line = 0; line < text->size();) {
        size_t end = text->find('\n', line);
        if (end == std::string::npos) end = text->size();
        if (text->compare(line, 6, "flags:") == 0) {
            std::string digits = text->substr(line + 6, end - line - 6);
            char* stop = nullptr;
            errno = 0;
            unsigned long flags = std::strtoul(digits.c_str(), &stop, 8);
            if (errno != 0 || stop == digits.c_str()) return std::nullopt;
            return static_cast<int>(flags & O_ACCMODE);
        }
        line = end + 1;
    }
    return std::nullopt;
}

bool FolderIsRootControlled(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::optional<PipeEnd> PipeOfDescriptor(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
    // A named FIFO is also S_ISFIFO; only the kernel's anonymous pipes count.
    if (ReadLink("/proc/self/fd/" + std::to_string(fd)) != PipeLinkText(st.st_ino))
        return std::nullopt;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return std::nullopt;
    int mode = flags & O_ACCMODE;
    if (mode == O_RDWR) return std::nullopt;
    return PipeEnd{static_cast<unsigned long>(st.st_ino), mode == O_WRONLY};
}

Holding ProcessHoldsPipeEnd(pid_t pid, const PipeEnd& end) {
    return ProcessHoldsPipeEnds(pid, {end}).front();
}

std::vector<Holding> ProcessHoldsPipeEnds(pid_t pid, const std::vector<PipeEnd>& ends) {
    std::vector<Holding> result(ends.size(), Holding::Unreadable);
    if (pid <= 0) return result;
    std::string base = "/proc/" + std::to_string(pid);
    DIR* dir = opendir((base + "/fd").c_str());
    if (!dir) return result;
    std::vector<std::string> wanted;
    for (const PipeEnd& end : ends) wanted.push_back(PipeLinkText(end.inode));
    std::fill(result.begin(), result.end(), Holding::DoesNotHold);
    std::size_t open = ends.size();
    while (open > 0) {
        dirent* entry = readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        std::string name = entry->d_name;
        const std::string link = ReadLink(base + "/fd/" + name);
        std::optional<std::optional<int>> mode;  // read once, for the first end it names
        for (std::size_t i = 0; i < ends.size(); ++i) {
            if (result[i] == Holding::Holds || link != wanted[i]) continue;
            if (!mode) mode = DescriptorAccessMode(base + "/fdinfo/" + name);
            if (!*mode) {
                // The descriptor may have been closed meanwhile; the caller
                // re-checks the process, so treat it as unknown, not absent.
                result[i] = Holding::Unreadable;
            } else if (**mode == (ends[i].writeEnd ? O_WRONLY : O_RDONLY)) {
                result[i] = Holding::Holds;
                --open;
            }
        }
    }
    closedir(dir);
    return result;
}

namespace {

// The fields of /proc/PID/stat that the functions here read.
struct StatFields {
    char state = '?';
    long long parent = 0;
    long long session = 0;
    unsigned long long startTime = 0;
};

std::optional<StatFields> ReadStat(const std::string& path) {
    std::optional<std::string> text = ReadProcText(path);
    if (!text) return std::nullopt;
    // The command name sits in parentheses and may itself hold ')' or blanks.
    size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields after the name: state(3) ppid(4) pgrp(5) session(6) ... starttime(22).
    const char* at = text->c_str() + close + 1;
    StatFields fields;
    for (int field = 3; field <= 22; ++field) {
        while (*at == ' ') ++at;
        if (*at == '\0' || *at == '\n') return std::nullopt;
        const char* word = at;
        while (*at != ' ' && *at != '\0' && *at != '\n') ++at;
        if (field == 3) {
            fields.state = *word;
            continue;
        }
        char* stop = nullptr;
        errno = 0;
        if (field == 4)
            fields.parent = std::strtoll(word, &stop, 10);
        else if (field == 6)
            fields.session = std::strtoll(word, &stop, 10);
        else if (field == 22)
            fields.startTime = std::strtoull(word, &stop, 10);
        else
            continue;
        if (errno != 0 || stop != at) return std::nullopt;
    }
    return fields;
}

}  // namespace

std::optional<ProcessStamp> ReadProcessStamp(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::optional<StatFields> fields = ReadStat("/proc/" + std::to_string(pid) + "/stat");
    if (!fields) return std::nullopt;
    return ProcessStamp{pid, static_cast<pid_t>(fields->parent), fields->startTime};
}

bool SessionIsAlive(pid_t session, unsigned long long startTime) {
    if (session <= 0) return false;
    std::optional<StatFields> leader = ReadStat("/proc/" + std::to_string(session) + "/stat");
    if (leader) {
        // The id is someone else's now: the kernel reuses it only once the
        // session it named has no member left.
        if (leader->startTime != startTime) return false;
        if (leader->state != 'Z' && leader->state != 'X') return true;
    }
    // The leader has ended (its id stays taken while anything of its session
    // runs, so no other process can hold it): what it started may go on.
    DIR* proc = opendir("/proc");
    if (!proc) return true;  // not knowing is not an end
    bool alive = false;
    while (struct dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::optional<StatFields> fields =
            ReadStat(std::string("/proc/") + entry->d_name + "/stat");
        // A zombie has ended; a process older than the session's leader is
        // in a session of the same number from before.
        if (fields && fields->session == session && fields->state != 'Z' && fields->state != 'X' &&
            fields->startTime >= startTime) {
            alive = true;
            break;
        }
    }
    closedir(proc);
    return alive;
}

std::optional<ProcessImage> ReadProcessImage(pid_t pid, int* error) {
    *error = 0;
    if (pid <= 0) {
        *error = ESRCH;
        return std::nullopt;
    }
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    int fd = open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    ProcessImage image;
    if (fstat(fd, &image.file) != 0) {
        *error = errno;
        close(fd);
        return std::nullopt;
    }
    close(fd);
    image.path = ReadLink(link);
    if (image.path.empty()) {
        *error = errno ? errno : ENOENT;
        return std::nullopt;
    }
    static constexpr std::string_view kDeleted = " (deleted)";
    if (image.path.size() > kDeleted.size() &&
        image.path.compare(image.path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        image.path.resize(image.path.size() - kDeleted.size());
        image.deleted = true;
    }
    return image;
}

FileTrust CheckRootFile(const struct stat& file) {
    if (!S_ISREG(file.st_mode)) return FileTrust::NotRegularFile;
    if (file.st_uid != 0) return FileTrust::NotRootOwned;
    if (file.st_mode & (S_IWGRP | S_IWOTH)) return FileTrust::WritableByOthers;
    return FileTrust::Trusted;
}

FileTrust CheckRootFolders(const std::string& folder) {
    return CheckResolvedRootFolders(ResolvedPath(folder));
}

FileTrust CheckResolvedRootFolders(std::string path) {
    if (path.empty() || path.front() != '/') return FileTrust::Unreadable;
    for (;;) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return FileTrust::Unreadable;
        if (!FolderIsRootControlled(st)) return FileTrust::FolderNotTrusted;
        if (path == "/") return FileTrust::Trusted;
        size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

FileTrust CheckRootPath(const std::string& path, std::string* resolved) {
    std::string real = ResolvedPath(path);
    if (real.empty()) return FileTrust::Unreadable;
    struct stat st {};
    if (lstat(real.c_str(), &st) != 0) return FileTrust::Unreadable;
    FileTrust trust = CheckRootFile(st);
    if (trust != FileTrust::Trusted) return trust;
    size_t slash = real.rfind('/');
    trust = CheckResolvedRootFolders(slash == 0 ? std::string("/") : real.substr(0, slash));
    if (trust == FileTrust::Trusted && resolved) *resolved = real;
    return trust;
}

std::string ExecutablePath() { return ReadLink("/proc/self/exe"); }

std::string ResolvedPath(const std::string& path) {
    if (path.empty()) return {};
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string result(real);
    std::free(real);
    return result;
}

std::optional<long> SeccompMode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (status && std::getline(status, line)) {
        if (line.rfind("Seccomp:", 0) != 0) continue;
        try {
            return std::stol(line.substr(8));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace orv::platform
