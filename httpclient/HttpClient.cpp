/*
 * Holds the request settings shared by every HttpClient implementation. Construction and Reset
 * return them to defaults, and both passwords are overwritten in memory before being cleared. The
 * std::wstring Post checks its arguments and forwards to the pointer overload of the derived
 * class.
 */
#include "httpclient/HttpClient.h"

#include <openssl/crypto.h>

#include "httpclient/HttpClientException.h"
#include "httpclient/Logger.h"

namespace ORVHttpClientLib {

namespace {
// clear keeps the buffer, so the characters are overwritten first, or the old secret would stay in
// memory.
void WipeAndClear(std::wstring& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size() * sizeof(wchar_t));
    secret.clear();
}
}  // namespace

// Qualified so the base Reset runs; during construction a derived override could not run anyway.
HttpClient::HttpClient() { HttpClient::Reset(); }

HttpClient::~HttpClient() {
    WipeAndClear(AuthPassword);
    WipeAndClear(ProxyPassword);
}

void HttpClient::Reset() {
    HttpStatus = 0;
    ResponseBody.clear();
    RequestContentType.clear();
    ResponseContentType.clear();
    AuthUserName.clear();
    WipeAndClear(AuthPassword);
    ProxyUrl.clear();
    ProxyUserName.clear();
    WipeAndClear(ProxyPassword);
    ClientCertificate = nullptr;
    UseProxy = false;
    PinnedCertificates.clear();
    CertificateCallbackFn = nullptr;
    CertificateCallbackContext = nullptr;
}

std::vector<unsigned char> HttpClient::Post(const std::wstring& url,
                                            const std::vector<unsigned char>& content) {
    // Both checks throw before the derived Post is reached.
    if (url.empty()) {
        Logger logger(L"HttpClient");
        logger.Error(L"Server address not set");
        ThrowHttpClientException(kHttpBadParameter);
    }
    if (content.empty()) {
        Logger logger(L"HttpClient");
        logger.Error(L"HTTP Content not set");
        ThrowHttpClientException(kHttpBadParameter);
    }
    return Post(url.c_str(), reinterpret_cast<const char*>(content.data()),
                static_cast<int>(content.size()));
}

void HttpClient::SetPinnedCertificates(const std::vector<X509Certificate>& certificates) {
    // Copy first, then swap: if the copy throws, PinnedCertificates is left unchanged.
    std::vector<X509Certificate> copy(certificates);
    PinnedCertificates.swap(copy);
}

void HttpClient::SetCertificateCallback(CertificateCallback fn, void* context) {
    CertificateCallbackFn = fn;
    CertificateCallbackContext = context;
}

bool HttpClient::HasCertificateCallback() { return CertificateCallbackFn != nullptr; }

bool HttpClient::CallCertificateCallback(const std::vector<unsigned char>* der, bool* accept) {
    if (CertificateCallbackFn)
        return CertificateCallbackFn(der, accept, CertificateCallbackContext);
    // With no callback the certificate is refused, yet the call itself reports success.
    if (accept) *accept = false;
    return true;
}

}  // namespace ORVHttpClientLib
