/*
 * Chooses the proxy for one libcurl transfer from the system settings and sets it on the handle.
 * SelectSystemProxy reads the user configuration from a ProxyConfigSource and, when automatic
 * configuration applies, asks the source first; a timed-out lookup throws kHttpTimeout. Otherwise
 * the static list is checked against localhost and the bypass list, which is either ';'-separated
 * wildcard or address patterns or a no_proxy list, and is then cut to one entry by scheme.
 * ApplyProxyOptions moves any credentials out of the address into libcurl's user and password
 * options. The helpers redact credentials for logs and wipe decoded secrets with OPENSSL_cleanse.
 */
#include "httpclient/SystemProxy.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>
#include <memory>

#include "httpclient/HttpClientErrors.h"
#include "httpclient/HttpClientException.h"
#include "httpclient/TextConvert.h"

namespace ORVHttpClientLib {

namespace {

// No setting of this system has a size of its own to cut a list to: a list
// beyond any real one is refused whole rather than cut into another meaning.
constexpr size_t kProxyListLimit = 4096;

// The limit is checked after conversion, so it counts narrow bytes, not wide characters.
std::optional<std::string> NarrowProxyList(const std::wstring& list, Logger& logger) {
    std::string narrow = orvstd::ConvertToNarrow(list, "char");
    if (narrow.size() <= kProxyListLimit) return narrow;
    logger.ErrorF(L"The proxy list is longer than %u bytes and is not used",
                  static_cast<unsigned>(kProxyListLimit));
    return std::nullopt;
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

// Frees the CURLU handle on every return path. The handle is null when curl_url fails, and
// HostOfUrl checks for that.
struct CurlUrl {
    CurlUrl() : handle(curl_url()) {}
    ~CurlUrl() { curl_url_cleanup(handle); }
    CURLU* handle;
};

// Gives an empty string when the part is missing. libcurl's copy is wiped before curl_free because
// a part can hold a password.
std::string Part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    std::string text;
    if (curl_url_get(url, part, &value, 0) == CURLUE_OK && value) text = value;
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
        // An '=' before any "://" marks a "scheme=address" entry: the key is kept and only the
        // address is redacted. For example, "https=u:p@h:1" becomes "https=***@h:1".
        if (equals != std::string::npos && (scheme == std::string::npos || equals < scheme))
            redacted += entry.substr(0, equals + 1) + RedactProxyUrl(entry.substr(equals + 1));
        else
            redacted += RedactProxyUrl(entry);
    }
    return orvstd::ConvertToWide(redacted, "char");
}

// Where the user part of a proxy address may start: after the scheme.
size_t AuthorityStart(const std::string& proxy) {
    size_t scheme = proxy.find("://");
    if (scheme == std::string::npos || proxy.rfind('@', scheme) != std::string::npos) return 0;
    return scheme + 3;
}

// Percent-decodes through libcurl. When decoding fails the text is kept as given; the decoded copy
// is wiped before it is freed.
std::string Unescaped(const std::string& text) {
    int length = 0;
    char* decoded =
        curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
    if (!decoded) return text;
    std::string result(decoded, static_cast<size_t>(length));
    OPENSSL_cleanse(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    return result;
}

}  // namespace

namespace {

// An IP address or range: family, address bytes and prefix length.
struct AddressRange {
    int family = 0;
    // An IPv4 address fills only the first 4 bytes; the rest stay zero.
    unsigned char bytes[16] = {};
    unsigned prefix = 0;
};

bool ParseAddress(std::string text, AddressRange& out, bool allowPrefix) {
    std::string prefix;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        if (!allowPrefix) return false;
        prefix = text.substr(slash + 1);
        text.resize(slash);
    }
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned maximum = 0;
    if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
        out.family = AF_INET;
        maximum = 32;
    } else if (inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
        out.family = AF_INET6;
        maximum = 128;
    } else {
        return false;
    }
    out.prefix = maximum;
    if (slash == std::string::npos) return true;
    // At most three digits keeps stoul far from overflow; the width check then follows.
    if (prefix.empty() || prefix.size() > 3 ||
        prefix.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out.prefix = static_cast<unsigned>(std::stoul(prefix));
    return out.prefix <= maximum;
}

}  // namespace

// Wipes the decoded password before its storage is released.
ProxyAddress::~ProxyAddress() { OPENSSL_cleanse(password.data(), password.size()); }

ProxyAddress SplitProxyAddress(const std::string& proxy) {
    ProxyAddress address;
    size_t start = AuthorityStart(proxy);
    size_t at = proxy.rfind('@');
    if (at == std::string::npos || at < start) {
        address.url = proxy;
        return address;
    }
    std::string userinfo = proxy.substr(start, at - start);
    // Only the first ':' splits the user part, so a ':' in the password stays in it. Without a ':'
    // the password stays empty.
    size_t colon = userinfo.find(':');
    address.hasCredentials = true;
    address.user = Unescaped(userinfo.substr(0, colon));
    if (colon != std::string::npos) address.password = Unescaped(userinfo.substr(colon + 1));
    // Wipes the raw, still-encoded user part now that it has been copied out.
    OPENSSL_cleanse(userinfo.data(), userinfo.size());
    address.url = proxy.substr(0, start) + proxy.substr(at + 1);
    return address;
}

