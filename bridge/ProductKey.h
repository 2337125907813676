// The keys that library configurations may be signed with. The product key
// is built in; an administrator who signs configurations of their own names
// that key in the machine settings. The development key is known only so
// that a configuration signed with it is refused by name.
#pragma once

#include <optional>
#include <string>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

// 40 upper-case hex digits: the SHA-1 of the key's public-key blob.
extern const char kProductKeyId[];
extern const char kDevelopmentKeyId[];
// Base64 of the product key's 276-byte public-key blob (2048-bit RSA).
extern const char kProductPublicKey[];

// Machine-setting names under the product key (HKLM only: they decide what
// code the host will install).
extern const char kSigningKeyIdValue[];
extern const char kSigningKeyValue[];

struct SigningKey {
    std::string id;
    std::string publicKeyBase64;
};

// The signing key named in HKLM; nothing when it is not set, incomplete,
// malformed or the development key.
std::optional<SigningKey> GetConfiguredSigningKey();

}  // namespace ORVBRENMARHOST_NAMESPACE
