// A library's configuration: which extensions may use it, its name and
// version (its install folder), its return codes, and for this machine's
// platform where its package lies and which files with which SHA-256 values
// it is made of. Filled from the signed XML, then used to check, download,
// unpack and load the library.
#pragma once

#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;

struct LibraryFile {
    std::wstring name;       // relative to the install folder; '\' or '/' between folders
    std::vector<char> hash;  // 64 upper-case hex digits, no terminator
};

struct ReturnValue {
    std::string type;
    int value = 0;
};

struct AllowedExtension {
    std::string id;
    std::string name;
};

class LibraryConfig {
  public:
    // The platform entry this build selects.
    static constexpr char kArchitecture[] = "x86_64";
    static constexpr char kOS[] = "Linux";
    // Caps on what one package may unpack to, so a ZIP bomb cannot exhaust memory.
    static constexpr uint64_t kMaxEntrySize = 256ull << 20;
    static constexpr uint64_t kMaxPackageSize = 1ull << 30;
    // Most bytes a signed configuration download may bring.
    static constexpr uint64_t kMaxConfigSize = 4ull << 20;

    LibraryConfig();
    ~LibraryConfig();
    LibraryConfig(const LibraryConfig&) = delete;
    LibraryConfig& operator=(const LibraryConfig&) = delete;

    void SetData(const void* bytes, unsigned length);
    // 0, or kHostConfigParse (not XML), kHostConfigFormat (element,
    // attribute or safe name missing), kHostConfigPlatform (no platform
    // entry for this machine), kHostPathCreate (no data folder).
    int ParseConfig();
    bool IsExtensionAllowed(const std::string& extensionId) const;

    int GetRequiredChild(const pugi::xml_node& parent, const char* name, pugi::xml_node& out);
    int GetRequiredAttribute(const pugi::xml_node& node, const char* name,
                             pugi::xml_attribute& out);

    // Downloads, at most kMaxConfigSize and maxPackageSize bytes; failures
    // (a larger body too) raise HostException kHostDownload.
    void DownloadConfigFile(const std::wstring& url);
    void DownloadLibraryZip(const std::wstring& libraryURL, const std::wstring& configURL);
    // The package URL: libraryURL resolved against configURL; http(s) only.
    // Raises kHostDownload when it cannot be resolved to one.
    static std::string ResolvePackageURL(const std::wstring& libraryURL,
                                         const std::wstring& configURL);

    // Every listed file is in the install folder with its hash.
    bool CheckLibraryFiles();
    // Unpacks the listed, intact entries of zipData; 0 or the first failure
    // code (kHostFolderCreate, kHostFileCreate, kHostPathCreate,
    // kHostPackageExtract).
    int ExtractLibrary();

    std::vector<char> data;
    std::vector<char> zipData;
    std::wstring libraryName;
    std::wstring libraryURL;
    std::wstring libraryVersion;
    std::wstring mainFileName;
    std::vector<LibraryFile> files;
    std::vector<ReturnValue> returnValues;
    bool allowAllExtensions = false;
    std::vector<AllowedExtension> allowedExtensions;
    std::wstring version;
    std::wstring installFolder;  // with a trailing '/'
    uint64_t maxEntrySize = kMaxEntrySize;
    uint64_t maxPackageSize = kMaxPackageSize;

  private:
    // ParseDocument reads the sections below in this order; each gives 0
    // or the code that ends the parse.
    int ParseDocument(const pugi::xml_node& root);
    int ParseAllowedExtensions(const pugi::xml_node& root);
    int ParseLibraryInfo(const pugi::xml_node& root);
    int ParseLibrarySettings(const pugi::xml_node& root);
    int ParsePlatform(const pugi::xml_node& root);
    int ParseLibraryFiles(const pugi::xml_node& list);
    void LogMissingChild(const char* name);
    void LogMissingAttribute(const pugi::xml_node& node, const char* name);

    std::unique_ptr<Logger> logger;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
