// The request engine behind a real forward proxy (squid): proxy logins with
// the credentials exactly as the user wrote them, and the refusal of local
// servers that a proxy would otherwise reach for the caller. Every case
// reads the library's log for the secrets it used.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "TestHelpers.h"
#include "httpclient/CurlHttpClient.h"
#include "support/SquidProxy.h"
#include "support/TestPki.h"
#include "support/TestServer.h"

using namespace ORVHttpClientLib;
using orvtest::Answer;
using orvtest::ClearProxyEnvironment;
using orvtest::CodeOf;
using orvtest::SquidProxy;
using orvtest::TestServer;
using orvtest::Wide;

namespace {

const orvtest::TestPki& Pki() { return orvtest::TestPki::Get(); }

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string ProxyWith(const SquidProxy& squid, const std::string& userinfo) {
    return "http://" + userinfo + "@127.0.0.1:" + std::to_string(squid.Port());
}

class ForwardProxyTest : public orvtest::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        server.Route("/x",
                     Answer{200, {{"Content-Type", "text/plain"}}, "through squid", 0, false});
    }
    // No form of any of the texts anywhere in the log.
    void ExpectNotLogged(const std::vector<std::string>& secrets) {
        const std::wstring all = log->All();
        for (const std::string& secret : secrets)
            EXPECT_EQ(all.find(Wide(secret)), std::wstring::npos) << secret << " in\n"
                                                                  << Narrow(all);
    }

    TestServer server{{true, Pki().serverCert, Pki().serverKey, ""}};
};

}  // namespace

TEST_F(ForwardProxyTest, CredentialsReachTheProxyAsWritten) {
    SquidProxy squid({.users = {{"bob", "p@ss:w/rd%b0b"},
                                {"carol", "Xk9;Qw7Z"},
                                {"dave", "Secret#Hash"},
                                {"erin", "p%41ss-9"},
                                {"frank", "two words"}},
                      .hosts = {},
                      .refuseConnect = false});
    ASSERT_TRUE(squid.Running()) << squid.Diagnostics();
    struct Case {
        const char* user;
        const char* password;            // what the proxy must receive
        const char* userinfo;            // in https_proxy, or null: the manual options
        std::vector<std::string> forms;  // every form the log must not hold
    } cases[] = {
        // Percent-encoded once in the URL, decoded once.
        {"bob", "p@ss:w/rd%b0b", "bob:p%40ss%3Aw%2Frd%25b0b", {"p@ss", "p%40ss", "rd%25b0b"}},
        // Characters a user writes unencoded in a URL's user part.
        {"carol", "Xk9;Qw7Z", "carol:Xk9;Qw7Z", {"Xk9", "Qw7Z"}},
        {"dave", "Secret#Hash", "dave:Secret#Hash", {"Secret", "Hash"}},
        {"frank", "two words", "frank:two words", {"two words", "two%20words"}},
        // A manual password is the password itself, never decoded.
        {"erin", "p%41ss-9", nullptr, {"p%41ss", "pAss", "p%2541ss"}},
    };
    // A name the certificate holds and squid resolves; 127.0.0.1 itself
    // would never go through the system proxy.
    const std::wstring url = L"https://LOCALHOST:" + std::to_wstring(server.Port()) + L"/x";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        ClearProxyEnvironment();
        client->Reset();
        log->Clear();
        if (c.userinfo) {
            setenv("https_proxy", ProxyWith(squid, c.userinfo).c_str(), 1);
            client->UseSystemProxy = true;
        } else {
            client->UseProxy = true;
            client->ProxyUrl = Wide(squid.Url());
            client->ProxyUserName = Wide(c.user);
            client->ProxyPassword = Wide(c.password);
        }
        EXPECT_EQ(CodeOf([&] { client->Get(url.c_str()); }), 0) << Narrow(log->All());
        EXPECT_EQ(client->HttpStatus, 200);
        ExpectNotLogged(c.forms);
    }
    // Each login was squid's own: one tunnel per user, none refused.
    const std::string access = squid.AccessLog();
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < access.size(); start = end + 1) {
        end = access.find('\n', start);
        if (end == std::string::npos) end = access.size();
        lines.push_back(access.substr(start, end - start));
    }
    for (const Case& c : cases) {
        const std::string user = " " + std::string(c.user) + " ";
        int tunnels = 0;
        for (const std::string& line : lines) {
            if (line.find(user) == std::string::npos) continue;
            EXPECT_EQ(line.find("DENIED"), std::string::npos) << line;
            tunnels += line.find("CONNECT localhost:" + std::to_string(server.Port())) !=
                       std::string::npos;
        }
        EXPECT_EQ(tunnels, 1) << c.user << " in\n" << access;
    }

    // A wrong password is the proxy's 407, not a success.
    setenv("https_proxy", ProxyWith(squid, "bob:p@ss:w/rd%b0b").c_str(), 1);
    client->Reset();
    client->UseSystemProxy = true;
    EXPECT_NE(CodeOf([&] { client->Get(url.c_str()); }), 0);
}

