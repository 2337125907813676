// The request engine against a real HTTP(S) server on 127.0.0.1: parameter
// tests, statuses and content types, redirects, protocols, time-outs, TLS
// trust, host names, pins, client certificates, the certificate callback and
// proxies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "TestHelpers.h"
#include "httpclient/CurlHttpClient.h"
#include "httpclient/HttpClientException.h"
#include "httpclient/HttpClientLib.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"
#include "support/TestServer.h"

using namespace ORVHttpClientLib;
using orvtest::Answer;
using orvtest::CertificateFrom;
using orvtest::ClearProxyEnvironment;
using orvtest::CodeOf;
using orvtest::TestServer;
using orvtest::Wide;

namespace {

const orvtest::TestPki& Pki() { return orvtest::TestPki::Get(); }

std::string Text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TestServer::Options Https(const std::string& cert, const std::string& key,
                          const std::string& clientCa = "") {
    return {true, cert, key, clientCa};
}

Answer Ok(const std::string& body, const std::string& type = "text/plain") {
    return Answer{200, {{"Content-Type", type}}, body, 0, false};
}

// A loopback port that nothing listens on.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class RequestTest : public orvtest::ClientTest {};

}  // namespace

TEST_F(RequestTest, ParameterTestsSendNothing) {
    TestServer server({});
    std::wstring url = server.WideUrl("/x");
    std::vector<unsigned char> content{'a'};
    struct Case {
        const char* what;
        std::function<void(CurlHttpClient&)> setup;
        std::function<void(CurlHttpClient&)> call;
        const wchar_t* logged;
        const wchar_t* message;
    } cases[] = {
        {"method 2", nullptr, [&](CurlHttpClient& c) { c.PerformRequest(2, url.c_str(), "a", 1); },
         L"Invalid HTTP mehod", L"Invalid HTTP method"},
        {"method -1", nullptr,
         [&](CurlHttpClient& c) { c.PerformRequest(-1, url.c_str(), "a", 1); },
         L"Invalid HTTP mehod", L"Invalid HTTP method"},
        {"null URL", nullptr, [&](CurlHttpClient& c) { c.Get(nullptr); }, L"Server address not set",
         L""},
        {"empty URL", nullptr, [&](CurlHttpClient& c) { c.Get(L""); }, L"Server address not set",
         L""},
        {"POST without data", nullptr, [&](CurlHttpClient& c) { c.Post(url.c_str(), nullptr, 3); },
         L"HTTP Content not set", L""},
        {"POST with size 0", nullptr, [&](CurlHttpClient& c) { c.Post(url.c_str(), "abc", 0); },
         L"HTTP Content not set", L""},
        {"POST with a negative size",
         [](CurlHttpClient& c) { c.RequestContentType = L"text/plain"; },
         [&](CurlHttpClient& c) { c.Post(url.c_str(), "abc", -1); }, L"HTTP Content not set", L""},
        {"POST without content type", nullptr,
         [&](CurlHttpClient& c) { c.Post(url.c_str(), "abc", 3); }, L"Query content-type not set",
         L""},
        {"both proxies",
         [](CurlHttpClient& c) {
             c.UseProxy = true;
             c.UseSystemProxy = true;
             c.ProxyUrl = L"http://127.0.0.1:1";
         },
         [&](CurlHttpClient& c) { c.Get(url.c_str()); },
         L"It's not possible to use standart proxy and NTLM Auth Proxy at the same time", L""},
        {"manual proxy without address", [](CurlHttpClient& c) { c.UseProxy = true; },
         [&](CurlHttpClient& c) { c.Get(url.c_str()); },
         L"UseProxy set true, but proxy server address not set", L""},
        {"vector POST with empty URL", nullptr,
         [&](CurlHttpClient& c) { c.Post(std::wstring(), content); }, L"Server address not set",
         L""},
        {"vector POST with empty content", nullptr,
         [&](CurlHttpClient& c) { c.Post(url, std::vector<unsigned char>()); },
         L"HTTP Content not set", L""},
    };
    for (const Case& c : cases) {
        CurlHttpClient fresh;
        if (c.setup) c.setup(fresh);
        log->Clear();
        try {
            c.call(fresh);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const HttpClientException& e) {
            EXPECT_EQ(e.GetCode(), 102) << c.what;
            EXPECT_EQ(e.GetMessage(), c.message) << c.what;
        }
        EXPECT_TRUE(log->Contains(c.logged, 'E')) << c.what;
    }
    EXPECT_EQ(server.Connections(), 0);
}

