// The signed container a library configuration arrives in: a key
// identifier, an RSA signature and the signed XML. Built by the maker's
// signing tool; the host only splits and verifies it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;

// Reverses the bytes in place.
void ReverseBytes(char* buffer, unsigned length);

class SignedConfig {
  public:
    static constexpr char kMagic[] = "ORVSIG1";
    static constexpr unsigned kMagicSize = 7;
    static constexpr unsigned kKeyIdSize = 40;
    static constexpr unsigned kHeaderSize = 71;  // up to the signature

    SignedConfig();
    ~SignedConfig();
    SignedConfig(const SignedConfig&) = delete;
    SignedConfig& operator=(const SignedConfig&) = delete;

    // 0 parsed; 1 not a container (too short, wrong magic, truncated);
    // 2 a buffer could not be allocated.
    int ParseFile(const std::vector<char>& file);
    // The container's 40-character key identifier equals keyId.
    bool IsKeyId(const char* keyId) const;
    // 0 only for a signature that verifies against the key; 1-10 otherwise
    // (1 missing argument, 2 no memory, 3 other key, 4 key text not base64,
    // 6 no verification context, 7 key blob refused, 8-9 digest failure,
    // 10 signature does not match).
    int VerifySignature(const char* keyId, const char* publicKeyBase64);

    const char* GetData() const { return data.data(); }
    unsigned GetDataLength() const { return dataLength; }

  private:
    char magic[kMagicSize] = {};
    char uninterpreted[20] = {};
    char keyId[kKeyIdSize] = {};
    uint32_t signatureLength = 0;
    std::vector<char> signature;  // least significant byte first
    uint32_t dataLength = 0;
    std::vector<char> data;
    std::unique_ptr<Logger> logger;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
