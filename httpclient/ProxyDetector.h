// Automatic proxy configuration through libproxy, on threads of its own.
// libproxy fetches the script itself and knows no time limit: a script
// server that accepts and never answers would otherwise hold the request,
// the thread that made it and, at the end, the host's exit. A caller waits
// only until its own deadline; a lookup still running then is left to
// finish, or not, on its thread, and the next lookup goes to a fresh one.
#pragma once

#include <string>
#include <vector>

#include "httpclient/ProxyConfigSource.h"

namespace ORVHttpClientLib {

// libproxy's answer for the URL ("http://host:port", ..., "direct://").
ProxyLookup DetectProxyWithLibproxy(const std::string& url, ProxyDeadline deadline,
                                    std::vector<std::string>& proxies);

// Lookup threads stuck in libproxy at most; past them a lookup waits for one
// of them to come back.
constexpr int kMostProxyDetectors = 4;

}  // namespace ORVHttpClientLib
