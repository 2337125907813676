#include "httpclient/SystemProxy.h"

#include <openssl/crypto.h>

#include <memory>

#include "httpclient/TextConvert.h"

namespace ORVHttpClientLib {

namespace {

constexpr size_t kProxyListLimit = 255;

// Proxy lists are used up to their first 255 bytes.
std::string NarrowProxyList(const std::wstring& list) {
    std::string narrow = orvstd::ConvertToNarrow(list, "char");
    if (narrow.size() > kProxyListLimit) narrow.resize(kProxyListLimit);
    return narrow;
}

std::optional<std::string> SelectByScheme(const std::string& list, const std::string& narrowUrl) {
    std::string selected;
    bool https = narrowUrl.compare(0, 5, "https") == 0;
    const char* first = https ? "https=" : "http=";
    const char* second = https ? "http=" : "https=";
    if (SelectSchemeProxy(list, selected, first) || SelectSchemeProxy(list, selected, second))
        return selected;
    return std::nullopt;
}

struct CurlUrl {
    CurlUrl() : handle(curl_url()) {}
    ~CurlUrl() { curl_url_cleanup(handle); }
    CURLU* handle;
};

std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    std::string text;
    if (curl_url_get(url, part, &value, flags) == CURLUE_OK && value) text = value;
    if (value) {
        OPENSSL_cleanse(value, text.size());
        curl_free(value);
    }
    return text;
}

// A proxy list for the log: each entry without its credentials.
std::wstring LoggedProxyList(const std::wstring& list) {
    std::string redacted;
    for (const std::string& entry : SplitAtSeparator(orvstd::ConvertToNarrow(list, "char"), ';')) {
        if (!redacted.empty()) redacted += ";";
        size_t equals = entry.find('=');
        size_t scheme = entry.find("://");
        if (equals != std::string::npos && (scheme == std::string::npos || equals < scheme))
            redacted += entry.substr(0, equals + 1) + RedactUrl(entry.substr(equals + 1));
        else
            redacted += RedactUrl(entry);
    }
    return orvstd::ConvertToWide(redacted, "char");
}

}  // namespace

std::string HostOfUrl(const std::string& url) {
    CurlUrl parsed;
    if (!parsed.handle || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(),
                                       CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return url;
    std::string host = Part(parsed.handle, CURLUPART_HOST);
    return host.empty() ? url : host;
}

std::string RedactUrl(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return url;
    return url.substr(0, start) + "***" + url.substr(at);
}

bool WildcardMatch(const char* pattern, const char* text) {
    // Greedy match with one back-tracking point: the same answers as trying
    // every suffix after a '*', without the exponential cost.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || (*pattern && *pattern == *text)) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool SelectSchemeProxy(const std::string& list, std::string& out, const std::string& key) {
    size_t at = list.find(key);
    if (at == std::string::npos) return false;
    size_t start = at + key.size();
    size_t end = list.find(';', start);
    out = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

bool FirstProxyEntry(const std::string& list, std::string& out) {
    size_t end = list.find(';');
    if (end == std::string::npos) return false;
    out = list.substr(0, end);
    return true;
}

std::vector<std::string> SplitAtSeparator(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::optional<std::string> SelectSystemProxy(ProxyConfigSource& source, const std::wstring& wideUrl,
                                             const std::string& narrowUrl, Logger& logger) {
    logger.Debug(L"Detecting proxy from system config");
    UserProxyConfig config;
    bool haveConfig = source.GetUserConfig(config);
    if (!haveConfig) config = UserProxyConfig{};

    bool automatic = !haveConfig || !config.autoConfigUrl.empty() || config.autoDetect;
    if (automatic) {
        std::wstring proxies;
        std::wstring script = haveConfig ? config.autoConfigUrl : std::wstring();
        if (source.GetProxyForUrl(wideUrl, script, proxies) && !proxies.empty()) {
            logger.DebugF(L"Auto proxy, configuration of proxy includes %ls",
                          LoggedProxyList(proxies).c_str());
            std::string list = NarrowProxyList(proxies);
            if (list.find('=') != std::string::npos) return SelectByScheme(list, narrowUrl);
            std::string first;
            return FirstProxyEntry(list, first) ? first : list;
        }
    }

    if (!config.hasProxy || config.proxy.empty()) {
        logger.Debug(L"There is no auto proxy and no manually configured proxy");
        return std::nullopt;
    }
    logger.DebugF(L"Configuration of system proxy includes %ls",
                  LoggedProxyList(config.proxy).c_str());
    std::string list = NarrowProxyList(config.proxy);
    std::string host = HostOfUrl(narrowUrl);
    bool bypassed = false;
    if (host == "localhost" || host == "127.0.0.1") {
        bypassed = true;
        logger.DebugF(L"Detected localhost, not using proxy, hostname is: %ls",
                      orvstd::ConvertToWide(host, "char").c_str());
    }
    std::string bypass =
        config.hasBypass ? orvstd::ConvertToNarrow(config.bypass, "char") : std::string();
    if (!bypassed && !bypass.empty()) {
        logger.DebugF(L"List of hosts where the proxy is not used: %ls", config.bypass.c_str());
        for (const std::string& entry : SplitAtSeparator(bypass, ';')) {
            if (WildcardMatch(entry.c_str(), host.c_str())) {
                bypassed = true;
                logger.DebugF(L"ProxyByPass matching: %ls with %ls",
                              orvstd::ConvertToWide(host, "char").c_str(),
                              orvstd::ConvertToWide(entry, "char").c_str());
                break;
            }
        }
    }
    if (list == ":" || list == "::" || bypassed) return std::nullopt;
    if (list.find('=') != std::string::npos) return SelectByScheme(list, narrowUrl);
    return list;
}

void ApplyProxyOptions(CURL* curl, const std::string& proxy, Logger& logger) {
    logger.DebugF(L"Setting proxy to %ls", orvstd::ConvertToWide(RedactUrl(proxy), "char").c_str());
    std::string user;
    std::string password;
    std::string bare = proxy;
    if (RedactUrl(proxy) != proxy) {
        CurlUrl parsed;
        if (parsed.handle &&
            curl_url_set(parsed.handle, CURLUPART_URL, proxy.c_str(),
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            user = Part(parsed.handle, CURLUPART_USER, CURLU_URLDECODE);
            password = Part(parsed.handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
            curl_url_set(parsed.handle, CURLUPART_USER, nullptr, 0);
            curl_url_set(parsed.handle, CURLUPART_PASSWORD, nullptr, 0);
            bare = Part(parsed.handle, CURLUPART_URL);
        }
    }
    if (!user.empty() || !password.empty()) {
        // A proxy URL with its own credentials: the proxy chooses the scheme.
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    } else {
        // Empty user and password: the logged-on user's own credentials.
        curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH,
                         static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, bare.c_str());
    OPENSSL_cleanse(password.data(), password.size());
}

bool ApplySystemProxy(CURL* curl, const std::wstring& wideUrl, const std::string& narrowUrl,
                      Logger& logger) {
    std::optional<std::string> proxy =
        SelectSystemProxy(GetSystemProxyConfigSource(), wideUrl, narrowUrl, logger);
    if (!proxy) return false;
    ApplyProxyOptions(curl, *proxy, logger);
    return true;
}

}  // namespace ORVHttpClientLib
