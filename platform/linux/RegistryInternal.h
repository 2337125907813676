// What the registry's files share inside the platform layer: name folding,
// the check of key paths, and the limits of a hive file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform::registry {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Settings files are small; a larger one is not a registry.
constexpr size_t kMaxHiveBytes = 16u << 20;

// ASCII lower case: key and value names compare case-insensitively.
std::string Fold(std::string_view text);
// A key path is "" or names separated by single backslashes, within
// Windows' depth and name-length limits.
bool ValidKeyPath(std::string_view path);

// A logical line of a hive file as the parser reads it: the bytes of its
// physical lines, the last one's line end included (a file's last line may
// have none).
struct TextLine {
    enum Kind { kBlank, kComment, kFileHeader, kSection, kValue } kind;
    size_t begin, end;
    std::string key;   // folded: the section it names or stands in ("" above the first)
    std::string name;  // folded: a value's name
};
// Every line of a hive file's text; throws RegistryError where Parse would.
std::vector<TextLine> ReadTextLines(std::string_view text);

}  // namespace orv::platform::registry