TEST_F(RequestTest, StatusTable) {
    TestServer server({});
    struct Case {
        int status;
        bool contentType;
        int code;
        bool bodyLogged;
    } cases[] = {
        {200, true, 0, false},  {201, true, 0, false},   {204, false, 0, false},
        {299, true, 0, false},  {401, true, 121, false}, {404, true, 122, true},
        {500, true, 122, true}, {503, true, 120, true},  {302, true, 122, true},
    };
    for (const Case& c : cases) {
        std::string path = "/s" + std::to_string(c.status);
        Answer answer{
            c.status, {}, c.status == 204 ? "" : "body-" + std::to_string(c.status), 0, false};
        if (c.contentType) answer.headers.push_back({"Content-Type", "text/plain"});
        server.Route(path, answer);
        log->Clear();
        int code = CodeOf([&] { client->Get(server.WideUrl(path).c_str()); });
        EXPECT_EQ(code, c.code) << c.status;
        EXPECT_EQ(client->HttpStatus, c.status);
        if (c.code != 0) {
            EXPECT_TRUE(log->Contains(
                L"Server HTTP reply contains HTTP status code " + std::to_wstring(c.status), 'E'));
            EXPECT_EQ(log->Contains(L"HTTP body: body-"), c.bodyLogged) << c.status;
        } else {
            EXPECT_EQ(Text(client->ResponseBody), answer.body);
        }
    }
}

TEST_F(RequestTest, LargeErrorBodyIsLoggedByItsStart) {
    TestServer server({});
    server.Route("/big-error", Answer{500, {}, "start-" + std::string(3 << 20, 'x'), 0, false});
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/big-error").c_str()); }), 122);
    EXPECT_TRUE(log->Contains(L"HTTP body: start-xxxx", 'E'));
}

TEST_F(RequestTest, ContentTypeTable) {
    TestServer server({});
    struct Case {
        const char* received;  // null: no header
        int code;
    } cases[] = {
        {"application/xml", 0},   {"application/xml; charset=utf-8", 114},
        {"Application/XML", 114}, {"text/xml", 114},
        {nullptr, 114},
    };
    client->ResponseContentType = L"application/xml";
    int i = 0;
    for (const Case& c : cases) {
        std::string path = "/ct" + std::to_string(i++);
        Answer answer{200, {}, "<a/>", 0, false};
        if (c.received) answer.headers.push_back({"Content-Type", c.received});
        server.Route(path, answer);
        EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl(path).c_str()); }), c.code)
            << (c.received ? c.received : "none");
    }
}

TEST_F(RequestTest, RequestHeadersAndBody) {
    TestServer server({});
    server.Route("/echo", Ok("fine"));
    client->RequestContentType = L"application/json";
    client->Get(server.WideUrl("/echo").c_str());
    client->AuthUserName = L"user";
    client->AuthPassword = L"pass";
    const char body[] = "{\"k\":1}";
    std::vector<unsigned char> answer =
        client->Post(server.WideUrl("/echo"), std::vector<unsigned char>(body, body + 7));
    EXPECT_EQ(Text(answer), "fine");

    std::vector<orvtest::RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "{\"k\":1}");
    EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].Header("Authorization"), "Basic dXNlcjpwYXNz");
    EXPECT_FALSE(requests[1].HasHeader("Expect"));
    EXPECT_FALSE(log->Contains(L"pass"));
}

TEST_F(RequestTest, ResponseHeadersHoldOnlyTheLastResponse) {
    TestServer server({});
    server.Route("/a", Answer{200, {{"X-First", "1"}}, "a", 0, false});
    server.Route("/b", Answer{200, {{"X-Second", "2"}}, "b", 0, false});
    client->Get(server.WideUrl("/a").c_str());
    client->Get(server.WideUrl("/b").c_str());
    std::string headers = Text(client->ResponseHeaders);
    EXPECT_EQ(headers.find("X-First"), std::string::npos);
    EXPECT_NE(headers.find("X-Second: 2"), std::string::npos);
    EXPECT_TRUE(log->Contains(L"HTTP response header: HTTP/1.1 200 OK", 'D'));
}

TEST_F(RequestTest, RedirectsUpToTheLimit) {
    TestServer server({});
    server.Route("/end", Ok("arrived"));
    server.AddRedirectChain("/twenty", 20, "/end");
    server.AddRedirectChain("/twentyone", 21, "/end");
    EXPECT_EQ(Text(client->Get(server.WideUrl("/twenty/0").c_str())), "arrived");
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/twentyone/0").c_str()); }), 105);
    EXPECT_TRUE(log->Contains(L"HTTP request failed. Result code=47.", 'E'));
}

