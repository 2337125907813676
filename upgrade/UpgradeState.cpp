// The library's configuration, read by every entry point.
#include "upgrade/UpgradeState.h"

Config g_config;

std::wstring VersionToString(const std::vector<unsigned int>& version) {
    std::wstring text;
    for (size_t i = 0; i < version.size(); ++i) {
        if (i > 0) text += L".";
        text += std::to_wstring(version[i]);
    }
    return text;
}
