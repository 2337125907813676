#include "httpclient/HttpClientKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "httpclient/HttpClientException.h"

namespace ORVHttpClientLib {

namespace {

// Narrow password that wipes itself.
class Password {
  public:
    Password() = default;
    ~Password() { Wipe(); }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;

    // False when a character has no ASCII form.
    bool Set(const wchar_t* password) {
        Wipe();
        if (!password) return true;
        given = true;
        for (const wchar_t* p = password; *p; ++p) {
            if (static_cast<unsigned long>(*p) > 0x7F) return false;
            text.push_back(static_cast<char>(*p));
        }
        return true;
    }
    // Null when no password was given.
    const char* Get() const { return given ? text.c_str() : nullptr; }
    bool Given() const { return given; }

  private:
    void Wipe() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
        text.clear();
        given = false;
    }
    std::string text;
    bool given = false;
};

// Hands OpenSSL the given password, or fails; never asks a terminal.
int PasswordCallback(char* buf, int size, int, void* userdata) {
    const char* password = static_cast<const char*>(userdata);
    if (!password || size <= 0) return -1;
    size_t n = std::strlen(password);
    if (n > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, password, n);
    return static_cast<int>(n);
}

bool IsPasswordError(unsigned long e) {
    int lib = ERR_GET_LIB(e);
    int reason = ERR_GET_REASON(e);
    return (lib == ERR_LIB_PROV &&
            (reason == PROV_R_BAD_DECRYPT || reason == PROV_R_UNABLE_TO_GET_PASSPHRASE)) ||
           (lib == ERR_LIB_PEM &&
            (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ)) ||
           (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
           (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_MAC_VERIFY_FAILURE);
}

// True when any queued error says the password was wrong or missing; the
// queue is emptied either way.
bool DrainPasswordErrors() {
    bool password = false;
    while (unsigned long e = ERR_get_error()) password = password || IsPasswordError(e);
    return password;
}

// A wrong password decrypts to garbage; about one time in 256 that garbage
// ends in valid padding and the failure is reported by the key decoder, not
// as a bad decrypt. An encrypted key that does not load is a password failure.
bool IsEncryptedPem(const char* pem) {
    return std::strstr(pem, "-----BEGIN ENCRYPTED PRIVATE KEY-----") != nullptr ||
           std::strstr(pem, "Proc-Type: 4,ENCRYPTED") != nullptr;
}

// PKCS#12 files of older tools use RC2 and 40-bit RC4, which only the legacy
// provider carries. Loading any provider explicitly stops the default one from
// loading by itself, so both are loaded, once.
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;

void UnloadProviders() {
    if (g_legacyProvider) OSSL_PROVIDER_unload(g_legacyProvider);
    if (g_defaultProvider) OSSL_PROVIDER_unload(g_defaultProvider);
    g_legacyProvider = g_defaultProvider = nullptr;
}

void LoadLegacyProvider() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        ERR_clear_error();
        // Before OpenSSL's own clean-up, which was registered earlier.
        std::atexit(UnloadProviders);
    });
}

bool HasBn(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    bool present = EVP_PKEY_get_bn_param(key, name, &bn) == 1 && bn != nullptr;
    BN_clear_free(bn);
    ERR_clear_error();
    return present;
}

bool HasOctets(EVP_PKEY* key, const char* name) {
    size_t length = 0;
    bool present =
        EVP_PKEY_get_octet_string_param(key, name, nullptr, 0, &length) == 1 && length > 0;
    ERR_clear_error();
    return present;
}

}  // namespace

HttpClientKey::~HttpClientKey() = default;

void HttpClientKey::RequireType(const char* type) {
    if (!key || !EVP_PKEY_is_a(key, type)) {
        Free();
        ThrowHttpClientException(kHttpPrivateKeyRead);
    }
}

void HttpClientKey::Free() {
    EVP_PKEY_free(key);
    key = nullptr;
}

EVP_PKEY* HttpClientKey::TakeReference(EVP_PKEY* other) {
    if (!other) return nullptr;
    return EVP_PKEY_up_ref(other) == 1 ? other : nullptr;
}

