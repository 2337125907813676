#include "httpclient/ProxyConfigSource.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "httpclient/DesktopProxyLibraries.h"
#include "httpclient/PercentEncode.h"
#include "httpclient/TextConvert.h"
#include "platform/Environment.h"

namespace ORVHttpClientLib {

namespace {

std::string Environment(const char* lower, const char* upper) {
    std::string value = orv::platform::EnvValue(lower);
    return value.empty() ? orv::platform::EnvValue(upper) : value;
}

std::string Trim(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// One proxy address as an entry of a ';'-separated "scheme=" list: a ';' or
// '=' inside it (one allowed unencoded in a password) is percent-encoded, so
// that the list keeps the address whole. The address decodes to the same.
std::string ListValue(const std::string& address) {
    std::string value;
    for (char c : address) {
        if (c == ';')
            value += "%3B";
        else if (c == '=')
            value += "%3D";
        else
            value += c;
    }
    return value;
}

// An IP address or address range, which no_proxy names without subdomains;
// IPv6 ones are written bare ("::1", "fe80::/10").
bool IsAddressEntry(const std::string& entry) {
    if (entry.find(':') != std::string::npos) return true;
    std::string address = entry.substr(0, entry.find('/'));
    return !address.empty() && address.find_first_not_of("0123456789.") == std::string::npos;
}

constexpr char kGnomeProxySchema[] = "org.gnome.system.proxy";

bool GnomeSession() {
    const std::string names = orv::platform::EnvValue("XDG_CURRENT_DESKTOP");
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find(':', start);
        if (end == std::string::npos) end = names.size();
        if (strncasecmp(names.c_str() + start, "GNOME", end - start) == 0 && end - start == 5)
            return true;
        start = end + 1;
    }
    return false;
}

bool GnomeSchemaInstalled(const GioFunctions& gio) {
    GSettingsSchemaSource* source = gio.schemaSourceGetDefault();
    if (!source) return false;
    GSettingsSchema* schema = gio.schemaSourceLookup(source, kGnomeProxySchema, TRUE);
    if (!schema) return false;
    gio.schemaUnref(schema);
    return true;
}

std::string StringSetting(const GioFunctions& gio, GSettings* settings, const char* key) {
    gchar* value = gio.getString(settings, key);
    std::string text = value ? value : "";
    gio.free(value);
    return text;
}

// "scheme=host:port" for one of GNOME's per-protocol proxies, or empty.
std::string GnomeEntry(const GioFunctions& gio, GSettings* proxy, const char* child,
                       const char* key) {
    GSettings* settings = gio.getChild(proxy, child);
    if (!settings) return "";
    std::string host = StringSetting(gio, settings, "host");
    int port = gio.getInt(settings, "port");
    std::string entry;
    if (!host.empty() && port > 0) {
        std::string address = host + ":" + std::to_string(port);
        if (std::strcmp(child, "http") == 0 && gio.getBoolean(settings, "use-authentication")) {
            std::string user = StringSetting(gio, settings, "authentication-user");
            std::string password = StringSetting(gio, settings, "authentication-password");
            if (!user.empty())
                address =
                    "http://" + PercentEncode(user) + ":" + PercentEncode(password) + "@" + address;
        }
        entry = std::string(key) + address;
    }
    gio.objectUnref(settings);
    return entry;
}

bool ReadGnomeConfig(const GioFunctions& gio, UserProxyConfig& config) {
    GSettings* proxy = gio.settingsNew(kGnomeProxySchema);
    if (!proxy) return false;
    std::string mode = StringSetting(gio, proxy, "mode");
    if (mode == "auto") {
        config.autoConfigUrl = ToWideText(StringSetting(gio, proxy, "autoconfig-url"));
        config.autoDetect = config.autoConfigUrl.empty();
    } else if (mode == "manual") {
        std::string list;
        for (const auto& [child, key] : {std::pair{"http", "http="}, std::pair{"https", "https="},
                                         std::pair{"socks", "socks="}}) {
            std::string entry = GnomeEntry(gio, proxy, child, key);
            if (entry.empty()) continue;
            if (!list.empty()) list += ";";
            list += entry;
        }
        if (!list.empty()) {
            config.hasProxy = true;
            config.proxy = ToWideText(list);
        }
        gchar** hosts = gio.getStrv(proxy, "ignore-hosts");
        std::string bypass;
        for (gchar** h = hosts; h && *h; ++h) {
            if (!bypass.empty()) bypass += ";";
            bypass += *h;
        }
        gio.strfreev(hosts);
        if (!bypass.empty()) {
            config.hasBypass = true;
            config.bypass = ToWideText(bypass);
        }
    }
    gio.objectUnref(proxy);
    return true;
}

class LinuxProxyConfigSource : public ProxyConfigSource {
  public:
    bool GetUserConfig(UserProxyConfig& config) override {
        config = UserProxyConfig{};
        if (GnomeSession()) {
            const GioFunctions* gio = LoadGio();
            if (gio && GnomeSchemaInstalled(*gio)) return ReadGnomeConfig(*gio, config);
        }
        config = ProxyConfigFromEnvironment();
        return true;
    }

