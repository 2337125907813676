// The package side of a library configuration: where its package lies,
// downloading it, and making the install folder hold its listed files.
#include <curl/curl.h>

#include <map>
#include <memory>
#include <set>

#include "bridge/Download.h"
#include "bridge/LibraryConfig.h"
#include "bridge/LibraryFiles.h"
#include "host/HostException.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"
#include "platform/ZipArchive.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
};

// The install folder as paths on disk: the data root, and the folder below
// it with no leading '/'.
struct InstallTarget {
    std::string root;
    std::string relative;
};

// Logs each folder below the first `skipped` characters of its path before
// it is made, as the tree's own folder creation does.
orv::platform::FolderObserver FolderLog(std::size_t skipped = 0) {
    auto logger = std::make_shared<Logger>(L".ORVBrenmarHost");
    return [logger, skipped](const std::string& folder) {
        if (folder.size() > skipped)
            logger->DebugF(L"CreateDirectoryTree: CreateDirectoryLast: '%ls'",
                           NarrowToWide(folder, "UTF-8").c_str());
    };
}

// Creates the install folder below the data root and clears what a killed
// unpacking left in it. 0 or kHostFolderCreate.
int PrepareInstallFolder(Logger& logger, const std::wstring& root,
                         const std::wstring& installFolder, InstallTarget& target) {
    std::wstring relative = installFolder.compare(0, root.size(), root) == 0
                                ? installFolder.substr(root.size())
                                : std::wstring();
    target.root = ToDiskPath(root);
    target.relative = ToDiskPath(relative);
    target.relative.erase(0, target.relative.find_first_not_of('/'));
    if (target.relative.empty() ||
        !orv::platform::CreateFoldersBelow(target.root, target.relative, FolderLog())) {
        logger.ErrorF(
            L"ExtractLibrary: error when CreateDirectoryTree: root: '%ls', libpath: '%ls'",
            root.c_str(), relative.c_str());
        return kHostFolderCreate;
    }
    // What a killed unpacking left behind would otherwise stay for ever.
    orv::platform::RemoveStaleTemporaries(target.root, target.relative);
    return 0;
}

// The configuration's files by their path in the folder, with their hashes,
// and the folders those files lie in: the only folders a package may create.
struct ListedContent {
    std::map<std::string, const std::vector<char>*> files;
    std::set<std::string> folders;
};

ListedContent ListedContentOf(const std::vector<LibraryFile>& files) {
    ListedContent listed;
    for (const LibraryFile& file : files)
        if (auto path = orv::platform::SafeRelativePath(WideToNarrow(file.name.c_str(), "UTF-8")))
            listed.files[*path] = &file.hash;
    for (const auto& entry : listed.files)
        for (size_t slash = entry.first.find('/'); slash != std::string::npos;
             slash = entry.first.find('/', slash + 1))
            listed.folders.insert(entry.first.substr(0, slash));
    return listed;
}

struct PackageEntry {
    size_t index;
    orv::platform::ZipEntryInfo info;
    std::string path;  // safe below the install folder
};

// Every entry of the package, its name checked before anything is written.
// 0 or kHostPackageExtract.
int ReadPackageEntries(Logger& logger, const orv::platform::ZipArchive& archive,
                       std::vector<PackageEntry>& entries) {
    const size_t count = archive.EntryCount();
    for (size_t i = 0; i < count; ++i) {
        orv::platform::ZipEntryInfo info;
        try {
            info = archive.Entry(i);
        } catch (const orv::platform::ZipError&) {
            logger.Debug(
                L"ExtractLibrary: GetFileInfo - nepodaÅ™ilo se zÃskat informace o souboru v "
                L"zip archivu");
            return kHostPackageExtract;
        }
        auto path = orv::platform::SafeRelativePath(info.name);
        if (!path || info.isSymlink) {
            logger.ErrorF(
                L"ExtractLibrary: entry refused, it would leave the install folder: '%ls'",
                NarrowToWide(info.name, "UTF-8").c_str());
            return kHostPackageExtract;
        }
        entries.push_back({i, std::move(info), *path});
    }
    return 0;
}

// Writes the entries the configuration lists into the install folder; the
// others are passed over, and so is a file whose bytes miss their hash.
// Package errors (ZipError) go to the caller.
struct PackageWriter {
    Logger& logger;
    const orv::platform::ZipArchive& archive;
    const ListedContent& listed;
    const InstallTarget& target;
    uint64_t maxEntrySize;
    uint64_t maxPackageSize;
    uint64_t total = 0;  // bytes unpacked so far

    // 0, kHostFolderCreate or kHostFileCreate.
    int Write(const PackageEntry& entry) {
        const std::wstring name = NarrowToWide(entry.info.name, "UTF-8");
        return entry.info.isDirectory ? WriteFolder(entry, name) : WriteFile(entry, name);
    }

    int WriteFolder(const PackageEntry& entry, const std::wstring& name) {
        // A folder no listed file needs could block a listed file's name or,
        // a part at a time, fill the disk.
        if (!listed.folders.count(entry.path)) {
            logger.WarnF(L"ExtractLibrary: entry not listed in config, not written: '%ls'",
                         name.c_str());
            return 0;
        }
        if (!orv::platform::CreateFoldersBelow(target.root, target.relative + entry.path,
                                               FolderLog(InstallPathLength())))
            return kHostFolderCreate;
        return 0;
    }

