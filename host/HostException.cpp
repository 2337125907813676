/*
 * Builds the host's exceptions from the shared error table. HostErrorText expands that table into
 * a switch from code to text. The constructor cuts the raiser's message, looks up the code's text
 * and logs both once at ERROR. GetText and GetTextBase64 give the form that is reported back.
 */
#include "host/HostException.h"

#include <cstring>

#include "host/TextUtils.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

const char* HostErrorText(int code) {
    switch (code) {
// Each table row becomes one case. A code that appears twice in the table gives duplicate case
// labels and stops compilation.
#define ORV_HOST_ERROR_CASE(name, code, text) \
    case name:                                \
        return text;
        ORV_HOST_ERROR_MAP(ORV_HOST_ERROR_CASE)
#undef ORV_HOST_ERROR_CASE
        default:
            return "Unspecified error";
    }
}

char* GetErrorDescription(int code) {
    const char* text = HostErrorText(code);
    // The copy includes the terminator: "No error." is 9 characters and takes 10 bytes.
    size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

namespace {

// An error message travels in one frame, and a browser ends a host whose
// frame is over 1 MB: a message this long is cut.
constexpr std::size_t kMaxMessageBytes = 16 << 10;

}  // namespace

HostException::HostException(int errorCode, const char* text)
    : code(errorCode),
      message(CutPageText(text ? text : "", kMaxMessageBytes)),
      description(HostErrorText(errorCode)),
      logger(std::make_unique<Logger>(L"HostException")) {
    std::string line = "Description: " + description + ". Message: " + this->message;
    // Logged here, so every construction logs, including each throw through ThrowHostException.
    logger->Error(NarrowToWide(line, "UTF-8").c_str());
}

HostException::HostException(const HostException& other)
    : code(other.code),
      message(other.message),
      description(other.description),
      logger(std::make_unique<Logger>(L"HostException")) {}

// The logger stays with this object, because a unique_ptr cannot be copied.
HostException& HostException::operator=(const HostException& other) {
    code = other.code;
    message = other.message;
    description = other.description;
    return *this;
}

HostException::~HostException() = default;

std::string HostException::GetText() const {
    std::string text;
    if (!description.empty()) text += "Description: " + description;
    // The three-space separator follows a non-empty description. For example, "Unknown error."
    // with message "x" gives "Description: Unknown error.   Message: x".
    if (!text.empty()) text += "   ";
    if (!message.empty()) text += "Message: " + message;
    return text;
}

std::string HostException::GetTextBase64() const {
    std::string text = GetText();
    return Base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<unsigned>(text.size()));
}

void ThrowHostException(int code, const char* message) { throw HostException(code, message); }

void ThrowHostException(int code, std::string message) {
    // The constructor copies the message, so it only has to live until the exception is built.
    throw HostException(code, message.c_str());
}

}  // namespace ORVBRENMARHOST_NAMESPACE
