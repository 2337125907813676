/*
 * Applies the admission checks to a downloaded configuration and reads its return codes. The
 * signature is checked with a key chosen by the key id the container names. The calling extension
 * is matched against the command-line origin and the configuration's list. The APP_OK and
 * MORE_DATA entries are then picked out over fixed defaults.
 */
#include "bridge/LibraryAdmission.h"

#include "bridge/LibraryConfig.h"
#include "bridge/ProductKey.h"
#include "bridge/SignedConfig.h"
#include "host/HostException.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

const char kBrowserControlExtensionId[] = "ORVBrenmarActiveX";

void VerifyConfigSignature(SignedConfig& config, Logger& logger) {
    std::string keyId, publicKey;
    // Keys are tried in order: the product key, then the machine settings' key, then the
    // development key. The development key is recognised only so that it can be logged and
    // refused.
    if (config.IsKeyId(kProductKeyId)) {
        logger.Info(L"AddLibrary(): config file signed with Product key");
        keyId = kProductKeyId;
        publicKey = kProductPublicKey;
    } else if (auto configured = GetConfiguredSigningKey();
               configured && config.IsKeyId(configured->id.c_str())) {
        logger.Info(L"AddLibrary(): config file signed with the key of the machine settings");
        keyId = configured->id;
        publicKey = configured->publicKeyBase64;
    } else if (config.IsKeyId(kDevelopmentKeyId)) {
        logger.Warn(L"AddLibrary(): config file signed with Development key");
        ThrowHostException(kHostConfigSignature,
                           "AddLibrary: config file signed with Development key.");
    } else {
        ThrowHostException(kHostConfigSignature, "AddLibrary: Unknown signature key.");
    }
    // Any nonzero result from VerifySignature counts as a bad signature.
    if (config.VerifySignature(keyId.c_str(), publicKey.c_str()) != 0)
        ThrowHostException(kHostConfigSignature, "AddLibrary: Corrupted signature of the config.");
    logger.Info(L"AddLibrary(): config file successfully verified.");
}

void CheckCallingExtension(const LibraryConfig& config, const std::string& reportedId,
                           const CallerOrigin& origin, Logger& logger) {
    bool allowed;
    // An empty reported id skips this comparison and falls to the configuration's list. There it
    // passes only when all extensions are allowed or an entry has an empty id.
    if (!reportedId.empty() && reportedId != origin.extensionId) {
        logger.WarnF(
            L"AddLibrary(): reported extension id '%ls' differs from the caller on the command "
            L"line",
            NarrowToWide(reportedId, "UTF-8").c_str());
        allowed = false;
    } else if (reportedId == kBrowserControlExtensionId) {
        allowed = origin.kind == CallerOrigin::BrowserControl;
    } else {
        allowed = config.IsExtensionAllowed(reportedId);
    }
    if (!allowed)
        ThrowHostException(kHostExtensionId,
                           "AddLibrary: extension is not allowed. Id: " + reportedId);
    logger.InfoF(L"AddLibrary(): extension number %ls is allowed.",
                 NarrowToWide(reportedId, "UTF-8").c_str());
}

void GetReturnCodes(const LibraryConfig& config, int& appOk, int& moreData) {
    appOk = 0;
    moreData = -1;
    for (const ReturnValue& value : config.returnValues) {
        if (value.type == "APP_OK") appOk = value.value;
        if (value.type == "MORE_DATA") moreData = value.value;
    }
}

}  // namespace ORVBRENMARHOST_NAMESPACE
