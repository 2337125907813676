#include "httpclient/ProxyConfigSource.h"

#include <strings.h>

#include <cstring>

#include "httpclient/DesktopProxyLibraries.h"
#include "httpclient/PercentEncode.h"
#include "httpclient/ProxyDetector.h"
#include "httpclient/TextConvert.h"
#include "platform/Environment.h"

namespace ORVHttpClientLib {

namespace {

std::string Environment(const char* lower, const char* upper) {
    std::string value = orv::platform::EnvValue(lower);
    return value.empty() ? orv::platform::EnvValue(upper) : value;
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

    ProxyLookup GetProxyForUrl(const std::wstring& url, const std::wstring&, std::wstring& proxies,
                               ProxyDeadline deadline) override {
        proxies.clear();
        // libproxy finds the same desktop settings, fetches and runs the
        // script itself.
        std::vector<std::string> urls;
        ProxyLookup result =
            DetectProxyWithLibproxy(orvstd::ConvertToNarrow(url, "char"), deadline, urls);
        if (result == ProxyLookup::Found) proxies = ProxyListFromUrls(urls);
        return result;
    }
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
    std::string noProxy = Environment("no_proxy", "NO_PROXY");
    if (!noProxy.empty()) {
        config.hasBypass = true;
        config.bypass = ToWideText(noProxy);
        config.bypassIsNoProxy = true;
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
