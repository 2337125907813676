// Start-up and clean-up hooks around the library's use of OpenSSL; they only
// trace, through the (inactive) call-trace library.
#pragma once

namespace ORVHttpClientLib {

void ORV_OpenSSL_SSL_Startup();
void ORV_OpenSSL_Crypto_Cleanup();

}  // namespace ORVHttpClientLib
