/*
 * Reads a library's signed XML configuration into the public fields that later checks, downloads
 * and unpacking use. Bytes arrive in data through SetData or DownloadConfigFile. ParseConfig loads
 * them with pugixml, requires the expected root element and passes it to ParseDocument.
 * ParseDocument reads the version, allowed extensions, library info, return codes and this
 * platform's entry in that order, and stops at the first nonzero code. Names that become folders
 * or file paths must pass the platform's checks and convert to wide text.
 */
#include "bridge/LibraryConfig.h"

#include <cstring>

#include "bridge/Download.h"
#include "bridge/LibraryFiles.h"
#include "host/HostErrors.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"
#include "platform/ZipArchive.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// The iteration rule of the document: after the first element of a kind,
// every following element sibling counts as one of that kind.
pugi::xml_node NextElement(pugi::xml_node node) {
    do {
        // The loop always moves at least once, so the node passed in is never returned. Text,
        // comment and other non-element nodes are skipped, and a null node ends the iteration.
        node = node.next_sibling();
    } while (node && node.type() != pugi::node_element);
    return node;
}

// A name that is not UTF-8 would turn into an empty wide name, which names
// the folder above it instead.
bool ConvertsWhole(const char* text) { return !text || !*text || !Wide(text).empty(); }

}  // namespace

LibraryConfig::LibraryConfig() : logger(std::make_unique<Logger>(L"Config")) {}

LibraryConfig::~LibraryConfig() = default;

// A null pointer empties data whatever length is given.
void LibraryConfig::SetData(const void* bytes, unsigned length) {
    const char* begin = static_cast<const char*>(bytes);
    data.assign(begin, begin + (bytes ? length : 0));
}

bool LibraryConfig::IsExtensionAllowed(const std::string& extensionId) const {
    // The all flag short-circuits the list; otherwise an id must match an entry byte for byte.
    if (allowAllExtensions) return true;
    for (const AllowedExtension& e : allowedExtensions)
        if (e.id == extensionId) return true;
    return false;
}

void LibraryConfig::LogMissingChild(const char* name) {
    // The level is checked first so that the wide conversion happens only when the message will be
    // written.
    if (logger->IsErrorEnabled())
        logger->ErrorF(L"LoadConfig: Config does not content element: %ls.", Wide(name).c_str());
}

void LibraryConfig::LogMissingAttribute(const pugi::xml_node& node, const char* name) {
    if (logger->IsInfoEnabled())
        logger->InfoF(L"LoadConfig: Element %ls does not content attribute: %ls.",
                      Wide(node.name()).c_str(), Wide(name).c_str());
}

int LibraryConfig::GetRequiredChild(const pugi::xml_node& parent, const char* name,
                                    pugi::xml_node& out) {
    // out is assigned even on failure, and then holds a null node; callers return the code without
    // using it.
    out = parent.child(name);
    if (out) return 0;
    LogMissingChild(name);
    return kHostConfigFormat;
}

int LibraryConfig::GetRequiredAttribute(const pugi::xml_node& node, const char* name,
                                        pugi::xml_attribute& out) {
    out = node.attribute(name);
    if (out) return 0;
    LogMissingAttribute(node, name);
    return kHostConfigFormat;
}

int LibraryConfig::ParseConfig() {
    logger->Debug(L"ParseConfig(): begin.");
    pugi::xml_document document;
    // Parses straight from data with pugixml's default options; no trailing zero is needed.
    if (!document.load_buffer(data.data(), data.size())) {
        logger->Error(L"LoadConfig: Error when loading file content");
        return kHostConfigParse;
    }
    logger->Debug(L"ParseConfig(): document loaded.");
    pugi::xml_node root = document.document_element();
    // A document with no element yields a null root whose name is empty. That also fails this
    // comparison and gives kHostConfigFormat.
    if (std::strcmp(root.name(), "ORVBrenmarLibraryConfig") != 0) {
        if (logger->IsErrorEnabled())
            logger->ErrorF(L"LoadConfig: Config does not content root element: %ls.",
                           Wide(root.name()).c_str());
        return kHostConfigFormat;
    }
    return ParseDocument(root);
}

