// The HTTP client library's three error tables. Each is one list of name,
// code and text; its enumeration and its description lookup are made from
// it, so a code cannot lose its text. The tables share numbers with other
// texts (102 and 105 above all): each exception class reads its own. Values
// and texts never change: callers and tests rely on them as they are.
#pragma once

// X(name, code, text): HttpClientException, the request engine, the keys
// and the pins. Codes without a row (140-149 among them) read "Unspecified
// error".
#define ORV_HTTP_CLIENT_ERROR_MAP(X)                                                         \
    X(kHttpInternal, 101, L"An internal error.")                                             \
    X(kHttpBadParameter, 102, L"Bad parameter value.")                                       \
    X(kHttpOutOfBounds, 103, L"Out of bounds.")                                              \
    X(kHttpOutOfMemory, 104, L"Out of memory.")                                              \
    X(kHttpCommunication, 105, L"Error while communicating with the server.")                \
    X(kHttpNoServerCertificate, 106, L"The server authentication certificate is not set.")   \
    X(kHttpNoResponse, 107, L"No response was present.")                                     \
    X(kHttpNonce, 108, L"Nonce is not correct.")                                             \
    X(kHttpAlgorithm, 109, L"Algorithm not supported.")                                      \
    X(kHttpAsn1Encode, 110, L"ASN.1 encoding error.")                                        \
    X(kHttpAsn1Decode, 111, L"ASN.1 decoding error.")                                        \
    X(kHttpPrivateKeyRead, 112, L"Unable to read private key.")                              \
    X(kHttpResponseSize, 113, L"Response size mismatch.")                                    \
    X(kHttpUnexpectedResponse, 114, L"Unexpected response from server.")                     \
    X(kHttpResponseStatus, 115, L"Invalid response status.")                                 \
    X(kHttpInvalidResponse, 116, L"Invalid response.")                                       \
    X(kHttpSignature, 117, L"Invalid signature.")                                            \
    X(kHttpResponseVerify, 118, L"Response verification error.")                             \
    X(kHttpInitialization, 119, L"Initialization error.")                                    \
    X(kHttpServiceUnavailable, 120, L"HTTP(s) Service Unavailable - http status code 503.")  \
    X(kHttpUnauthorized, 121, L"HTTP(s) Unauthorized - http status code 401.")               \
    X(kHttpUnexpectedStatus, 122, L"HTTP(s) unexpected status code.")                        \
    X(kHttpTimeout, 123, L"Communication timeout expired.")                                  \
    X(kHttpBase64Encode, 124, L"Base64 encoding error.")                                     \
    X(kHttpBase64Decode, 125, L"Base64 decoding error.")                                     \
    X(kHttpPkcs12Decode, 126, L"PKCS12 decoding error.")                                     \
    X(kHttpPasswordCharacters, 127, L"Password contains invalid characters")                 \
    X(kHttpWrongPassword, 128, L"Incorrect password.")                                       \
    X(kHttpPkcs12Parse, 129, L"PKCS12 parsing error.")                                       \
    X(kHttpHash, 130, L"Hash generation error.")                                             \
    X(kHttpCertificateTime, 131,                                                             \
      L"Certificate or one of the certificates in the certificate chain is not time valid.") \
    X(kHttpCertificateSignature, 132,                                                        \
      L"Certificate or one of the certificates in the certificate chain does not have a "    \
      L"valid signature.")                                                                   \
    X(kHttpUserAborted, 133, L"User action aborted.")                                        \
    X(kHttpRequestCreate, 134, L"Failed to create request.")                                 \
    X(kHttpRequestNonce, 135, L"Error while adding request nonce.")                          \
    X(kHttpIssuerNotFound, 136, L"Issuer certificate not found.")                            \
    X(kHttpResponseParse, 137, L"Unable to parse response.")                                 \
    X(kHttpResponseTime, 138, L"Response is not time valid.")                                \
    X(kHttpPublicKeyRead, 139, L"Unable to read public key..")                               \
    X(kHttpNotImplemented, 150, L"Not yet implemented.")

// X(name, code, text): ORVHttpClientException, the library foundation's
// base64 and parameters. Codes without a row read "Unspecified error".
#define ORV_FOUNDATION_ERROR_MAP(X)                              \
    X(kFoundationInternal, 101, L"An internal error.")           \
    X(kFoundationBadParameter, 102, L"Invalid parameter value.") \
    X(kFoundationOutOfBounds, 103, L"Out of bounds.")            \
    X(kFoundationOutOfMemory, 104, L"Out of memory.")            \
    X(kFoundationBase64Encode, 105, L"Base64 encoding error.")   \
    X(kFoundationBase64Decode, 106, L"Base64 decoding error.")

// X(name, code, text): orvstd::StdLibException, the containers. Codes
// without a row read "Unknown error.".
#define ORV_STDLIB_ERROR_MAP(X)                   \
    X(kStdLibOutOfBounds, 100, L"Out of bounds.") \
    X(kStdLibOutOfMemory, 101, L"Out of memory.")

// The lookup made from a table: a switch over its rows.
#define ORV_HTTP_CLIENT_ERROR_CASE(name, code, text) \
    case code:                                       \
        return text;

#define ORV_HTTP_CLIENT_ERROR_ENUM(name, code, text) name = code,

namespace orvstd {

enum StdLibError : int { ORV_STDLIB_ERROR_MAP(ORV_HTTP_CLIENT_ERROR_ENUM) };

}  // namespace orvstd

namespace ORVHttpClientLib {

enum HttpClientError : int { ORV_HTTP_CLIENT_ERROR_MAP(ORV_HTTP_CLIENT_ERROR_ENUM) };

enum FoundationError : int { ORV_FOUNDATION_ERROR_MAP(ORV_HTTP_CLIENT_ERROR_ENUM) };

}  // namespace ORVHttpClientLib

#undef ORV_HTTP_CLIENT_ERROR_ENUM
