/*
 * Points the "path" member of the manifests beside the program at the host executable in the same
 * folder. RunManifestWriter builds the host path from the program's own absolute path and calls
 * FixManifest for each manifest in turn. FixManifest reads the file, turns the host path into an
 * escaped UTF-8 string body, and splices the new member over every top-level "path" found by
 * FindTopLevelMembers. It then saves the result through a temporary file. Progress lines go to
 * out; the reason a save failed goes to err.
 */
#include "tools/manifest/ManifestWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Processes.h"
#include "platform/TextCodec.h"
#include "tools/manifest/JsonMembers.h"

namespace orv::tools {

namespace {

constexpr size_t kMaxManifestBytes = 1 << 20;

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole text converted; false when any of it does not.
bool Convert(const char* to, const char* from, std::string_view in, std::string* out) {
    orv::platform::TextCodec codec(to, from);
    return codec.ConvertAll(in.data(), in.size(), *out, in.size() * 4);
}

}  // namespace

std::string ConvertAnsiToUtf8(const std::string& text) {
    // The narrow code page here is UTF-8; the round trip rejects what is
    // not valid in it.
    std::string wide, utf8;
    // An empty input also comes back empty, so an empty result alone does not tell success from
    // failure.
    if (!Convert("WCHAR_T", "UTF-8", text, &wide) || !Convert("UTF-8", "WCHAR_T", wide, &utf8))
        return {};
    return utf8;
}

std::string EscapeJsonString(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
                    out += code;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// It is spliced in at nameStart, just inside the name's opening quote, and FixManifest adds the
// closing quote, so the old name and value become "path" : "/opt/orv/ORVBrenmarHost".
std::string MakePathMember(const std::string& escapedPath) { return "path\" : \"" + escapedPath; }

bool ReadTextFile(const std::string& path, std::string& text) {
    // Non-blocking, so that a FIFO in the manifest's place cannot stall us.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The file can change between fstat and the reads. So the loop also stops once more than
    // kMaxManifestBytes have arrived, and the empty check below catches a file that shrank to
    // nothing.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<size_t>(st.st_size) <= kMaxManifestBytes;
    std::string content;
    char buffer[8192];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > kMaxManifestBytes) ok = false;
    }
    close(fd);
    if (!ok || content.empty()) return false;
    text = std::move(content);
    return true;
}

bool WriteTextFile(const std::string& path, const std::string& text) {
    // A manifest linked into a browser's folder stays a link.
    std::string target = path;
    // When realpath fails, for instance because the file does not exist, the given path is used as
    // it is.
    if (char* real = realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    const size_t slash = target.find_last_of('/');
    // For /a/b/m.json the temporary file is /a/b/.m.json.XXXXXX, in the target's folder. A bare
    // name gets one relative to the working directory, which matches AT_FDCWD.
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                       "." + FileNameOf(target) + ".XXXXXX";
    orv::platform::ReplaceOptions options;
    options.exactMode = options.keepMode = options.keepOwner = true;
    options.sync = true;
    // The first failure's errno is the one reported.
    const auto done = orv::platform::ReplaceFile(AT_FDCWD, target, temp, options, [&](int fd) {
        return orv::platform::WriteAll(fd, text.data(), text.size());
    });
    if (!done) errno = done.error;
    return static_cast<bool>(done);
}

int FixManifest(const std::string& manifestPath, const std::string& hostPath, std::ostream& out,
                std::ostream& err) {
    std::string text;
    if (!ReadTextFile(manifestPath, text)) {
        out << "cannot open manifest: " << FileNameOf(manifestPath) << std::endl;
        return kManifestUnreadable;
    }
    out << "manifest opened" << std::endl;
    const std::string escaped = EscapeJsonString(ConvertAnsiToUtf8(hostPath));
    out << "path with double slash: " << escaped << std::endl;

    const auto members = FindTopLevelMembers(text, "path");
    if (!members || members->empty()) {
        out << "path in manifest not found" << std::endl;
        return kNoPathMember;
    }
    // From the last one back, so that earlier offsets stay right.
    const std::string replacement = MakePathMember(escaped) + "\"";
    for (auto it = members->rbegin(); it != members->rend(); ++it)
        text.replace(it->nameStart, it->valueEnd - it->nameStart, replacement);

    if (!WriteTextFile(manifestPath, text)) {
        // errno is saved at once, because the writes to out can change it before strerror reads
        // it.
        const int error = errno;
        out << "unable to save manifest" << std::endl;
        err << "Tamsel: " << manifestPath << ": " << std::strerror(error) << std::endl;
        return kManifestUnwritable;
    }
    return 0;
}

int RunManifestWriter(const std::string& ownExecutable, std::ostream& out, std::ostream& err) {
    const size_t slash = ownExecutable.find_last_of('/');
    // For /opt/orv/Tamsel the last slash is at index 8, giving /opt/orv/ORVBrenmarHost; a name
    // without a slash gives an empty host path.
    const std::string hostPath = slash == std::string::npos
                                     ? std::string()
                                     : ownExecutable.substr(0, slash + 1) + kHostProgramName;
    // A host path that is not valid text would be written as nothing.
    if (hostPath.empty() || ownExecutable.front() != '/' || ConvertAnsiToUtf8(hostPath).empty()) {
        out << "unable to get own path" << std::endl;
        return kNoOwnPath;
    }
    const std::string folder = ownExecutable.substr(0, slash + 1);
    int result = FixManifest(folder + kChromeManifestName, hostPath, out, err);
    // The first nonzero code is the one returned.
    if (result == 0) result = FixManifest(folder + kFirefoxManifestName, hostPath, out, err);
    return result;
}

std::string OwnExecutablePath() { return orv::platform::ExecutablePath(); }

}  // namespace orv::tools
