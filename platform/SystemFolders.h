// The folders that Windows calls its system folder and the folder of its COM
// servers: an update may carry files for them beside the program folder.
// Both are set by the machine's set-up (or by tests); unset, they read the
// environment, then a fixed default.
#pragma once

#include <string>

namespace orv::platform {

// $ORV_SYSTEM_FOLDER, else "/usr/local/lib/orv/system"; no trailing '/'.
std::string SystemFolder();
// $ORV_SYSTEM_COM_FOLDER, else the system folder.
std::string SystemComFolder();

// Overrides both; an empty text returns to the environment and default.
void SetSystemFolders(const std::string& system, const std::string& com);

}  // namespace orv::platform
