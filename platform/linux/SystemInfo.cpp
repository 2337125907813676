/*
 * Reads facts about the host from files below a settable root, "/" by default. The OS name comes
 * from PRETTY_NAME in os-release, falling back to uname, and the USB check scans the sysfs devices
 * folder.
 */
#include "platform/SystemInfo.h"

#include <dirent.h>
#include <sys/utsname.h>

#include <cctype>
#include <fstream>

namespace orv::platform {

namespace {

std::string& Root() {
    static std::string root = "/";
    return root;
}

std::string Below(const std::string& relative) {
    std::string root = Root();
    // Adds the slash that a root lacks, so "/tmp/x" and "/tmp/x/" both give
    // "/tmp/x/etc/os-release".
    if (root.empty() || root.back() != '/') root += '/';
    return root + relative;
}

// The value of an os-release assignment: quotes removed, backslash escapes
// of the shell's double-quote rules resolved.
std::string Unquote(const std::string& raw) {
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // Example: "My OS" # note gives My OS. The quotes go, the unquoted # ends the value, and
        // the trailing space is trimmed.
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
            // Outside single quotes a backslash takes the next character literally; inside them it
            // is kept as written.
            value += raw[++i];
        } else if (quote == 0 && c == '#') {
            break;
        } else {
            value += c;
        }
    }
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    return value;
}

std::optional<std::string> PrettyName(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        // Leading blanks are allowed; a line with an empty value is skipped, so a later line can
        // still match.
        if (start == std::string::npos || line.compare(start, 12, "PRETTY_NAME=") != 0) continue;
        std::string value = Unquote(line.substr(start + 12));
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

}  // namespace

void SetSystemInfoRoot(const std::string& root) { Root() = root; }

const std::string& SystemInfoRoot() { return Root(); }

std::optional<std::string> OperatingSystemName() {
    // The files are tried in order, etc before usr/lib.
    for (const char* file : {"etc/os-release", "usr/lib/os-release"})
        if (auto name = PrettyName(Below(file))) return name;
    struct utsname names {};
    if (uname(&names) != 0 || names.sysname[0] == '\0') return std::nullopt;
    std::string name = names.sysname;
    if (names.release[0] != '\0') name += std::string(" ") + names.release;
    return name;
}

bool HasUsbHostController() {
    DIR* folder = opendir(Below("sys/bus/usb/devices").c_str());
    if (folder == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        // Only "usb" followed by at least one digit and nothing else counts: usb1 matches, while
        // usb and 1-0:1.0 do not.
        if (name[0] != 'u' || name[1] != 's' || name[2] != 'b' || name[3] == '\0') continue;
        const char* digit = name + 3;
        while (std::isdigit(static_cast<unsigned char>(*digit))) ++digit;
        if (*digit == '\0') {
            found = true;
            break;
        }
    }
    closedir(folder);
    return found;
}

}  // namespace orv::platform
