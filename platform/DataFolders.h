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

// Creates every missing folder of `path` with mode 0755 (never world-writable).
// True when the folder exists afterwards.
bool CreateFolderTree(const std::string& path);

}  // namespace orv::platform