TEST_F(RequestTest, BodiesAboveTheMaximumResponseSizeAreRefused) {
    TestServer server(Https(Pki().serverCert, Pki().serverKey));
    const size_t limit = 200000;
    struct Case {
        size_t bodySize;
        bool chunked;
        int code;
    } cases[] = {
        // Past the limit a transfer fails like any other: 105.
        {limit, false, 0},      {limit, true, 0},        {limit + 1, false, 105},
        {limit + 1, true, 105}, {4 * limit, false, 105}, {4 * limit, true, 105},
    };
    client->MaxResponseSize = limit;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bodySize) + (c.chunked ? " chunked" : " with length"));
        std::string path = "/big" + std::to_string(i++);
        Answer answer = Ok(std::string(c.bodySize, 'x'));
        answer.chunked = c.chunked;
        server.Route(path, answer);
        log->Clear();
        EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl(path).c_str()); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(client->ResponseBody.size(), c.bodySize);
        } else {
            EXPECT_LE(client->ResponseBody.size(), limit);
            EXPECT_TRUE(log->Contains(
                L"HTTP response body exceeds the maximum response size of 200000 bytes", 'E'));
        }
    }
    // Headers without end are cut off by the same limit.
    for (int lines : {10, 30}) {
        Answer answer = Ok("small");
        for (int n = 0; n < lines; ++n)
            answer.headers.push_back({"X-Filler-" + std::to_string(n), std::string(10000, 'h')});
        std::string path = "/headers" + std::to_string(lines);
        server.Route(path, answer);
        log->Clear();
        EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl(path).c_str()); }), lines == 10 ? 0 : 105)
            << lines;
        EXPECT_LE(client->ResponseHeaders.size(), limit);
        EXPECT_EQ(
            log->Contains(L"HTTP response headers exceed the maximum response size of 200000 bytes",
                          'E'),
            lines == 30);
    }
    // An announced length is refused before the body is read at all.
    server.Route("/announced", Ok(std::string(limit + 1, 'y')));
    CodeOf([&] { client->Get(server.WideUrl("/announced").c_str()); });
    EXPECT_TRUE(client->ResponseBody.empty());

    // No limit after a reset.
    client->Reset();
    EXPECT_EQ(client->MaxResponseSize, 0u);
    EXPECT_EQ(Text(client->Get(server.WideUrl("/announced").c_str())).size(), limit + 1);
}

TEST_F(RequestTest, OnlyHttpAndHttps) {
    TestServer server({});
    server.Route("/to-file", Answer{302, {{"Location", "file:///etc/passwd"}}, "", 0, false});
    server.Route("/to-ftp", Answer{302, {{"Location", "ftp://127.0.0.1/x"}}, "", 0, false});
    for (const char* path : {"/to-file", "/to-ftp"}) {
        log->Clear();
        EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl(path).c_str()); }), 105) << path;
        EXPECT_TRUE(log->Contains(L"Result code=1.", 'E')) << path;  // unsupported protocol
        EXPECT_TRUE(client->ResponseBody.empty());
    }
    for (const wchar_t* url :
         {L"file:///etc/passwd", L"ftp://127.0.0.1/", L"gopher://127.0.0.1/", L"dict://127.0.0.1/"})
        EXPECT_EQ(CodeOf([&] { client->Get(url); }), 105);
}

TEST_F(RequestTest, TimeOutAndRefusedConnection) {
    TestServer server({});
    server.Route("/slow", Answer{200, {}, "late", 3000, false});
    server.Route("/dropped", Answer{200, {}, "", 0, true});
    client->TotalTimeout = 1;
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/slow").c_str()); }), 123);
    client->TotalTimeout = 0;
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/dropped").c_str()); }), 105);
    std::wstring refused = L"http://127.0.0.1:" + std::to_wstring(ClosedPort()) + L"/";
    EXPECT_EQ(CodeOf([&] { client->Get(refused.c_str()); }), 105);
    EXPECT_EQ(client->HttpStatus, 0);
}

TEST_F(RequestTest, TlsTrust) {
    TestServer good(Https(Pki().serverCert, Pki().serverKey));
    TestServer foreign(Https(Pki().foreignCert, Pki().foreignKey));
    good.Route("/", Ok("tls"));
    foreign.Route("/", Ok("tls"));
    std::vector<X509Certificate> testCa{CertificateFrom(Pki().caCert)};
    std::vector<X509Certificate> foreignCa{CertificateFrom(Pki().foreignCaCert)};
    struct Case {
        const char* what;
        const char* defaultCa;  // null: none
        std::vector<X509Certificate>* caList;
        TestServer* server;
        int code;
    } cases[] = {
        {"default CA file", Pki().caCert.c_str(), nullptr, &good, 0},
        {"system store only", nullptr, nullptr, &good, 105},
        {"client CA list", nullptr, &testCa, &good, 0},
        {"client CA list replaces the default", Pki().caCert.c_str(), &foreignCa, &good, 105},
        {"foreign CA list for the foreign server", nullptr, &foreignCa, &foreign, 0},
        {"server of another CA", Pki().caCert.c_str(), nullptr, &foreign, 105},
    };
    for (const Case& c : cases) {
        SetDefaultCaFile(c.defaultCa ? c.defaultCa : "");
        CurlHttpClient fresh;
        fresh.CaCertificates = c.caList;
        EXPECT_EQ(CodeOf([&] { fresh.Get(c.server->WideUrl("/").c_str()); }), c.code) << c.what;
    }
}

