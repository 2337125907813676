// Where the host keeps its data: logs, installed libraries and update staging.
// The Linux form of Windows' common application-data folder belongs to the
// user the host runs as.
#pragma once

#include <string>

namespace orv::platform {

// $ORV_PROGRAMDATA, else $XDG_DATA_HOME, else ~/.local/share; no trailing '/'.
// Empty when none of them can be determined.
std::string DataRootPath();

// The product folder below the data root: ".../Orv BrenmarHost".
std::string ProductDataPath();

// Creates one folder with mode 0755 whatever the umask, so that the other
// users a folder is shared with can still reach it. False with mkdir's errno
// (EEXIST included) when it was not created.
bool MakeFolder(const std::string& path);

// Creates a folder no one else has: `prefix` and six characters chosen so
// that the name is new, mode 0700. Its path, or empty with errno.
std::string MakeUniqueFolder(const std::string& prefix);

// Creates every missing folder of `path` as MakeFolder does (never
// world-writable). True when the folder exists afterwards.
bool CreateFolderTree(const std::string& path);

}  // namespace orv::platform
