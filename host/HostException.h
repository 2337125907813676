// The host's one exception type: a code from the fixed error table, that
// code's text and the raiser's message. It deliberately has no base class so
// that handlers for std::exception never catch it.
#pragma once

#include <memory>
#include <string>

#include "host/HostErrors.h"
#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;

class HostException {
  public:
    // Logs the failure once at ERROR; a null message reads as empty.
    HostException(int code, const char* message);
    // Copies do not log again; each copy has a logger of its own.
    HostException(const HostException& other);
    HostException& operator=(const HostException& other);
    virtual ~HostException();

    int GetCode() const { return code; }
    const std::string& GetMessage() const { return message; }
    const std::string& GetDescription() const { return description; }

    // "Description: <text>   Message: <message>", the message part only when
    // there is one.
    std::string GetText() const;
    // Base64 of GetText(): the content of an "error" message.
    std::string GetTextBase64() const;

  private:
    int code;
    std::string message;
    std::string description;
    std::unique_ptr<Logger> logger;
};

// The table text of a code (HostErrors.h); codes outside the table read
// "Unspecified error".
const char* HostErrorText(int code);

// A new[] copy of HostErrorText(code); the caller releases it with delete[].
char* GetErrorDescription(int code);

[[noreturn]] void ThrowHostException(int code, const char* message);
[[noreturn]] void ThrowHostException(int code, std::string message);

}  // namespace ORVBRENMARHOST_NAMESPACE
