// System proxy detection: the choice of the proxy from a configuration, the
// bypass patterns, the list helpers, and the Linux sources of the settings
// (proxy environment variables and GNOME's settings).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "TestHelpers.h"
#include "httpclient/Logger.h"
#include "httpclient/ProxyConfigSource.h"
#include "httpclient/SystemProxy.h"

#ifdef ORV_HAVE_GIO
#include <gio/gio.h>
#endif

using namespace ORVHttpClientLib;
using orvtest::ClearProxyEnvironment;

namespace {

// GNOME's settings are read from memory in this program, never from a
// desktop's store.
const bool g_memoryBackend = [] {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    return true;
}();

struct FakeSource : ProxyConfigSource {
    bool configOk = true;
    UserProxyConfig config;
    bool autoOk = false;
    std::wstring autoList;
    std::wstring askedScript;
    int autoCalls = 0;

    bool GetUserConfig(UserProxyConfig& out) override {
        out = config;
        return configOk;
    }
    bool GetProxyForUrl(const std::wstring&, const std::wstring& script,
                        std::wstring& proxies) override {
        ++autoCalls;
        askedScript = script;
        proxies = autoList;
        return autoOk;
    }
};

UserProxyConfig Static(const std::wstring& proxy, const std::wstring& bypass = L"") {
    UserProxyConfig config;
    config.hasProxy = !proxy.empty();
    config.proxy = proxy;
    config.hasBypass = !bypass.empty();
    config.bypass = bypass;
    return config;
}

std::optional<std::string> Select(FakeSource& source, const std::string& url) {
    Logger logger(L"SystemProxyTest");
    return SelectSystemProxy(source, std::wstring(url.begin(), url.end()), url, logger);
}

const std::optional<std::string> kNone = std::nullopt;

}  // namespace

