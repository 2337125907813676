/*
 * Fetches one URL into a byte vector through a curl-based HTTP client. The constructor starts the
 * client library's OpenSSL layer and the destructor runs its crypto cleanup, so each Download
 * object brackets that library's use. Execute builds a fresh client for every call and sets its
 * size cap, a deadline chosen by Kind from machine settings, the local-address policy, the system
 * proxy, host verification and an optional CA file. A client exception is logged with a redacted
 * URL, drops any partial body and is raised again as HostException kHostDownload.
 */
#include "bridge/Download.h"

#include <climits>

#include "host/HostException.h"
#include "host/HostSettings.h"
#include "host/TextUtils.h"
#include "httpclient/CurlHttpClient.h"
#include "httpclient/HttpClientException.h"
#include "httpclient/HttpClientLib.h"
#include "httpclient/OpenSSLHooks.h"
#include "httpclient/SystemProxy.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

constexpr int kConfigDeadlineSeconds = 60;
constexpr int kPackageDeadlineSeconds = 600;

// Reads the machine setting for the kind, with its default as fallback: an unset
// "PackageDownloadTimeout" gives 600, and a stored 4294967295 exceeds INT_MAX, so 600 is returned
// instead.
int DeadlineSeconds(Download::Kind kind) {
    const bool package = kind == Download::Package;
    const int fallback = package ? kPackageDeadlineSeconds : kConfigDeadlineSeconds;
    const unsigned long seconds =
        GetMachineLimit(package ? "PackageDownloadTimeout" : "ConfigDownloadTimeout", fallback);
    // A DWORD past INT_MAX would turn negative: the default holds.
    return seconds > static_cast<unsigned long>(INT_MAX) ? fallback : static_cast<int>(seconds);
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
    // The vector starts empty, so a reused buffer never mixes an earlier body with this one.
    out.clear();
    ORVHttpClientLib::CurlHttpClient client;
    client.MaxResponseSize = static_cast<std::size_t>(maxSize);
    client.TotalTimeout = DeadlineSeconds(kind);
    // A page chooses the address: without this the host could be made to
    // probe the user's own machine.
    client.AllowLocalAddresses = GetMachineLimit("AllowLocalDownloads", 0) == 1;
    client.BodyTarget = &out;
    client.UseSystemProxy = true;
    client.VerifyHost = IsVerifyHostCertEnabled();
    // Only a configured CA file is passed on; an empty result leaves the client's CA setting as it
    // was.
    if (std::string caFile = GetCaFile(); !caFile.empty())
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
        // shrink_to_fit releases the partial body's capacity as well as its bytes before the
        // exception leaves.
        out.clear();
        out.shrink_to_fit();
        ThrowHostException(kHostDownload, "DownloadFileFromURL(): http status code: " +
                                              std::to_string(e.GetCode()));
    }
    logger->DebugF(L"Execute: Http body size: %lu", static_cast<unsigned long>(out.size()));
}

}  // namespace ORVBRENMARHOST_NAMESPACE
