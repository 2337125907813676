// Reads of the host's settings from the registry, with Windows' rules: a
// missing DWORD reads as -1, a missing string as "". Every failure is
// HostException kHostRegistry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "logging/HostNamespace.h"
#include "platform/Registry.h"

namespace ORVBRENMARHOST_NAMESPACE {

typedef uint32_t REGSAM;
// Asks for the 64-bit view of a 32-bit program's registry; there is one view
// here, so it changes nothing, but callers keep saying what they mean.
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;

class WinRegistry {
  public:
    enum RegistryRoot { CurrentUser = 0, LocalMachine = 1 };

    static orv::platform::Hive getPredefinedKey(RegistryRoot root);
    static bool keyExists(RegistryRoot root, REGSAM extra, const std::string& key);
    static int getDwordValue(RegistryRoot root, REGSAM extra, const std::string& key,
                             const std::string& valueName);
    // keyExists, then getDwordValue, from one read of the hive: nothing when
    // the key does not exist.
    static std::optional<int> findDwordValue(RegistryRoot root, const std::string& key,
                                             const std::string& valueName);
    static std::string getStringValue(RegistryRoot root, REGSAM extra, const std::string& key,
                                      const std::string& valueName);
};

}  // namespace ORVBRENMARHOST_NAMESPACE
