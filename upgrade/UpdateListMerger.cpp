// The merge pairs each server entry with its installed twin: after sorting,
// entries of the same place and path stand next to each other, so one walk
// over neighbours decides every state.
#include "upgrade/UpdateListMerger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>

#include "platform/SystemFolders.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeFileUtils.h"
#include "upgrade/UpgradeLog.h"

namespace {

constexpr size_t kMaxFolderPath = 257;

bool IsSystemLocation(int32_t location) {
    return location == kLocationSystemFolder || location == kLocationSystemFolderCom;
}

// The first UTF-16 code unit of a code point, then the code point: the
// order of UTF-16 text for UTF-32 strings.
int ComparePaths(std::wstring_view a, std::wstring_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<uint32_t>(a[i]);
        auto cb = static_cast<uint32_t>(b[i]);
        if (ca == cb) continue;
        uint32_t ka = ca >= 0x10000 ? 0xD800 | ((ca - 0x10000) >> 10) : ca;
        uint32_t kb = cb >= 0x10000 ? 0xD800 | ((cb - 0x10000) >> 10) : cb;
        if (ka != kb) return ka < kb ? -1 : 1;
        return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string FolderOf(int32_t location) {
    return location == kLocationSystemFolderCom ? orv::platform::SystemComFolder()
                                                : orv::platform::SystemFolder();
}

std::wstring SystemPath(int32_t location, const std::wstring& path) {
    std::wstring folder;
    Utf8ToWide(FolderOf(location), folder);
    return folder + L"/" + ToForwardSlashes(path);
}

bool Exists(const std::wstring& path) {
    std::string native = NativePath(path);
    struct stat st {};
    return !native.empty() && stat(native.c_str(), &st) == 0;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool EntryBefore(int32_t locationA, std::wstring_view pathA, int32_t locationB,
                 std::wstring_view pathB) {
    bool samePlace =
        locationA == locationB || (IsSystemLocation(locationA) && IsSystemLocation(locationB));
    if (!samePlace) return locationA < locationB;
    return ComparePaths(pathA, pathB) < 0;
}

// A long list is sorted as small keys, which move in a fraction of the time
// whole entries take, and then put in their order in one pass. std::sort
// decides by the comparisons alone, so equal entries end as they would.
template <typename Item>
void SortEntries(std::vector<Item>& items) {
    struct Key {
        std::wstring_view path;
        int32_t location;
        uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        keys.push_back({items[i].path, items[i].location, static_cast<uint32_t>(i)});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return EntryBefore(a.location, a.path, b.location, b.path);
    });
    std::vector<Item> sorted;
    sorted.reserve(items.size());
    for (const Key& key : keys) sorted.push_back(std::move(items[key.index]));
    items = std::move(sorted);
}

// A DontTouch folder takes everything of its place below it out of the
// update. Its path is compared with a separator behind it, so "lib" does not
// cover "library". A list may hold many such folders, so the test of an entry
// looks its path up among the outermost ones instead of trying each.
void ApplyDontTouchFolders(UpdateFileList& list) {
    auto withSeparator = [](std::wstring path) {
        if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
        return path;
    };
    std::map<int32_t, std::vector<std::wstring>> prefixes;
    for (const DirItem& d : list.folders) {
        if (d.state == kStateDontTouch) prefixes[d.location].push_back(withSeparator(d.path));
    }
    if (prefixes.empty()) return;
    for (auto& [location, paths] : prefixes) {
        std::sort(paths.begin(), paths.end());
        std::vector<std::wstring> outermost;
        for (auto& p : paths) {
            if (outermost.empty() || !StartsWith(p, outermost.back())) outermost.push_back(p);
        }
        paths = std::move(outermost);
    }
    // Among prefixes of which none begins another, only the greatest one not
    // above the path can begin it.
    auto covered = [&](int32_t location, const std::wstring& path) {
        auto found = prefixes.find(location);
        if (found == prefixes.end()) return false;
        const auto& paths = found->second;
        auto it = std::upper_bound(paths.begin(), paths.end(), path);
        return it != paths.begin() && StartsWith(path, *(it - 1));
    };
    std::erase_if(list.files, [&](const FileItem& f) { return covered(f.location, f.path); });
    std::erase_if(list.folders, [&](const DirItem& d) {
        return d.state == kStateDontTouch || covered(d.location, withSeparator(d.path));
    });
}

// Both walks keep the merged entries on a stack: its top is the entry before
// the current one, so a removal never moves the rest of the list.
void MergeFolders(std::vector<DirItem>& folders) {
    auto systemTest = [](DirItem& p) {
        if (IsSystemLocation(p.location) && Exists(SystemPath(p.location, p.path))) {
            p.state = kStateSame;
        }
    };
    std::vector<DirItem> merged;
    merged.reserve(folders.size());
    for (DirItem& c : folders) {
        if (merged.empty()) {
            merged.push_back(std::move(c));
            continue;
        }
        DirItem& p = merged.back();
        if (p.location == c.location && p.path == c.path) {
            bool pair = (p.state == kStateServerOnly && c.state == kStateLocalOnly) ||
                        (p.state == kStateLocalOnly && c.state == kStateServerOnly);
            if (pair || p.state == kStateSame || c.state == kStateSame) {
                p.state = kStateSame;
            } else {
                merged.push_back(std::move(c));
            }
            continue;
        }
        systemTest(p);
        merged.push_back(std::move(c));
    }
    if (!merged.empty()) systemTest(merged.back());
    folders = std::move(merged);
}

int MergeFiles(std::vector<FileItem>& files, const std::wstring& programPath) {
    auto localHash = [&](const std::wstring& path, Sha1Hash& hash) {
        return hash.calcFromFile(programPath + ToForwardSlashes(path));
    };
    auto systemTest = [](FileItem& p) -> int {
        if (!IsSystemLocation(p.location) || p.state != kStateServerOnly) return kUpgrOk;
        std::wstring path = SystemPath(p.location, p.path);
        if (!Exists(path)) return kUpgrOk;
        Sha1Hash there;
        int result = there.calcFromFile(path);
        if (result != kUpgrOk) return result;
        p.state = there == p.hash ? kStateSame : kStateChanged;
        return kUpgrOk;
    };
    std::vector<FileItem> merged;
    merged.reserve(files.size());
    for (FileItem& c : files) {
        if (merged.empty()) {
            merged.push_back(std::move(c));
            continue;
        }
        FileItem& p = merged.back();
        if (p.location != c.location || p.path != c.path) {
            int result = systemTest(p);
            if (result != kUpgrOk) return result;
            merged.push_back(std::move(c));
            continue;
        }
        if (p.state == kStateLocalOnly && c.state == kStateServerOnly) {
            int result = localHash(p.path, p.hash);
            if (result != kUpgrOk) return result;
            if (p.hash == c.hash) {
                p.state = kStateSame;
            } else {
                p.state = kStateChanged;
                p.hash = c.hash;
                p.size = c.size;
            }
        } else if (p.state == kStateServerOnly && c.state == kStateLocalOnly) {
            Sha1Hash installed;
            int result = localHash(p.path, installed);
            if (result != kUpgrOk) return result;
            p.state = installed == p.hash ? kStateSame : kStateChanged;
        } else if (p.state == kStateDontTouch || c.state == kStateDontTouch) {
            // Both go; the walk goes on from the entry before P, if any.
            merged.pop_back();
        } else if (p.state == kStateSame) {
            // C is dropped.
        } else if (c.state == kStateSame) {
            p.state = kStateSame;
        } else {
            merged.push_back(std::move(c));
        }
    }
    if (!merged.empty()) {
        int result = systemTest(merged.back());
        if (result != kUpgrOk) return result;
    }
    files = std::move(merged);
    return kUpgrOk;
}

}  // namespace

bool UpdateEntryBefore(int32_t locationA, const std::wstring& pathA, int32_t locationB,
                       const std::wstring& pathB) {
    return EntryBefore(locationA, pathA, locationB, pathB);
}

int UpdateListMerger::setRemoteFileList(UpdateFileList* list) {
    remote = list;
    return kUpgrOk;
}

int UpdateListMerger::GenerateFileList(const std::wstring& root, const std::wstring& relative,
                                       UpdateFileList* list) {
    std::wstring folder = root + ToForwardSlashes(relative);
    if (folder.size() > kMaxFolderPath) {
        UpgradeLog(kUpgradeLogError,
                   L"GenerateUpdateFileList: Cesta ke složce s aplikací pøesahuje maximální "
                   L"povolenou délku cesty.");
        return kUpgrPathTooLong;
    }
    std::string native = NativePath(folder);
    DIR* dir = native.empty() ? nullptr : opendir(native.c_str());
    if (!dir) {
        UpgradeLog(kUpgradeLogError, L"GenerateUpdateFileList: Udaná složka \"%ls\" neexistuje.",
                   (folder + L"*").c_str());
        return kUpgrNoProgramFolder;
    }
    int result = kUpgrOk;
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::wstring wide;
        // A name that the list cannot carry (not UTF-8, or holding the
        // list's separator) is left out rather than mistaken for another.
        if (Utf8ToWide(name, wide) != kUpgrOk || wide.find(L'\\') != std::wstring::npos) {
            std::wstring shown;
            for (unsigned char c : name) shown.push_back(c < 0x20 ? L'?' : wchar_t{c});
            UpgradeLog(kUpgradeLogDebug, L"GenerateFileList: vynechán soubor \"%ls\"",
                       shown.c_str());
            errno = 0;
            continue;
        }
        struct stat st {};
        bool isFolder =
            fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (isFolder) {
            UpgradeLog(kUpgradeLogDebug, L"Adresar: %ls", wide.c_str());
            DirItem item;
            item.location = kLocationProgramFolder;
            item.path = relative + wide + L"\\";
            item.state = kStateLocalOnly;
            list->folders.push_back(item);
            result = GenerateFileList(root, item.path, list);
            if (result != kUpgrOk) break;
        } else {
            UpgradeLog(kUpgradeLogDebug, L"Soubor: %ls", wide.c_str());
            FileItem item;
            item.location = kLocationProgramFolder;
            item.path = relative + wide;
            item.state = kStateLocalOnly;
            list->files.push_back(item);
        }
        errno = 0;
    }
    if (result == kUpgrOk && errno != 0) {
        UpgradeLog(kUpgradeLogError,
                   L"GenerateFileList: Pøi procházení složky s aplikací došlo k chybì systému "
                   L"èíslo %d.",
                   errno);
        result = kUpgrScanFailed;
    }
    closedir(dir);
    return result;
}

