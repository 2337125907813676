/*
 * Turns error codes into the texts the page receives: a table lookup for a code, an exception that
 * carries code, description and detail, and base64 forms of its text. CurrentExceptionError lets a
 * catch block turn whatever is in flight into a code and encoded text. An AxException keeps its
 * own code; every other kind becomes kAxUnspecified.
 */
#include "Kestrix/AxException.h"

#include "Kestrix/interface/ControlText.h"

namespace orv::kestrix {

const char* GetAxErrorDescription(int code) {
    switch (code) {
#define ORV_AX_ERROR_CASE(name, code, text) \
    case name:                              \
        return text;
        // One case per table row; kAxUnspecified has no row and so lands in default.
        ORV_AX_ERROR_MAP(ORV_AX_ERROR_CASE)
#undef ORV_AX_ERROR_CASE
        default:
            return "Unspecified error";
    }
}

AxException::AxException(int errorCode, const char* text)
    : code(errorCode), message(text ? text : ""), description(GetAxErrorDescription(errorCode)) {}

std::string AxException::GetText() const {
    std::string text;
    if (!description.empty()) text = "Description: " + description;
    // The separator only between two parts, so a bare description has no
    // trailing blanks.
    if (!message.empty()) {
        if (!text.empty()) text += "   ";
        text += "Message: " + message;
    }
    return text;
}

std::string AxException::GetTextBase64() const {
    std::string text = "Kestrix: " + GetText();
    return Base64Encode(text.data(), static_cast<int>(text.size()));
}

void ThrowAxException(int code, const char* message) { throw AxException(code, message); }

std::string StandardExceptionTextBase64(const std::exception& e) {
    const char* what = e.what();
    const std::string text =
        std::string("standard exception: ") + (what && *what ? what : "Unknown exception");
    return Base64Encode(text.data(), static_cast<int>(text.size()));
}

std::pair<int, std::string> CurrentExceptionError() {
    try {
        // Rethrows the exception being handled, so each catch below sees its real type; outside a
        // catch, a bare throw ends the program through std::terminate.
        throw;
    } catch (const AxException& e) {
        return {e.GetCode(), e.GetTextBase64()};
    } catch (const std::exception& e) {
        return {kAxUnspecified, StandardExceptionTextBase64(e)};
    } catch (...) {
        return {kAxUnspecified, AxException(kAxUnspecified, "").GetTextBase64()};
    }
}

}  // namespace orv::kestrix
