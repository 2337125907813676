/*
 * Turns a registry root number into a loaded hive and reads a key's string value from it. Uses
 * that to find the native-messaging manifest, trying the user's hive before the machine's. Then
 * reads the manifest as JSON and resolves its "path" into the host program's location. Every step
 * logs its outcome and reports failure as false or nullopt, so callers never see a RegistryError.
 */
#include "Kestrix/HostLocator.h"

#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <sstream>

#include "Kestrix/interface/ControlText.h"

namespace orv::kestrix {

namespace {

using orv::platform::Hive;

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::streamsize kMaxManifestBytes = 1 << 20;

// An unknown root and a hive whose load raises RegistryError both give nullopt, so callers treat
// them as a hive without the key.
std::optional<orv::platform::RegistryHive> LoadRoot(int root, Logger& log) {
    auto hive = getPredefinedKey(root, log);
    if (!hive) return std::nullopt;
    try {
        return orv::platform::LoadHive(*hive);
    } catch (const orv::platform::RegistryError&) {
        return std::nullopt;
    }
}

// The file's lines joined without their line ends; empty when it cannot be
// read or is too large to be a manifest.
std::string ReadManifest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string text;
    std::string line;
    // getline drops each line end, so a manifest of "{", "\"path\": \"h\"" and "}" becomes one
    // line that still parses as JSON.
    while (std::getline(in, line)) {
        text += line;
        // Checked after each line: a total of exactly kMaxManifestBytes is kept, one byte more
        // gives an empty result.
        if (static_cast<std::streamsize>(text.size()) > kMaxManifestBytes) return std::string();
    }
    return text;
}

}  // namespace

std::optional<Hive> getPredefinedKey(int root, Logger& log) {
    switch (root) {
        case 0:
            return Hive::CurrentUser;
        case 1:
            return Hive::LocalMachine;
        default:
            log.Error(L"getPredefinedKey: unknown registry root");
            return std::nullopt;
    }
}

bool RegistryKeyExists(int root, const std::string& key, Logger& log) {
    auto hive = LoadRoot(root, log);
    return hive && hive->KeyExists(key);
}

bool getStringValue(std::string& out, int root, const std::string& key,
                    const std::string& valueName, Logger& log) {
    auto hive = LoadRoot(root, log);
    // A hive that cannot be loaded and a missing key take this same branch and log the same
    // message.
    if (!hive || !hive->KeyExists(key)) {
        log.ErrorF(L"getStringValue: unable to open registry key '%ls'", LogText(key).c_str());
        return false;
    }
    const orv::platform::RegistryValue* value = hive->FindValue(key, valueName);
    // A missing value returns false and leaves out as it was.
    if (!value) {
        log.Error(L"getStringValue: file not found");
        log.Error(L"getStringValue: keyType not RegSz");
        log.Error(L"getStringValue: unable to get registry value");
        return false;
    }
    out = value->Text();
    return true;
}

bool GetManifestFilePath(std::string& out, Logger& log) {
    log.Info(L"GetManifestFilePath: start");
    const std::wstring keyName = LogText(kNativeMessagingKey);
    static const struct {
        int root;
        const wchar_t* failure;
    } kRoots[] = {
        {0, L"GetManifestFilePath: unable to get default registry value from current user."},
        {1, L"GetManifestFilePath: unable to get default registry value from local machine."},
    };
    // The search stops at the first root whose key exists, even when reading its value then fails.
    for (const auto& root : kRoots) {
        if (!RegistryKeyExists(root.root, kNativeMessagingKey, log)) continue;
        if (!getStringValue(out, root.root, kNativeMessagingKey, "", log)) {
            log.Error(root.failure);
            return false;
        }
        log.InfoF(L"GetManifestFilePath: returning registry key: %ls.", keyName.c_str());
        return true;
    }
    log.ErrorF(L"GetManifestFilePath: unable to find registry key %ls.", keyName.c_str());
    return false;
}

bool GetHostFilePath(std::string& out, const std::string& manifestPath, Logger& log) {
    log.InfoF(L"GetHostFilePath: openning manifest path a reading the file '%ls'",
              LogText(manifestPath).c_str());
    const std::string text = ReadManifest(manifestPath);
    log.DebugF(L"GetHostFilePath: manifest content: %ls", LogText(text).c_str());

    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    // An empty text, from an unreadable or oversized file, fails here and is logged as a parse
    // error.
    if (!Json::parseFromStream(builder, stream, &root, &errors)) {
        log.Error(L"GetHostFilePath: unable to parse manifest from string");
        return false;
    }
    std::string path;
    // A missing "path", a non-string one, or a root that is not an object all leave path empty.
    if (root.isObject() && root["path"].isString()) path = root["path"].asString();
    if (path.empty()) {
        log.Error(L"GetHostFilePath: 'path variable is empty'");
        return false;
    }
    log.InfoF(L"GetHostFilePath: host path from manifest: '%ls'", LogText(path).c_str());

    // Only a leading '/' counts as absolute; any other start, such as a backslash path, is joined
    // below.
    if (path.front() == '/') {
        log.Info(L"GetHostFilePath: detected absoluth path. Returning previous.");
        out = path;
        return true;
    }
    // With manifest "/opt/m/host.json" and path "bin/h", cut is 6 and out becomes "/opt/m/bin/h";
    // a manifest like "/m.json" gives cut 0 and fails.
    const std::size_t cut = manifestPath.find_last_of("\\/");
    if (cut == std::string::npos || cut == 0) return false;
    out = manifestPath.substr(0, cut) + "/" + path;
    log.InfoF(L"GetHostFilePath: detected relative path. Returning: '%ls'.", LogText(out).c_str());
    return true;
}

}  // namespace orv::kestrix