TEST_F(RequestTest, HostNameVerification) {
    TestServer server(Https(Pki().wrongNameCert, Pki().wrongNameKey));
    server.Route("/", Ok("named"));
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/").c_str()); }), 105);
    EXPECT_FALSE(log->Contains(L"verification is off"));
    client->VerifyHost = false;
    EXPECT_EQ(Text(client->Get(server.WideUrl("/").c_str())), "named");
    EXPECT_TRUE(log->Contains(L"host-name verification is off", 'W'));
}

TEST_F(RequestTest, PublicKeyPins) {
    TestServer server(Https(Pki().serverCert, Pki().serverKey));
    server.Route("/", Ok("pinned"));
    client->SetPinnedCertificates({CertificateFrom(Pki().serverCert)});
    EXPECT_EQ(Text(client->Get(server.WideUrl("/").c_str())), "pinned");
    EXPECT_TRUE(log->Contains(L"Pinned public keys: " + Wide(Pki().serverPin), 'I'));
    client->SetPinnedCertificates(
        {CertificateFrom(Pki().wrongNameCert), CertificateFrom(Pki().serverCert)});
    EXPECT_EQ(Text(client->Get(server.WideUrl("/").c_str())), "pinned");
    client->SetPinnedCertificates({CertificateFrom(Pki().wrongNameCert)});
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/").c_str()); }), 105);
    client->SetPinnedCertificates(std::vector<X509Certificate>(1));
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/").c_str()); }), 102);
}

TEST_F(RequestTest, ClientCertificates) {
    TestServer server(Https(Pki().serverCert, Pki().serverKey, Pki().caCert));
    server.Route("/", Ok("authenticated"));

    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/").c_str()); }), 105) << "no certificate";

    std::string p12 = orvtest::ReadFile(Pki().clientP12);
    auto* rsa = new HttpClientKeyRSA;
    rsa->LoadPKCS12(reinterpret_cast<const unsigned char*>(p12.data()),
                    static_cast<int>(p12.size()), L"secret");
    X509Certificate rsaCert(ReadCertificatePEM(orvtest::ReadFile(Pki().clientCert)), rsa);
    client->ClientCertificate = &rsaCert;
    EXPECT_EQ(Text(client->Get(server.WideUrl("/").c_str())), "authenticated");

    auto* ec = new HttpClientKeyEC;
    ec->LoadPEM(orvtest::ReadFile(Pki().clientEcKey).c_str(), nullptr);
    X509Certificate ecCert(ReadCertificatePEM(orvtest::ReadFile(Pki().clientEcCert)), ec);
    client->ClientCertificate = &ecCert;
    EXPECT_EQ(Text(client->Get(server.WideUrl("/").c_str())), "authenticated");

    std::vector<orvtest::RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].clientCertSubject.find("ORV Test Client"), std::string::npos);
    EXPECT_NE(requests[1].clientCertSubject.find("ORV Test EC Client"), std::string::npos);

    X509Certificate keyless = CertificateFrom(Pki().clientCert);
    client->ClientCertificate = &keyless;
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/").c_str()); }), 105);
    EXPECT_TRUE(log->Contains(L"InitSSLContext: Auth certificate private key is NULL.", 'E'));

    // The key of another certificate does not pair with it.
    X509Certificate mismatched(ReadCertificatePEM(orvtest::ReadFile(Pki().clientCert)),
                               CreateHttpClientKey(ec->GetKey()));
    client->ClientCertificate = &mismatched;
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/").c_str()); }), 105);
}

namespace {

struct CallbackRecord {
    bool result = true;
    bool accept = true;
    int calls = 0;
    std::vector<std::vector<unsigned char>> seen;
};

bool RecordingCallback(const std::vector<unsigned char>* der, bool* accept, void* context) {
    auto* record = static_cast<CallbackRecord*>(context);
    ++record->calls;
    record->seen.push_back(*der);
    *accept = record->accept;
    return record->result;
}

bool ThrowingCallback(const std::vector<unsigned char>*, bool*, void*) {
    throw std::runtime_error("escaped");
}

std::vector<unsigned char> DerOf(const std::string& pemPath) {
    X509Certificate cert = CertificateFrom(pemPath);
    int length = i2d_X509(cert.GetCertificate(), nullptr);
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(cert.GetCertificate(), &cursor);
    return der;
}

}  // namespace