TEST_F(ForwardProxyTest, LocalServersAreRefusedBeforeTheProxyHearsOfThem) {
    // "far.test" stands for a remote name: only the proxy resolves it.
    SquidProxy squid({.users = {}, .hosts = {{"far.test", "127.0.0.1"}}, .refuseConnect = false});
    ASSERT_TRUE(squid.Running()) << squid.Diagnostics();
    setenv("https_proxy", squid.Url().c_str(), 1);
    setenv("http_proxy", squid.Url().c_str(), 1);
    client->UseSystemProxy = true;
    client->AllowLocalAddresses = false;
    const std::string port = std::to_string(server.Port());
    const std::string refused[] = {
        "https://[::1]:" + port + "/x",
        "https://LOCALHOST:" + port + "/x",
        "https://127.0.0.1:" + port + "/x",
        "https://127.1:" + port + "/x",
        "https://[::ffff:127.0.0.1]:" + port + "/x",
        "http://orv.localhost:" + port + "/x",
        "https://169.254.169.254/x",
        "https://[fe80::1]:" + port + "/x",
        "https://0.0.0.0:" + port + "/x",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        log->Clear();
        EXPECT_EQ(CodeOf([&] { client->Get(Wide(url).c_str()); }), 105);
        EXPECT_TRUE(log->Contains(L"the server's address is local", 'E'));
    }
    EXPECT_EQ(squid.AccessLog(), "");
    EXPECT_EQ(server.Connections(), 0);

    // A remote name goes through, and so does a redirect that stays remote;
    // one that turns to this machine ends before the proxy is asked for it.
    client->VerifyHost = false;  // the test certificate names 127.0.0.1
    server.Route("/to-local",
                 Answer{302, {{"Location", "https://127.0.0.1:" + port + "/x"}}, "", 0, false});
    server.Route("/to-v6",
                 Answer{301, {{"Location", "https://[::1]:" + port + "/x"}}, "", 0, false});
    server.Route("/relative", Answer{302, {{"Location", "/x"}}, "", 0, false});
    const std::string far = "https://far.test:" + port;
    EXPECT_EQ(CodeOf([&] { client->Get(Wide(far + "/x").c_str()); }), 0);
    EXPECT_EQ(CodeOf([&] { client->Get(Wide(far + "/relative").c_str()); }), 0);
    EXPECT_EQ(CodeOf([&] { client->Get(Wide(far + "/to-local").c_str()); }), 105);
    EXPECT_EQ(CodeOf([&] { client->Get(Wide(far + "/to-v6").c_str()); }), 105);
    const std::string access = squid.AccessLog();
    EXPECT_NE(access.find("CONNECT far.test:" + port), std::string::npos) << access;
    EXPECT_EQ(access.find("127.0.0.1:" + port), std::string::npos) << access;
    EXPECT_EQ(access.find("::1"), std::string::npos) << access;
    std::vector<std::string> targets;
    for (const auto& request : server.Requests()) targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/x", "/relative", "/x", "/to-local", "/to-v6"}));

    // With local servers allowed, the proxy reaches them as asked.
    client->AllowLocalAddresses = true;
    client->VerifyHost = true;
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/x").c_str()); }), 0);
}

