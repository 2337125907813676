// SHA-256 and the public-key pin text handed to libcurl: "sha256//" and the
// base64 of the digest of each certificate's SubjectPublicKeyInfo, joined by ';'.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "httpclient/X509Certificate.h"

namespace ORVHttpClientLib {

// Throws HttpClientException kHttpHash when the digest fails.
std::vector<unsigned char> CryptHash(const unsigned char* data, int size);
// DER of the certificate's SubjectPublicKeyInfo and its length;
// kHttpBadParameter for null, kHttpPublicKeyRead when there is none.
int GetSubjectPublicKeyInfo(X509* cert, std::vector<unsigned char>& out);
std::string GetPublicKeyPin(const std::vector<unsigned char>& spki);
std::string BuildPinnedPublicKeys(const std::vector<X509Certificate>& pinned);

}  // namespace ORVHttpClientLib