    bool GetProxyForUrl(const std::wstring& url, const std::wstring&,
                        std::wstring& proxies) override {
        proxies.clear();
        // libproxy finds the same desktop settings, fetches and runs the
        // script itself. Its factory is not safe for concurrent use.
        std::lock_guard<std::mutex> lock(mutex);
        const LibproxyFunctions* px = LoadLibproxy();
        if (!px) return false;
        if (!factory) factory = px->factoryNew();
        if (!factory) return false;
        std::string narrow = orvstd::ConvertToNarrow(url, "char");
        char** answer = px->getProxies(factory, narrow.c_str());
        if (!answer) return false;
        std::vector<std::string> urls;
        for (char** p = answer; *p; ++p) urls.emplace_back(*p);
        px->freeProxies(answer);
        proxies = ProxyListFromUrls(urls);
        return true;
    }

  private:
    std::mutex mutex;
    pxProxyFactory* factory = nullptr;
};

}  // namespace

UserProxyConfig ProxyConfigFromEnvironment() {
    UserProxyConfig config;
    std::string https = ListValue(Environment("https_proxy", "HTTPS_PROXY"));
    std::string http = ListValue(Environment("http_proxy", "HTTP_PROXY"));
    std::string all = ListValue(Environment("all_proxy", "ALL_PROXY"));
    std::string list;
    if (!http.empty() || !https.empty()) {
        if (http.empty()) http = all;
        if (https.empty()) https = all;
        if (!http.empty()) list = "http=" + http;
        if (!https.empty()) list += (list.empty() ? "https=" : ";https=") + https;
    } else {
        list = all;
    }
    if (!list.empty()) {
        config.hasProxy = true;
        config.proxy = ToWideText(list);
    }
    std::string bypass;
    std::string noProxy = Environment("no_proxy", "NO_PROXY");
    size_t start = 0;
    while (start <= noProxy.size()) {
        size_t end = noProxy.find(',', start);
        std::string entry =
            Trim(noProxy.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        if (!entry.empty()) {
            if (!bypass.empty()) bypass += ";";
            bypass += entry == "*" || IsAddressEntry(entry) ? entry : entry + ";*." + entry;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!bypass.empty()) {
        config.hasBypass = true;
        config.bypass = ToWideText(bypass);
    }
    return config;
}

std::wstring ProxyListFromUrls(const std::vector<std::string>& urls) {
    std::string list;
    for (const std::string& url : urls) {
        if (url.rfind("direct://", 0) == 0) break;
        if (!list.empty()) list += ";";
        list += ListValue(url);
    }
    return ToWideText(list);
}

ProxyConfigSource& GetSystemProxyConfigSource() {
    static LinuxProxyConfigSource source;
    return source;
}

}  // namespace ORVHttpClientLib
