// File utilities of the upgrade library. Nothing here follows a link that it
// meets inside a tree: links are removed or copied as links.
#include "upgrade/UpgradeFileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/Files.h"
#include "platform/Utf8.h"
#include "upgrade/Config.h"
#include "upgrade/NativePath.h"
#include "upgrade/Sha1Hash.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeLog.h"

namespace {

// The longest source path CopyDir accepts, counted in wide characters before the trailing slash is
// added.
constexpr size_t kMaxFolderPath = 257;

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool DecodeUtf8(std::string_view text, std::wstring& out) {
    // The text is read as a C string: decoding stops at the first NUL byte, and whatever follows
    // it is dropped without error.
    out.clear();
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end && *p) {
        unsigned char c = *p++;
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            continue;
        }
        int extra;
        uint32_t value;
        uint32_t minimum;
        // The lead byte gives the number of continuation bytes and the smallest value that length
        // may encode. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80
        // and is accepted, while C0 80 gives 0 and is refused as overlong.
        if ((c & 0xE0) == 0xC0) {
            extra = 1, value = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, value = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, value = c & 0x07, minimum = 0x10000;
        } else {
            // A stray continuation byte, or a lead byte from F8 to FF, is refused.
            return false;
        }
        for (int i = 0; i < extra; ++i) {
            if (p == end || (*p & 0xC0) != 0x80) return false;  // also stops at a NUL
            value = (value << 6) | (*p++ & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        out.push_back(static_cast<wchar_t>(value));
    }
    return true;
}

std::wstring WithSlash(std::wstring path) {
    // Adds one slash only when the path does not already end with one, so repeated calls never
    // double it.
    if (path.empty() || path.back() != L'/') path.push_back(L'/');
    return path;
}

bool CopyFileBytes(const std::string& from, const std::string& to, mode_t mode) {
    // O_NOFOLLOW refuses a link as the source, and O_NONBLOCK keeps the open from blocking on a
    // FIFO.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return false;
    // Never more open to others than the source, and never writable by them.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0755);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; 0 means the end of the file and a negative
        // result means a read error.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!orv::platform::WriteAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // A failed close of the output counts as a failed copy, since buffered write errors can
    // surface there.
    if (::close(out) != 0) ok = false;
    return ok;
}

bool CopyLink(const std::string& from, const std::string& to) {
    char target[4096];
    // One byte is kept free for the terminator, which readlink does not add.
    ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    // Any existing destination is unlinked first, because symlink refuses a name that already
    // exists.
    unlink(to.c_str());
    return symlink(target, to.c_str()) == 0;
}

// Lets CopyDir accept a failed copy when the destination already holds identical bytes.
bool SameContent(const std::wstring& a, const std::wstring& b) {
    Sha1Hash first;
    Sha1Hash second;
    return first.calcFromFile(a) == kUpgrOk && second.calcFromFile(b) == kUpgrOk && first == second;
}

}  // namespace

// `out` is changed only on success.
int Utf8ToWide(std::string_view text, std::wstring& out) {
    std::wstring result;
    if (!DecodeUtf8(text, result)) {
        UpgradeLog(kUpgradeLogError, L"Nezdaøil se pøevod textu z UTF-8 do wchar.");
        return kUpgrConversion;
    }
    out = std::move(result);
    return kUpgrOk;
}

int WideToUtf8(const std::wstring& text, std::string& out) {
    std::string result;
    if (!EncodeWideAsUtf8(text, result)) {
        UpgradeLog(kUpgradeLogError, L"Nezdaøil se pøevod textu z wchar do UTF-8.");
        return kUpgrConversion;
    }
    out = std::move(result);
    return kUpgrOk;
}

std::wstring ToBackslashes(const std::wstring& path) {
    std::wstring out = path;
    for (wchar_t& c : out) {
        if (c == L'/') c = L'\\';
    }
    return out;
}

std::wstring ToForwardSlashes(const std::wstring& path) {
    std::wstring out = path;
    for (wchar_t& c : out) {
        if (c == L'\\') c = L'/';
    }
    return out;
}

