// Where the system proxy settings come from: the current user's proxy
// configuration and the proxy that an automatic configuration gives for one
// URL. On Linux the settings are GNOME's (through GIO) when the session is a
// GNOME one, else the proxy environment variables; automatic configuration
// is resolved with libproxy where it is built in.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ORVHttpClientLib {

struct UserProxyConfig {
    bool autoDetect = false;
    std::wstring autoConfigUrl;  // empty: none
    bool hasProxy = false;
    std::wstring proxy;  // ';'-separated entries, "host:port" or "scheme=host:port"
    bool hasBypass = false;
    std::wstring bypass;  // ';'-separated host patterns
    // The bypass is an environment no_proxy list (see NoProxyMatch), not
    // ';'-separated patterns.
    bool bypassIsNoProxy = false;
};

// When a request's time is up; detection counts against it.
using ProxyDeadline = std::chrono::steady_clock::time_point;

// How an automatic configuration answered.
enum class ProxyLookup {
    Found,     // the list is the answer (empty: no proxy)
    Failed,    // no answer: the static settings decide
    TimedOut,  // no answer by the deadline
};

class ProxyConfigSource {
  public:
    virtual ~ProxyConfigSource() = default;
    // False when the configuration could not be read.
    virtual bool GetUserConfig(UserProxyConfig& config) = 0;
    // The ';'-separated proxies for the URL by automatic configuration (the
    // given script, or detection when it is empty), waited for no later
    // than `deadline`.
    virtual ProxyLookup GetProxyForUrl(const std::wstring& url, const std::wstring& autoConfigUrl,
                                       std::wstring& proxies, ProxyDeadline deadline) = 0;
};

// The source of this machine's settings.
ProxyConfigSource& GetSystemProxyConfigSource();

// The proxy environment variables (lower case first, then upper case) as a
// configuration: "http=" and "https=" entries, or the all_proxy value alone;
// no_proxy is the bypass as it stands.
UserProxyConfig ProxyConfigFromEnvironment();

// libproxy's answer ("http://host:port", ..., "direct://") as a proxy list:
// the entries before the first direct one, joined by ';'.
std::wstring ProxyListFromUrls(const std::vector<std::string>& urls);

}  // namespace ORVHttpClientLib
