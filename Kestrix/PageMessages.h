// The page's messages as the control sees them: which ones are directives,
// the directives it answers itself, the cookie request it completes before
// the host gets it, and the texts of its own answers and errors.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <utility>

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

// True for a directive, with its "content" as text. Raises kAxDirectiveFormat for a text
// that is not a JSON object with a "type"; a member that cannot be read as
// text raises a standard exception.
bool CheckDirective(const std::string& message, std::string& content, Logger& log);
// True when "purpose" is "cookie"; raises like CheckDirective.
bool CheckPurposeCookie(const std::string& message, Logger& log);

// A cookie request taken apart: the page's message, its call description
// and the list of cookies the call is to get.
struct CookieRequest {
    Json::Value message;
    Json::Value content;
    Json::Value list;
};

// Raises kAxDirectiveFormat and kAxParse for a request that is not well formed.
CookieRequest ParseCookieRequest(const std::string& message, Logger& log);
// The address and cookie name of item `index` of the list. An item that is
// no object raises a standard exception.
std::pair<std::wstring, std::wstring> CookieRequestItem(const CookieRequest& request,
                                                        Json::ArrayIndex index);
// The call that the request becomes: element 0 of "inParamsVal" replaced by
// the cookies found, joined by "; ", and the type "call".
std::string FinishCookieRequest(CookieRequest& request, const std::wstring& joined);

// Looks up one cookie: true with the cookie text in data, false when there is
// none. It may raise an AxException of its own.
using CookieLookup =
    std::function<bool(const std::wstring& url, const std::wstring& name, std::wstring& data)>;

// The three above with a lookup that answers at once. Raises
// kAxDirectiveFormat, kAxCookie and kAxParse.
std::string CompleteCookieRequest(const std::string& message, const CookieLookup& lookup,
                                  Logger& log);

}  // namespace orv::kestrix
