// One HTTP(S) request at a time: the caller sets the public members, then
// calls Get or Post, which return the response body or throw an
// HttpClientException (codes 101-150). The object can be reused; Reset
// returns the settings to their defaults.
#pragma once

#include <string>
#include <vector>

#include "httpclient/X509Certificate.h"

namespace ORVHttpClientLib {

// Receives the DER of one server certificate; the certificate passes only
// when the function returns true and sets *accept to true.
typedef bool (*CertificateCallback)(const std::vector<unsigned char>* der, bool* accept,
                                    void* context);

enum HttpMethod { HttpMethodGet = 0, HttpMethodPost = 1 };

class HttpClient {
  public:
    HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    virtual ~HttpClient();

    virtual void Reset();
    virtual std::vector<unsigned char> Post(const wchar_t* url, const char* data, int size) = 0;
    // kHttpBadParameter for an empty URL or empty content, then the overload above.
    virtual std::vector<unsigned char> Post(const std::wstring& url,
                                            const std::vector<unsigned char>& content);
    virtual std::vector<unsigned char> ReservedRequestA() = 0;
    virtual std::vector<unsigned char> ReservedRequestB() = 0;
    virtual std::vector<unsigned char> Get(const wchar_t* url) = 0;
    virtual void SetPinnedCertificates(const std::vector<X509Certificate>& certificates);
    virtual bool ReservedQueryA() = 0;
    virtual void SetCertificateCallback(CertificateCallback fn, void* context);
    virtual bool HasCertificateCallback();
    virtual bool ReservedQueryB() = 0;
    // Without a callback *accept becomes false and the answer is true.
    virtual bool CallCertificateCallback(const std::vector<unsigned char>* der, bool* accept);

    int HttpStatus = 0;
    std::vector<unsigned char> ResponseBody;
    // Header lines of the last response, as received.
    std::vector<unsigned char> ResponseHeaders;
    std::wstring RequestContentType;
    std::wstring ResponseContentType;
    X509Certificate* ClientCertificate = nullptr;  // not owned
    std::wstring AuthUserName;
    std::wstring AuthPassword;
    std::wstring ProxyUrl;
    std::wstring ProxyUserName;
    std::wstring ProxyPassword;
    bool UseProxy = false;
    std::vector<X509Certificate> PinnedCertificates;
    CertificateCallback CertificateCallbackFn = nullptr;
    void* CertificateCallbackContext = nullptr;
};

}  // namespace ORVHttpClientLib
