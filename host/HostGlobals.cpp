#include "host/HostGlobals.h"

namespace ORVBRENMARHOST_NAMESPACE {

std::string g_hostRegistryKey = "SOFTWARE\\ORV\\Orv BrenmarHost";
std::string g_tallowboxRegistryKey = "SOFTWARE\\ORV\\Tallowbox";
std::string g_defaultDistribution = "default";

}  // namespace ORVBRENMARHOST_NAMESPACE
