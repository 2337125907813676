// A signing key made at test time, and the signed configuration containers
// it produces, in the format the maker's signing tool writes.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestEncoding.h"

namespace orvtest {

class TestSigningKey {
  public:
    TestSigningKey() {
        key_ = EVP_RSA_gen(2048);
        if (!key_) throw std::runtime_error("EVP_RSA_gen");
        BIO* bio = BIO_new(BIO_s_mem());
        if (i2b_PublicKey_bio(bio, key_) <= 0) throw std::runtime_error("i2b_PublicKey_bio");
        char* bytes = nullptr;
        long size = BIO_get_mem_data(bio, &bytes);
        blob_.assign(bytes, bytes + size);
        BIO_free(bio);
        id_ = Sha1Hex(blob_);
    }
    ~TestSigningKey() { EVP_PKEY_free(key_); }
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    // One key for a whole test program: RSA generation is slow under sanitizers.
    static const TestSigningKey& Shared() {
        static TestSigningKey key;
        return key;
    }
    static const TestSigningKey& Other() {
        static TestSigningKey key;
        return key;
    }

    const std::string& Id() const { return id_; }
    const std::string& Blob() const { return blob_; }
    std::string PublicKeyBase64() const { return Base64(blob_); }
    // RSA PKCS#1 v1.5 over SHA-256, most significant byte first.
    std::string Sign(const std::string& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t size = 0;
        std::string signature;
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
            EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) != 1)
            throw std::runtime_error("EVP_DigestSign");
        signature.resize(size);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
            throw std::runtime_error("EVP_DigestSign");
        EVP_MD_CTX_free(ctx);
        signature.resize(size);
        return signature;
    }
    // A container carrying `keyId` (this key's own by default) and a
    // signature of `xml` made with this key.
    std::vector<char> Container(const std::string& xml, const std::string& keyId = "") const {
        return Assemble(keyId.empty() ? id_ : keyId, Sign(xml), xml);
    }

    static std::vector<char> Assemble(const std::string& keyId, const std::string& signature,
                                      const std::string& data) {
        std::string out = "ORVSIG1";
        out += std::string(20, '\x5a');
        out += keyId;
        uint32_t s = static_cast<uint32_t>(signature.size());
        for (int i = 0; i < 4; ++i) out += static_cast<char>((s >> (8 * i)) & 0xff);
        out += signature;
        out += data;
        return std::vector<char>(out.begin(), out.end());
    }

  private:
    EVP_PKEY* key_ = nullptr;
    std::string blob_;
    std::string id_;
};

}  // namespace orvtest
