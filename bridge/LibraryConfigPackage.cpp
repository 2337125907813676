// The package side of a library configuration: where its package lies,
// downloading it, and making the install folder hold its listed files.
#include <curl/curl.h>

#include <map>
#include <set>

#include "bridge/Download.h"
#include "bridge/LibraryConfig.h"
#include "bridge/LibraryFiles.h"
#include "host/HostException.h"
#include "host/Logger.h"
#include "host/TextUtils.h"
#include "platform/ZipArchive.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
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
    using orv::platform::SafeRelativePath;
    std::wstring root;
    if (int code = GetUserDataRootPath(root, nullptr)) return code;
    std::wstring relative = installFolder.compare(0, root.size(), root) == 0
                                ? installFolder.substr(root.size())
                                : std::wstring();
    const std::string diskRoot = ToDiskPath(root);
    std::string diskRelative = ToDiskPath(relative);
    diskRelative.erase(0, diskRelative.find_first_not_of('/'));
    if (diskRelative.empty() || !orv::platform::CreateFoldersBelow(diskRoot, diskRelative)) {
        logger->ErrorF(
            L"ExtractLibrary: error when CreateDirectoryTree: root: '%ls', libpath: '%ls'",
            root.c_str(), relative.c_str());
        return kHostFolderCreate;
    }
    // What a killed unpacking left behind would otherwise stay for ever.
    orv::platform::RemoveStaleTemporaries(diskRoot, diskRelative);
    // The configuration's files by their path in the folder, with their hashes.
    std::map<std::string, const std::vector<char>*> listed;
    for (const LibraryFile& file : files)
        if (auto path = SafeRelativePath(WideToNarrow(file.name.c_str(), "UTF-8")))
            listed[*path] = &file.hash;
    // The folders those files lie in: the only folders a package may create.
    std::set<std::string> listedFolders;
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
                entries.push_back(archive.Entry(i));
            } catch (const orv::platform::ZipError&) {
                logger->Debug(
                    L"ExtractLibrary: GetFileInfo - nepodaÅ™ilo se zÃskat informace o souboru v "
                    L"zip archivu");
                return kHostPackageExtract;
            }
            const orv::platform::ZipEntryInfo& entry = entries.back();
            auto path = SafeRelativePath(entry.name);
            if (!path || entry.isSymlink) {
                logger->ErrorF(
                    L"ExtractLibrary: entry refused, it would leave the install folder: '%ls'",
                    NarrowToWide(entry.name, "UTF-8").c_str());
                return kHostPackageExtract;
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
                if (!orv::platform::CreateFoldersBelow(diskRoot, diskRelative + paths[i]))
                    return kHostFolderCreate;
                continue;
            }
            auto it = listed.find(paths[i]);
            if (it == listed.end()) {
                // Only verified code may land where the library loads its dependencies from.
                logger->WarnF(L"ExtractLibrary: entry not listed in config, not written: '%ls'",
                              name.c_str());
                continue;
            }
            std::vector<char> bytes =
                archive.Extract(i, std::min(maxEntrySize, maxPackageSize - total));
            total += bytes.size();
            std::vector<char> digest;
            HashDataSha256(bytes.data(), bytes.size(), digest);
            if (digest != *it->second) {
                logger->ErrorF(
                    L"ExtractLibrary: entry does not match its hash in config, not written: '%ls'",
                    name.c_str());
                continue;
            }
            if (!orv::platform::WriteFileBelow(diskRoot, diskRelative + paths[i], bytes.data(),
                                               bytes.size())) {
                logger->DebugF(L"ExtractLibrary: unable to create file: %ls", name.c_str());
                return kHostFileCreate;
            }
        }
    } catch (const orv::platform::ZipError& e) {
        logger->ErrorF(L"ExtractLibrary: unable to read package: %ls",
                       NarrowToWide(e.what(), "UTF-8").c_str());
        return kHostPackageExtract;
    }
    return 0;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
