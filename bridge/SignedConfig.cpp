/*
 * Splits a signed configuration container and verifies its RSA signature with OpenSSL. ParseFile
 * must run first, because it fills the key identifier, signature and signed data that IsKeyId and
 * VerifySignature read. The expected layout is a 7-byte magic, 20 bytes kept but not interpreted,
 * the 40-character key identifier and a 4-byte little-endian signature length. The signature
 * follows, then the data to the end of the file.
 */
#include "bridge/SignedConfig.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "host/HostException.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

void ReverseBytes(char* buffer, unsigned length) {
    if (buffer && length > 1) std::reverse(buffer, buffer + length);
}

SignedConfig::SignedConfig() : logger(std::make_unique<Logger>(L"Config")) {}

SignedConfig::~SignedConfig() {
    logger.reset();
    signatureLength = 0;
    dataLength = 0;
}

int SignedConfig::ParseFile(const std::vector<char>& file) {
    logger->Debug(L"ParseFile: start");
    // Every length is checked in 64 bits against the file before anything
    // is allocated, so a forged length can neither overflow nor exhaust memory.
    const uint64_t n = file.size();
    if (n < kMagicSize) return 1;
    std::memcpy(magic, file.data(), kMagicSize);
    if (std::memcmp(magic, kMagic, kMagicSize) != 0) return 1;
    // Each bound is the end of the next field: 7 + 20 = 27, 27 + 40 = 67, and 67 + 4 =
    // kHeaderSize.
    if (n < 27) return 1;
    std::memcpy(uninterpreted, file.data() + 7, sizeof uninterpreted);
    if (n < 67) return 1;
    std::memcpy(keyId, file.data() + 27, kKeyIdSize);
    if (n < kHeaderSize) return 1;
    const auto* s = reinterpret_cast<const unsigned char*>(file.data() + 67);
    signatureLength =
        uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
    // Example: a 1000-byte file with signatureLength 256 has its data at 71 + 256 = 327 and a
    // dataLength of 673.
    const uint64_t dataStart = uint64_t(kHeaderSize) + signatureLength;
    if (n < dataStart) return 1;
    if (n - dataStart > UINT32_MAX) return 1;
    try {
        signature.assign(file.begin() + kHeaderSize,
                         file.begin() + static_cast<ptrdiff_t>(dataStart));
    } catch (const std::bad_alloc&) {
        logger->ErrorF(L"ParseFile: error when allocating signature buffer of size %lu",
                       static_cast<unsigned long>(signatureLength));
        return 2;
    }
    // The signature is kept in the reverse of its file order.
    ReverseBytes(signature.data(), signatureLength);
    dataLength = static_cast<uint32_t>(n - dataStart);
    try {
        data.assign(file.begin() + static_cast<ptrdiff_t>(dataStart), file.end());
    } catch (const std::bad_alloc&) {
        logger->ErrorF(L"ParseFile: error when allocating data buffer of size %lu",
                       static_cast<unsigned long>(dataLength));
        return 2;
    }
    logger->Debug(L"ParseFile: end");
    return 0;
}

bool SignedConfig::IsKeyId(const char* id) const {
    // A null id, or one not exactly 40 characters long, never matches.
    return id && std::strlen(id) == kKeyIdSize && std::memcmp(keyId, id, kKeyIdSize) == 0;
}

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// Each step runs only while reason is still 0, so the first failing step sets the code returned. A
// std::bad_alloc from any step gives 2.
int SignedConfig::VerifySignature(const char* id, const char* publicKeyBase64) {
    logger->Debug(L"VerifySignature: start");
    if (!id || !publicKeyBase64) return 1;
    if (!IsKeyId(id)) return 3;
    logger->Debug(L"VerifySignature: verifying with CryptoAPI");
    int reason = 0;
    try {
        std::string blob;
        try {
            blob = Base64Decode(publicKeyBase64);
        } catch (const HostException&) {
            reason = 4;
        }
        std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx;
        std::unique_ptr<EVP_PKEY, KeyDeleter> key;
        if (reason == 0 && blob.empty()) reason = 4;
        if (reason == 0) {
            ctx.reset(EVP_MD_CTX_new());
            if (!ctx) reason = 6;
        }
        if (reason == 0) {
            // A CryptoAPI PUBLICKEYBLOB; only RSA keys sign configurations.
            const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
            key.reset(b2i_PublicKey(&p, static_cast<long>(blob.size())));
            if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) reason = 7;
        }
        // Once the init succeeds, keyCtx belongs to ctx and is freed with it.
        EVP_PKEY_CTX* keyCtx = nullptr;
        // Uses RSA PKCS#1 v1.5 padding over a SHA-256 digest of the data.
        if (reason == 0 &&
            (EVP_DigestVerifyInit(ctx.get(), &keyCtx, EVP_sha256(), nullptr, key.get()) != 1 ||
             EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) <= 0))
            reason = 8;
        if (reason == 0 && EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) != 1)
            reason = 9;
        if (reason == 0) {
            // The stored signature is in CryptoAPI's order; OpenSSL wants it back.
            std::vector<unsigned char> bigEndian(signature.rbegin(), signature.rend());
            // Only 1 means valid: 0 is a mismatch and a negative value an error.
            if (EVP_DigestVerifyFinal(ctx.get(), bigEndian.data(), bigEndian.size()) != 1)
                reason = 10;
        }
    } catch (const std::bad_alloc&) {
        reason = 2;
    }
    logger->Debug(L"VerifySignature: end");
    return reason;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
