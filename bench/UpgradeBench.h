// The upgrade library's configuration as the benchmarks use it: a program
// folder and a download folder below `dir`, the update server at `address`.
#pragma once

#include <filesystem>
#include <string>

#include "support/UpgradeConfig.h"

namespace orvbench {

inline Config UpgradeConfig(const std::string& address, const std::filesystem::path& dir,
                            const std::string& schemas) {
    return orvtest::MakeConfig(orvtest::Wide((dir / "program").string()),
                               orvtest::Wide((dir / "download").string()), address, schemas);
}

}  // namespace orvbench