std::string RedactProxyUrl(const std::string& proxy) {
    size_t start = AuthorityStart(proxy);
    size_t at = proxy.rfind('@');
    if (at == std::string::npos || at < start) return proxy;
    return proxy.substr(0, start) + "***" + proxy.substr(at);
}

void SetProxyCredentials(CURL* curl, const std::string& user, const std::string& password) {
    std::string escapedUser = PercentEncode(user);
    std::string escapedPassword = PercentEncode(password);
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, escapedUser.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, escapedPassword.c_str());
    // curl_easy_setopt copies string options, so the escaped password buffer can be wiped right
    // after the call.
    OPENSSL_cleanse(escapedPassword.data(), escapedPassword.size());
}

namespace {

bool InRange(const AddressRange& address, const AddressRange& range) {
    if (address.family != range.family) return false;
    unsigned whole = range.prefix / 8;
    unsigned rest = range.prefix % 8;
    if (std::memcmp(address.bytes, range.bytes, whole) != 0) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (address.bytes[whole] & mask) == (range.bytes[whole] & mask);
}

// A no_proxy name against a host name (its trailing dot already gone).
bool NoProxyNameMatches(std::string entry, const std::string& name) {
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty() || entry.size() > name.size()) return false;
    size_t tail = name.size() - entry.size();
    return (tail == 0 || name[tail - 1] == '.') &&
           strcasecmp(name.c_str() + tail, entry.c_str()) == 0;
}

}  // namespace

// The wildcard test compares characters exactly, with case counted. The address test runs only
// when both host and entry parse, and here a "/0" entry covers every address of its family.
bool BypassEntryMatches(const std::string& entry, const std::string& host) {
    if (WildcardMatch(entry.c_str(), host.c_str())) return true;
    AddressRange address;
    AddressRange range;
    return ParseAddress(host, address, false) && ParseAddress(entry, range, true) &&
           InRange(address, range);
}

std::optional<std::string> NoProxyMatch(const std::string& list, const std::string& host) {
    // Only the whole list "*" covers everything; a '*' among other entries is read as a plain
    // name.
    if (list == "*") return list;
    // Because the host is known to be non-empty past this point, name.back() below never reads an
    // empty string.
    if (host.empty()) return std::nullopt;
    AddressRange address;
    const bool isAddress = ParseAddress(host, address, false);
    std::string name = host;
    if (!isAddress && name.back() == '.') name.pop_back();
    static const char kSeparators[] = " \t,";
    size_t at = 0;
    // Runs of separators are skipped, so "a, b" and "a,,b" give the same two entries. A host that
    // is an address is compared only with address entries, and a name only with name entries.
    while ((at = list.find_first_not_of(kSeparators, at)) != std::string::npos) {
        size_t end = list.find_first_of(kSeparators, at);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(at, end - at);
        at = end;
        if (!isAddress) {
            if (NoProxyNameMatches(entry, name)) return entry;
            continue;
        }
        AddressRange range;
        if (!ParseAddress(entry, range, true)) continue;
        // A range of length 0 is the address alone, as curl reads it.
        if (range.prefix == 0) range.prefix = address.family == AF_INET ? 32 : 128;
        if (InRange(address, range)) return entry;
    }
    return std::nullopt;
}

// CURLU_NON_SUPPORT_SCHEME lets URLs of any scheme parse. When parsing fails or the host is empty,
// the whole text comes back and is what the bypass rules compare.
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
    // A '#' in a password written as it is must not end the user part.
    size_t end = url.find_first_of("/?", start);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return url;
    return url.substr(0, start) + "***" + url.substr(at);
}

// '*' matches any run and '?' matches any one character; every other character must match exactly.
// For example, "*.corp" against "a.b.corp": the '*' first takes nothing, and each failure moves
// resume one character on until ".corp" lines up with the tail.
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

