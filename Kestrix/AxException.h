// The control's one exception type: a code from the control's error table
// (AxErrors.h), that code's text and the raiser's detail.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "Kestrix/AxErrors.h"

namespace orv::kestrix {

class AxException {
  public:
    // A null message reads as empty.
    AxException(int code, const char* message);
    AxException(const AxException&) = default;
    AxException& operator=(const AxException&) = default;
    virtual ~AxException() = default;

    int GetCode() const { return code; }
    const std::string& GetMessage() const { return message; }
    const std::string& GetDescription() const { return description; }

    // "Description: <text>", then "   Message: <message>" when there is one.
    std::string GetText() const;
    // Base64 of "Kestrix: " + GetText(): the content of an "error" message.
    std::string GetTextBase64() const;

  private:
    int code;
    std::string message;
    std::string description;
};

// The table text of a code; codes outside the table read "Unspecified error".
const char* GetAxErrorDescription(int code);

[[noreturn]] void ThrowAxException(int code, const char* message);

// The error text for a standard exception that ended one of the control's
// entries: base64 of "standard exception: " and its message, like every other
// error text, so the error message stays valid JSON.
std::string StandardExceptionTextBase64(const std::exception& e);
// Inside a catch: the code and base64 text the page gets for the exception
// in flight, whatever its kind.
std::pair<int, std::string> CurrentExceptionError();

}  // namespace orv::kestrix
