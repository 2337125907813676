// Process-wide values of the host program.
#pragma once

#include <string>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;
class Receiver;

// The product's registry key, the other product's key, and the distribution
// id used when neither names one.
extern std::string g_hostRegistryKey;
extern std::string g_tallowboxRegistryKey;
extern std::string g_defaultDistribution;

// The browsers' manifest keys; the host itself never reads them.
extern std::string g_chromeManifestRegistryKey;
extern std::string g_mozillaManifestRegistryKey;

// The root logger: inert until start-up installs the logging operations.
extern Logger* g_hostLogger;
// The program's folder, UTF-8, with its trailing separator.
extern std::string g_hostDirectory;
// The one receiver while the host serves messages.
extern Receiver* g_receiver;

}  // namespace ORVBRENMARHOST_NAMESPACE
