// How the control reads the page's messages and completes cookie requests.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <map>
#include <memory>

#include "Kestrix/AxException.h"
#include "Kestrix/PageMessages.h"
#include "Kestrix/PageOrigin.h"
#include "Kestrix/interface/ControlText.h"
#include "support/JsonText.h"
#include "support/TestEncoding.h"
#include "support/ThrownCode.h"

namespace orv::kestrix {
namespace {

// Parses with the test support parser. A failure is recorded against the text and a null
// Json::Value comes back, so the member comparisons that follow fail on their own and the test
// goes on.
Json::Value Parse(const std::string& text) {
    std::optional<Json::Value> value = orvtest::ParseJson(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Json::Value());
}

// Expectations are encoded apart from the control's own encoder.
using orvtest::Base64;

// A cookie request as a page writes it: the list of cookies as element 0 of
// "inParamsVal", inside a base64 call description.
std::string CookieRequest(const std::string& listJson) {
    // Element 0 of "inParamsVal" holds the cookie list as a JSON string, not as an array, and
    // element 1 holds 7. The completed call must replace element 0 and pass element 1 through
    // unchanged.
    Json::Value call;
    call["library"] = "pki";
    call["function"]["name"] = "Sign";
    call["function"]["inParamsVal"].append(listJson);
    call["function"]["inParamsVal"].append(7);
    // The envelope's id "9" and purpose "cookie" are what the completed call is expected to carry
    // back.
    return "{\"id\":\"9\",\"type\":\"directive\",\"purpose\":\"cookie\",\"content\":\"" +
           Base64(orvtest::JsonText(call)) + "\"}";
}

// Gives CompleteCookieRequest an in-memory cookie lookup and a logger built on nullptr, so no
// cookie store and no log file are involved.
class PageMessagesTest : public ::testing::Test {
  protected:
    // Cookies by (url, name); the lookup fails for everything else.
    std::map<std::pair<std::wstring, std::wstring>, std::wstring> cookies;
    // Matches url and name exactly, as case-sensitive wide strings. It writes data only on a hit;
    // a miss returns false, which the request code reports as kAxCookie.
    CookieLookup lookup = [this](const std::wstring& url, const std::wstring& name,
                                 std::wstring& data) {
        auto it = cookies.find({url, name});
        if (it == cookies.end()) return false;
        data = it->second;
        return true;
    };
    Logger log{nullptr};

