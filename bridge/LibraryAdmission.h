// What a downloaded configuration must pass before its library is
// installed: a signature by a trusted key, and a calling extension that the
// configuration allows. Each check logs and raises HostException.
#pragma once

#include <string>

#include "host/Security.h"
#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class LibraryConfig;
class Logger;
class SignedConfig;

// The browser control's own extension id.
extern const char kBrowserControlExtensionId[];

// Accepts a container signed with the product key or the key named in the
// machine settings; anything else raises kHostConfigSignature.
void VerifyConfigSignature(SignedConfig& config, Logger& logger);

// The id the browser side reported counts only when it agrees with the
// caller origin on the command line; the browser control's id only when the
// control started the host. Raises kHostExtensionId when the extension may not use the
// library.
void CheckCallingExtension(const LibraryConfig& config, const std::string& reportedId,
                           const CallerOrigin& origin, Logger& logger);

// APP_OK (0 when not given) and MORE_DATA (-1 when not given); a later entry wins.
void GetReturnCodes(const LibraryConfig& config, int& appOk, int& moreData);

}  // namespace ORVBRENMARHOST_NAMESPACE
