// The control's own error texts and base64: what a page decodes from every
// error message the control queues.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Kestrix/AxException.h"
#include "Kestrix/interface/ControlText.h"
#include "support/TestEncoding.h"

namespace orv::kestrix {
namespace {

// Expectations are encoded apart from the control's own encoder.
using orvtest::Base64;

TEST(AxExceptionTest, TextsOfTheErrorTable) {
    struct Case {
        int code;
        const char* message;
        const char* text;
    } cases[] = {
        {11001, "CORVBrenmarControl: unable to get manifest path from registry.",
         "Description: Unable to get Host path.   Message: CORVBrenmarControl: unable to get "
         "manifest path from registry."},
        {11006, "maximum host input message size exceeded.",
         "Description: Error when reading or writing message from or to the Host.   Message: "
         "maximum host input message size exceeded."},
        // No message: no trailing blanks.
        {11008, "", "Description: Error retrieving cookie."},
        {11007, nullptr, "Description: Wrong format of Directive message."},
        {0, "x", "Description: No error.   Message: x"},
        {11002, "", "Description: Error when getting log path."},
        {11003, "", "Description: Error when creating pipe."},
        {11004, "", "Description: Error when working with mutex."},
        {11005, "", "Description: Wrong IE integrity level or Protected Mode."},
        {11009, "", "Description: Error parsing message."},
        {11010, "", "Description: Unspecified error"},
        {10004, "", "Description: Unspecified error"},
    };
    for (const Case& c : cases) {
        AxException e(c.code, c.message);
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetText(), c.text) << c.code;
        EXPECT_EQ(e.GetTextBase64(), Base64(std::string("Kestrix: ") + c.text)) << c.code;
    }
}

TEST(AxExceptionTest, ThrownByValueWithItsCode) {
    try {
        ThrowAxException(11009, "unable to parse JSON message");
        FAIL();
    } catch (const AxException& e) {
        EXPECT_EQ(e.GetCode(), 11009);
        EXPECT_EQ(e.GetMessage(), "unable to parse JSON message");
        AxException copy = e;
        EXPECT_EQ(copy.GetText(), e.GetText());
    }
}

TEST(AxExceptionTest, AStandardExceptionsTextIsBase64Too) {
    EXPECT_EQ(StandardExceptionTextBase64(std::runtime_error("bad \"quote\"")),
              Base64("standard exception: bad \"quote\""));
    EXPECT_EQ(StandardExceptionTextBase64(std::runtime_error("")),
              Base64("standard exception: Unknown exception"));
}

TEST(ControlBase64Test, EncoderGivesTheStandardForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(Base64Encode(bytes.data(), static_cast<int>(bytes.size())), text);
    EXPECT_EQ(Base64Encode(nullptr, 3), "");
    EXPECT_EQ(Base64Encode("abc", -1), "");
}

TEST(ControlBase64Test, LenientDecoderStopsAtTheFirstForeignCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYg", "foob"},     // no padding
        {"Zm9vYmE", "fooba"},   // a final group of three
        {"Zm9vY", "foo"},       // a lone final character gives nothing
        {"Zm9v\nYmFy", "foo"},  // a line break ends the text
        {"Zm9v YmFy", "foo"},   // so does a blank
        {"Zm=9vYmFy", "f"},     // and the first '='
        {"Zm9v-_", "foo"},      // the URL-safe alphabet is not this one
        {"", ""},
        {"!!!!", ""},
        {"AP/+", std::string("\0\xff\xfe", 3)},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(Base64DecodeLenient(text), bytes) << text;
}

TEST(ControlTextTest, ConversionsBetweenThePageAndThePipes) {
    const std::string utf8 = "\xC3\xA9 \xC5\x99 \xF0\x9F\x98\x80";
    const std::wstring wide = L"\u00e9 \u0159 \U0001F600";
    EXPECT_EQ(CodePageToWide(utf8, kCodePageUtf8), wide);
    EXPECT_EQ(WideToCodePage(wide, kCodePageUtf8), utf8);
    EXPECT_EQ(WideToCodePage(wide, kCodePageAnsi), utf8);
    // Invalid input and unknown code pages give the empty text.
    EXPECT_EQ(CodePageToWide("a\xC3", kCodePageUtf8), L"");
    EXPECT_EQ(CodePageToWide("\xC0\xAF", kCodePageUtf8), L"");  // overlong '/'
    EXPECT_EQ(CodePageToWide("abc", 1250), L"");
    EXPECT_EQ(WideToCodePage(std::wstring(1, static_cast<wchar_t>(0xD800)), kCodePageUtf8), "");
    // Where nothing may be lost, each bad byte becomes U+FFFD.
    EXPECT_EQ(Utf8ToWideLenient("a\xFF"
                                "b"),
              L"a\uFFFDb");
    EXPECT_EQ(Quote("type"), "\"type\"");
}

}  // namespace
}  // namespace orv::kestrix
