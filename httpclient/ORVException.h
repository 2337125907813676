// Base of every exception the HTTP client library throws: a numeric code, a
// message and a description looked up from the code. Thrown by value.
#pragma once

#include <string>

#include "httpclient/HttpClientErrors.h"

namespace orvstd {

class ORVException {
  public:
    ORVException(int code, const wchar_t* message);
    ORVException(const ORVException&) = default;
    ORVException& operator=(const ORVException&) = default;
    virtual ~ORVException();

    virtual std::wstring GetDescription() const = 0;
    // "class ns::Name (ErrorNumber: N, ErrorMessage: ..., ErrorDescription: ...)"
    virtual std::wstring ToString() const;
    virtual ORVException* Clone() const = 0;
    [[noreturn]] virtual void Rethrow() const = 0;

    int GetCode() const { return code; }
    const std::wstring& GetMessage() const { return message; }

  protected:
    int code;
    std::wstring message;
};

// Failures of the library's containers (ORV_STDLIB_ERROR_MAP).
class StdLibException : public ORVException {
  public:
    StdLibException(int code, const wchar_t* message = nullptr);
    std::wstring GetDescription() const override;
    ORVException* Clone() const override;
    [[noreturn]] void Rethrow() const override;
};

}  // namespace orvstd
