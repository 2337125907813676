// Process-wide values of the host program.
#pragma once

#include <string>

#include "host/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

// The product's registry key, the other product's key, and the distribution
// id used when neither names one.
extern std::string g_hostRegistryKey;
extern std::string g_tallowboxRegistryKey;
extern std::string g_defaultDistribution;

}  // namespace ORVBRENMARHOST_NAMESPACE
