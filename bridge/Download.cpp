#include "bridge/Download.h"

#include "host/HostException.h"
#include "host/HostGlobals.h"
#include "host/HostSettings.h"
#include "host/Logger.h"
#include "host/TextUtils.h"
#include "host/WinRegistry.h"
#include "httpclient/CurlHttpClient.h"
#include "httpclient/HttpClientException.h"
#include "httpclient/HttpClientLib.h"
#include "httpclient/OpenSSLHooks.h"
#include "httpclient/SystemProxy.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// An administrator's CA file for library servers ("CaFile", machine settings
// only, as it decides whom the host trusts); empty keeps the system's store.
std::string ConfiguredCaFile() {
    try {
        if (WinRegistry::keyExists(WinRegistry::LocalMachine, 0, g_hostRegistryKey))
            return WinRegistry::getStringValue(WinRegistry::LocalMachine, 0, g_hostRegistryKey,
                                               "CaFile");
    } catch (const HostException&) {
        // Logged where raised; the system's store stays in force.
    }
    return {};
}

constexpr int kConfigDeadlineSeconds = 60;
constexpr int kPackageDeadlineSeconds = 600;

// A DWORD machine setting of the product key, or -1 when absent or unreadable.
int MachineDword(const char* name) {
    try {
        if (WinRegistry::keyExists(WinRegistry::LocalMachine, 0, g_hostRegistryKey))
            return WinRegistry::getDwordValue(WinRegistry::LocalMachine, 0, g_hostRegistryKey,
                                              name);
    } catch (const HostException&) {
        // Logged where raised; the default holds.
    }
    return -1;
}

int DeadlineSeconds(Download::Kind kind) {
    const bool package = kind == Download::Package;
    int seconds = MachineDword(package ? "PackageDownloadTimeout" : "ConfigDownloadTimeout");
    if (seconds > 0) return seconds;
    return package ? kPackageDeadlineSeconds : kConfigDeadlineSeconds;
}

}  // namespace

Download::Download() : logger(std::make_unique<Logger>(L"Download")) {
    ORVHttpClientLib::ORV_OpenSSL_SSL_Startup();
}

Download::~Download() {
    ORVHttpClientLib::ORV_OpenSSL_Crypto_Cleanup();
    logger.reset();
}

void Download::Execute(const std::wstring& url, std::vector<char>& out, uint64_t maxSize,
                       Kind kind) {
    out.clear();
    ORVHttpClientLib::CurlHttpClient client;
    client.MaxResponseSize = static_cast<std::size_t>(maxSize);
    client.TotalTimeout = DeadlineSeconds(kind);
    // A page chooses the address: without this the host could be made to
    // probe the user's own machine.
    client.AllowLocalAddresses = MachineDword("AllowLocalDownloads") == 1;
    client.BodyTarget = &out;
    client.UseSystemProxy = true;
    client.VerifyHost = IsVerifyHostCertEnabled();
    if (std::string caFile = ConfiguredCaFile(); !caFile.empty())
        ORVHttpClientLib::SetDefaultCaFile(caFile);
    try {
        client.Get(url.c_str());
    } catch (const ORVHttpClientLib::HttpClientException& e) {
        // A user name and password in the URL stay out of the log.
        std::wstring logged =
            NarrowToWide(ORVHttpClientLib::RedactUrl(WideToNarrow(url.c_str(), "UTF-8")), "UTF-8");
        logger->DebugF(L"Execute: file: %ls, response status: %lu, response message: %ls",
                       logged.c_str(), static_cast<unsigned long>(e.GetCode()),
                       e.GetMessage().c_str());
        out.clear();
        out.shrink_to_fit();
        ThrowHostException(
            10019, "DownloadFileFromURL(): http status code: " + std::to_string(e.GetCode()));
    }
    logger->DebugF(L"Execute: Http body size: %lu", static_cast<unsigned long>(out.size()));
}

}  // namespace ORVBRENMARHOST_NAMESPACE
