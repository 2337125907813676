// The page's messages as the control sees them: which ones are directives,
// the directives it answers itself, the cookie request it completes before
// the host gets it, and the texts of its own answers and errors.
#pragma once

#include <functional>
#include <string>

#include "Kestrix/ControlLogging.h"

namespace orv::kestrix {

inline constexpr char kComponentId[] = "ORVBrenmarActiveX";
inline constexpr char kComponentVersion[] = "1.4.0.0";

inline constexpr char kConnectExtensionAnswer[] =
    "{\"type\":\"directive\",\"content\":\"connectExtension\"}";
inline constexpr char kExtensionVersionAnswer[] =
    "{\"type\":\"directive\",\"content\":{\"extensionVersion\":\"1.4.0.0\"}}";
inline constexpr char kCloseDirective[] = "{\"type\":\"directive\",\"content\":\"close\"}";

// {"type":"directive","content":{"extensionID":"<componentId>"}}
std::string ExtensionIdAnswer(const std::string& componentId);

// {"type":"error","number":<code>,"content":"<text>"}; the text goes in as
// it is, so it must be base64 or a text without quotes and backslashes.
std::string ErrorMessageText(int code, const std::string& text);

// True for a directive, with its "content" as text. Raises 11007 for a text
// that is not a JSON object with a "type"; a member that cannot be read as
// text raises a standard exception.
bool CheckDirective(const std::string& message, std::string& content, Logger& log);
// True when "purpose" is "cookie"; raises like CheckDirective.
bool CheckPurposeCookie(const std::string& message, Logger& log);

// Looks up one cookie: true with the cookie text in data, false when there is
// none. It may raise an AxException of its own.
using CookieLookup =
    std::function<bool(const std::wstring& url, const std::wstring& name, std::wstring& data)>;

// The call that a cookie request becomes: element 0 of "inParamsVal" in the
// base64 call description replaced by the cookies its list names, joined by
// "; ", and the type "call". Raises 11007, 11008 and 11009.
std::string CompleteCookieRequest(const std::string& message, const CookieLookup& lookup,
                                  Logger& log);

}  // namespace orv::kestrix