    // The install folder's own path on disk, without a trailing '/'.
    std::size_t InstallPathLength() const {
        std::string relative = target.relative;
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        std::size_t length = target.root.size();
        if (length > 0 && target.root.back() != '/') ++length;
        return length + relative.size();
    }

    int WriteFile(const PackageEntry& entry, const std::wstring& name) {
        auto it = listed.files.find(entry.path);
        if (it == listed.files.end()) {
            // Only verified code may land where the library loads its dependencies from.
            logger.WarnF(L"ExtractLibrary: entry not listed in config, not written: '%ls'",
                         name.c_str());
            return 0;
        }
        std::vector<char> bytes =
            archive.Extract(entry.index, std::min(maxEntrySize, maxPackageSize - total));
        total += bytes.size();
        std::vector<char> digest;
        HashDataSha256(bytes.data(), bytes.size(), digest);
        if (digest != *it->second) {
            logger.ErrorF(
                L"ExtractLibrary: entry does not match its hash in config, not written: '%ls'",
                name.c_str());
            return 0;
        }
        // The folders in front of the file's name, each logged as it is made;
        // whether the file can be written there is the write's to say.
        if (std::size_t slash = entry.path.rfind('/'); slash != std::string::npos)
            orv::platform::CreateFoldersBelow(target.root,
                                              target.relative + entry.path.substr(0, slash),
                                              FolderLog(InstallPathLength()));
        if (!orv::platform::WriteFileBelow(target.root, target.relative + entry.path, bytes.data(),
                                           bytes.size())) {
            logger.DebugF(L"ExtractLibrary: unable to create file: %ls", name.c_str());
            return kHostFileCreate;
        }
        return 0;
    }
};

}  // namespace

std::string LibraryConfig::ResolvePackageURL(const std::wstring& libraryURL,
                                             const std::wstring& configURL) {
    const std::string library = WideToNarrow(libraryURL.c_str(), "UTF-8");
    const std::string config = WideToNarrow(configURL.c_str(), "UTF-8");
    UrlHandle url;
    CURLUcode rc = CURLUE_OUT_OF_MEMORY;
    if (url.handle) {
        if (StartsWith(library, "www.")) {
            rc = curl_url_set(url.handle, CURLUPART_URL, library.c_str(), CURLU_GUESS_SCHEME);
        } else if (StartsWith(library, "http://") || StartsWith(library, "https://")) {
            rc = curl_url_set(url.handle, CURLUPART_URL, library.c_str(), 0);
        } else {
            // Relative to the configuration's own address, as a browser resolves a link.
            rc = curl_url_set(url.handle, CURLUPART_URL, config.c_str(), 0);
            if (rc == CURLUE_OK) rc = curl_url_set(url.handle, CURLUPART_URL, library.c_str(), 0);
        }
    }
    char* scheme = nullptr;
    char* full = nullptr;
    std::string result;
    if (rc == CURLUE_OK && curl_url_get(url.handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::string(scheme) == "http" || std::string(scheme) == "https") &&
        curl_url_get(url.handle, CURLUPART_URL, &full, 0) == CURLUE_OK)
        result = full;
    curl_free(scheme);
    curl_free(full);
    if (result.empty())
        ThrowHostException(
            kHostDownload,
            "DownloadLibraryZip(): package URL is not an http or https URL: " + library);
    return result;
}

void LibraryConfig::DownloadLibraryZip(const std::wstring& packageURL,
                                       const std::wstring& configURL) {
    std::wstring url = NarrowToWide(ResolvePackageURL(packageURL, configURL), "UTF-8");
    Download download;
    download.Execute(url, zipData, maxPackageSize, Download::Package);
}

bool LibraryConfig::CheckLibraryFiles() {
    bool result = true;
    for (size_t i = 0; i < files.size() && result; ++i) {
        const LibraryFile& file = files[i];
        std::wstring path = JoinPath(installFolder.c_str(), file.name.c_str());
        result = FileExists(path.c_str());
        if (result) {
            std::vector<char> digest;
            GetFileHash(path.c_str(), digest);
            result = digest == file.hash;
        }
        logger->DebugF(L"CheckLibraryFiles: Checked file: '%ls' %ls", file.name.c_str(),
                       result ? L"passed" : L"failed");
    }
    return result;
}

int LibraryConfig::ExtractLibrary() {
    std::wstring root;
    if (int code = GetUserDataRootPath(root, nullptr)) return code;
    InstallTarget target;
    if (int code = PrepareInstallFolder(*logger, root, installFolder, target)) return code;
    const ListedContent listed = ListedContentOf(files);
    try {
        orv::platform::ZipArchive archive(zipData.data(), zipData.size());
        std::vector<PackageEntry> entries;
        if (int code = ReadPackageEntries(*logger, archive, entries)) return code;
        PackageWriter writer{*logger, archive, listed, target, maxEntrySize, maxPackageSize};
        for (const PackageEntry& entry : entries)
            if (int code = writer.Write(entry)) return code;
    } catch (const orv::platform::ZipError& e) {
        logger->ErrorF(L"ExtractLibrary: unable to read package: %ls",
                       NarrowToWide(e.what(), "UTF-8").c_str());
        return kHostPackageExtract;
    }
    return 0;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