bool IsSafeRelativePath(const std::wstring& path) {
    // For example, "a/b/" is accepted, while "a//b", "C:x", "a/../b" and a path holding a tab are
    // refused.
    if (path.empty() || path.size() > kMaxRelativePath) return false;
    if (path[0] == L'/' || path[0] == L'\\') return false;
    if (path.size() >= 2 && path[1] == L':') return false;  // a drive
    auto usablePart = [&](size_t start, size_t end) {
        std::wstring_view part(path.data() + start, end - start);
        return !part.empty() && part != L"." && part != L"..";
    };
    // One pass: the list's paths are checked by the hundred thousand.
    size_t start = 0;
    // A separator ends a part, which must be neither empty, ".", nor ".."; a control character
    // anywhere refuses the whole path.
    for (size_t i = 0; i < path.size(); ++i) {
        wchar_t c = path[i];
        if (c == L'/' || c == L'\\') {
            if (!usablePart(start, i)) return false;
            start = i + 1;
        } else if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    // Only a folder's trailing separator may leave an empty part.
    return start == path.size() || usablePart(start, path.size());
}

bool DeleteDirectory(const wchar_t* pszFrom, bool permanent) {
    // A null pointer becomes an empty path, which fails below with EINVAL logged; only one
    // trailing separator is stripped.
    std::wstring from = pszFrom ? pszFrom : L"";
    if (!from.empty() && (from.back() == L'/' || from.back() == L'\\')) from.pop_back();
    UpgradeLog(kUpgradeLogDebug, L"DeleteDirectory: pszFrom = %ls", from.c_str());
    std::string native = NativePath(from);
    struct stat st {};
    // lstat examines a link itself rather than its target, and a path that does not exist fails
    // here.
    if (native.empty() || lstat(native.c_str(), &st) != 0) {
        UpgradeLog(kUpgradeLogError, L"SHFileOperation returns %d",
                   native.empty() ? EINVAL : errno);
        return false;
    }
    // The tree goes to the trash through GIO; the error object is always freed, and only the trash
    // result decides what happens next.
    if (!permanent) {
        GFile* file = g_file_new_for_path(native.c_str());
        GError* error = nullptr;
        gboolean trashed = g_file_trash(file, nullptr, &error);
        if (error) g_error_free(error);
        g_object_unref(file);
        // Without a trash on this file system the tree is deleted instead.
        if (trashed) return true;
    }
    std::error_code ec;
    std::filesystem::remove_all(native, ec);  // removes links, never follows them
    if (ec) {
        UpgradeLog(kUpgradeLogError, L"SHFileOperation returns %d", ec.value());
        return false;
    }
    return true;
}

bool CopyDir(std::wstring source, std::wstring destination) {
    UpgradeLog(kUpgradeLogDebug, L"CopyDir: Source %ls, Destination %ls", source.c_str(),
               destination.c_str());
    // The length is checked before the slash is added.
    if (source.size() > kMaxFolderPath) return false;
    source = WithSlash(source);
    destination = WithSlash(destination);
    std::string nativeSource = NativePath(source);
    DIR* dir = nativeSource.empty() ? nullptr : opendir(nativeSource.c_str());
    if (!dir) return false;
    bool result = true;
    // errno is reset before each readdir, so a null return with errno set is treated as a listing
    // error rather than the end of the folder.
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::wstring wideName;
        // A name that is not valid UTF-8 is skipped and counts as a failure, and copying continues
        // with the next entry.
        if (!DecodeUtf8(name, wideName)) {
            result = false;
            continue;
        }
        std::wstring from = source + wideName;
        std::wstring to = destination + wideName;
        struct stat st {};
        if (lstat((nativeSource + name).c_str(), &st) != 0) {
            result = false;
        } else if (S_ISDIR(st.st_mode)) {
            std::string folder = NativePath(to);
            // A destination folder that already exists is accepted; the recursion then copies into
            // it.
            if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) result = false;
            if (!CopyDir(from + L"/", to + L"/")) result = false;
        } else if (S_ISLNK(st.st_mode)) {
            if (!CopyLink(NativePath(from), NativePath(to))) result = false;
        } else {
            UpgradeLog(kUpgradeLogDebug, L"Kopírování souboru %ls", from.c_str());
            if (!CopyFileBytes(NativePath(from), NativePath(to), st.st_mode) &&
                !SameContent(from, to)) {
                UpgradeLog(kUpgradeLogError, L"Chyba pri kopirovani souboru");
                result = false;
            }
        }
        errno = 0;
    }
    if (errno != 0) result = false;
    closedir(dir);
    return result;
}

// Returns an empty vector both when the file cannot be opened and when it is empty; a read error
// returns the bytes read so far.
std::vector<char> ReadFileBytes(std::wstring path) {
    std::vector<char> bytes;
    std::string native = NativePath(path);
    int fd = native.empty() ? -1 : open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return bytes;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

// Returns 1 only for an effective user ID of 0 (root).
int IsProcessElevated() { return geteuid() == 0 ? 1 : 0; }

// The search resumes after the inserted folder, so a folder path that contains the marker is not
// expanded again; for example, "{__INSTALL_PATH__}/bin" with "/opt/x" gives "/opt/x/bin". Without
// a config the text is returned unchanged.
std::wstring ExpandInstallPath(std::wstring text, Config* config) {
    static const std::wstring kMarker = L"{__INSTALL_PATH__}";
    if (!config) return text;
    std::wstring folder = config->getProgramPath();
    for (size_t at = text.find(kMarker); at != std::wstring::npos;
         at = text.find(kMarker, at + folder.size())) {
        text.replace(at, kMarker.size(), folder);
    }
    return text;
}
