#include "host/HostGlobals.h"

#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

std::string g_hostRegistryKey = "SOFTWARE\\ORV\\Orv BrenmarHost";
std::string g_tallowboxRegistryKey = "SOFTWARE\\ORV\\Tallowbox";
std::string g_defaultDistribution = "default";
std::string g_chromeManifestRegistryKey =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host";
std::string g_mozillaManifestRegistryKey =
    "SOFTWARE\\Mozilla\\NativeMessagingHosts\\orv.orvbrenmar.host";

// Built without a name it needs none of the logging library's globals.
Logger* g_hostLogger = new Logger(nullptr);
std::string g_hostDirectory;
Receiver* g_receiver = nullptr;

}  // namespace ORVBRENMARHOST_NAMESPACE

namespace {

// A root logger still set when the program ends is released with it.
struct RootLoggerRelease {
    ~RootLoggerRelease() {
        delete ORVBRENMARHOST_NAMESPACE::g_hostLogger;
        ORVBRENMARHOST_NAMESPACE::g_hostLogger = nullptr;
    }
} g_rootLoggerRelease;

}  // namespace
