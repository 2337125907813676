/*
 * Routes one libcurl transfer by the system proxy settings. It clears any proxy and bypass list on
 * the handle, converts the address to wide text, and lets ApplySystemProxy set the options. Its
 * answer and its exceptions are mapped to a ProxyRoute.
 */
#include "httpclient/SystemProxyRoute.h"

#include "httpclient/HttpClientErrors.h"
#include "httpclient/HttpClientException.h"
#include "httpclient/Logger.h"
#include "httpclient/SystemProxy.h"
#include "httpclient/TextConvert.h"

namespace ORVHttpClientLib {

ProxyRoute RouteBySystemProxy(CURL* curl, const std::string& url, ProxyDeadline deadline) {
    Logger logger(L"SystemProxyRoute");
    // Whether a host bypasses the proxy is decided here alone.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    // An empty proxy string keeps libcurl from using a proxy of its own, such as one from the
    // environment, when no proxy is set afterwards.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    try {
        const std::wstring wideUrl = orvstd::ConvertToWide(url, "char");
        return ApplySystemProxy(curl, wideUrl, url, logger, deadline) ? ProxyRoute::Proxy
                                                                      : ProxyRoute::Direct;
    } catch (const HttpClientException& e) {
        // Only the timeout code gives TimedOut; every other library error counts as Failed.
        return e.GetCode() == kHttpTimeout ? ProxyRoute::TimedOut : ProxyRoute::Failed;
    } catch (const orvstd::ORVException&) {
        return ProxyRoute::Failed;
    }
}

}  // namespace ORVHttpClientLib