TEST_F(RequestTest, CertificateCallback) {
    TestServer server(Https(Pki().serverCert, Pki().serverKey));
    server.Route("/", Ok("checked"));
    struct Case {
        bool result;
        bool accept;
        int code;
    } cases[] = {{true, true, 0}, {true, false, 105}, {false, true, 105}};
    for (const Case& c : cases) {
        CallbackRecord record;
        record.result = c.result;
        record.accept = c.accept;
        CurlHttpClient fresh;
        fresh.SetCertificateCallback(RecordingCallback, &record);
        EXPECT_TRUE(fresh.HasCertificateCallback());
        EXPECT_EQ(CodeOf([&] { fresh.Get(server.WideUrl("/").c_str()); }), c.code);
        ASSERT_GE(record.calls, 1);
        if (c.code == 0) {
            EXPECT_EQ(record.seen.back(),
                      DerOf(Pki().serverCert));  // the chain ends with the server's
        }
    }
    CurlHttpClient throwing;
    throwing.SetCertificateCallback(ThrowingCallback, nullptr);
    EXPECT_EQ(CodeOf([&] { throwing.Get(server.WideUrl("/").c_str()); }), 105);
    bool accept = true;
    CurlHttpClient none;
    EXPECT_FALSE(none.HasCertificateCallback());
    EXPECT_TRUE(none.CallCertificateCallback(nullptr, &accept));
    EXPECT_FALSE(accept);
}

TEST_F(RequestTest, CredentialsInUrlsNeverReachTheLog) {
    TestServer server({});
    server.Route("/x", Answer{500, {}, "oops", 0, false});
    std::wstring url = L"http://alice:hunter2@127.0.0.1:" + std::to_wstring(server.Port()) + L"/x";
    EXPECT_EQ(CodeOf([&] { client->Get(url.c_str()); }), 122);
    client->UseProxy = true;
    client->ProxyUrl = L"http://bob:sesame@127.0.0.1:" + std::to_wstring(ClosedPort());
    client->ProxyUserName = L"bob";
    client->ProxyPassword = L"opensesame";
    CodeOf([&] { client->Get(url.c_str()); });
    std::wstring all = log->All();
    EXPECT_EQ(all.find(L"hunter2"), std::wstring::npos) << std::string(all.begin(), all.end());
    EXPECT_EQ(all.find(L"sesame"), std::wstring::npos);
    EXPECT_NE(all.find(L"URL: http://***@127.0.0.1"), std::wstring::npos);
}

TEST_F(RequestTest, CookiesAndCredentialsInResponseHeadersAreMasked) {
    TestServer server({});
    server.Route("/c", Answer{200,
                              {{"Content-Type", "text/plain"},
                               {"Set-Cookie", "session=COOKIE-SECRET-77; HttpOnly"},
                               {"set-cookie", "other=COOKIE-SECRET-78"},
                               {"Authorization", "Basic QUxJQ0U6U0VDUkVU"},
                               {"Proxy-Authorization", "Basic UFJPWFk6U0VDUkVU"},
                               {"Cookie", "echoed=COOKIE-SECRET-79"},
                               {"X-Cookie-Note", "kept"}},
                              "body",
                              0,
                              false});
    client->Get(server.WideUrl("/c").c_str());
    std::wstring all = log->All();
    for (const wchar_t* secret : {L"COOKIE-SECRET", L"QUxJQ0U6U0VDUkVU", L"UFJPWFk6U0VDUkVU"})
        EXPECT_EQ(all.find(secret), std::wstring::npos) << secret;
    for (const wchar_t* line :
         {L"Set-Cookie: ***", L"set-cookie: ***", L"Authorization: ***",
          L"Proxy-Authorization: ***", L"Cookie: ***", L"X-Cookie-Note: kept", L"HTTP/1.1 200"})
        EXPECT_TRUE(log->Contains(line, 'D')) << std::string(line, line + wcslen(line));
}