    // Yields the code of the AxException that CompleteCookieRequest throws. A request that
    // completes gives 0, as the first check of CookieRequestFailures expects.
    int CodeOf(const std::string& message) {
        return orvtest::CodeOf<AxException>([&] { CompleteCookieRequest(message, lookup, log); });
    }
};

// Three outcomes are told apart. An AxException with kAxDirectiveFormat is thrown when there is no
// usable "type": missing, empty, null, an array, empty text or cut-off JSON. Some other
// std::exception is thrown when a value has the wrong kind. Otherwise the call returns whether the
// type is "directive". A numeric content comes back as its text "5", and a missing content gives
// "".
TEST_F(PageMessagesTest, DirectivesAndOtherMessages) {
    struct Case {
        const char* message;
        int code;  // 0: no error, -1: a standard exception
        bool directive;
        const char* content;
    } cases[] = {
        {R"({"type":"call","content":"x"})", 0, false, ""},
        {R"({"type":"confirm","id":"5"})", 0, false, ""},
        {R"({"type":"directive","content":"connectExtension"})", 0, true, "connectExtension"},
        {R"({"type":"directive"})", 0, true, ""},
        {R"({"type":"directive","content":5})", 0, true, "5"},
        {R"({"content":"close"})", kAxDirectiveFormat, false, ""},
        {R"({"type":""})", kAxDirectiveFormat, false, ""},
        {R"({})", kAxDirectiveFormat, false, ""},
        {R"(null)", kAxDirectiveFormat, false, ""},
        {R"([])", kAxDirectiveFormat, false, ""},
        {"", kAxDirectiveFormat, false, ""},
        {"{\"type\":", kAxDirectiveFormat, false, ""},
        {R"({"type":{"a":1}})", -1, false, ""},
        {R"({"type":"directive","content":{"a":1}})", -1, false, ""},
        {R"("text")", -1, false, ""},
    };
    // content and directive are fresh for each row. They are compared only when nothing was
    // thrown, since a throwing call leaves them unset.
    for (const Case& c : cases) {
        std::string content;
        int code = 0;
        bool directive = false;
        try {
            directive = CheckDirective(c.message, content, log);
        } catch (const AxException& e) {
            code = e.GetCode();
        } catch (const std::exception&) {
            code = -1;
        }
        EXPECT_EQ(code, c.code) << c.message;
        if (code == 0) {
            EXPECT_EQ(directive, c.directive) << c.message;
            EXPECT_EQ(content, c.content) << c.message;
        }
    }
    // The purpose compares case-sensitively, so "Cookie" is not a cookie request.
    EXPECT_TRUE(CheckPurposeCookie(R"({"type":"directive","purpose":"cookie"})", log));
    EXPECT_FALSE(CheckPurposeCookie(R"({"type":"directive","purpose":"Cookie"})", log));
}

// Each listed cookie is looked up by its url and name. The values are joined in list order with ";
// " into element 0, giving "a=1; b=2". The id and purpose are copied into a message of type
// "call".
TEST_F(PageMessagesTest, CookiesOfTheListAreJoinedIntoTheCall) {
    cookies[{L"https://a.example/x", L"a"}] = L"a=1";
    cookies[{L"https://a.example/y", L"b"}] = L"b=2";
    const std::string message = CookieRequest(
        R"([{"url":"https://a.example/x","name":"a"},{"url":"https://a.example/y","name":"b"}])");
    const Json::Value call = Parse(CompleteCookieRequest(message, lookup, log));
    EXPECT_EQ(call["type"], "call");
    EXPECT_EQ(call["id"], "9");
    EXPECT_EQ(call["purpose"], "cookie");
    // The call's content is base64 of the rewritten description, read back here with the control's
    // own lenient decoder.
    const Json::Value description = Parse(Base64DecodeLenient(call["content"].asString()));
    EXPECT_EQ(description["function"]["inParamsVal"][0], "a=1; b=2");
    EXPECT_EQ(description["function"]["inParamsVal"][1], 7);
    EXPECT_EQ(description["library"], "pki");
}

// Failures by stage. An envelope that does not parse, or content that decodes to nothing ("!!"),
// gives kAxParse. No purpose, a description without the function, or an empty or null list gives
// kAxDirectiveFormat. A list that does not parse gives kAxParse. A listed cookie the lookup lacks
// gives kAxCookie.
TEST_F(PageMessagesTest, CookieRequestFailures) {
    cookies[{L"https://a.example/", L"a"}] = L"a=1";
    const std::string good = R"([{"url":"https://a.example/","name":"a"}])";
    EXPECT_EQ(CodeOf(CookieRequest(good)), 0);
    EXPECT_EQ(CodeOf(CookieRequest("[]")), kAxDirectiveFormat);
    EXPECT_EQ(CodeOf(CookieRequest("null")), kAxDirectiveFormat);
    EXPECT_EQ(CodeOf(CookieRequest(R"([{"url":"https://a.example/","name":"b"}])")), kAxCookie);
    EXPECT_EQ(CodeOf(CookieRequest("[{")), kAxParse);
    EXPECT_EQ(CodeOf("{\"purpose\":"), kAxParse);
    EXPECT_EQ(CodeOf("{}"), kAxDirectiveFormat);
    EXPECT_EQ(CodeOf(R"({"purpose":"cookie","content":"!!"})"), kAxParse);
    EXPECT_EQ(CodeOf(R"({"purpose":"cookie","content":")" + Base64("{}") + "\"}"),
              kAxDirectiveFormat);
    // A description without the list reads as an empty text, which is no JSON.
    EXPECT_EQ(CodeOf(R"({"purpose":"cookie","content":")" + Base64(R"({"a":1})") + "\"}"),
              kAxParse);
    // The content ends at a line break: what follows it is not read.
    std::string broken = CookieRequest(good);
    // 11 is the length of `"content":"`, so `at` falls 8 characters into the base64 text. The
    // escaped line break put there makes the lenient decoder stop after two groups, which is 6
    // bytes of description, and those do not parse.
    const std::size_t at = broken.find("\"content\":\"") + 11 + 8;
    broken.insert(at, "\\n");
    EXPECT_EQ(CodeOf(broken), kAxParse);
}

// The extension-ID answer nests its content as an object, and the error message writes the number
// unquoted and the base64 content as given. kCloseDirective is checked only by its length of 38
// characters.
TEST(PageMessageTextsTest, AnswersAndErrors) {
    EXPECT_EQ(ExtensionIdAnswer("ORVBrenmarActiveX"),
              R"({"type":"directive","content":{"extensionID":"ORVBrenmarActiveX"}})");
    EXPECT_EQ(ErrorMessageText(11008, "S2VzdHJpeA=="),
              R"({"type":"error","number":11008,"content":"S2VzdHJpeA=="})");
    EXPECT_EQ(std::string(kCloseDirective).size(), 38u);
}

// Scheme and host compare without regard to case, and an explicit default port (443, 80) equals an
// omitted one. Everything up to '@' is user info and is ignored. Percent escapes are not decoded,
// and a backslash ends the host. An empty page or URL is never the same origin. Bracketed IPv6
// hosts compare as written.
TEST(PageOriginTest, OnlyThePagesOwnOrigin) {
    struct Case {
        const wchar_t* page;
        const wchar_t* url;
        bool same;
    } cases[] = {
        {L"https://a.example/page", L"https://a.example/other?x=1", true},
        {L"https://a.example/", L"HTTPS://A.Example:443/", true},
        {L"http://localhost:8080/x", L"http://localhost:8080/y", true},
        {L"http://a.example/", L"http://a.example:80", true},
        {L"https://a.example/", L"http://a.example/", false},
        {L"https://a.example/", L"https://a.example:8443/", false},
        {L"https://a.example/", L"https://b.example/", false},
        {L"https://a.example/", L"https://a.example.b.example/", false},
        {L"https://a.example/", L"https://b.example@a.example/", true},
        {L"https://a.example/", L"https://a.example@b.example/", false},
        // Taken as written: escapes are not resolved into another host.
        {L"https://a.example/", L"https://b.example%2f@a.example/", true},
        {L"https://a.example/", L"https://a.example%2f@b.example/", false},
        {L"https://a.example/", L"https://a%2eexample/", false},
        {L"https://a.example/", L"https://a.example\\@b.example/", true},  // "\\" ends the host
        {L"https://a.example/", L"a.example", false},
        {L"https://a.example/", L"", false},
        {L"", L"https://a.example/", false},
        {L"http://[::1]:8080/", L"http://[::1]:8080/c", true},
        {L"http://[::1]:8080/", L"http://[::2]:8080/c", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameOrigin(c.page, c.url), c.same) << std::wstring(c.page) << " " << c.url;
}

}  // namespace
}  // namespace orv::kestrix
