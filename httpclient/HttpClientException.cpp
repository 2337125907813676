/*
 * Two exception types over ORVException, each reading its own error table. HttpClientException
 * looks its text up on every GetDescription call. ORVHttpClientException looks it up once, in its
 * constructor, and keeps it. Clone and Rethrow build the concrete type, so a copy keeps its class.
 */
#include "httpclient/HttpClientException.h"

namespace ORVHttpClientLib {

HttpClientException::HttpClientException(int errorCode, const wchar_t* text)
    : ORVException(errorCode, text) {}

std::wstring HttpClientException::DescriptionOf(int code) {
    switch (code) {
        // One case per table row: 123 returns the time-out text, and 140 falls to the default.
        ORV_HTTP_CLIENT_ERROR_MAP(ORV_HTTP_CLIENT_ERROR_CASE)
        default:
            return L"Unspecified error";
    }
}

std::wstring HttpClientException::GetDescription() const { return DescriptionOf(code); }

orvstd::ORVException* HttpClientException::Clone() const { return new HttpClientException(*this); }

void HttpClientException::Rethrow() const { throw HttpClientException(*this); }

ORVHttpClientException::ORVHttpClientException(int errorCode, const std::wstring& text)
    : ORVException(errorCode, text.c_str()) {
    // Stored here, so GetDescription returns this text rather than the one passed in.
    description = GetCodeText(errorCode);
}

std::wstring ORVHttpClientException::GetCodeText(int errorCode) const {
    switch (errorCode) {
        ORV_FOUNDATION_ERROR_MAP(ORV_HTTP_CLIENT_ERROR_CASE)
        default:
            return L"Unspecified error";
    }
}

std::wstring ORVHttpClientException::GetDescription() const { return description; }

orvstd::ORVException* ORVHttpClientException::Clone() const {
    return new ORVHttpClientException(*this);
}

void ORVHttpClientException::Rethrow() const { throw ORVHttpClientException(*this); }

void ThrowHttpClientException(int code, const wchar_t* message) {
    throw HttpClientException(code, message);
}

void ThrowORVHttpClientException(int code, const std::wstring& message) {
    throw ORVHttpClientException(code, message);
}

}  // namespace ORVHttpClientLib