int UpdateListMerger::GenerateUpdateFileList(UpdateFileList* out) {
    if (!remote) {
        UpgradeLog(kUpgradeLogError,
                   L"GenerateUpdateFileList: Pøed použitím nebyl nastaven filelist serveru.");
        return kUpgrNullArgument;
    }
    if (remote->files.size() + remote->folders.size() > kMaxListEntries) {
        UpgradeLog(kUpgradeLogError,
                   L"GenerateUpdateFileList: Seznam serveru má příliš mnoho položek (%lu).",
                   static_cast<unsigned long>(remote->files.size() + remote->folders.size()));
        return kUpgrInvalidAnswer;
    }
    // Server paths name places below the staging folder and the program
    // folder: anything that could climb out of them spoils the whole answer.
    auto refused = [](const std::wstring& path) {
        if (IsSafeRelativePath(path)) return false;
        UpgradeLog(kUpgradeLogError,
                   L"GenerateUpdateFileList: Server uvedl nepřípustnou cestu \"%ls\".",
                   path.c_str());
        return true;
    };
    for (const auto& f : remote->files) {
        if (refused(f.path)) return kUpgrInvalidAnswer;
    }
    for (const auto& d : remote->folders) {
        if (refused(d.path)) return kUpgrInvalidAnswer;
    }
    UpdateFileList working = *remote;
    int result = GenerateFileList(config->getProgramPath(), L"", &working);
    if (result != kUpgrOk) return result;

    SortEntries(working.files);
    SortEntries(working.folders);

    if (orv::platform::SystemFolder().empty()) {
        UpgradeLog(kUpgradeLogError,
                   L"GenerateUpdateList: Nepodaøilo se zjistit umístìní systémové složky v OS.");
        return kUpgrNoSystemFolder;
    }
    ApplyDontTouchFolders(working);
    MergeFolders(working.folders);
    result = MergeFiles(working.files, config->getProgramPath());
    if (result != kUpgrOk) return result;
    *out = std::move(working);
    return kUpgrOk;
}
