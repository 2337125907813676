/*
 * Reads ZIP archives held in memory through libzip and writes files beneath a root folder without
 * letting entry names or symbolic links lead elsewhere. Names pass through SafeRelativePath,
 * SplitParts cuts them into parts, and OpenFoldersBelow walks those parts by descriptor, opening
 * each one with O_NOFOLLOW. WriteFileBelow hands the last folder to ReplaceFile with a locked
 * temporary from TemporaryName. RemoveStaleTemporaries later deletes only such names that are old
 * enough and whose lock it can take. Extraction streams each entry in chunks and caps the bytes
 * actually decompressed.
 */
#include "platform/ZipArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string_view>

#include "platform/Files.h"

namespace orv::platform {

namespace {

// The message is copied before zip_error_fini releases the error's storage; swapping the two steps
// would read released text.
std::string LibzipText(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

// Move-only owner of one descriptor, so every early return in the folder walks closes what was
// opened; a moved-from Fd holds -1.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

  private:
    int fd_;
};

std::vector<std::string> SplitParts(const std::string& safePath) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty segments are dropped, so "a//b/" gives {"a", "b"}. Looping while start equals the size
    // picks up a last segment with no trailing slash; start then passes the size and the loop
    // ends.
    while (start <= safePath.size()) {
        size_t end = safePath.find('/', start);
        if (end == std::string::npos) end = safePath.size();
        if (end > start) parts.push_back(safePath.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Walks (and, with `create`, creates) `parts` below root without following
// links; returns the last folder's descriptor, invalid on failure.
Fd OpenFoldersBelow(const std::string& root, const std::vector<std::string>& parts, size_t count,
                    bool create = true, const FolderObserver* onFolder = nullptr) {
    Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string path = root;
    for (size_t i = 0; i < count && dir.valid(); ++i) {
        const char* part = parts[i].c_str();
        bool made = false;
        // The observer sees each folder's full path before it is created: root "/data" with parts
        // {"a", "b"} reports "/data/a", then "/data/a/b".
        if (onFolder && *onFolder) {
            if (path.empty() || path.back() != '/') path += '/';
            path += parts[i];
            (*onFolder)(path);
        }
        if (create) {
            // EEXIST is accepted so that existing folders are reused. made stays true only for
            // folders this call created, so fchmod never alters existing ones.
            made = mkdirat(dir.get(), part, 0755) == 0;
            if (!made && errno != EEXIST) return Fd();
        }
        // O_NOFOLLOW makes openat fail when a part is a symbolic link, which ends the loop with an
        // invalid descriptor.
        dir = Fd(openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Whatever the umask: the library's folders are readable by all.
        if (made && dir.valid() && fchmod(dir.get(), 0755) != 0) return Fd();
    }
    return dir;
}

std::string TemporaryName(const std::string& base) {
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Without randomness the pid still keeps two processes apart; O_EXCL does the rest.
        unsigned long pid = static_cast<unsigned long>(getpid());
        for (auto& b : random) b = static_cast<unsigned char>(pid), pid >>= 8;
    }
    // The result is "." plus up to 200 characters of base, then ".tmp-" and 16 lowercase hex
    // digits, for example ".a.txt.tmp-" followed by 16 digits. This is the shape IsTemporaryName
    // recognizes.
    std::string name(1, '.');
    name.append(base, 0, 200);
    name += ".tmp-";
    char hex[3];
    for (unsigned char b : random) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    return name;
}

}  // namespace

ZipArchive::ZipArchive(const void* data, size_t size) {
    zip_error_t error;
    zip_error_init(&error);
    // An empty buffer is no archive; libzip would take it for a new one.
    if (size == 0) throw ZipError("empty archive");
    // With 0 as the last argument the source never frees data, so the caller keeps ownership of
    // the buffer.
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (!source) throw ZipError(LibzipText(&error));
    archive_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive_) {
        zip_source_free(source);
        throw ZipError(LibzipText(&error));
    }
    zip_error_fini(&error);
}

ZipArchive::~ZipArchive() {
    if (archive_) zip_discard(archive_);
}

size_t ZipArchive::EntryCount() const {
    zip_int64_t count = zip_get_num_entries(archive_, 0);
    return count < 0 ? 0 : static_cast<size_t>(count);
}

ZipEntryInfo ZipArchive::Entry(size_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
        throw ZipError(zip_strerror(archive_));
    ZipEntryInfo info;
    info.name = st.name;
    info.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    info.isDirectory = !info.name.empty() && (info.name.back() == '/' || info.name.back() == '\\');
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Only entries made on Unix carry a file mode, in the upper 16 bits. For example, attributes
    // 0xA1FF0000 give 0xA1FF, whose S_IFMT bits equal S_IFLNK. For other systems isSymlink stays
    // as ZipEntryInfo sets it.
    if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX)
        info.isSymlink = ((attributes >> 16) & S_IFMT) == S_IFLNK;
    return info;
}

void ZipArchive::ExtractTo(size_t index, uint64_t maxSize,
                           const std::function<void(const char*, size_t)>& write) const {
    ZipEntryInfo info = Entry(index);
    // The declared size is checked first, so an oversized entry fails before any decompression.
    if (info.size > maxSize) throw ZipError("entry larger than allowed: " + info.name);
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (!file) throw ZipError(zip_strerror(archive_));
    std::vector<char> buffer(65536);
    uint64_t total = 0;
    try {
        for (;;) {
            zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
            if (n < 0) throw ZipError(zip_file_strerror(file));
            if (n == 0) break;
            // The declared size may lie: the cap holds for what really comes out.
            total += static_cast<uint64_t>(n);
            if (total > maxSize) throw ZipError("entry larger than allowed: " + info.name);
            write(buffer.data(), static_cast<size_t>(n));
        }
    } catch (...) {
        zip_fclose(file);
        throw;
    }
    if (zip_fclose(file) != 0) throw ZipError("damaged entry: " + info.name);
}

std::vector<char> ZipArchive::Extract(size_t index, uint64_t maxSize) const {
    std::vector<char> out;
    // Reserving the smaller of the declared size and the cap keeps an inflated declared size from
    // driving the allocation.
    out.reserve(static_cast<size_t>(std::min(Entry(index).size, maxSize)));
    ExtractTo(index, maxSize,
              [&](const char* data, size_t size) { out.insert(out.end(), data, data + size); });
    return out;
}

std::optional<std::string> SafeRelativePath(std::string_view name) {
    // Produces a normal form: separators become '/', and empty and "." parts vanish, so "a\./b//c"
    // gives "a/b/c". By contrast "a/../b", "/a", "C:x" and "./" give nothing.
    if (name.empty()) return std::nullopt;
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::nullopt;
    std::string out;
    std::string part;
    auto flush = [&]() -> bool {
        if (part == "..") return false;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        part.clear();
        return true;
    };
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        if (c == '/' || c == '\\') {
            if (!flush()) return std::nullopt;
        } else {
            part += c;
        }
    }
    // The last part has no separator after it, so it is flushed here; a name with no real part
    // left is rejected.
    if (!flush() || out.empty()) return std::nullopt;
    return out;
}

