/*
 * Turns wide paths into UTF-8 disk paths, finds the data root, creates folders one level at a
 * time, checks and hashes regular files, and writes whole files. Every wide path goes through
 * ToDiskPath before it reaches the system, so '\' and '/' both separate folders. FileExists and
 * GetFileHash share OpenRegularFile, so a name that is a link, FIFO or device counts as missing
 * and cannot be hashed. Both hash functions give the digest as the same upper-case hex text, so a
 * stored hash compares against either with plain equality.
 */
#include "bridge/LibraryFiles.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <memory>

#include "host/HostErrors.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"
#include "platform/DataFolders.h"
#include "platform/ZipArchive.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Closes a descriptor on every path out.
struct FdCloser {
    // A value below 0 means the open failed and there is nothing to close.
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::string ToDiskPath(const std::wstring& path) {
    std::string out = WideToNarrow(path.c_str(), "UTF-8");
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

int GetUserDataRootPath(std::wstring& out, const wchar_t* suffix) {
    std::string root = orv::platform::DataRootPath();
    // An empty root, or one that does not convert to wide text, is an error rather than a relative
    // path.
    if (root.empty()) return kHostPathCreate;
    std::wstring result = NarrowToWide(root, "UTF-8");
    if (result.empty()) return kHostPathCreate;
    if (suffix) result += suffix;
    // The +1 is for the terminating null that the buffer form copies. For example, a result of
    // 4095 characters fits in 4096, but one of 4096 characters does not.
    if (result.size() + 1 > kDataPathCapacity) return kHostPathCreate;
    // `out` is assigned only on success, so every error return leaves it unchanged.
    out = result;
    return 0;
}

int GetUserDataRootPath(wchar_t* out, const wchar_t* suffix) {
    std::wstring result;
    int code = GetUserDataRootPath(result, suffix);
    if (code != 0) return code;
    // Copies size()+1 characters, null included. The capacity check in the wstring form keeps this
    // within kDataPathCapacity.
    std::wmemcpy(out, result.c_str(), result.size() + 1);
    return 0;
}

int CreateDirectoryLast(const wchar_t* path) {
    std::string disk = ToDiskPath(path ? path : L"");
    // 0755: a folder that libraries are loaded from is writable by its owner only.
    if (!orv::platform::MakeFolder(disk) && errno != EEXIST) {
        // errno is saved before the Logger is built, because building and using the logger can
        // change errno.
        int error = errno;
        Logger logger(L".ORVBrenmarHost");
        logger.ErrorF(L"CreateDirectoryLast: mkdir result: %i when creating dir: %ls", error,
                      path ? path : L"");
        return kHostFolderCreate;
    }
    return 0;
}

int CreateDirectoryTree(const wchar_t* root, const wchar_t* relativePath) {
    std::wstring base = root ? root : L"";
    std::wstring relative = relativePath ? relativePath : L"";
    Logger logger(L".ORVBrenmarHost");
    // Each separator ends a prefix to create. For relative 'a/b/c' this makes base+'a' and then
    // base+'a/b', never base+'a/b/c'. Starting at 1 skips a leading separator, so base alone is
    // not created.
    for (size_t p = 1; p < relative.size(); ++p) {
        if (!IsSeparator(relative[p])) continue;
        std::wstring folder = base + relative.substr(0, p);
        logger.DebugF(L"CreateDirectoryTree: CreateDirectoryLast: '%ls'", folder.c_str());
        // Stops at the first folder that fails, and the folders made before it stay.
        if (CreateDirectoryLast(folder.c_str()) != 0) return kHostFolderCreate;
    }
    return 0;
}

std::wstring JoinPath(const wchar_t* first, const wchar_t* second) {
    return std::wstring(first ? first : L"") + (second ? second : L"");
}

namespace {
// A FIFO under a library's name must not hang the host, nor a link send it
// elsewhere: only a regular file itself counts.
int OpenRegularFile(const std::string& disk) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link. O_NONBLOCK keeps
    // the open of a FIFO from waiting for a writer.
    int fd = open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    // The type is checked with fstat on the open descriptor, not on the name, so it is the file
    // that was actually opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

bool FileExists(const wchar_t* path) {
    int fd = OpenRegularFile(ToDiskPath(path ? path : L""));
    if (fd < 0) return false;
    close(fd);
    return true;
}

void HashDataSha256(const char* data, size_t length, std::vector<char>& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr);
    // Uses the same upper-case hex form as GetFileHash, so a digest of bytes in memory and one of
    // a file on disk compare directly.
    std::string hex = ToUpper(ToHexString(digest, size, 1, nullptr));
    out.assign(hex.begin(), hex.end());
}

int GetFileHash(const wchar_t* path, std::vector<char>& out) {
    std::string disk = ToDiskPath(path ? path : L"");
    FdCloser file{OpenRegularFile(disk)};
    if (file.fd < 0) return kHostFileHash;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // On every early return `out` is untouched, the descriptor is closed by FdCloser and the
    // context is freed by its deleter.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return kHostFileHash;
    // Streamed, so a large library costs no more memory than a small one.
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = read(file.fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried instead of being taken as a read error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kHostFileHash;
        // 0 means end of file. An empty file yields the SHA-256 of no bytes.
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return kHostFileHash;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return kHostFileHash;
    std::string hex = ToUpper(ToHexString(digest, size, 1, nullptr));
    out.assign(hex.begin(), hex.end());
    return 0;
}

int WriteDataToFile(const wchar_t* path, const char* data, size_t length) {
    std::string disk = ToDiskPath(path ? path : L"");
    // Splits at the last '/'. For example, 'dir/lib.so' gives folder 'dir/' and name 'lib.so'. A
    // path with no '/' is written in '.'.
    size_t slash = disk.rfind('/');
    std::string folder = slash == std::string::npos ? "." : disk.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? disk : disk.substr(slash + 1);
    // A path ending in '/' leaves an empty name and is refused.
    if (name.empty() || !orv::platform::WriteFileBelow(folder, name, data, length))
        return kHostFileCreate;
    return 0;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
