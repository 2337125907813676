// The files and folders of a release, each with the place it belongs to, its
// path relative to that place ('\' separates folders) and what the update
// must do with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/Sha1Hash.h"

// Where an entry belongs.
enum UpdateLocation : int32_t {
    kLocationUnknown = 0,
    kLocationProgramFolder = 1,
    kLocationSystemFolder = 2,
    kLocationSystemFolderCom = 3,
};

// What the update does with an entry.
enum UpdateState : int32_t {
    kStateServerOnly = 1,  // download (file) or create (folder)
    kStateLocalOnly = 2,   // delete (program-folder entries)
    kStateChanged = 3,     // download
    kStateSame = 4,        // nothing to download; folders still staged
    kStateDontTouch = 5,   // left alone
};

class FileItem {
  public:
    int32_t location = kLocationUnknown;
    std::wstring path;
    Sha1Hash hash;
    int32_t state = 0;
    uint32_t size = 0;  // bytes, as the server lists it

    const wchar_t* getPath() const { return path.c_str(); }
    void setPath(const wchar_t* text) { path = text ? text : L""; }
};

class DirItem {
  public:
    int32_t location = kLocationUnknown;
    std::wstring path;
    int32_t state = 0;

    const wchar_t* getPath() const { return path.c_str(); }
    void setPath(const wchar_t* text) { path = text ? text : L""; }
};

// A file to download and, once fetched, its bytes (allocated with malloc,
// released with free by the item).
class DownloadItem : public FileItem {
  public:
    DownloadItem() = default;
    explicit DownloadItem(const FileItem& item) : FileItem(item) {}
    DownloadItem(const DownloadItem& other);
    DownloadItem(DownloadItem&& other) noexcept;
    DownloadItem& operator=(const DownloadItem& other);
    DownloadItem& operator=(DownloadItem&& other) noexcept;
    ~DownloadItem();

    // Takes over `bytes` (from malloc), releasing any earlier ones.
    void takeData(unsigned char* bytes, uint32_t count);

    unsigned char* data = nullptr;
    uint32_t length = 0;
};

class UpdateFileList {
  public:
    std::vector<FileItem> files;
    std::vector<DirItem> folders;
};

// Bounds on what a download may bring: a file may exceed the size its list
// gives by the margin, and all the files of one download together the total.
constexpr uint64_t kDownloadSizeMargin = 64 * 1024;
constexpr uint64_t kDownloadTotalLimit = 1024ull * 1024 * 1024;
// The most files and folders together that a server's list may name.
constexpr size_t kMaxListEntries = 200000;

// The most bytes an item's file may have when it arrives.
inline uint64_t MaxDownloadLength(const FileItem& item) {
    return uint64_t{item.size} + kDownloadSizeMargin;
}

// The subfolder of the staging folder, and the prefix of a ZIP entry's name,
// for a location, with its trailing '\' ("" for the program folder).
const wchar_t* LocationStagingFolder(int32_t location);

// Whether an entry would land on a name of the staging layout itself (the
// delete list, a system subfolder): such an entry could rewrite what the
// maintenance tool deletes or stage a file as a system one. Compared without
// regard to case, as a tool on a case-blind file system would.
bool IsStagingLayoutPath(int32_t location, const std::wstring& path);
