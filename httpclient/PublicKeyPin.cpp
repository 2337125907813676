/*
 * Builds the pinned-public-key text for libcurl from certificates. Each certificate's
 * SubjectPublicKeyInfo is DER-encoded, hashed with SHA-256 through OpenSSL's EVP interface,
 * base64-encoded and given the "sha256//" prefix. The pins are then joined by ';'. Every failure
 * throws HttpClientException, so no partial text is returned.
 */
#include "httpclient/PublicKeyPin.h"

#include <openssl/evp.h>

#include "httpclient/HttpClientException.h"
#include "httpclient/TextBuffer.h"

namespace ORVHttpClientLib {

std::vector<unsigned char> CryptHash(const unsigned char* data, int size) {
    // Sized for the largest digest OpenSSL knows, then cut to the length that DigestFinal wrote,
    // which is 32 bytes for SHA-256.
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) ThrowHttpClientException(kHttpHash, L"CryptHash - Error loading Message Digest");
    unsigned length = 0;
    // Failures are recorded, not thrown at once, so the context is always freed before the throw.
    // A negative size hashes zero bytes.
    const wchar_t* failure = nullptr;
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        failure = L"CryptHash - Error loading Message Digest";
    else if (EVP_DigestUpdate(ctx, data, size > 0 ? static_cast<size_t>(size) : 0) != 1)
        failure = L"CryptHash - Error updating Message Digest";
    else if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1)
        failure = L"CryptHash - Error finalizing Message Digest";
    EVP_MD_CTX_free(ctx);
    if (failure) ThrowHttpClientException(kHttpHash, failure);
    digest.resize(length);
    return digest;
}

int GetSubjectPublicKeyInfo(X509* cert, std::vector<unsigned char>& out) {
    if (!cert) ThrowHttpClientException(kHttpBadParameter);
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    if (!pub) ThrowHttpClientException(kHttpPublicKeyRead);
    // The first call, with a null buffer, only measures the DER length; the second writes it. i2d
    // advances the pointer it is given, so it gets a copy and out.data() stays at the start.
    int length = i2d_X509_PUBKEY(pub, nullptr);
    if (length < 1) ThrowHttpClientException(kHttpPublicKeyRead);
    out.resize(static_cast<size_t>(length));
    unsigned char* cursor = out.data();
    int written = i2d_X509_PUBKEY(pub, &cursor);
    if (written != static_cast<int>(out.size())) ThrowHttpClientException(kHttpPublicKeyRead);
    return length;
}

std::string GetPublicKeyPin(const std::vector<unsigned char>& spki) {
    std::vector<unsigned char> digest = CryptHash(spki.data(), static_cast<int>(spki.size()));
    std::string encoded;
    if (Base64EncodeToString(digest, encoded, 0) == 0) ThrowHttpClientException(kHttpBase64Encode);
    return "sha256//" + encoded;
}

std::string BuildPinnedPublicKeys(const std::vector<X509Certificate>& pinned) {
    std::string text;
    // An empty list gives an empty string. A certificate whose key cannot be read throws, so no
    // shorter list is returned.
    for (const X509Certificate& value : pinned) {
        std::vector<unsigned char> spki;
        GetSubjectPublicKeyInfo(value.GetCertificate(), spki);
        if (!text.empty()) text += ";";
        text += GetPublicKeyPin(spki);
    }
    return text;
}

}  // namespace ORVHttpClientLib
