// The system proxy for another library's own libcurl transfer: the same
// decision this library's requests take with UseSystemProxy (one reading of
// the desktop settings and the proxy variables for the whole program, the
// same bypass and credentials), so that libcurl never reads the variables
// itself and never sees a password inside an address it may quote.
#pragma once

#include <curl/curl.h>

#include <string>

#include "httpclient/ProxyConfigSource.h"

namespace ORVHttpClientLib {

enum class ProxyRoute {
    Direct,    // no proxy applies; the transfer goes straight to the server
    Proxy,     // the proxy and its credentials are set on the transfer
    TimedOut,  // automatic configuration gave no answer by the deadline
    Failed,    // the settings could not be used
};

// Sets the proxy options of `curl` for a request to `url` (narrow text).
ProxyRoute RouteBySystemProxy(CURL* curl, const std::string& url, ProxyDeadline deadline);

}  // namespace ORVHttpClientLib