TEST_F(RequestTest, UserPartsOfUrlsInResponseHeadersAreMasked) {
    TestServer server({});
    const std::string port = std::to_string(server.Port());
    server.Route("/ok", Ok("landed"));
    server.Route("/go", Answer{302,
                               {{"Location", "http://locuser:Loc-PW-51@127.0.0.1:" + port + "/ok"},
                                {"Link", "<https://linkuser:Link#PW 52@example.org/a>; rel=next"},
                                {"Content-Location", "//cluser:CL-PW-53@example.org?q"},
                                {"Refresh", "0; url=https://example.org/plain@path"}},
                               "",
                               0,
                               false});
    EXPECT_EQ(Text(client->Get(server.WideUrl("/go").c_str())), "landed");
    std::wstring all = log->All();
    for (const wchar_t* secret :
         {L"locuser", L"Loc-PW-51", L"linkuser", L"Link#PW", L"PW 52", L"cluser", L"CL-PW-53"})
        EXPECT_EQ(all.find(secret), std::wstring::npos) << std::string(all.begin(), all.end());
    for (const std::wstring& line :
         {L"Location: http://***@127.0.0.1:" + Wide(port) + L"/ok",
          std::wstring(L"Link: <https://***@example.org/a>; rel=next"),
          std::wstring(L"Content-Location: //***@example.org?q"),
          std::wstring(L"Refresh: 0; url=https://example.org/plain@path")})
        EXPECT_TRUE(log->Contains(line, 'D')) << std::string(line.begin(), line.end());
}