void HttpClientKey::LoadPEM(const char* pem, const wchar_t* password) {
    if (!pem) ThrowHttpClientException(kHttpBadParameter, L"HttpClientKey - pszKey=NULL");
    size_t length = std::strlen(pem);
    if (length == 0) ThrowHttpClientException(kHttpBadParameter, L"HttpClientKey - nKeyLength=0");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, static_cast<int>(length)),
                                                  BIO_free);
    if (!bio) ThrowHttpClientException(kHttpOutOfMemory, L"HttpClientKey - pBioKey=NULL");
    Free();
    Password narrow;
    if (!narrow.Set(password)) ThrowHttpClientException(kHttpPasswordCharacters);
    ERR_clear_error();
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback,
                                  const_cast<char*>(narrow.Get()));
    bio.reset();
    if (!key) {
        bool passwordFailed = DrainPasswordErrors();
        ThrowHttpClientException(passwordFailed || IsEncryptedPem(pem) ? kHttpWrongPassword
                                                                       : kHttpPrivateKeyRead);
    }
    ERR_clear_error();
}

void HttpClientKey::LoadPKCS12(const unsigned char* data, int size, const wchar_t* password) {
    if (!data) ThrowHttpClientException(kHttpBadParameter, L"HttpClientKey - pData=NULL");
    if (size <= 0) ThrowHttpClientException(kHttpBadParameter, L"HttpClientKey - nSize<=0");
    LoadLegacyProvider();
    ERR_clear_error();
    const unsigned char* cursor = data;
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &cursor, size),
                                                        PKCS12_free);
    if (!p12) {
        ERR_clear_error();
        ThrowHttpClientException(kHttpPkcs12Decode);
    }
    Free();
    Password narrow;
    if (!narrow.Set(password)) ThrowHttpClientException(kHttpPasswordCharacters);
    X509* certificate = nullptr;
    int ok = PKCS12_parse(p12.get(), narrow.Get(), &key, &certificate, nullptr);
    p12.reset();
    X509_free(certificate);
    if (ok != 1) {
        Free();
        ThrowHttpClientException(DrainPasswordErrors() ? kHttpWrongPassword : kHttpPkcs12Parse);
    }
    ERR_clear_error();
    if (!key) ThrowHttpClientException(kHttpPrivateKeyRead);
}

HttpClientKeyRSA::HttpClientKeyRSA(EVP_PKEY* other) {
    if (other && EVP_PKEY_is_a(other, "RSA")) key = TakeReference(other);
}

HttpClientKeyRSA::~HttpClientKeyRSA() { HttpClientKey::Free(); }

void HttpClientKeyRSA::LoadPEM(const char* pem, const wchar_t* password) {
    HttpClientKey::LoadPEM(pem, password);
    RequireType("RSA");
}

void HttpClientKeyRSA::LoadPKCS12(const unsigned char* data, int size, const wchar_t* password) {
    HttpClientKey::LoadPKCS12(data, size, password);
    RequireType("RSA");
}

int HttpClientKeyRSA::GetKeyKind() const {
    if (!key || !EVP_PKEY_is_a(key, "RSA")) return KeyKindNone;
    bool modulus = HasBn(key, OSSL_PKEY_PARAM_RSA_N);
    bool exponent = HasBn(key, OSSL_PKEY_PARAM_RSA_D);
    if (modulus && exponent) return KeyKindRsaPair;
    if (exponent) return KeyKindRsaPrivateOnly;
    if (modulus) return KeyKindRsaPublic;
    return KeyKindNone;
}

HttpClientKeyEC::HttpClientKeyEC(EVP_PKEY* other) {
    if (other && EVP_PKEY_is_a(other, "EC")) key = TakeReference(other);
}

HttpClientKeyEC::~HttpClientKeyEC() { HttpClientKey::Free(); }

void HttpClientKeyEC::LoadPEM(const char* pem, const wchar_t* password) {
    HttpClientKey::LoadPEM(pem, password);
    RequireType("EC");
}

void HttpClientKeyEC::LoadPKCS12(const unsigned char* data, int size, const wchar_t* password) {
    HttpClientKey::LoadPKCS12(data, size, password);
    RequireType("EC");
}

int HttpClientKeyEC::GetKeyKind() const {
    if (!key || !EVP_PKEY_is_a(key, "EC")) return KeyKindNone;
    bool point = HasOctets(key, OSSL_PKEY_PARAM_PUB_KEY);
    bool scalar = HasBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
    if (point && scalar) return KeyKindEcPair;
    if (scalar) return KeyKindEcPrivateOnly;
    if (point) return KeyKindEcPublic;
    return KeyKindNone;
}

HttpClientKey* CreateHttpClientKey(EVP_PKEY* key) {
    if (!key) return nullptr;
    if (EVP_PKEY_is_a(key, "RSA")) return new HttpClientKeyRSA(key);
    if (EVP_PKEY_is_a(key, "EC")) return new HttpClientKeyEC(key);
    return nullptr;
}

}  // namespace ORVHttpClientLib
