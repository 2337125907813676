// Tamsel: writes the full path of the host installed beside it into the
// "path" member of the two native-messaging manifests in its folder, so that
// browsers start the host from where it actually is.
#pragma once

#include <iostream>
#include <ostream>
#include <string>

namespace orv::tools {

inline constexpr const char* kChromeManifestName = "orv.orvbrenmar.host.json";
inline constexpr const char* kFirefoxManifestName = "orv.orvbrenmar.host.firefox.json";
inline constexpr const char* kHostProgramName = "ORVBrenmarHost";

// Exit codes besides 0 (both manifests rewritten).
// X(name, code, meaning)
#define ORV_MANIFEST_EXIT_MAP(X)                                 \
    X(kNoOwnPath, 1, "the tool's own path cannot be determined") \
    X(kManifestUnreadable, 2, "a manifest cannot be read")       \
    X(kNoPathMember, 3, "a manifest has no \"path\" member")     \
    X(kManifestUnwritable, 4, "a manifest cannot be written")

enum ManifestExitCode : int {
#define ORV_MANIFEST_EXIT_ENUM(name, code, meaning) name = code,
    ORV_MANIFEST_EXIT_MAP(ORV_MANIFEST_EXIT_ENUM)
#undef ORV_MANIFEST_EXIT_ENUM
};

// The whole run for a program whose own executable is `ownExecutable`:
// the Chrome manifest first, the Firefox one only when that succeeded. The
// outcome lines go to `out`; why a save failed, to `err`.
int RunManifestWriter(const std::string& ownExecutable, std::ostream& out,
                      std::ostream& err = std::cerr);

// Rewrites the "path" member of one manifest; 0 or one of the codes above.
int FixManifest(const std::string& manifestPath, const std::string& hostPath, std::ostream& out,
                std::ostream& err = std::cerr);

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
