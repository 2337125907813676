#include "httpclient/PercentEncode.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace ORVHttpClientLib {

std::string PercentEncode(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (!escaped) return text;
    std::string result(escaped);
    // The text may be a password.
    OPENSSL_cleanse(escaped, result.size());
    curl_free(escaped);
    return result;
}

}  // namespace ORVHttpClientLib
