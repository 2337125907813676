// The HTTP client library's exceptions. HttpClientException carries the codes
// 101-150 of the request engine, the keys and the pins; ORVHttpClientException
// the library foundation's own small table (base64 and parameters). Both
// tables are in HttpClientErrors.h.
#pragma once

#include <string>

#include "httpclient/HttpClientErrors.h"
#include "httpclient/ORVException.h"

namespace ORVHttpClientLib {

class HttpClientException : public orvstd::ORVException {
  public:
    HttpClientException(int code, const wchar_t* message = nullptr);
    std::wstring GetDescription() const override;
    orvstd::ORVException* Clone() const override;
    [[noreturn]] void Rethrow() const override;

    // Description of any code; codes without an entry read "Unspecified error".
    static std::wstring DescriptionOf(int code);
};

class ORVHttpClientException : public orvstd::ORVException {
  public:
    ORVHttpClientException(int code, const std::wstring& message);
    std::wstring GetDescription() const override;
    orvstd::ORVException* Clone() const override;
    [[noreturn]] void Rethrow() const override;
    virtual std::wstring GetCodeText(int code) const;

  private:
    std::wstring description;
};

[[noreturn]] void ThrowHttpClientException(int code, const wchar_t* message = nullptr);
[[noreturn]] void ThrowORVHttpClientException(int code, const std::wstring& message);

}  // namespace ORVHttpClientLib
