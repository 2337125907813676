// The libcurl implementation of HttpClient. Only http and https are spoken,
// for the first URL and for every redirect; peer verification always stays
// on, and a stalled server ends the request with the time-out code.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "httpclient/HttpClient.h"
#include "httpclient/Logger.h"

namespace ORVHttpClientLib {

class CurlHttpClient : public HttpClient {
  public:
    CurlHttpClient();
    ~CurlHttpClient() override;

    void Reset() override;
    std::vector<unsigned char> Post(const wchar_t* url, const char* data, int size) override;
    using HttpClient::Post;
    // Not offered: throw kHttpNotImplemented.
    std::vector<unsigned char> ReservedRequestA() override;
    std::vector<unsigned char> ReservedRequestB() override;
    std::vector<unsigned char> Get(const wchar_t* url) override;
    bool ReservedQueryA() override { return true; }
    bool ReservedQueryB() override { return true; }

    std::vector<unsigned char> PerformRequest(int method, const wchar_t* url, const char* data,
                                              int size);
    // Called by libcurl while it sets up each TLS connection: 0, or 2 to fail.
    int InitSSLContext(SSL_CTX* ctx);

    // The only trust anchors when set and not empty (not owned).
    std::vector<X509Certificate>* CaCertificates = nullptr;
    int ConnectTimeout = 5;
    int TotalTimeout = 0;
    bool UseSystemProxy = false;
    bool VerifyHost = true;
    // Most body bytes one response may bring (0: no limit); a larger body
    // ends the transfer as a failed one (kHttpCommunication).
    std::size_t MaxResponseSize = 0;
    // When set, the body goes here instead of ResponseBody and Get returns
    // nothing: a large download is then held once, never copied (not owned).
    std::vector<char>* BodyTarget = nullptr;
    // False refuses connections to loopback, link-local and unspecified
    // addresses, checked on every address actually connected (after name
    // resolution, on every redirect); the transfer fails with kHttpCommunication. Through
    // a proxy, a URL whose host names or resolves to such an address is
    // refused before anything is sent, the first and every redirect's; the
    // proxy itself may listen on this machine.
    bool AllowLocalAddresses = true;

  private:
    struct Request;
    // The steps of one request, in the order PerformRequest takes them.
    void CheckRequest(int method, const wchar_t* url, const char* data, int size);
    void SetUpTransfer(Request& request, int method, const char* data, int size);
    void SetUpTls(Request& request);
    void SetUpProxy(Request& request);
    void SetUpPins(Request& request);
    void SetUpSinks(Request& request);
    void ReadResult(Request& request, CURLcode rc);

    std::unique_ptr<Logger> logger;
};

size_t CurlWriteCallback(const char* data, size_t size, size_t count,
                         std::vector<unsigned char>* target);
int CurlSslCtxCallback(CURL* curl, SSL_CTX* ctx, void* client);
int SslVerifyCallback(int preverifyOk, X509_STORE_CTX* store);
// Loopback, link-local, unspecified (IPv4, IPv6 and IPv4 inside IPv6), or not IP.
bool IsLocalAddress(const sockaddr* address);
// The URL's host is "localhost", a name below it, a local address or a name
// that resolves here to one. A name that does not resolve here is not: the
// proxy resolves it. A URL that does not parse counts as local.
bool UrlHostIsLocal(const std::string& url);

}  // namespace ORVHttpClientLib
