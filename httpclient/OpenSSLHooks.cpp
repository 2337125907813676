#include "httpclient/OpenSSLHooks.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <atomic>

#include "httpclient/CallTrace.h"

namespace ORVHttpClientLib {

namespace {
// Cleared by the clean-up hook; nothing else reads it.
std::atomic<int> g_cryptoInitialised{1};
}  // namespace

void ORV_OpenSSL_SSL_Startup() {
    CallTraceEntry* scope = CallTraceEnter(__FILE__, 28, "ORV_OpenSSL_SSL_Startup");
    CallTraceLine("Compilation: %s", OPENSSL_VERSION_TEXT);
    CallTraceLine("Runtime: %s", OpenSSL_version(OPENSSL_VERSION));
    CallTraceLeave(scope, 0);
}

void ORV_OpenSSL_Crypto_Cleanup() {
    CallTraceEntry* scope = CallTraceEnter(__FILE__, 89, "ORV_OpenSSL_Crypto_Cleanup");
    g_cryptoInitialised = 0;
    CallTraceLeave(scope, 0);
}

}  // namespace ORVHttpClientLib
