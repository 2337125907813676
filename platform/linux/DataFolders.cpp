#include "platform/DataFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Environment.h"

namespace orv::platform {

namespace {

std::string HomePath() {
    std::string home = EnvValue("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

}  // namespace

std::string DataRootPath() {
    // Relative values are ignored, as the XDG rules ask.
    for (const char* name : {"ORV_PROGRAMDATA", "XDG_DATA_HOME"}) {
        std::string value = EnvValue(name);
        if (!value.empty() && value.front() == '/') return StripTrailingSlashes(value);
    }
    std::string home = HomePath();
    if (home.empty()) return {};
    return StripTrailingSlashes(home) + "/.local/share";
}

std::string ProductDataPath() {
    std::string root = DataRootPath();
    return root.empty() ? std::string() : root + "/Orv BrenmarHost";
}

bool MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) return false;
    // The umask may have taken bits away; the folder just made is set
    // through a descriptor, so a link put in its place is not followed.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && fchmod(fd, 0755) == 0;
    int saved = errno;
    if (fd >= 0) close(fd);
    errno = saved;
    return ok;
}

std::string MakeUniqueFolder(const std::string& prefix) {
    std::string path = prefix + "XXXXXX";
    if (!mkdtemp(path.data())) return {};
    return path;
}

bool CreateFolderTree(const std::string& path) {
    if (path.empty()) return false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (!MakeFolder(part) && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace orv::platform
