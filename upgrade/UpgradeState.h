// The library's process-wide state, shared by the API and the hand-off.
#pragma once

#include <string>
#include <vector>

#include "upgrade/Config.h"

extern Config g_config;

// The version's components joined by ".".
std::wstring VersionToString(const std::vector<unsigned int>& version);
