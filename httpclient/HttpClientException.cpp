#include "httpclient/HttpClientException.h"

namespace ORVHttpClientLib {

namespace {

const wchar_t* const kDescriptions[] = {
    /*101*/ L"An internal error.",
    /*102*/ L"Bad parameter value.",
    /*103*/ L"Out of bounds.",
    /*104*/ L"Out of memory.",
    /*105*/ L"Error while communicating with the server.",
    /*106*/ L"The server authentication certificate is not set.",
    /*107*/ L"No response was present.",
    /*108*/ L"Nonce is not correct.",
    /*109*/ L"Algorithm not supported.",
    /*110*/ L"ASN.1 encoding error.",
    /*111*/ L"ASN.1 decoding error.",
    /*112*/ L"Unable to read private key.",
    /*113*/ L"Response size mismatch.",
    /*114*/ L"Unexpected response from server.",
    /*115*/ L"Invalid response status.",
    /*116*/ L"Invalid response.",
    /*117*/ L"Invalid signature.",
    /*118*/ L"Response verification error.",
    /*119*/ L"Initialization error.",
    /*120*/ L"HTTP(s) Service Unavailable - http status code 503.",
    /*121*/ L"HTTP(s) Unauthorized - http status code 401.",
    /*122*/ L"HTTP(s) unexpected status code.",
    /*123*/ L"Communication timeout expired.",
    /*124*/ L"Base64 encoding error.",
    /*125*/ L"Base64 decoding error.",
    /*126*/ L"PKCS12 decoding error.",
    /*127*/ L"Password contains invalid characters",
    /*128*/ L"Incorrect password.",
    /*129*/ L"PKCS12 parsing error.",
    /*130*/ L"Hash generation error.",
    /*131*/ L"Certificate or one of the certificates in the certificate chain is not time valid.",
    /*132*/
    (L"Certificate or one of the certificates in the certificate chain does not have a valid "
     L"signature."),
    /*133*/ L"User action aborted.",
    /*134*/ L"Failed to create request.",
    /*135*/ L"Error while adding request nonce.",
    /*136*/ L"Issuer certificate not found.",
    /*137*/ L"Unable to parse response.",
    /*138*/ L"Response is not time valid.",
    /*139*/ L"Unable to read public key..",
};

}  // namespace

HttpClientException::HttpClientException(int errorCode, const wchar_t* text)
    : ORVException(errorCode, text) {}

std::wstring HttpClientException::DescriptionOf(int code) {
    if (code >= 101 && code <= 139) return kDescriptions[code - 101];
    if (code == 150) return L"Not yet implemented.";
    return L"Unspecified error";
}

std::wstring HttpClientException::GetDescription() const { return DescriptionOf(code); }

orvstd::ORVException* HttpClientException::Clone() const { return new HttpClientException(*this); }

void HttpClientException::Rethrow() const { throw HttpClientException(*this); }

ORVHttpClientException::ORVHttpClientException(int errorCode, const std::wstring& text)
    : ORVException(errorCode, text.c_str()) {
    description = GetCodeText(errorCode);
}

std::wstring ORVHttpClientException::GetCodeText(int errorCode) const {
    switch (errorCode) {
        case 101:
            return L"An internal error.";
        case 102:
            return L"Invalid parameter value.";
        case 103:
            return L"Out of bounds.";
        case 104:
            return L"Out of memory.";
        case 105:
            return L"Base64 encoding error.";
        case 106:
            return L"Base64 decoding error.";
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
