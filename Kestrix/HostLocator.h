// Finding the host the way a browser does: the Chrome native-messaging key
// names the manifest, and the manifest's "path" names the host program.
#pragma once

#include <optional>
#include <string>

#include "Kestrix/ControlLogging.h"
#include "platform/Registry.h"

namespace orv::kestrix {

inline constexpr char kNativeMessagingKey[] =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host";

// Registry roots by number: 0 the user's hive, 1 the machine's.
std::optional<orv::platform::Hive> getPredefinedKey(int root, Logger& log);
bool RegistryKeyExists(int root, const std::string& key, Logger& log);
// One string value; an empty name reads the key's default value.
bool getStringValue(std::string& out, int root, const std::string& key,
                    const std::string& valueName, Logger& log);

// The manifest's path from the key's default value, the user's key first. A
// user key without that value fails even when the machine key has one.
bool GetManifestFilePath(std::string& out, Logger& log);

// The host program from the manifest's "path": used as it is when it starts
// with '/', else joined to the manifest's folder.
bool GetHostFilePath(std::string& out, const std::string& manifestPath, Logger& log);

}  // namespace orv::kestrix
