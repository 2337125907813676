/*
 * Holds the built-in product key and its identifier, the development key identifier and the names
 * of two machine settings. It reads an administrator's signing key from those settings under
 * g_hostRegistryKey in HKLM. The key is returned only when the registry key exists, both values
 * read without error, the identifier is 40 upper-case hex digits, the key text is not empty and
 * the identifier is not the development one.
 */
#include "bridge/ProductKey.h"

#include <cstring>

#include "host/HostException.h"
#include "host/HostGlobals.h"
#include "host/WinRegistry.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

const char kProductKeyId[] = "6E4788ACCCB5A8D9EC3A8B581996DB1F2FCF23C9";
const char kDevelopmentKeyId[] = "AE334CD16B3D9EA02B473DC62DF02F593A226361";
const char kProductPublicKey[] =
    "BgIAAACkAABSU0ExAAgAAAEAAQBd0ZNauz2ShSMVt7Koyz0y/0ChYuLroajmru+lkgCgv2eQHCite6j4p/UZazut"
    "OiPOxJkfq2BuO64y5/frYilvqHgoq54eXjZPDvjFzW3ifn4eGYoJOUlscssv16fvEiMMkXqVLg33blWUZeSzPtZ1"
    "C3dr8B9pY1yr7eNrRRJ2NLWiThH3N5u6sOjZpoN3gEKpp+DUMab+0sVeEqjgJbPOwq1YMrqFG0nmSlgri8O2YTfC"
    "7lkTB9XzwxjuWM7HBxCCS3hOd/3ZYoPH5HD8GAAZp+WJdbRu2QPfdC7vWqvLfpYcq7zU016/c/AL1VQmGsUMYuZN"
    "YpbMSy4Jw4UX+oKo";

const char kSigningKeyIdValue[] = "ConfigSigningKeyId";
const char kSigningKeyValue[] = "ConfigSigningKey";

namespace {

bool IsKeyIdText(const std::string& id) {
    // Exactly 40 characters, each 0-9 or A-F; lower-case hex is refused.
    if (id.size() != 40) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::optional<SigningKey> GetConfiguredSigningKey() {
    Logger logger(L"Config");
    SigningKey key;
    try {
        if (!WinRegistry::keyExists(WinRegistry::LocalMachine, 0, g_hostRegistryKey))
            return std::nullopt;
        key.id = WinRegistry::getStringValue(WinRegistry::LocalMachine, 0, g_hostRegistryKey,
                                             kSigningKeyIdValue);
        key.publicKeyBase64 = WinRegistry::getStringValue(WinRegistry::LocalMachine, 0,
                                                          g_hostRegistryKey, kSigningKeyValue);
    } catch (const HostException&) {
        return std::nullopt;  // already logged; an unreadable setting trusts nothing more
    }
    // Both values empty means no key is configured, and this passes silently. Only one of them
    // set, such as an identifier without a key, is warned about below.
    if (key.id.empty() && key.publicKeyBase64.empty()) return std::nullopt;
    if (!IsKeyIdText(key.id) || key.publicKeyBase64.empty()) {
        logger.Warn(
            L"GetConfiguredSigningKey: signing key setting incomplete or malformed, ignored");
        return std::nullopt;
    }
    if (key.id == kDevelopmentKeyId) {
        logger.Warn(L"GetConfiguredSigningKey: the development key cannot be trusted, ignored");
        return std::nullopt;
    }
    return key;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
