// ZIP packages held in memory, and the folder their entries are written to.
// Packages come from a server, so nothing in them is trusted: entry names are
// checked before anything is written, sizes are capped while reading, and
// writes never follow a link that someone planted in the target folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace orv::platform {

// A damaged, unsupported or over-sized archive or entry.
class ZipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ZipEntryInfo {
    std::string name;  // as stored, UTF-8
    bool isDirectory = false;
    bool isSymlink = false;  // a Unix link entry: never extracted
    uint64_t size = 0;       // uncompressed size the archive declares
};

// Reads an archive in place: the bytes stay the caller's and must outlive it.
class ZipArchive {
  public:
    ZipArchive(const void* data, size_t size);  // throws ZipError
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    size_t EntryCount() const;
    ZipEntryInfo Entry(size_t index) const;  // throws ZipError
    // The entry's bytes, checked against its CRC. Throws ZipError for a
    // damaged entry and for one larger than maxSize (whatever it declares).
    std::vector<char> Extract(size_t index, uint64_t maxSize) const;
    // The same bytes handed to `write` in pieces as they are inflated, so
    // that no entry needs to be held whole.
    void ExtractTo(size_t index, uint64_t maxSize,
                   const std::function<void(const char*, size_t)>& write) const;

  private:
    struct zip* archive_ = nullptr;
};

// A name from a package or a configuration, made safe to join below a
// folder: '/' and '\' both separate folders, "." and empty parts are dropped.
// Nothing when it is empty, absolute, names a drive or a share, has a ".."
// part or holds a control character. The result uses '/'.
std::optional<std::string> SafeRelativePath(std::string_view name);

// One folder name (a library's name or version): a safe path of one part.
bool IsSafeFolderName(std::string_view name);

// Told the path of each folder of `relative`, in order, before it is made.
using FolderObserver = std::function<void(const std::string& folder)>;

// Creates the folders of `relative` below `root` (mode 0755). `root` itself
// is taken as it is; below it no existing link is followed.
bool CreateFoldersBelow(const std::string& root, const std::string& relative,
                        const FolderObserver& onFolder = {});

// Writes a file at `relative` below `root`, creating its folders like
// CreateFoldersBelow. The bytes go to a temporary name that is then renamed
// over the file, so a process that has the old file mapped keeps it whole.
// `created`, when given, tells whether the file was made: a failure after
// that is one of writing its bytes.
bool WriteFileBelow(const std::string& root, const std::string& relative, const char* data,
                    size_t size, bool* created = nullptr);
// The same with the bytes written by `fill` to the temporary's descriptor;
// its false, or an exception it raises, leaves nothing behind.
bool WriteFileBelow(const std::string& root, const std::string& relative,
                    const std::function<bool(int fd)>& fill, bool* created = nullptr);

// Removes, in the folder at `relative` below `root` and the folders under it,
// the temporaries WriteFileBelow leaves when its process is killed: those no
// writer holds and older than a few seconds. Links are not followed.
void RemoveStaleTemporaries(const std::string& root, const std::string& relative);

}  // namespace orv::platform
