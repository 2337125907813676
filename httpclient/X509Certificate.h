// A certificate value: the X509 handle, an optional private-key holder for
// client authentication, and descriptive fields that callers may fill. Copies
// own their own duplicates and share the key object by reference count.
#pragma once

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "httpclient/HttpClientKey.h"

namespace ORVHttpClientLib {

class X509Certificate {
  public:
    X509Certificate() = default;
    // Takes ownership of both.
    explicit X509Certificate(X509* certificate, HttpClientKey* key = nullptr);
    X509Certificate(const X509Certificate& other);
    X509Certificate& operator=(const X509Certificate& other);
    virtual ~X509Certificate();

    void Clear();

    X509* GetCertificate() const { return certificate; }
    HttpClientKey* GetKeyHolder() const { return keyHolder; }
    // Replace the handle or the key holder; the value takes ownership.
    void SetCertificate(X509* cert);
    void SetKeyHolder(HttpClientKey* key);

    // Descriptive fields: the library only copies and clears them.
    int32_t version = 0;
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    BIGNUM* serialNumber = nullptr;  // owned
    int32_t keyUsage = 0;
    std::vector<unsigned char> der;
    std::vector<unsigned char> subjectDer;
    std::vector<unsigned char> issuerDer;
    std::vector<unsigned char> publicKeyDer;
    std::vector<std::string> subjectAltNames;

  private:
    X509* certificate = nullptr;
    HttpClientKey* keyHolder = nullptr;
};

// Reads the first certificate of a PEM text; null when there is none.
X509* ReadCertificatePEM(const std::string& pem);

}  // namespace ORVHttpClientLib