bool IsSafeFolderName(std::string_view name) {
    auto safe = SafeRelativePath(name);
    // The name must already be in normal form and be a single part. "a" passes, but "a/b" and
    // "./a" fail, since "./a" normalizes to "a".
    return safe && *safe == name && safe->find('/') == std::string::npos;
}

bool CreateFoldersBelow(const std::string& root, const std::string& relative,
                        const FolderObserver& onFolder) {
    auto safe = SafeRelativePath(relative);
    if (!safe) return false;
    std::vector<std::string> parts = SplitParts(*safe);
    return OpenFoldersBelow(root, parts, parts.size(), true, &onFolder).valid();
}

bool WriteFileBelow(const std::string& root, const std::string& relative,
                    const std::function<bool(int fd)>& fill, bool* created) {
    if (created) *created = false;
    auto safe = SafeRelativePath(relative);
    if (!safe) return false;
    std::vector<std::string> parts = SplitParts(*safe);
    // parts is never empty here, because SafeRelativePath returns only non-empty names; so size()
    // - 1 covers every parent folder.
    Fd dir = OpenFoldersBelow(root, parts, parts.size() - 1);
    if (!dir.valid()) return false;
    const std::string& base = parts.back();
    ReplaceOptions options;
    // The temporary is locked, so RemoveStaleIn, which deletes only temporaries it can lock,
    // leaves one in use alone.
    options.lockTemporary = true;
    const ReplaceResult done = ReplaceFile(dir.get(), base, TemporaryName(base), options, fill);
    // created turns false only when the result names the Create step as the one that failed.
    if (created) *created = done.failed != ReplaceStep::Create;
    return static_cast<bool>(done);
}

bool WriteFileBelow(const std::string& root, const std::string& relative, const char* data,
                    size_t size, bool* created) {
    return WriteFileBelow(
        root, relative, [&](int fd) { return WriteAll(fd, data, size); }, created);
}

namespace {

constexpr int kMaxFolderDepth = 32;
// Younger than this, a temporary may be one whose writer has not locked it yet.
constexpr time_t kFreshSeconds = 10;

// A name TemporaryName makes: ".", a base, ".tmp-", 16 hex digits.
bool IsTemporaryName(const char* name) {
    std::string_view text(name);
    const std::string_view mark = ".tmp-";
    // The minimum is 23 characters: the dot, one base character, ".tmp-" and 16 digits. Uppercase
    // hex fails, since TemporaryName writes lowercase.
    if (text.size() < 1 + 1 + mark.size() + 16 || text[0] != '.') return false;
    std::string_view tail = text.substr(text.size() - 16);
    if (text.substr(text.size() - 16 - mark.size(), mark.size()) != mark) return false;
    for (char c : tail)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void RemoveStaleIn(int folder, int depth, time_t now) {
    if (depth > kMaxFolderDepth) return;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
    // the caller's folder open.
    int listed = dup(folder);
    if (listed < 0) return;
    DIR* dir = fdopendir(listed);
    if (!dir) {
        close(listed);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
        struct stat st {};
        if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            Fd sub(openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) RemoveStaleIn(sub.get(), depth + 1, now);
            continue;
        }
        // Only regular files named like a temporary and at least kFreshSeconds old are touched. An
        // mtime of 995 at now 1000 is 5 seconds old, so the file is kept.
        if (!S_ISREG(st.st_mode) || !IsTemporaryName(name) || now - st.st_mtime < kFreshSeconds)
            continue;
        Fd file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // A writer still holding its lock makes the non-blocking flock fail, so that temporary
        // survives.
        if (file.valid() && flock(file.get(), LOCK_EX | LOCK_NB) == 0) unlinkat(folder, name, 0);
    }
    closedir(dir);
}

}  // namespace

void RemoveStaleTemporaries(const std::string& root, const std::string& relative) {
    auto safe = SafeRelativePath(relative);
    if (!safe) return;
    std::vector<std::string> parts = SplitParts(*safe);
    // Passing false means no folder is created. A missing path yields nothing to clean, and an
    // empty or unsafe relative path returns before any walk.
    Fd dir = OpenFoldersBelow(root, parts, parts.size(), false);
    if (dir.valid()) RemoveStaleIn(dir.get(), 0, time(nullptr));
}

}  // namespace orv::platform
