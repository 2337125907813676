// Private-key holders for TLS client authentication, loaded from PEM or
// PKCS#12. A holder owns one reference of its EVP_PKEY; every load first
// releases the key held before, so a failed load leaves the holder empty.
// OpenSSL never prompts: a missing password simply fails the load.
#pragma once

#include <openssl/evp.h>

namespace ORVHttpClientLib {

// What GetKeyKind reports.
enum KeyKind {
    KeyKindNone = 0,
    KeyKindRsaPublic = 1,
    KeyKindRsaPrivateOnly = 2,
    KeyKindRsaPair = 3,
    KeyKindEcPublic = 4,
    KeyKindEcPrivateOnly = 5,
    KeyKindEcPair = 6,
};

class HttpClientKey {
  public:
    HttpClientKey() = default;
    HttpClientKey(const HttpClientKey&) = delete;
    HttpClientKey& operator=(const HttpClientKey&) = delete;
    virtual ~HttpClientKey();

    // Throws HttpClientException: kHttpBadParameter bad arguments,
    // kHttpOutOfMemory no memory BIO, kHttpPrivateKeyRead no key,
    // kHttpPasswordCharacters password with characters outside ASCII,
    // kHttpWrongPassword wrong or missing password.
    virtual void LoadPEM(const char* pem, const wchar_t* password);
    // As LoadPEM, and kHttpPkcs12Decode not a PKCS#12, kHttpPkcs12Parse
    // not parsable.
    virtual void LoadPKCS12(const unsigned char* data, int size, const wchar_t* password);
    virtual int GetKeyKind() const = 0;
    virtual void Free();
    // An extra reference of the key, or null.
    virtual EVP_PKEY* TakeReference(EVP_PKEY* key);

    EVP_PKEY* GetKey() const { return key; }

  protected:
    // Releases a key of another type and throws kHttpPrivateKeyRead.
    void RequireType(const char* type);

    EVP_PKEY* key = nullptr;
};

class HttpClientKeyRSA : public HttpClientKey {
  public:
    explicit HttpClientKeyRSA(EVP_PKEY* key = nullptr);
    ~HttpClientKeyRSA() override;
    void LoadPEM(const char* pem, const wchar_t* password) override;
    void LoadPKCS12(const unsigned char* data, int size, const wchar_t* password) override;
    int GetKeyKind() const override;
};

class HttpClientKeyEC : public HttpClientKey {
  public:
    explicit HttpClientKeyEC(EVP_PKEY* key = nullptr);
    ~HttpClientKeyEC() override;
    void LoadPEM(const char* pem, const wchar_t* password) override;
    void LoadPKCS12(const unsigned char* data, int size, const wchar_t* password) override;
    int GetKeyKind() const override;
};

// A new RSA or EC holder with its own reference of the key; null for null or
// another key type.
HttpClientKey* CreateHttpClientKey(EVP_PKEY* key);

}  // namespace ORVHttpClientLib
