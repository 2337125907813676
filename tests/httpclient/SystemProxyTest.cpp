// System proxy detection: the choice of the proxy from a configuration, the
// bypass patterns, the list helpers, and the Linux sources of the settings
// (proxy environment variables and GNOME's settings).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "TestHelpers.h"
#include "httpclient/Logger.h"
#include "httpclient/ProxyConfigSource.h"
#include "httpclient/SystemProxy.h"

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
    ProxyLookup GetProxyForUrl(const std::wstring&, const std::wstring& script,
                               std::wstring& proxies, ProxyDeadline) override {
        ++autoCalls;
        askedScript = script;
        proxies = autoList;
        return autoOk ? ProxyLookup::Found : ProxyLookup::Failed;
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
    EXPECT_EQ(RedactUrl("http://u:a#b@h/"), "http://***@h/");
}

TEST(ProxyUrlTest, CredentialsEndAtTheLastAt) {
    struct Case {
        const char* proxy;
        const char* url;
        const char* user;  // null: no credentials
        const char* password;
        const char* logged;
    } cases[] = {
        {"http://bob:p%40ss%3Aw%2Frd%25b0b@127.0.0.1:3128", "http://127.0.0.1:3128", "bob",
         "p@ss:w/rd%b0b", "http://***@127.0.0.1:3128"},
        {"http://carol:Xk9;Qw7Z@h:1", "http://h:1", "carol", "Xk9;Qw7Z", "http://***@h:1"},
        {"http://alice:Secret#Hash@h:1", "http://h:1", "alice", "Secret#Hash", "http://***@h:1"},
        {"http://alice:Bad PW@h:1/", "http://h:1/", "alice", "Bad PW", "http://***@h:1/"},
        {"http://u:pa/ss@w@rd@h:1", "http://h:1", "u", "pa/ss@w@rd", "http://***@h:1"},
        {"u%20v:pw@proxy:3128", "proxy:3128", "u v", "pw", "***@proxy:3128"},
        {"http://onlyuser@h:1", "http://h:1", "onlyuser", "", "http://***@h:1"},
        {"http://h:1", "http://h:1", nullptr, nullptr, "http://h:1"},
        {"h:1", "h:1", nullptr, nullptr, "h:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        ProxyAddress address = SplitProxyAddress(c.proxy);
        EXPECT_EQ(address.url, c.url);
        EXPECT_EQ(address.hasCredentials, c.user != nullptr);
        if (c.user) {
            EXPECT_EQ(address.user, c.user);
            EXPECT_EQ(address.password, c.password);
        }
        EXPECT_EQ(RedactProxyUrl(c.proxy), c.logged);
    }
}

TEST(BypassEntryTest, AddressesAndRanges) {
    struct Case {
        const char* entry;
        const char* host;
        bool matches;
    } cases[] = {
        {"::1", "[::1]", true},
        {"[::1]", "[::1]", true},
        {"::1", "[::2]", false},
        {"127.0.0.0/8", "127.5.6.7", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.0.0/16", "10.1.255.3", true},
        {"10.1.0.0/16", "10.2.0.1", false},
        {"10.1.128.0/17", "10.1.127.1", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"fe80::/10", "[fe80::1]", true},
        {"fe80::/10", "[fec0::1]", false},
        {"::/0", "[2001:db8::1]", true},
        // Families and names never meet an address entry.
        {"127.0.0.0/8", "[::1]", false},
        {"::1", "127.0.0.1", false},
        {"127.0.0.0/8", "localhost", false},
        // Malformed ranges match nothing.
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/", "10.0.0.1", false},
        {"10.0.0.0/x", "10.0.0.1", false},
        {"::1/129", "[::1]", false},
        // The wildcard patterns still hold.
        {"*.corp", "a.corp", true},
        {"192.168.1.1", "192.168.1.1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BypassEntryMatches(c.entry, c.host), c.matches) << c.entry << " / " << c.host;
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
        // The desktop's and no_proxy's address entries and ranges.
        {L"proxy:8080", L"localhost;127.0.0.0/8;::1", "https://[::1]:4443/", kNone},
        {L"proxy:8080", L"localhost;127.0.0.0/8;::1", "https://127.8.9.10/", kNone},
        {L"proxy:8080", L"localhost;127.0.0.0/8;::1", "https://[::2]/", "proxy:8080"},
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

TEST(SelectSystemProxyTest, LongListsAreUsedWholeOrNotAtAllAndDecisionsLogged) {
    orvtest::LogRecorder& capture = orvtest::RecordLibraryLog();
    capture.Clear();
    FakeSource source;
    source.config = Static(std::wstring(300, L'p'));
    std::optional<std::string> selected = Select(source, "http://www.example/");
    ASSERT_TRUE(selected);
    EXPECT_EQ(*selected, std::string(300, 'p'));
    EXPECT_TRUE(capture.Contains(L"Detecting proxy from system config", 'D'));
    EXPECT_TRUE(capture.Contains(L"Configuration of system proxy includes ", 'D'));

    // Beyond any real list: refused whole, never cut into another address.
    capture.Clear();
    source.config = Static(L"http=" + std::wstring(5000, L'h') + L";https=s:1");
    EXPECT_EQ(Select(source, "https://www.example/"), kNone);
    EXPECT_TRUE(capture.Contains(L"The proxy list is longer than 4096 bytes and is not used", 'E'));
    source.config = Static(L"static:1");
    source.config.autoDetect = true;
    source.autoOk = true;
    source.autoList = std::wstring(5000, L'a');
    EXPECT_EQ(Select(source, "https://www.example/"), "static:1");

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
        // no_proxy stays as written: NoProxyMatch reads it.
        {{{"all_proxy", "http://a:3"}, {"no_proxy", "example.com, .corp;x *"}},
         L"http://a:3",
         L"example.com, .corp;x *"},
        {{{"all_proxy", "http://a:3"}, {"NO_PROXY", "::1,127.0.0.0/8"}},
         L"http://a:3",
         L"::1,127.0.0.0/8"},
        // A ';' or '=' in a value stays inside its entry.
        {{{"https_proxy", "http://carol:Xk9;Qw7Z@127.0.0.1:3128"}},
         L"https=http://carol:Xk9%3BQw7Z@127.0.0.1:3128",
         nullptr},
        {{{"all_proxy", "http://u:a=b;https=evil:1@p:1"}},
         L"http://u:a%3Db%3Bhttps%3Devil:1@p:1",
         nullptr},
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
        EXPECT_EQ(config.bypassIsNoProxy, c.bypass != nullptr);
        if (c.bypass) {
            EXPECT_EQ(config.bypass, c.bypass);
        }
    }
    ClearProxyEnvironment();
}

TEST(EnvironmentProxyTest, EachVariableKeepsItsWholeValue) {
    struct Case {
        std::vector<std::pair<const char*, std::string>> variables;
        const char* url;
        std::optional<std::string> expected;
    } cases[] = {
        // Two valid variables of 257 bytes together: neither is cut.
        {{{"http_proxy", "http://" + std::string(205, 'h') + ".example:3128/"},
          {"https_proxy", "http://127.0.0.1:56103"}},
         "https://www.example/",
         "http://127.0.0.1:56103"},
        {{{"http_proxy", "http://" + std::string(205, 'h') + ".example:3128/"},
          {"https_proxy", "http://127.0.0.1:56103"}},
         "http://www.example/",
         "http://" + std::string(205, 'h') + ".example:3128/"},
        {{{"https_proxy", "http://carol:Xk9;Qw7Z@127.0.0.1:3128"}},
         "https://www.example/",
         "http://carol:Xk9%3BQw7Z@127.0.0.1:3128"},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "::1"}}, "https://[::1]:4443/", kNone},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https://10.9.8.7/", kNone},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
         "https://11.0.0.1/",
         "http://p:1"},
    };
    for (const Case& c : cases) {
        ClearProxyEnvironment();
        for (const auto& [name, value] : c.variables) setenv(name, value.c_str(), 1);
        FakeSource source;
        source.config = ProxyConfigFromEnvironment();
        EXPECT_EQ(Select(source, c.url), c.expected) << c.url;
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
    EXPECT_EQ(config.bypass, L"internal");
    EXPECT_TRUE(config.bypassIsNoProxy);
    ClearProxyEnvironment();
}

namespace {

int g_connectedPort = 0;

curl_socket_t RecordPort(void*, curlsocktype, curl_sockaddr* address) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    g_connectedPort = ntohs(address->family == AF_INET6 ? in6->sin6_port : in->sin_port);
    return CURL_SOCKET_BAD;  // nothing is ever connected
}

// Whether libcurl itself, given the same list as CURLOPT_NOPROXY, goes past
// the proxy (port 9) to the host (port 81). Names resolve to 127.0.0.1
// inside libcurl only.
bool CurlGoesDirect(const std::string& noProxy, const std::string& host) {
    CURL* curl = curl_easy_init();
    const std::string url = "http://" + host + ":81/x";
    curl_slist* resolve = nullptr;
    if (host.front() != '[') resolve = curl_slist_append(nullptr, (host + ":81:127.0.0.1").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "http://127.0.0.1:9");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, RecordPort);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    g_connectedPort = 0;
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    EXPECT_NE(g_connectedPort, 0) << noProxy << " / " << host;
    return g_connectedPort == 81;
}

}  // namespace

