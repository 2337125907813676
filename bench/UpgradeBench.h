// The upgrade library's configuration as the benchmarks use it: a program
// folder and a download folder below `dir`, the update server at `address`.
#pragma once

#include <filesystem>
#include <string>

#include "upgrade/Config.h"

namespace orvbench {

inline Config UpgradeConfig(const std::string& address, const std::filesystem::path& dir,
                            const std::string& schemas) {
    Config config;
    config.setClientApp("Orv BrenmarHost");
    config.setDistroID("default");
    config.setAddress(address);
    config.setAgentName(L"ORVBrenmarHost");
    std::string program = (dir / "program").string(), download = (dir / "download").string();
    config.setProgramPath(std::wstring(program.begin(), program.end()));
    config.setDllPath(std::wstring(program.begin(), program.end()));
    config.setDownloadPath(std::wstring(download.begin(), download.end()));
    config.setVersion({3, 1, 1, 1});
    config.setLang(Jiny);
    config.setRelaxNGPath(schemas);
    return config;
}

}  // namespace orvbench
