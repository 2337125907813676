// Tamsel: writes the full path of the host installed beside it into the
// "path" member of the two native-messaging manifests in its folder, so that
// browsers start the host from where it actually is.
#pragma once

#include <ostream>
#include <string>

namespace orv::tools {

inline constexpr const char* kChromeManifestName = "orv.orvbrenmar.host.json";
inline constexpr const char* kFirefoxManifestName = "orv.orvbrenmar.host.firefox.json";
inline constexpr const char* kHostProgramName = "ORVBrenmarHost";

// Exit codes besides 0 (both manifests rewritten).
inline constexpr int kNoOwnPath = 1;
inline constexpr int kManifestUnreadable = 2;
inline constexpr int kNoPathMember = 3;
inline constexpr int kManifestUnwritable = 4;
// Arguments were given; nothing was touched. The same number as an
// unreadable manifest, as usage errors have by custom.
inline constexpr int kUsage = 2;

// The whole run for a program whose own executable is `ownExecutable`:
// the Chrome manifest first, the Firefox one only when that succeeded.
int RunManifestWriter(const std::string& ownExecutable, std::ostream& out);

// Rewrites the "path" member of one manifest; 0 or one of the codes above.
int FixManifest(const std::string& manifestPath, const std::string& hostPath, std::ostream& out);

// True when the file is a regular file of at most 1 MiB that is not empty.
bool ReadTextFile(const std::string& path, std::string& text);
// Replaces the file (the target of a link) through a temporary file in its
// folder, keeping its mode and owner; the old content stays on failure, and
// errno then says why.
bool WriteTextFile(const std::string& path, const std::string& text);

// The narrow text as UTF-8, through wide characters; empty when it is not
// valid in the narrow code page.
std::string ConvertAnsiToUtf8(const std::string& text);
// The text as the body of a JSON string.
std::string EscapeJsonString(const std::string& text);
// `path" : "` followed by the escaped path: what goes after the opening
// quote of the member's name.
std::string MakePathMember(const std::string& escapedPath);

// The program's own executable, or empty when the system does not say.
std::string OwnExecutablePath();

}  // namespace orv::tools