namespace {

// The process's narrow text is UTF-8 for as long as it lives, as in a
// browser user's session; libcurl maps Unicode names in that encoding.
class Utf8Locale {
  public:
    Utf8Locale() : saved(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C.UTF-8"); }
    ~Utf8Locale() { std::setlocale(LC_ALL, saved.c_str()); }

  private:
    std::string saved;
};

std::wstring WideFromUtf8(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    size_t length = std::mbstowcs(wide.data(), text.c_str(), wide.size());
    EXPECT_NE(length, static_cast<size_t>(-1)) << text;
    wide.resize(length == static_cast<size_t>(-1) ? 0 : length);
    return wide;
}

}  // namespace

TEST_F(ForwardProxyTest, UnicodeSpellingsOfLocalHostsAreRefusedAsTheNameLibcurlSends) {
    Utf8Locale utf8;
    SquidProxy squid({.users = {},
                      .hosts = {{"far.test", "127.0.0.1"}, {"xn--bcher-kva.test", "127.0.0.1"}},
                      .refuseConnect = false});
    ASSERT_TRUE(squid.Running()) << squid.Diagnostics();
    const std::string port = std::to_string(server.Port());
    // Each maps (UTS #46) to localhost or 127.0.0.1; the last maps to nothing.
    const std::string hosts[] = {
        "ｌｏｃａｌｈｏｓｔ", "ＬＯＣＡＬＨＯＳＴ", "１２７．０．０．１",     "127。0。0。1",
        "ⓛⓞⓒⓐⓛⓗⓞⓢⓣ",          "①②⑦.0.0.1",          "loc\u00adalhost",        "LOCALHOST。",
        "１２７.1",           "%EF%BD%8Cocalhost",  "orv.ｌｏｃａｌｈｏｓｔ", "\u2488",
    };
    server.SetHandler([&](const orvtest::RecordedRequest& request) {
        const std::string prefix = "/to/";
        if (request.target.compare(0, prefix.size(), prefix) != 0)
            return Answer{200, {{"Content-Type", "text/plain"}}, "reached", 0, false};
        const std::string& host = hosts[std::stoul(request.target.substr(prefix.size()))];
        return Answer{302, {{"Location", "https://" + host + ":" + port + "/x"}}, "", 0, false};
    });
    // A SOCKS proxy is refused the same names before it is dialled: a
    // listener that must see no connection stands in for it.
    TestServer socks({});
    const std::string socksUrl = "socks5h://127.0.0.1:" + std::to_string(socks.Port());
    client->UseSystemProxy = true;
    client->AllowLocalAddresses = false;
    client->VerifyHost = false;  // the test certificate does not name far.test
    for (const char* way : {"direct", "through squid", "through socks5h", "as a Location"}) {
        SCOPED_TRACE(way);
        ClearProxyEnvironment();
        if (std::strcmp(way, "through socks5h") == 0)
            setenv("all_proxy", socksUrl.c_str(), 1);
        else if (std::strcmp(way, "direct") != 0)
            setenv("https_proxy", squid.Url().c_str(), 1);
        for (size_t i = 0; i < std::size(hosts); ++i) {
            SCOPED_TRACE(hosts[i]);
            log->Clear();
            const std::wstring url =
                std::strcmp(way, "as a Location") == 0
                    ? Wide("https://far.test:" + port + "/to/" + std::to_string(i))
                    : WideFromUtf8("https://" + hosts[i] + ":" + port + "/x");
            EXPECT_EQ(CodeOf([&] { client->Get(url.c_str()); }), 105);
            // Direct, the socket check or libcurl's own failure to resolve
            // the mapped name ends it; through the proxy, the refusal.
            if (std::strcmp(way, "direct") != 0) {
                EXPECT_TRUE(log->Contains(L"the server's address is local", 'E'))
                    << Narrow(log->All());
            }
        }
        if (std::strcmp(way, "direct") == 0) {
            EXPECT_EQ(server.Connections(), 0);
        }
    }
    EXPECT_EQ(socks.Connections(), 0);
    // Only the redirects reached the server, each through its own tunnel.
    for (const auto& request : server.Requests())
        EXPECT_EQ(request.target.compare(0, 4, "/to/"), 0) << request.target;
    EXPECT_EQ(server.Requests().size(), std::size(hosts));
    const std::string access = squid.AccessLog();
    EXPECT_EQ(access.find("localhost"), std::string::npos) << access;
    EXPECT_EQ(access.find("127.0.0.1:" + port), std::string::npos) << access;

    // A remote Unicode name still goes through, as its IDNA form.
    const std::wstring remote = WideFromUtf8("https://bücher.test:" + port + "/x");
    EXPECT_EQ(CodeOf([&] { client->Get(remote.c_str()); }), 0) << Narrow(log->All());
    EXPECT_NE(squid.AccessLog().find("CONNECT xn--bcher-kva.test:" + port), std::string::npos);
}

TEST_F(ForwardProxyTest, EveryRedirectStatusToALocalServerIsRefusedThroughTheProxy) {
    SquidProxy squid({.users = {}, .hosts = {{"far.test", "127.0.0.1"}}, .refuseConnect = false});
    ASSERT_TRUE(squid.Running()) << squid.Diagnostics();
    TestServer local({});
    local.Route("/landed", Answer{200, {{"Content-Type", "text/plain"}}, "landed", 0, false});
    const std::string landed = local.Url("/landed");
    server.SetHandler([&](const orvtest::RecordedRequest& request) {
        int status = std::stoi(request.target.substr(3));  // "/s/<status>"
        return Answer{status, {{"Location", landed}}, "", 0, false};
    });
    setenv("https_proxy", squid.Url().c_str(), 1);
    setenv("http_proxy", squid.Url().c_str(), 1);
    client->UseSystemProxy = true;
    client->AllowLocalAddresses = false;
    client->VerifyHost = false;
    const std::string far = "https://far.test:" + std::to_string(server.Port()) + "/s/";
    for (int status = 300; status <= 399; ++status) {
        SCOPED_TRACE(status);
        log->Clear();
        EXPECT_EQ(CodeOf([&] { client->Get(Wide(far + std::to_string(status)).c_str()); }), 105);
        EXPECT_TRUE(log->Contains(L"the server's address is local", 'E'));
    }
    EXPECT_EQ(server.Requests().size(), 100u);
    EXPECT_EQ(local.Connections(), 0);
    EXPECT_EQ(squid.AccessLog().find("/landed"), std::string::npos) << squid.AccessLog();
}