TEST_F(RequestTest, ProxyPasswordsNeverReachTheLogInAnyFormOfTheAddress) {
    TestServer server({});
    server.Route("/x", Ok("x"));
    const std::string closed = std::to_string(ClosedPort());
    // A name, since 127.0.0.1 itself never goes through the system proxy.
    const std::wstring named =
        L"http://orv-test.localhost:" + std::to_wstring(server.Port()) + L"/x";
    // Addresses libcurl cannot use, and one whose password ends at nothing
    // the URL grammar knows: each fails as a transfer, none leaks.
    const std::string addresses[] = {
        "http://alice:Bad-Port-PW-31@127.0.0.1:99999",
        "http://alice:Bad Blank-PW-32@127.0.0.1:" + closed,
        "http://alice:Bad#Hash-PW-33@127.0.0.1:" + closed,
        "http://alice:Bad;Semi-PW-34@127.0.0.1:" + closed,
        "http://alice:Bad/Slash-PW-35@127.0.0.1:" + closed,
        "alice:Bad-NoScheme-PW-36@127.0.0.1:" + closed,
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        for (bool manual : {false, true}) {
            ClearProxyEnvironment();
            client->Reset();
            if (manual) {
                client->UseProxy = true;
                client->ProxyUrl = Wide(address);
            } else {
                setenv("https_proxy", address.c_str(), 1);
                setenv("http_proxy", address.c_str(), 1);
                client->UseSystemProxy = true;
            }
            EXPECT_EQ(CodeOf([&] { client->Get(named.c_str()); }), 105);
        }
    }
    std::wstring all = log->All();
    EXPECT_EQ(all.find(L"Bad"), std::wstring::npos) << std::string(all.begin(), all.end());
    EXPECT_EQ(all.find(L"-PW-"), std::wstring::npos);
    EXPECT_TRUE(log->Contains(L"Setting proxy to http://***@127.0.0.1:99999", 'D'));
    EXPECT_TRUE(log->Contains(L"Proxy URL: http://***@127.0.0.1:99999", 'D'));
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(RequestTest, ResetAndReservedOperations) {
    client->UseProxy = true;
    client->ProxyUrl = L"http://p:1";
    client->TotalTimeout = 9;
    client->VerifyHost = false;
    client->UseSystemProxy = true;
    client->ResponseContentType = L"a/b";
    client->SetPinnedCertificates({CertificateFrom(Pki().caCert)});
    client->Reset();
    EXPECT_FALSE(client->UseProxy);
    EXPECT_TRUE(client->ProxyUrl.empty());
    EXPECT_EQ(client->TotalTimeout, 0);
    EXPECT_EQ(client->ConnectTimeout, 5);
    EXPECT_TRUE(client->VerifyHost);
    EXPECT_FALSE(client->UseSystemProxy);
    EXPECT_TRUE(client->ResponseContentType.empty());
    EXPECT_TRUE(client->PinnedCertificates.empty());
    EXPECT_EQ(CodeOf([&] { client->ReservedRequestA(); }), 150);
    EXPECT_EQ(CodeOf([&] { client->ReservedRequestB(); }), 150);
    EXPECT_TRUE(client->ReservedQueryA());
    EXPECT_TRUE(client->ReservedQueryB());
}

TEST_F(RequestTest, ThroughTheManualProxy) {
    TestServer plain({});
    TestServer tls(Https(Pki().serverCert, Pki().serverKey));
    plain.Route("/p", Ok("via proxy"));
    tls.Route("/t", Ok("via tunnel"));
    orvtest::TestProxy proxy;
    client->UseProxy = true;
    client->ProxyUrl = Wide(proxy.Url());
    EXPECT_EQ(Text(client->Get(plain.WideUrl("/p").c_str())), "via proxy");
    EXPECT_EQ(Text(client->Get(tls.WideUrl("/t").c_str())), "via tunnel");
    std::vector<std::string> lines = proxy.RequestLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GET " + plain.Url("/p"));
    EXPECT_EQ(lines[1], "CONNECT 127.0.0.1:" + std::to_string(tls.Port()));

    orvtest::TestProxy guarded("proxyuser", "proxypass");
    client->ProxyUrl = Wide(guarded.Url());
    EXPECT_EQ(CodeOf([&] { client->Get(plain.WideUrl("/p").c_str()); }), 122);
    EXPECT_EQ(client->HttpStatus, 407);
    client->ProxyUserName = L"proxyuser";
    client->ProxyPassword = L"proxypass";
    EXPECT_EQ(Text(client->Get(plain.WideUrl("/p").c_str())), "via proxy");
    EXPECT_FALSE(log->Contains(L"proxypass"));

    // Credentials inside the manual address are a URL's, decoded once; the
    // manual password options are taken as they are.
    orvtest::TestProxy encoded("pro xy", "p@ss%41");
    client->ProxyUserName.clear();
    client->ProxyPassword.clear();
    client->ProxyUrl = L"http://pro%20xy:p%40ss%2541@127.0.0.1:" + std::to_wstring(encoded.Port());
    EXPECT_EQ(Text(client->Get(plain.WideUrl("/p").c_str())), "via proxy");
    client->ProxyUrl = Wide(encoded.Url());
    client->ProxyUserName = L"pro xy";
    client->ProxyPassword = L"p@ss%41";
    EXPECT_EQ(Text(client->Get(plain.WideUrl("/p").c_str())), "via proxy");
    EXPECT_FALSE(log->Contains(L"p@ss"));
    EXPECT_FALSE(log->Contains(L"p%40ss"));
}

TEST_F(RequestTest, SystemProxyFromTheEnvironment) {
    TestServer server({});
    server.Route("/sys", Ok("system proxy"));
    orvtest::TestProxy proxy;
    setenv("http_proxy", proxy.Url().c_str(), 1);
    setenv("no_proxy", "bypass.localhost", 1);
    client->UseSystemProxy = true;

    // Names below .localhost reach 127.0.0.1 without any name server, and
    // are not the literal names that always go direct.
    std::wstring port = std::to_wstring(server.Port());
    std::wstring named = L"http://orv-test.localhost:" + port + L"/sys";
    EXPECT_EQ(Text(client->Get(named.c_str())), "system proxy");
    EXPECT_TRUE(log->Contains(L"Setting proxy to " + Wide(proxy.Url()), 'D'));
    ASSERT_EQ(proxy.RequestLines().size(), 1u);
    EXPECT_EQ(proxy.RequestLines()[0], "GET " + std::string(named.begin(), named.end()));

    // 127.0.0.1 and the bypass list go direct.
    EXPECT_EQ(Text(client->Get(server.WideUrl("/sys").c_str())), "system proxy");
    std::wstring bypassed = L"http://sub.bypass.localhost:" + port + L"/sys";
    EXPECT_EQ(Text(client->Get(bypassed.c_str())), "system proxy");
    EXPECT_EQ(proxy.RequestLines().size(), 1u);

    // Without system proxy detection the variables are ignored, not left to libcurl.
    client->UseSystemProxy = false;
    EXPECT_EQ(Text(client->Get(named.c_str())), "system proxy");
    EXPECT_EQ(proxy.RequestLines().size(), 1u);
    EXPECT_EQ(server.Requests().size(), 4u);
}

TEST_F(RequestTest, SystemProxyWithCredentialsInItsUrl) {
    TestServer server({});
    server.Route("/sys", Ok("authenticated proxy"));
    orvtest::TestProxy proxy("envuser", "env pass");
    std::string url = "http://envuser:env%20pass@127.0.0.1:" + std::to_string(proxy.Port());
    setenv("http_proxy", url.c_str(), 1);
    client->UseSystemProxy = true;
    std::wstring named = L"http://orv-test.localhost:" + std::to_wstring(server.Port()) + L"/sys";
    EXPECT_EQ(Text(client->Get(named.c_str())), "authenticated proxy");
    EXPECT_EQ(proxy.RequestLines().size(), 2u);  // refused without credentials, then let through
    EXPECT_FALSE(log->Contains(L"env%20pass"));
    EXPECT_FALSE(log->Contains(L"env pass"));
}

TEST(IsLocalAddress, LoopbackLinkLocalAndUnspecifiedOfEveryForm) {
    struct Case {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"0.0.0.0", true},
        {"169.254.169.254", true},
        {"::1", true},
        {"::", true},
        {"fe80::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:169.254.1.1", true},
        {"10.0.0.1", false},
        {"192.168.1.1", false},
        {"169.253.0.1", false},
        {"128.0.0.1", false},
        {"2001:db8::1", false},
        {"fec0::1", false},
        {"::ffff:8.8.8.8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage storage{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (inet_pton(AF_INET, c.address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
            v6->sin6_family = AF_INET6;
        }
        EXPECT_EQ(IsLocalAddress(reinterpret_cast<sockaddr*>(&storage)), c.local);
    }
    sockaddr local{};
    local.sa_family = AF_UNIX;
    EXPECT_TRUE(IsLocalAddress(&local));
}

