// Download items own the bytes they were given; copies copy them.
#include "upgrade/UpdateFileList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

// The bytes get their own buffer. If malloc fails, the copy keeps data null and length 0 while the
// file fields are still copied.
DownloadItem::DownloadItem(const DownloadItem& other) : FileItem(other) {
    if (other.data && other.length > 0) {
        data = static_cast<unsigned char*>(malloc(other.length));
        if (data) {
            memcpy(data, other.data, other.length);
            length = other.length;
        }
    }
}

DownloadItem::DownloadItem(DownloadItem&& other) noexcept
    : FileItem(std::move(other)),
      data(std::exchange(other.data, nullptr)),
      length(std::exchange(other.length, 0)) {}

DownloadItem& DownloadItem::operator=(const DownloadItem& other) {
    // Copy-then-move: the bytes of the temporary replace ours, and the move assignment frees the
    // old ones.
    if (this != &other) *this = DownloadItem(other);
    return *this;
}

DownloadItem& DownloadItem::operator=(DownloadItem&& other) noexcept {
    // Without this check a self-move would free data and then take the freed pointer.
    if (this != &other) {
        FileItem::operator=(std::move(other));
        free(data);
        data = std::exchange(other.data, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

DownloadItem::~DownloadItem() { free(data); }

void DownloadItem::takeData(unsigned char* bytes, uint32_t count) {
    free(data);
    data = bytes;
    // A null pointer leaves length 0 whatever count says.
    length = bytes ? count : 0;
}

// Only the two system locations have a subfolder; the program folder and unknown locations give
// "".
const wchar_t* LocationStagingFolder(int32_t location) {
    switch (location) {
        case kLocationSystemFolder:
            return L"_ORV_UPGRADE_SYSTEM\\";
        case kLocationSystemFolderCom:
            return L"_ORV_UPGRADE_SYSTEM_COM\\";
        default:
            return L"";
    }
}

bool IsStagingLayoutPath(int32_t location, const std::wstring& path) {
    // The system locations have subfolders of their own below the layout.
    if (location == kLocationSystemFolder || location == kLocationSystemFolderCom) return false;
    // The first path component, or the whole path when it has no separator; std::min clamps npos
    // to the size. "_ORV_UPGRADE_System\x.dll" gives "_ORV_UPGRADE_System", which matches.
    std::wstring_view first(path.data(), std::min(path.find_first_of(L"/\\"), path.size()));
    // Folds only ASCII letters; other characters are compared as they are.
    auto lower = [](wchar_t c) {
        return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    };
    for (std::wstring_view name :
         {L"._orv_upgrade_delete", L"_orv_upgrade_system", L"_orv_upgrade_system_com"}) {
        if (first.size() == name.size() &&
            std::equal(first.begin(), first.end(), name.begin(),
                       [&](wchar_t a, wchar_t b) { return lower(a) == b; }))
            return true;
    }
    return false;
}
