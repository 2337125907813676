// The install folder side of a library configuration: checking the files on
// disk and unpacking the package into the folder.
#include <map>
#include <set>

#include "bridge/LibraryConfig.h"
#include "bridge/LibraryFiles.h"
#include "host/Logger.h"
#include "host/TextUtils.h"
#include "platform/ZipArchive.h"

namespace ORVBRENMARHOST_NAMESPACE {

// Walks the listed files in order and stops at the first one that is missing or whose hash
// differs, so the result is true only when every file passed. An empty list passes. Each file
// checked is logged with its outcome.
bool LibraryConfig::CheckLibraryFiles() {
    bool result = true;
    for (size_t i = 0; i < files.size() && result; ++i) {
        const LibraryFile& file = files[i];
        std::wstring path = JoinPath(installFolder.c_str(), file.name.c_str());
        result = FileExists(path.c_str());
        if (result) {
            std::vector<char> digest;
            GetFileHash(path.c_str(), digest);
            // Vector equality compares both length and bytes, so a digest of a different length
            // fails.
            result = digest == file.hash;
        }
        logger->DebugF(L"CheckLibraryFiles: Checked file: '%ls' %ls", file.name.c_str(),
                       result ? L"passed" : L"failed");
    }
    return result;
}

// Returns 0 on success, 10033 when a folder cannot be made, 10034 when a file cannot be written
// and 10039 when the package cannot be read or holds a refused name. It makes two passes over the
// archive. The first reads and checks every entry name. The second writes only the folders and
// files the configuration lists, and each file only after its SHA-256 equals the listed hash.
int LibraryConfig::ExtractLibrary() {
    using orv::platform::SafeRelativePath;
    std::wstring root;
    if (int code = GetUserDataRootPath(root, nullptr)) return code;
    // The install folder is used relative to the user data root. When it does not start with the
    // root, relative stays empty and the check below fails with 10033.
    std::wstring relative = installFolder.compare(0, root.size(), root) == 0
                                ? installFolder.substr(root.size())
                                : std::wstring();
    const std::string diskRoot = ToDiskPath(root);
    std::string diskRelative = ToDiskPath(relative);
    // Leading slashes are dropped. An install folder equal to the root leaves nothing here, and
    // that is refused.
    diskRelative.erase(0, diskRelative.find_first_not_of('/'));
    if (diskRelative.empty() || !orv::platform::CreateFoldersBelow(diskRoot, diskRelative)) {
        logger->ErrorF(
            L"ExtractLibrary: error when CreateDirectoryTree: root: '%ls', libpath: '%ls'",
            root.c_str(), relative.c_str());
        return 10033;
    }
    // The configuration's files by their path in the folder, with their hashes.
    std::map<std::string, const std::vector<char>*> listed;
    // Names that SafeRelativePath refuses never enter the map, so no entry can match them. If two
    // names reduce to one path, the later file's hash wins.
    for (const LibraryFile& file : files)
        if (auto path = SafeRelativePath(WideToNarrow(file.name.c_str(), "UTF-8")))
            listed[*path] = &file.hash;
    // The folders those files lie in: the only folders a package may create.
    std::set<std::string> listedFolders;
    // Every prefix before a slash is a folder: 'bin/x/a.dll' adds 'bin' and 'bin/x'.
    for (const auto& entry : listed)
        for (size_t slash = entry.first.find('/'); slash != std::string::npos;
             slash = entry.first.find('/', slash + 1))
            listedFolders.insert(entry.first.substr(0, slash));

    try {
        orv::platform::ZipArchive archive(zipData.data(), zipData.size());
        const size_t count = archive.EntryCount();
        std::vector<orv::platform::ZipEntryInfo> entries;
        std::vector<std::string> paths;
        // Every name is checked before anything is written.
        for (size_t i = 0; i < count; ++i) {
            try {
                // A single unreadable entry refuses the whole package before anything is written.
                entries.push_back(archive.Entry(i));
            } catch (const orv::platform::ZipError&) {
                logger->Debug(
                    L"ExtractLibrary: GetFileInfo - nepodaÅ™ilo se zÃskat informace o souboru v "
                    L"zip archivu");
                return 10039;
            }
            const orv::platform::ZipEntryInfo& entry = entries.back();
            auto path = SafeRelativePath(entry.name);
            // Symbolic links are refused even when their name is valid.
            if (!path || entry.isSymlink) {
                logger->ErrorF(
                    L"ExtractLibrary: entry refused, it would leave the install folder: '%ls'",
                    NarrowToWide(entry.name, "UTF-8").c_str());
                return 10039;
            }
            paths.push_back(*path);
        }
        uint64_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            const std::wstring name = NarrowToWide(entries[i].name, "UTF-8");
            if (entries[i].isDirectory) {
                // A folder no listed file needs could block a listed file's name or,
                // a part at a time, fill the disk.
                if (!listedFolders.count(paths[i])) {
                    logger->WarnF(L"ExtractLibrary: entry not listed in config, not written: '%ls'",
                                  name.c_str());
                    continue;
                }
                // A failure to create a folder stops extraction with 10033, and any files already
                // written stay on disk.
                if (!orv::platform::CreateFoldersBelow(diskRoot, diskRelative + paths[i]))
                    return 10033;
                continue;
            }
            auto it = listed.find(paths[i]);
            if (it == listed.end()) {
                // Only verified code may land where the library loads its dependencies from.
                logger->WarnF(L"ExtractLibrary: entry not listed in config, not written: '%ls'",
                              name.c_str());
                continue;
            }
            // The limit is the smaller of the per-entry cap and what remains of the package
            // budget. With maxPackageSize 100, total 70 and maxEntrySize 50, this entry may yield
            // at most 30 bytes.
            std::vector<char> bytes =
                archive.Extract(i, std::min(maxEntrySize, maxPackageSize - total));
            total += bytes.size();
            std::vector<char> digest;
            HashDataSha256(bytes.data(), bytes.size(), digest);
            // A mismatch skips only this entry, and the method can still return 0. The second
            // CheckLibraryFiles in AddLibrary then refuses the missing or stale file.
            if (digest != *it->second) {
                logger->ErrorF(
                    L"ExtractLibrary: entry does not match its hash in config, not written: '%ls'",
                    name.c_str());
                continue;
            }
            if (!orv::platform::WriteFileBelow(diskRoot, diskRelative + paths[i], bytes.data(),
                                               bytes.size())) {
                logger->DebugF(L"ExtractLibrary: unable to create file: %ls", name.c_str());
                return 10034;
            }
        }
    } catch (const orv::platform::ZipError& e) {
        logger->ErrorF(L"ExtractLibrary: unable to read package: %ls",
                       NarrowToWide(e.what(), "UTF-8").c_str());
        return 10039;
    }
    return 0;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
