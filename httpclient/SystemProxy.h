// System proxy detection for one request: the source of the settings, the
// choice of the proxy for the URL, the bypass list, and the libcurl options.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

#include "httpclient/Logger.h"
#include "httpclient/ProxyConfigSource.h"

namespace ORVHttpClientLib {

// Detects the proxy for the URL and sets it on the transfer. True when a
// proxy was set; false means none applies (nothing was set).
bool ApplySystemProxy(CURL* curl, const std::wstring& wideUrl, const std::string& narrowUrl,
                      Logger& logger);

// The proxy that the settings of `source` give for the URL, or none.
std::optional<std::string> SelectSystemProxy(ProxyConfigSource& source, const std::wstring& wideUrl,
                                             const std::string& narrowUrl, Logger& logger);

// The three proxy options: logon credentials (":" with Negotiate or NTLM),
// or the credentials of the proxy URL itself, then the proxy without them.
void ApplyProxyOptions(CURL* curl, const std::string& proxy, Logger& logger);

bool WildcardMatch(const char* pattern, const char* text);
bool SelectSchemeProxy(const std::string& list, std::string& out, const std::string& key);
bool FirstProxyEntry(const std::string& list, std::string& out);
std::vector<std::string> SplitAtSeparator(const std::string& text, char separator);

// The host of a URL as libcurl parses it; the whole text when it does not parse.
std::string HostOfUrl(const std::string& url);
// The URL with any user name and password replaced by "***", for logs.
std::string RedactUrl(const std::string& url);

}  // namespace ORVHttpClientLib