TEST(WildcardMatchTest, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.example.com", "a.example.com", true},
        {"*.example.com", "a.b.example.com", true},
        {"*.example.com", "example.com", false},
        {"*.example.com", "A.EXAMPLE.COM", false},
        {"*", "anything", true},
        {"*", "", true},
        {"host?", "host1", true},
        {"host?", "host", false},
        {"h?st", "host", true},
        {"<local>", "<local>", true},
        {"<local>", "intranet", false},
        {"exact", "exact", true},
        {"exact", "exactly", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(ProxyListTest, Helpers) {
    std::string out = "unchanged";
    EXPECT_FALSE(SelectSchemeProxy("a:1;b:2", out, "https="));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(SelectSchemeProxy("http=h:1;https=s:2", out, "https="));
    EXPECT_EQ(out, "s:2");
    EXPECT_TRUE(SelectSchemeProxy("https=s:2;http=h:1", out, "http="));
    EXPECT_EQ(out, "h:1");
    EXPECT_TRUE(SelectSchemeProxy("http=last", out, "http="));
    EXPECT_EQ(out, "last");

    out = "unchanged";
    EXPECT_FALSE(FirstProxyEntry("single:1", out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(FirstProxyEntry("p1:1;p2:2", out));
    EXPECT_EQ(out, "p1:1");

    EXPECT_EQ(SplitAtSeparator("a;;b;", ';'), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(SplitAtSeparator("alone", ';'), (std::vector<std::string>{"alone"}));
    EXPECT_EQ(SplitAtSeparator("", ';'), (std::vector<std::string>{""}));
}

TEST(ProxyUrlTest, HostAndRedaction) {
    EXPECT_EQ(HostOfUrl("http://user:pw@host.example:8080/path?q=1"), "host.example");
    EXPECT_EQ(HostOfUrl("https://127.0.0.1/"), "127.0.0.1");
    EXPECT_EQ(HostOfUrl("https://LOCALHOST/"), "LOCALHOST");
    EXPECT_EQ(HostOfUrl("not a url"), "not a url");
    EXPECT_EQ(RedactUrl("http://user:pw@proxy:3128"), "http://***@proxy:3128");
    EXPECT_EQ(RedactUrl("https://a:b@h/p@q"), "https://***@h/p@q");
    EXPECT_EQ(RedactUrl("user:pw@proxy:3128"), "***@proxy:3128");
    EXPECT_EQ(RedactUrl("http://h/p@q"), "http://h/p@q");
    EXPECT_EQ(RedactUrl("proxy:3128"), "proxy:3128");
}

TEST(SelectSystemProxyTest, StaticListTable) {
    struct Case {
        const wchar_t* proxy;
        const wchar_t* bypass;
        const char* url;
        std::optional<std::string> expected;
    } cases[] = {
        {L"proxy:8080", L"", "http://www.example/", "proxy:8080"},
        {L"p1:1;p2:2", L"", "http://www.example/", "p1:1;p2:2"},
        {L"http=h:1;https=s:2", L"", "https://www.example/", "s:2"},
        {L"http=h:1;https=s:2", L"", "http://www.example/", "h:1"},
        {L"https=s:2", L"", "http://www.example/", "s:2"},
        {L"ftp=f:3", L"", "http://www.example/", kNone},
        {L"proxy:8080", L"", "http://localhost/x", kNone},
        {L"proxy:8080", L"", "https://127.0.0.1:4443/", kNone},
        {L"proxy:8080", L"", "http://LOCALHOST/", "proxy:8080"},
        {L"proxy:8080", L"*.example.com", "http://a.example.com/", kNone},
        {L"proxy:8080", L"*.example.com", "http://example.com/", "proxy:8080"},
        {L"proxy:8080", L"*.example.com", "http://A.EXAMPLE.COM/", "proxy:8080"},
        {L"proxy:8080", L"other;*", "http://any.where/", kNone},
        {L"proxy:8080", L"hos?", "http://hos/", "proxy:8080"},
        {L"proxy:8080", L"<local>", "http://intranet/", "proxy:8080"},
        // The host comes from the URL parser: credentials cannot pose as it.
        {L"proxy:8080", L"bypassed.example", "http://user:pw@bypassed.example/", kNone},
        {L"proxy:8080", L"user", "http://user:pw@elsewhere.example/", "proxy:8080"},
        {L":", L"", "http://www.example/", kNone},
        {L"::", L"", "http://www.example/", kNone},
        {L"", L"", "http://www.example/", kNone},
    };
    for (const Case& c : cases) {
        FakeSource source;
        source.config = Static(c.proxy, c.bypass);
        EXPECT_EQ(Select(source, c.url), c.expected)
            << c.url << " with " << std::string(c.proxy, c.proxy + wcslen(c.proxy));
        EXPECT_EQ(source.autoCalls, 0);
    }
}

TEST(SelectSystemProxyTest, AutomaticConfiguration) {
    {
        // Detection finds nothing: the static proxy with its bypass list.
        FakeSource source;
        source.config = Static(L"static:1", L"*.corp");
        source.config.autoDetect = true;
        EXPECT_EQ(Select(source, "http://www.example/"), "static:1");
        EXPECT_EQ(Select(source, "http://a.corp/"), kNone);
        EXPECT_EQ(source.autoCalls, 2);
        EXPECT_EQ(source.askedScript, L"");
    }
    {
        // A script's answer of two plain entries gives the first.
        FakeSource source;
        source.config = Static(L"static:1");
        source.config.autoConfigUrl = L"http://wpad.example/proxy.pac";
        source.autoOk = true;
        source.autoList = L"p1:1;p2:2";
        EXPECT_EQ(Select(source, "http://www.example/"), "p1:1");
        EXPECT_EQ(source.askedScript, L"http://wpad.example/proxy.pac");
    }
    {
        FakeSource source;
        source.config.autoDetect = true;
        source.autoOk = true;
        source.autoList = L"http=h:1;https=s:2";
        EXPECT_EQ(Select(source, "https://www.example/"), "s:2");
        source.autoList = L"ftp=f:1";
        EXPECT_EQ(Select(source, "https://www.example/"), kNone);
        // Automatic answers skip the localhost rule: the script decides.
        source.autoList = L"only:1";
        EXPECT_EQ(Select(source, "http://localhost/"), "only:1");
    }
    {
        // The settings cannot be read: detection, then nothing.
        FakeSource source;
        source.configOk = false;
        source.config = Static(L"ignored:1");
        EXPECT_EQ(Select(source, "http://www.example/"), kNone);
        EXPECT_EQ(source.autoCalls, 1);
    }
}

TEST(SelectSystemProxyTest, LongListsAreCutAndDecisionsLogged) {
    orvtest::LogRecorder& capture = orvtest::RecordLibraryLog();
    capture.Clear();
    FakeSource source;
    source.config = Static(std::wstring(300, L'p'));
    std::optional<std::string> selected = Select(source, "http://www.example/");
    ASSERT_TRUE(selected);
    EXPECT_EQ(*selected, std::string(255, 'p'));
    EXPECT_TRUE(capture.Contains(L"Detecting proxy from system config", 'D'));
    EXPECT_TRUE(capture.Contains(L"Configuration of system proxy includes ", 'D'));

    capture.Clear();
    source.config = Static(L"proxy:1", L"*.corp");
    EXPECT_EQ(Select(source, "http://x.corp/"), kNone);
    EXPECT_TRUE(capture.Contains(L"ProxyByPass matching: x.corp with *.corp", 'D'));
    capture.Clear();
    source.config = Static(L"");
    Select(source, "http://x/");
    EXPECT_TRUE(capture.Contains(L"There is no auto proxy and no manually configured proxy"));
}

TEST(EnvironmentProxyTest, VariablesBecomeAConfiguration) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        const wchar_t* proxy;  // null: no list
        const wchar_t* bypass;
    } cases[] = {
        {{}, nullptr, nullptr},
        {{{"http_proxy", "http://h:1"}}, L"http=http://h:1", nullptr},
        {{{"HTTPS_PROXY", "http://s:2"}}, L"https=http://s:2", nullptr},
        {{{"http_proxy", "http://h:1"}, {"https_proxy", "http://s:2"}},
         L"http=http://h:1;https=http://s:2",
         nullptr},
        {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}},
         L"http=http://lower:1",
         nullptr},
        {{{"all_proxy", "http://a:3"}}, L"http://a:3", nullptr},
        {{{"all_proxy", "http://a:3"}, {"http_proxy", "http://h:1"}},
         L"http=http://h:1;https=http://a:3",
         nullptr},
        {{{"all_proxy", "http://a:3"}, {"no_proxy", "example.com, .corp,*"}},
         L"http://a:3",
         L"example.com;*.example.com;corp;*.corp;*"},
    };
    for (const Case& c : cases) {
        ClearProxyEnvironment();
        for (const auto& [name, value] : c.variables) setenv(name, value, 1);
        UserProxyConfig config = ProxyConfigFromEnvironment();
        EXPECT_FALSE(config.autoDetect);
        EXPECT_TRUE(config.autoConfigUrl.empty());
        EXPECT_EQ(config.hasProxy, c.proxy != nullptr);
        if (c.proxy) {
            EXPECT_EQ(config.proxy, c.proxy);
        }
        EXPECT_EQ(config.hasBypass, c.bypass != nullptr);
        if (c.bypass) {
            EXPECT_EQ(config.bypass, c.bypass);
        }
    }
    ClearProxyEnvironment();
}

TEST(EnvironmentProxyTest, SystemSourceOutsideGnomeReadsTheVariables) {
    ClearProxyEnvironment();
    unsetenv("XDG_CURRENT_DESKTOP");
    setenv("https_proxy", "http://s:2", 1);
    setenv("no_proxy", "internal", 1);
    UserProxyConfig config;
    ASSERT_TRUE(GetSystemProxyConfigSource().GetUserConfig(config));
    EXPECT_EQ(config.proxy, L"https=http://s:2");
    EXPECT_EQ(config.bypass, L"internal;*.internal");
    ClearProxyEnvironment();
}

TEST(ProxyListFromUrlsTest, StopsAtDirect) {
    EXPECT_EQ(ProxyListFromUrls({"http://p1:1", "http://p2:2", "direct://"}),
              L"http://p1:1;http://p2:2");
    EXPECT_EQ(ProxyListFromUrls({"direct://", "http://p1:1"}), L"");
    EXPECT_EQ(ProxyListFromUrls({}), L"");
}

#ifdef ORV_HAVE_GIO
TEST(GnomeProxyTest, DesktopSettingsTakePrecedence) {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE)
                : nullptr;
    if (!schema) GTEST_SKIP() << "GNOME's proxy settings schema is not installed";
    g_settings_schema_unref(schema);
    ClearProxyEnvironment();
    setenv("http_proxy", "http://env:1", 1);
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);

    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_get_child(proxy, "http");
    GSettings* https = g_settings_get_child(proxy, "https");
    g_settings_set_string(proxy, "mode", "manual");
    g_settings_set_string(http, "host", "gh");
    g_settings_set_int(http, "port", 3128);
    g_settings_set_boolean(http, "use-authentication", TRUE);
    g_settings_set_string(http, "authentication-user", "u ser");
    g_settings_set_string(http, "authentication-password", "p@ss");
    g_settings_set_string(https, "host", "gs");
    g_settings_set_int(https, "port", 3129);
    const gchar* ignore[] = {"localhost", "*.corp", nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", ignore);

    UserProxyConfig config;
    ASSERT_TRUE(GetSystemProxyConfigSource().GetUserConfig(config));
    EXPECT_EQ(config.proxy, L"http=http://u%20ser:p%40ss@gh:3128;https=gs:3129");
    EXPECT_EQ(config.bypass, L"localhost;*.corp");
    EXPECT_FALSE(config.autoDetect);

    g_settings_set_string(proxy, "mode", "auto");
    g_settings_set_string(proxy, "autoconfig-url", "http://wpad.example/p.pac");
    ASSERT_TRUE(GetSystemProxyConfigSource().GetUserConfig(config));
    EXPECT_EQ(config.autoConfigUrl, L"http://wpad.example/p.pac");
    EXPECT_FALSE(config.hasProxy);

    g_settings_set_string(proxy, "autoconfig-url", "");
    ASSERT_TRUE(GetSystemProxyConfigSource().GetUserConfig(config));
    EXPECT_TRUE(config.autoDetect);

    g_settings_set_string(proxy, "mode", "none");
    ASSERT_TRUE(GetSystemProxyConfigSource().GetUserConfig(config));
    EXPECT_FALSE(config.hasProxy);
    EXPECT_FALSE(config.autoDetect);

    g_object_unref(https);
    g_object_unref(http);
    g_object_unref(proxy);
    unsetenv("XDG_CURRENT_DESKTOP");
    ClearProxyEnvironment();
}
#endif