int LibraryConfig::ParseDocument(const pugi::xml_node& root) {
    int code;
    pugi::xml_attribute attribute;
    // Each assignment inside a condition returns the first nonzero code. Fields filled by sections
    // already read are left as they are.
    if ((code = GetRequiredAttribute(root, "Version", attribute))) return code;
    version = Wide(attribute.value());
    if ((code = ParseAllowedExtensions(root))) return code;
    if ((code = ParseLibraryInfo(root))) return code;
    if ((code = ParseLibrarySettings(root))) return code;
    if ((code = ParsePlatform(root))) return code;

    std::wstring folder;
    if ((code = GetUserDataRootPath(folder, L"/Orv BrenmarHost/lib/"))) return code;
    // Name "Lib" and version "2.0" append "Lib/2.0/" to the folder returned above, so
    // installFolder ends in '/'.
    installFolder = folder + libraryName + L"/" + libraryVersion + L"/";
    return 0;
}

int LibraryConfig::ParseAllowedExtensions(const pugi::xml_node& root) {
    logger->Debug(L"ParseConfig(): starting to parse 'AllowedExtension'.");
    int code;
    pugi::xml_attribute attribute;
    // Reset before any early return, so a failed parse cannot keep allowances from an earlier
    // parse.
    allowAllExtensions = false;
    allowedExtensions.clear();
    pugi::xml_node allowed;
    if ((code = GetRequiredChild(root, "AllowedExtensions", allowed))) return code;
    if ((code = GetRequiredAttribute(allowed, "Spec", attribute))) return code;
    // Spec "all" sets the flag, but the Extension entries are still read, and each must still
    // carry Id and Name.
    if (std::strcmp(attribute.value(), "all") == 0) {
        logger->Info(L"ParseConfig(): All extension allowed in the config");
        allowAllExtensions = true;
    }
    pugi::xml_node extension = allowed.child("Extension");
    // A missing Extension element is only logged; the list stays empty and parsing goes on.
    if (!extension) LogMissingChild("Extension");
    for (; extension; extension = NextElement(extension)) {
        pugi::xml_attribute id, name;
        if ((code = GetRequiredAttribute(extension, "Id", id))) return code;
        if ((code = GetRequiredAttribute(extension, "Name", name))) return code;
        logger->InfoF(L"ParseConfig(): Allowed extension with ID: '%ls' Name: '%ls'",
                      Wide(id.value()).c_str(), Wide(name.value()).c_str());
        allowedExtensions.push_back({id.value(), name.value()});
    }
    return 0;
}

int LibraryConfig::ParseLibraryInfo(const pugi::xml_node& root) {
    logger->Debug(L"ParseConfig(): finished to parse 'AllowedExtension'. Starting 'LibraryInfo'.");
    int code;
    libraryName.clear();
    libraryURL.clear();
    libraryVersion.clear();
    // files is cleared here although ParsePlatform fills it, so a reparse starts from an empty
    // list.
    files.clear();
    pugi::xml_node info, nameNode, versionNode;
    if ((code = GetRequiredChild(root, "LibraryInfo", info))) return code;
    if ((code = GetRequiredChild(info, "LibraryName", nameNode))) return code;
    if ((code = GetRequiredChild(info, "LibraryVersion", versionNode))) return code;
    // Name and version become folder names: each must be one plain folder.
    for (pugi::xml_node node : {nameNode, versionNode}) {
        // Name and version must each pass both the folder-name check and the wide-text check.
        // Either failure ends the parse with kHostConfigFormat.
        if (!orv::platform::IsSafeFolderName(node.text().get()) ||
            !ConvertsWhole(node.text().get())) {
            logger->ErrorF(L"LoadConfig: unsafe folder name in element %ls: '%ls'.",
                           Wide(node.name()).c_str(), Wide(node.text().get()).c_str());
            return kHostConfigFormat;
        }
    }
    libraryName = Wide(nameNode.text().get());
    libraryVersion = Wide(versionNode.text().get());
    logger->Debug(L"ParseConfig(): finished to parse 'LibraryInfo'. Starting 'LibrarySettings'.");
    return 0;
}

