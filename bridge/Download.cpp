#include "bridge/Download.h"

#include <curl/curl.h>

#include "bridge/LibraryConfig.h"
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

}  // namespace

Download::Download() : logger(std::make_unique<Logger>(L"Download")) {
    ORVHttpClientLib::ORV_OpenSSL_SSL_Startup();
}

Download::~Download() {
    ORVHttpClientLib::ORV_OpenSSL_Crypto_Cleanup();
    logger.reset();
}

void Download::Execute(const std::wstring& url, std::vector<char>& out, uint64_t maxSize) {
    out.clear();
    ORVHttpClientLib::CurlHttpClient client;
    client.MaxResponseSize = static_cast<std::size_t>(maxSize);
    client.UseSystemProxy = true;
    client.VerifyHost = IsVerifyHostCertEnabled();
    if (std::string caFile = ConfiguredCaFile(); !caFile.empty())
        ORVHttpClientLib::SetDefaultCaFile(caFile);
    std::vector<unsigned char> body;
    try {
        body = client.Get(url.c_str());
    } catch (const ORVHttpClientLib::HttpClientException& e) {
        // A user name and password in the URL stay out of the log.
        std::wstring logged =
            NarrowToWide(ORVHttpClientLib::RedactUrl(WideToNarrow(url.c_str(), "UTF-8")), "UTF-8");
        logger->DebugF(L"Execute: file: %ls, response status: %lu, response message: %ls",
                       logged.c_str(), static_cast<unsigned long>(e.GetCode()),
                       e.GetMessage().c_str());
        ThrowHostException(
            10019, "DownloadFileFromURL(): http status code: " + std::to_string(e.GetCode()));
    }
    out.assign(body.begin(), body.end());
    logger->DebugF(L"Execute: Http body size: %lu", static_cast<unsigned long>(out.size()));
}

void LibraryConfig::DownloadConfigFile(const std::wstring& url) {
    Download download;
    download.Execute(url, data, kMaxConfigSize);
}

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
};

}  // namespace

std::string LibraryConfig::ResolvePackageURL(const std::wstring& libraryURL,
                                             const std::wstring& configURL) {
    const std::string library = WideToNarrow(libraryURL.c_str(), "UTF-8");
    const std::string config = WideToNarrow(configURL.c_str(), "UTF-8");
    UrlHandle url;
    CURLUcode rc = CURLUE_OUT_OF_MEMORY;
    if (url.handle) {
        if (StartsWith(library, "www.")) {
            rc = curl_url_set(url.handle, CURLUPART_URL, library.c_str(), CURLU_GUESS_SCHEME);
        } else if (StartsWith(library, "http://") || StartsWith(library, "https://")) {
            rc = curl_url_set(url.handle, CURLUPART_URL, library.c_str(), 0);
        } else {
            // Relative to the configuration's own address, as a browser resolves a link.
            rc = curl_url_set(url.handle, CURLUPART_URL, config.c_str(), 0);
            if (rc == CURLUE_OK) rc = curl_url_set(url.handle, CURLUPART_URL, library.c_str(), 0);
        }
    }
    char* scheme = nullptr;
    char* full = nullptr;
    std::string result;
    if (rc == CURLUE_OK && curl_url_get(url.handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::string(scheme) == "http" || std::string(scheme) == "https") &&
        curl_url_get(url.handle, CURLUPART_URL, &full, 0) == CURLUE_OK)
        result = full;
    curl_free(scheme);
    curl_free(full);
    if (result.empty())
        ThrowHostException(
            10019, "DownloadLibraryZip(): package URL is not an http or https URL: " + library);
    return result;
}

void LibraryConfig::DownloadLibraryZip(const std::wstring& packageURL,
                                       const std::wstring& configURL) {
    std::wstring url = NarrowToWide(ResolvePackageURL(packageURL, configURL), "UTF-8");
    Download download;
    download.Execute(url, zipData, maxPackageSize);
}

}  // namespace ORVBRENMARHOST_NAMESPACE
