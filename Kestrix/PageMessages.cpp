/*
 * Parses and rewrites the JSON messages a page sends, with jsoncpp. ParseRoot holds the checks
 * that CheckDirective and CheckPurposeCookie share. ParseCookieRequest unwraps a cookie request in
 * three layers: the message, its base64 "content", and the list text in element 0 of
 * function.inParamsVal. CookieRequestItem reads one list item, and FinishCookieRequest writes the
 * joined cookies back and encodes the layers again. CompleteCookieRequest runs these in that order
 * with a lookup that answers at once. Each failed check raises through ThrowAxException with its
 * own code.
 */
#include "Kestrix/PageMessages.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <iterator>
#include <memory>
#include <utility>

#include "Kestrix/AxException.h"
#include "Kestrix/interface/ControlText.h"

namespace orv::kestrix {

namespace {

// With no error sink the parser's messages go to a local string and are dropped; the result is
// false on any syntax error.
bool Parse(const std::string& text, Json::Value& root, std::string* errors = nullptr) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string ignored;
    return reader->parse(text.data(), text.data() + text.size(), &root, errors ? errors : &ignored);
}

// Parses a page message and checks that it is a non-empty JSON value; the
// texts name the check that failed, as each caller words them.
Json::Value ParseRoot(const std::string& message, const wchar_t* caller, const char* isNull,
                      const char* isEmpty, Logger& log) {
    log.DebugF(L"%ls: start", caller);
    Json::Value root;
    if (!Parse(message, root))
        ThrowAxException(kAxDirectiveFormat, "unable to parse message from the page");
    log.DebugF(L"%ls: parsed", caller);
    // "null" parses but stops here. jsoncpp's empty() is true for null and for an empty array or
    // object, so "{}" or "[]" stops at the next check, while a bare number such as 5 passes both.
    if (root.isNull()) ThrowAxException(kAxDirectiveFormat, isNull);
    if (root.empty()) ThrowAxException(kAxDirectiveFormat, isEmpty);
    log.DebugF(L"%ls: root not NULL nor empty", caller);
    return root;
}

// The builder's default settings indent the output, so the text spans several lines.
std::string Indented(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

}  // namespace

std::string ExtensionIdAnswer(const std::string& componentId) {
    return "{\"type\":\"directive\",\"content\":{\"extensionID\":" + Quote(componentId) + "}}";
}

std::string ErrorMessageText(int code, const std::string& text) {
    // Appended piece by piece: g++ 12 misreads "text" + a temporary string
    // in an optimised build as an overlapping copy.
    std::string out = "{";
    for (const std::string& part :
         {Quote("type"), std::string(":"), Quote("error"), std::string(","), Quote("number"),
          std::string(":"), std::to_string(code), std::string(","), Quote("content"),
          std::string(":"), Quote(text)})
        out += part;
    // The code goes in as unquoted decimal: code 5 and text x give
    // {"type":"error","number":5,"content":"x"}.
    return out + "}";
}

bool CheckDirective(const std::string& message, std::string& content, Logger& log) {
    const Json::Value root = ParseRoot(message, L"CheckDirective", "CheckDirective: root == NULL.",
                                       "CheckDirective: root empty", log);
    // An absent "type" reads as an empty string and raises "type is empty"; a type that is an
    // object or array raises a standard exception instead.
    const std::string type = root["type"].asString();
    log.Debug(L"CheckDirective: type received");
    if (type.empty()) ThrowAxException(kAxDirectiveFormat, "CheckDirective: type is empty");
    if (type != "directive") {
        log.Info(L"CheckDirective: it is not directive");
        return false;
    }
    // A number or boolean content comes back as its text, and an absent one as an empty string.
    content = root["content"].asString();
    log.Info(L"CheckDirective: its directive");
    return true;
}

bool CheckPurposeCookie(const std::string& message, Logger& log) {
    const Json::Value root =
        ParseRoot(message, L"CheckPurposeCookie", "CheckPurposeCookie: root == NULL",
                  "CheckPurposeCookie: root empty", log);
    // No empty check here: an absent purpose reads as "" and simply gives false.
    const std::string purpose = root["purpose"].asString();
    log.Debug(L"CheckCookieMessage: purpose recieved");
    if (purpose == "cookie") {
        log.Info(L"CheckPurposeCookie: purpose is cookie");
        return true;
    }
    log.Info(L"CheckPurposeCookie: purpose is not cookie");
    return false;
}

CookieRequest ParseCookieRequest(const std::string& message, Logger& log) {
    CookieRequest request;
    Json::Value& messageRoot = request.message;
    // Unlike ParseRoot, text that does not parse raises kAxParse here rather than
    // kAxDirectiveFormat.
    if (!Parse(message, messageRoot)) ThrowAxException(kAxParse, "unable to parse JSON message");
    if (messageRoot.isNull()) ThrowAxException(kAxDirectiveFormat, "messageRoot == NULL");
    if (messageRoot.empty()) ThrowAxException(kAxDirectiveFormat, "messageRoot empty");
    log.Debug(L"messageRoot not NULL nor empty");

    // std::as_const selects the const operator[], which only reads; the non-const one would insert
    // a null "content" member into request.message.
    const std::string content = std::as_const(messageRoot)["content"].asString();
    Json::Value& contentRoot = request.content;
    std::string errors;
    // The content is base64 text that holds a second JSON document; its parse errors are logged
    // before the exception is raised.
    if (!Parse(Base64DecodeLenient(content), contentRoot, &errors)) {
        log.ErrorF(L"PARSING ERRORS: %ls", LogText(errors).c_str());
        ThrowAxException(kAxParse, "unable to parse message content");
    }
    if (contentRoot.isNull()) ThrowAxException(kAxDirectiveFormat, "contentRoot == NULL");
    if (contentRoot.empty()) ThrowAxException(kAxDirectiveFormat, "contentRoot empty");
    log.Debug(L"contentRoot not NULL nor empty");

    // The list names cookies and addresses, not their values, but it is part
    // of the page's message: only its size goes to the log.
    const std::string listText =
        std::as_const(contentRoot)["function"]["inParamsVal"][0].asString();
    log.DebugF(L"inParamsValStr: %zu bytes", listText.size());
    Json::Value& list = request.list;
    // The list is a third JSON text. It may be an array or an object, and CookieRequestItem
    // accepts both.
    if (!Parse(listText, list)) ThrowAxException(kAxParse, "could not parse inParamsValStr");
    if (list.isNull()) ThrowAxException(kAxDirectiveFormat, "inParamsVal == NULL");
    if (list.empty()) ThrowAxException(kAxDirectiveFormat, "inParamsVal empty");
    log.Debug(L"inParamsVal not NULL nor empty");
    return request;
}

std::pair<std::wstring, std::wstring> CookieRequestItem(const CookieRequest& request,
                                                        Json::ArrayIndex index) {
    // An object's members count in their order, as an array's items.
    const Json::Value& item =
        request.list.isArray() ? request.list[index] : *std::next(request.list.begin(), index);
    // Members that are absent become empty strings; both texts are read in the ANSI code page.
    return {CodePageToWide(item["url"].asString(), kCodePageAnsi),
            CodePageToWide(item["name"].asString(), kCodePageAnsi)};
}

std::string FinishCookieRequest(CookieRequest& request, const std::wstring& joined) {
    // The non-const operator[] writes along the path and creates any part of it that is missing.
    // The joined wide text goes back to the ANSI code page.
    request.content["function"]["inParamsVal"][0] = WideToCodePage(joined, kCodePageAnsi);
    const std::string description = Indented(request.content);
    // Up to the first zero byte, as a C string would end.
    const std::string encoded = Base64Encode(
        description.data(),
        static_cast<int>(description.find('\0') == std::string::npos ? description.size()
                                                                     : description.find('\0')));
    // The page's other members stay as they were; only content and type are overwritten.
    request.message["content"] = encoded;
    request.message["type"] = "call";
    return Indented(request.message);
}

std::string CompleteCookieRequest(const std::string& message, const CookieLookup& lookup,
                                  Logger& log) {
    CookieRequest request = ParseCookieRequest(message, log);
    std::wstring joined;
    // An empty list cannot reach this loop, because ParseCookieRequest raises on it. Example:
    // lookups giving a=1 and b=2 join to "a=1; b=2". The first lookup that finds nothing aborts
    // the whole request.
    for (Json::ArrayIndex i = 0; i < request.list.size(); ++i) {
        const auto [url, name] = CookieRequestItem(request, i);
        log.DebugF(L"Retrieving cookie for url: %ls, name: %ls", url.c_str(), name.c_str());
        std::wstring data;
        if (!lookup(url, name, data)) ThrowAxException(kAxCookie, "unable to retrieve cookie");
        if (i > 0) joined += L"; ";
        joined += data;
    }
    return FinishCookieRequest(request, joined);
}

}  // namespace orv::kestrix