TEST(EnvironmentProxyTest, NoProxyIsReadAsCurlReadsIt) {
    struct Case {
        const char* noProxy;
        const char* host;
        bool direct;
        bool curlAgrees;  // libcurl 7.88's own reading gives the same
    } cases[] = {
        // Names without case and without one trailing or leading dot.
        {"V4.TEST", "v4.test", true, true},
        {"v4.test", "V4.Test", true, true},
        {"v4.test.", "v4.test", true, true},
        {"v4.test", "v4.test.", true, true},
        {"V4.test", "v4.TEST.", true, true},
        {".test", "v4.test", true, true},
        {"test", "v4.test", true, true},
        {"4.test", "v4.test", false, true},
        {"v4.test", "xv4.test", false, true},
        {"v4.test..", "v4.test", false, true},
        {"..test", "v4.test", false, true},
        {".", "v4.test", false, true},
        {"v4.test:81", "v4.test", false, true},
        // Blanks separate entries as commas do; ';' does not.
        {"example.org v4.test", "v4.test", true, true},
        {"example.org\tv4.test", "v4.test", true, true},
        {"example.org , v4.test", "v4.test", true, true},
        {"ex.org,,v4.test", "v4.test", true, true},
        {"ex.org;v4.test", "v4.test", false, true},
        // "*" is the whole list or a name like any other: no wildcards.
        {"*", "v4.test", true, true},
        {"*,example.org", "v4.test", false, true},
        {"*.test", "v4.test", false, true},
        {"t*", "v4.test", false, true},
        // IPv4 addresses and ranges.
        {"10.0.0.0/8", "10.1.2.3", true, true},
        {"10.1.2.3", "10.1.2.3", true, true},
        {"10.1.2.3/0", "10.1.2.4", false, true},
        {"10.0.0.0/33", "10.1.2.3", false, true},
        {"10.1.2.3", "v4.test", false, true},
        {"v4.test", "10.1.2.3", false, true},
        // IPv6: libcurl 7.88 compares the address as a name, so a range or a
        // bracketed entry never matches there.
        {"::1", "[::1]", true, true},
        {"::2", "[::1]", false, true},
        {"[::1]", "[::1]", true, false},
        {"::1/128", "[::1]", true, false},
        {"fe80::/10", "[fe80::1]", true, false},
        {"fe80::/10", "[fec0::1]", false, true},
    };
    Logger logger(L"SystemProxyTest");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.noProxy + "' / " + c.host);
        ClearProxyEnvironment();
        setenv("http_proxy", "http://127.0.0.1:9", 1);
        setenv("no_proxy", c.noProxy, 1);
        FakeSource source;
        source.config = ProxyConfigFromEnvironment();
        const bool direct = !Select(source, "http://" + std::string(c.host) + ":81/x");
        EXPECT_EQ(direct, c.direct);
        EXPECT_EQ(CurlGoesDirect(c.noProxy, c.host) == direct, c.curlAgrees);
    }
    ClearProxyEnvironment();
    // The entry that matched, as the log names it.
    EXPECT_EQ(NoProxyMatch("a.org, .V4.test.\tb.org", "x.v4.test"), ".V4.test.");
}

