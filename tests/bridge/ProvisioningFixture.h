// Temporary data and registry folders for provisioning tests: the host's
// data root and its machine settings point into a folder that is removed
// afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/SigningKey.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

namespace orvtest {

// $ORV_PROGRAMDATA and $ORV_REGISTRY_DIR in a fresh folder (0700, root's:
// the machine hive there counts).
class ProvisioningFolders {
  public:
    ProvisioningFolders()
        : root_(folder_.Path()),
          data_("ORV_PROGRAMDATA", root_ + "/data"),
          registry_("ORV_REGISTRY_DIR", root_ + "/registry") {
        std::filesystem::create_directories(root_ + "/data");
        std::filesystem::create_directories(root_ + "/registry");
        SetMachineValues({});
    }
    const std::string& Root() const { return root_; }
    std::string DataRoot() const { return root_ + "/data"; }
    std::string InstallFolder(const std::string& name, const std::string& version) const {
        return DataRoot() + "/Orv BrenmarHost/lib/" + name + "/" + version + "/";
    }

    // Writes the machine hive with string values under the product key (a
    // value "dword:N" as a DWORD); the test servers listen on 127.0.0.1, so
    // local servers are allowed unless `allowLocal` is false.
    void SetMachineValues(const std::vector<std::pair<std::string, std::string>>& values,
                          bool allowLocal = true) const {
        std::ofstream out(root_ + "/registry/HKLM.reg");
        out << "Windows Registry Editor Version 5.00\n\n[SOFTWARE\\ORV\\Orv BrenmarHost]\n";
        if (allowLocal) out << "\"AllowLocalDownloads\"=dword:00000001\n";
        for (const auto& [name, value] : values) {
            if (value.rfind("dword:", 0) == 0)
                out << "\"" << name << "\"=" << value << "\n";
            else
                out << "\"" << name << "\"=\"" << value << "\"\n";
        }
    }
    // Trusts `key` as the administrator's configuration signing key.
    void TrustSigningKey(const TestSigningKey& key) const {
        SetMachineValues(
            {{"ConfigSigningKeyId", key.Id()}, {"ConfigSigningKey", key.PublicKeyBase64()}});
    }

  private:
    orvtest::TempFolder folder_{"orv-provisioning"};
    std::string root_;
    ScopedEnv data_;
    ScopedEnv registry_;
};

}  // namespace orvtest