int LibraryConfig::ParseLibrarySettings(const pugi::xml_node& root) {
    int code;
    pugi::xml_node settings, returnCodes, error;
    if ((code = GetRequiredChild(root, "LibrarySettings", settings))) return code;
    if ((code = GetRequiredChild(settings, "LibraryReturnValues", returnCodes))) return code;
    if ((code = GetRequiredChild(returnCodes, "Error", error))) return code;
    // Cleared once the first Error element is found. Each later entry with the same Type adds
    // another item rather than replacing the earlier one.
    returnValues.clear();
    for (; error; error = NextElement(error)) {
        pugi::xml_attribute type, value;
        if ((code = GetRequiredAttribute(error, "Type", type))) return code;
        if ((code = GetRequiredAttribute(error, "Value", value))) return code;
        // as_int reads decimal, or hex after an optional sign and "0x"; no number gives 0.
        returnValues.push_back({type.value(), value.as_int(0)});
    }
    return 0;
}

// The entry for this machine's platform: the package's address and files.
int LibraryConfig::ParsePlatform(const pugi::xml_node& root) {
    logger->Debug(L"ParseConfig(): finished to parse 'LibrarySettings'. Starting 'Platform'.");
    int code;
    pugi::xml_node platform;
    if ((code = GetRequiredChild(root, "Platform", platform))) return code;
    bool matched = false;
    // Entries are taken in document order. An entry for another platform is skipped, but only
    // after its Architecture and OS attributes have been required, so a malformed earlier entry
    // ends the parse.
    for (; platform; platform = NextElement(platform)) {
        pugi::xml_attribute architecture, os;
        if ((code = GetRequiredAttribute(platform, "Architecture", architecture))) return code;
        if ((code = GetRequiredAttribute(platform, "OS", os))) return code;
        if (std::strcmp(architecture.value(), kArchitecture) != 0 ||
            std::strcmp(os.value(), kOS) != 0)
            continue;
        // Only the first matching entry is used. break leaves later entries unread, and LibraryURL
        // and LibraryFiles are required in this entry alone.
        matched = true;
        pugi::xml_node url, list;
        if ((code = GetRequiredChild(platform, "LibraryURL", url))) return code;
        if ((code = GetRequiredChild(platform, "LibraryFiles", list))) return code;
        if ((code = ParseLibraryFiles(list))) return code;
        // libraryURL is set only after the file list has parsed without error.
        libraryURL = Wide(url.text().get());
        break;
    }
    logger->Debug(L"ParseConfig(): finished to parse 'Platform'.");
    return matched ? 0 : kHostConfigPlatform;
}

int LibraryConfig::ParseLibraryFiles(const pugi::xml_node& list) {
    int code;
    // A LibraryFiles element with no File child leaves files empty and still returns 0.
    for (pugi::xml_node file = list.child("File"); file; file = NextElement(file)) {
        pugi::xml_attribute hash;
        if ((code = GetRequiredAttribute(file, "Hash", hash))) return code;
        const char* fileName = file.text().get();
        if (!orv::platform::SafeRelativePath(fileName) || !ConvertsWhole(fileName)) {
            logger->ErrorF(L"LoadConfig: unsafe file name in config: '%ls'.",
                           Wide(fileName).c_str());
            return kHostConfigFormat;
        }
        // Only the attribute's presence counts, not its value. When several files carry it, the
        // last one read becomes mainFileName.
        if (file.attribute("IsMainFile"))
            mainFileName = Wide(fileName);
        else
            LogMissingAttribute(file, "IsMainFile");
        std::string hashText = hash.value();
        // The hash text is kept as its characters without a terminator; its form is not checked
        // here.
        files.push_back({Wide(fileName), std::vector<char>(hashText.begin(), hashText.end())});
    }
    return 0;
}

void LibraryConfig::DownloadConfigFile(const std::wstring& url) {
    Download download;
    // The downloaded bytes go into data, and ParseConfig must run afterwards to use them.
    download.Execute(url, data, kMaxConfigSize);
}

}  // namespace ORVBRENMARHOST_NAMESPACE
