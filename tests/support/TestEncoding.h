// Hex digests and Base64 of bytes, as the tests' servers and signed files write them.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace orvtest {

// Upper-case hex digits of bytes, as key identifiers and file hashes are written.
inline std::string UpperHex(const unsigned char* bytes, size_t size) {
    std::string out;
    char hex[3];
    for (size_t i = 0; i < size; ++i) std::snprintf(hex, sizeof hex, "%02X", bytes[i]), out += hex;
    return out;
}

inline std::string Sha1Hex(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return UpperHex(digest, sizeof digest);
}

inline std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return UpperHex(digest, sizeof digest);
}

// Base64 on one line, without line breaks.
inline std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The bytes of padded Base64 on one line; empty when the text is not that.
inline std::string FromBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
    out.resize(static_cast<size_t>(n) - std::min<size_t>(padding, static_cast<size_t>(n)));
    return out;
}

}  // namespace orvtest