// Takes the first place where the key occurs and copies up to the next ';' or the end. For
// example, key "https=" in "http=a:80;https=b:443" gives "b:443".
bool SelectSchemeProxy(const std::string& list, std::string& out, const std::string& key) {
    size_t at = list.find(key);
    if (at == std::string::npos) return false;
    size_t start = at + key.size();
    size_t end = list.find(';', start);
    out = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

// Returns false, leaving out untouched, when there is no ';'; callers then use the whole list. For
// example, "a:1;b:2" gives "a:1".
bool FirstProxyEntry(const std::string& list, std::string& out) {
    size_t end = list.find(';');
    if (end == std::string::npos) return false;
    out = list.substr(0, end);
    return true;
}

// Keeps empty pieces: "a;;b" gives three pieces and an empty text gives one. An empty bypass piece
// matches no non-empty host.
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
                                             const std::string& narrowUrl, Logger& logger,
                                             ProxyDeadline deadline) {
    logger.Debug(L"Detecting proxy from system config");
    UserProxyConfig config;
    bool haveConfig = source.GetUserConfig(config);
    // An unreadable configuration is reset so that no partly read field counts. Detection is then
    // tried, and if it gives nothing, hasProxy being false ends in no proxy.
    if (!haveConfig) config = UserProxyConfig{};

    bool automatic = !haveConfig || !config.autoConfigUrl.empty() || config.autoDetect;
    if (automatic) {
        std::wstring proxies;
        // An empty script tells GetProxyForUrl to use detection.
        std::wstring script = haveConfig ? config.autoConfigUrl : std::wstring();
        ProxyLookup lookup = source.GetProxyForUrl(wideUrl, script, proxies, deadline);
        if (lookup == ProxyLookup::TimedOut) {
            // The request's own time ran out while the script was awaited.
            logger.Error(L"Detecting proxy from system config: no answer within the time-out");
            ThrowHttpClientException(kHttpTimeout);
        }
        // Only a non-empty Found answer is used here. Failed, an empty answer and a list refused
        // as too long all go on to the static settings.
        if (lookup == ProxyLookup::Found && !proxies.empty()) {
            logger.DebugF(L"Auto proxy, configuration of proxy includes %ls",
                          LoggedProxyList(proxies).c_str());
            if (std::optional<std::string> list = NarrowProxyList(proxies, logger)) {
                // A scheme-keyed answer is settled by scheme alone and returns even when no key
                // fits, without reaching the static settings. Otherwise the first entry is used;
                // for example, "a:8080;b:3128" gives "a:8080".
                if (list->find('=') != std::string::npos) return SelectByScheme(*list, narrowUrl);
                std::string first;
                return FirstProxyEntry(*list, first) ? first : *list;
            }
        }
    }

    if (!config.hasProxy || config.proxy.empty()) {
        logger.Debug(L"There is no auto proxy and no manually configured proxy");
        return std::nullopt;
    }
    logger.DebugF(L"Configuration of system proxy includes %ls",
                  LoggedProxyList(config.proxy).c_str());
    std::optional<std::string> narrowList = NarrowProxyList(config.proxy, logger);
    if (!narrowList) return std::nullopt;
    const std::string& list = *narrowList;
    std::string host = HostOfUrl(narrowUrl);
    bool bypassed = false;
    // Only these two exact host texts are bypassed here; every other local form goes through the
    // bypass list.
    if (host == "localhost" || host == "127.0.0.1") {
        bypassed = true;
        logger.DebugF(L"Detected localhost, not using proxy, hostname is: %ls",
                      orvstd::ConvertToWide(host, "char").c_str());
    }
    std::string bypass =
        config.hasBypass ? orvstd::ConvertToNarrow(config.bypass, "char") : std::string();
    if (!bypassed && !bypass.empty()) {
        logger.DebugF(L"List of hosts where the proxy is not used: %ls", config.bypass.c_str());
        std::optional<std::string> match;
        if (config.bypassIsNoProxy) {
            match = NoProxyMatch(bypass, host);
        } else {
            for (const std::string& entry : SplitAtSeparator(bypass, ';'))
                if (BypassEntryMatches(entry, host)) {
                    match = entry;
                    break;
                }
        }
        if (match) {
            bypassed = true;
            logger.DebugF(L"ProxyByPass matching: %ls with %ls",
                          orvstd::ConvertToWide(host, "char").c_str(),
                          orvstd::ConvertToWide(*match, "char").c_str());
        }
    }
    // ":" and "::" name no host and mean no proxy. A bypassed host returns none before any scheme
    // is selected.
    if (list == ":" || list == "::" || bypassed) return std::nullopt;
    if (list.find('=') != std::string::npos) return SelectByScheme(list, narrowUrl);
    return list;
}

void ApplyProxyOptions(CURL* curl, const std::string& proxy, Logger& logger) {
    logger.DebugF(L"Setting proxy to %ls",
                  orvstd::ConvertToWide(RedactProxyUrl(proxy), "char").c_str());
    // libcurl never sees the credentials inside the address, so none of its
    // own texts about the address can carry them.
    ProxyAddress address = SplitProxyAddress(proxy);
    if (!address.user.empty() || !address.password.empty()) {
        // A proxy URL with its own credentials: the proxy chooses the scheme.
        SetProxyCredentials(curl, address.user, address.password);
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    } else {
        // Empty user and password: the logged-on user's own credentials.
        curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH,
                         static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, address.url.c_str());
}

bool ApplySystemProxy(CURL* curl, const std::wstring& wideUrl, const std::string& narrowUrl,
                      Logger& logger, ProxyDeadline deadline) {
    std::optional<std::string> proxy =
        SelectSystemProxy(GetSystemProxyConfigSource(), wideUrl, narrowUrl, logger, deadline);
    // When no proxy is selected the handle is left untouched. A kHttpTimeout from the lookup
    // propagates before any option is set.
    if (!proxy) return false;
    ApplyProxyOptions(curl, *proxy, logger);
    return true;
}

}  // namespace ORVHttpClientLib
