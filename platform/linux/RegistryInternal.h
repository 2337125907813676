// What the registry's files share inside the platform layer: name folding,
// the check of key paths, and the limits of a hive file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::platform::registry {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Settings files are small; a larger one is not a registry.
constexpr size_t kMaxHiveBytes = 16u << 20;

// ASCII lower case: key and value names compare case-insensitively.
std::string Fold(std::string_view text);
// A key path is "" or names separated by single backslashes, within
// Windows' depth and name-length limits.
bool ValidKeyPath(std::string_view path);

}  // namespace orv::platform::registry
