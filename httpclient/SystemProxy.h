// System proxy detection for one request: the source of the settings, the
// choice of the proxy for the URL, the bypass list, and the libcurl options.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

#include "httpclient/Logger.h"
#include "httpclient/PercentEncode.h"
#include "httpclient/ProxyConfigSource.h"

namespace ORVHttpClientLib {

// Detects the proxy for the URL and sets it on the transfer. True when a
// proxy was set; false means none applies (nothing was set). Throws
// kHttpTimeout when automatic configuration gives no answer by `deadline`.
bool ApplySystemProxy(CURL* curl, const std::wstring& wideUrl, const std::string& narrowUrl,
                      Logger& logger, ProxyDeadline deadline);

// The proxy that the settings of `source` give for the URL, or none; the
// time-out as above.
std::optional<std::string> SelectSystemProxy(ProxyConfigSource& source, const std::wstring& wideUrl,
                                             const std::string& narrowUrl, Logger& logger,
                                             ProxyDeadline deadline = ProxyDeadline::max());

// The three proxy options: logon credentials (":" with Negotiate or NTLM),
// or the credentials of the proxy URL itself, then the proxy without them.
void ApplyProxyOptions(CURL* curl, const std::string& proxy, Logger& logger);

// A proxy address taken apart: everything before its last '@' after the
// scheme is the user and password (percent-decoded), so that a '#', '/',
// ';' or blank in a password written as it is still counts as password.
struct ProxyAddress {
    std::string url;  // the address without user and password
    bool hasCredentials = false;
    std::string user;
    std::string password;
    ~ProxyAddress();
};
ProxyAddress SplitProxyAddress(const std::string& proxy);

// Sets the proxy user and password so that they reach the proxy exactly as
// given (libcurl percent-decodes these options).
void SetProxyCredentials(CURL* curl, const std::string& user, const std::string& password);

bool WildcardMatch(const char* pattern, const char* text);
// A bypass entry against a host: the wildcard pattern, or, for a host that
// is an IP address, an address ("::1", "[::1]") or a range ("127.0.0.0/8").
bool BypassEntryMatches(const std::string& entry, const std::string& host);
// The entry of a no_proxy list that the host matches, read as curl and the
// other Linux tools read it: entries separated by commas or blanks; a name
// covers itself and its subdomains, without case and without a leading or
// trailing dot; an address or range ("10.0.0.0/8", "::1", "[::1]") covers
// hosts of its family in it; the list "*" alone covers every host.
std::optional<std::string> NoProxyMatch(const std::string& list, const std::string& host);
bool SelectSchemeProxy(const std::string& list, std::string& out, const std::string& key);
bool FirstProxyEntry(const std::string& list, std::string& out);
std::vector<std::string> SplitAtSeparator(const std::string& text, char separator);

// The host of a URL as libcurl parses it; the whole text when it does not parse.
std::string HostOfUrl(const std::string& url);
// The URL with any user name and password replaced by "***", for logs.
std::string RedactUrl(const std::string& url);
// The same for a proxy address, by the rule of SplitProxyAddress.
std::string RedactProxyUrl(const std::string& proxy);

}  // namespace ORVHttpClientLib