TEST_F(RequestTest, LocalServersRefusedBeforeConnectingWithOrWithoutAProxy) {
    TestServer plain({});
    plain.Route("/p", Ok("local"));
    const std::string port = std::to_string(plain.Port());
    // 192.0.2.1 is no local address; the test proxy takes it to 127.0.0.1.
    const std::string remote = "http://192.0.2.1:" + port;
    plain.Route("/to-local", Answer{302, {{"Location", plain.Url("/p")}}, "", 0, false});
    plain.Route("/to-name",
                Answer{307, {{"Location", "http://localhost:" + port + "/p"}}, "", 0, false});
    plain.Route("/relative", Answer{302, {{"Location", "/p"}}, "", 0, false});
    // A Location libcurl does not follow is no redirect.
    plain.Route("/created", Answer{201, {{"Location", plain.Url("/p")}}, "made", 0, false});
    client->AllowLocalAddresses = false;
    EXPECT_EQ(CodeOf([&] { client->Get(plain.WideUrl("/p").c_str()); }), 105);
    EXPECT_EQ(plain.Connections(), 0);
    EXPECT_TRUE(log->Contains(L"the server's address is local", 'E'));

    // Through a proxy the URL's host decides, before the proxy is asked; the
    // user's own proxy may listen on this machine.
    orvtest::TestProxy proxy;
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual proxy" : "system proxy");
        client->Reset();
        client->AllowLocalAddresses = false;
        ClearProxyEnvironment();
        if (manual) {
            client->UseProxy = true;
            client->ProxyUrl = Wide(proxy.Url());
        } else {
            setenv("http_proxy", proxy.Url().c_str(), 1);
            // libcurl, left to read this itself, would go past the proxy unchecked.
            setenv("no_proxy", "localhost", 1);
            client->UseSystemProxy = true;
        }
        for (const std::string& url :
             {plain.Url("/p"), "http://LOCALHOST:" + port + "/p", "http://[::1]:" + port + "/p",
              "http://a.b.localhost:" + port + "/p", remote + "/to-local", remote + "/to-name"})
            EXPECT_EQ(CodeOf([&] { client->Get(Wide(url).c_str()); }), 105) << url;
        EXPECT_EQ(Text(client->Get(Wide(remote + "/p").c_str())), "local");
        EXPECT_EQ(Text(client->Get(Wide(remote + "/relative").c_str())), "local");
        EXPECT_EQ(Text(client->Get(Wide(remote + "/created").c_str())), "made");
    }
    std::vector<std::string> lines = proxy.RequestLines();
    for (const std::string& line : lines)
        EXPECT_NE(line.find(" " + remote + "/"), std::string::npos) << line;
    EXPECT_EQ(lines.size(), 12u);
}

TEST_F(RequestTest, BodyTargetTakesTheBodyInsteadOfResponseBody) {
    TestServer server({});
    server.Route("/b", Ok("the body"));
    server.Route("/e", Answer{500, {}, "error body", 0, false});
    std::vector<char> target = {'o', 'l', 'd'};
    client->BodyTarget = &target;
    EXPECT_TRUE(client->Get(server.WideUrl("/b").c_str()).empty());
    EXPECT_TRUE(client->ResponseBody.empty());
    EXPECT_EQ(std::string(target.begin(), target.end()), "the body");
    EXPECT_EQ(CodeOf([&] { client->Get(server.WideUrl("/e").c_str()); }), 122);
    EXPECT_TRUE(log->Contains(L"HTTP body: error body", 'E'));
    client->Reset();
    EXPECT_EQ(client->BodyTarget, nullptr);
    EXPECT_TRUE(client->AllowLocalAddresses);
}