TEST(ProxyListFromUrlsTest, StopsAtDirect) {
    EXPECT_EQ(ProxyListFromUrls({"http://p1:1", "http://p2:2", "direct://"}),
              L"http://p1:1;http://p2:2");
    EXPECT_EQ(ProxyListFromUrls({"direct://", "http://p1:1"}), L"");
    EXPECT_EQ(ProxyListFromUrls({}), L"");
}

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
    const gchar* ignore[] = {"localhost", "127.0.0.0/8", "::1", "*.corp", nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", ignore);

    UserProxyConfig config;
    ASSERT_TRUE(GetSystemProxyConfigSource().GetUserConfig(config));
    EXPECT_EQ(config.proxy, L"http=http://u%20ser:p%40ss@gh:3128;https=gs:3129");
    EXPECT_EQ(config.bypass, L"localhost;127.0.0.0/8;::1;*.corp");
    EXPECT_FALSE(config.autoDetect);
    // The desktop's default ignore list keeps every loopback form direct.
    Logger logger(L"SystemProxyTest");
    for (const char* url : {"https://[::1]:4443/", "https://127.0.0.2/", "https://localhost/"})
        EXPECT_EQ(SelectSystemProxy(GetSystemProxyConfigSource(),
                                    std::wstring(url, url + strlen(url)), url, logger),
                  kNone)
            << url;
    EXPECT_EQ(SelectSystemProxy(GetSystemProxyConfigSource(), L"https://www.example/",
                                "https://www.example/", logger),
              "gs:3129");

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
