// The library's foundation: exceptions and their texts, text conversion,
// base64 and the text buffer, the logger client and the library start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "TestHelpers.h"
#include "httpclient/HttpClientException.h"
#include "httpclient/HttpClientLib.h"
#include "httpclient/Logger.h"
#include "httpclient/TextBuffer.h"
#include "httpclient/TextConvert.h"

using namespace ORVHttpClientLib;

TEST(HttpClientExceptionTest, DescriptionsOfCodes) {
    struct Case {
        int code;
        const wchar_t* description;
    } cases[] = {
        {101, L"An internal error."},
        {102, L"Bad parameter value."},
        {105, L"Error while communicating with the server."},
        {123, L"Communication timeout expired."},
        {127, L"Password contains invalid characters"},
        {139, L"Unable to read public key.."},
        {140, L"Unspecified error"},
        {145, L"Unspecified error"},
        {149, L"Unspecified error"},
        {150, L"Not yet implemented."},
        {100, L"Unspecified error"},
        {151, L"Unspecified error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HttpClientException(c.code).GetDescription(), c.description) << c.code;
}

TEST(HttpClientExceptionTest, ToStringNamesClassCodeMessageAndDescription) {
    EXPECT_EQ(HttpClientException(102).ToString(),
              L"class ORVHttpClientLib::HttpClientException (ErrorNumber: 102, ErrorMessage: <no "
              L"message>, "
              L"ErrorDescription: Bad parameter value.)");
    EXPECT_EQ(orvstd::StdLibException(7, L"x").ToString(),
              L"class orvstd::StdLibException (ErrorNumber: 7, ErrorMessage: x, ErrorDescription: "
              L"Unknown error.)");
}

TEST(HttpClientExceptionTest, FamiliesHaveTheirOwnTables) {
    EXPECT_EQ(ORVHttpClientException(102, L"").GetDescription(), L"Invalid parameter value.");
    EXPECT_EQ(ORVHttpClientException(106, L"").GetDescription(), L"Base64 decoding error.");
    EXPECT_EQ(ORVHttpClientException(107, L"").GetDescription(), L"Unspecified error");
    EXPECT_EQ(orvstd::StdLibException(100).GetDescription(), L"Out of bounds.");
    EXPECT_EQ(orvstd::StdLibException(101).GetDescription(), L"Out of memory.");
}

TEST(HttpClientExceptionTest, CloneAndRethrowKeepTheDynamicType) {
    ORVHttpClientException original(105, L"lost");
    std::unique_ptr<orvstd::ORVException> copy(
        static_cast<orvstd::ORVException&>(original).Clone());
    EXPECT_EQ(copy->GetCode(), 105);
    EXPECT_EQ(copy->GetMessage(), L"lost");
    EXPECT_EQ(copy->GetDescription(), L"Base64 encoding error.");
    EXPECT_THROW(copy->Rethrow(), ORVHttpClientException);
    try {
        ThrowHttpClientException(128, nullptr);
    } catch (const HttpClientException& e) {
        EXPECT_EQ(e.GetCode(), 128);
        EXPECT_TRUE(e.GetMessage().empty());
    }
}

TEST(TextConvertTest, RoundTripsAndEscapes) {
    EXPECT_EQ(orvstd::ConvertToWide("Gr\xC3\xBC\xC3\x9F"
                                    "e",
                                    "char"),
              L"Gr\u00fc\u00dfe");
    EXPECT_EQ(orvstd::ConvertToNarrow(L"Gr\u00fc\u00dfe", ""),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    // Bytes without an ASCII meaning become escapes instead of failures.
    EXPECT_EQ(orvstd::ConvertToWide("a\xE9z", "ASCII"), L"a'\\xe9'z");
    EXPECT_EQ(orvstd::ConvertToNarrow(L"a\u00e9z", "ASCII"), "a'\\xe9'z");
    // A broken UTF-8 sequence at the end is escaped too.
    EXPECT_EQ(orvstd::ConvertToWide("ok\xC3", "char"), L"ok'\\xc3'");
    EXPECT_EQ(ToNarrowText(nullptr, true), "");
    EXPECT_EQ(ToWideText("abcdef", 3, "char"), L"abc");
    EXPECT_EQ(ToWideText(std::string(), "char"), L"");
}

TEST(TextConvertTest, LongTextCrossesChunks) {
    std::string narrow(600000, 'x');
    narrow += "\xC3\xA9";
    std::wstring wide = orvstd::ConvertToWide(narrow, "char");
    ASSERT_EQ(wide.size(), 600001u);
    EXPECT_EQ(wide.back(), L'\u00e9');
    EXPECT_EQ(orvstd::ConvertToNarrow(wide, "char"), narrow);
}

TEST(TextConvertTest, UnknownEncodingNamesBoth) {
    try {
        orvstd::ConvertToWide("x", "NO-SUCH-CODESET");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "iconv_open from encoding 'NO-SUCH-CODESET' to 'wchar_t' failed");
    }
}

TEST(TextConvertTest, EscapeWithNothingLeftConsumesNothing) {
    const char* narrow = "\xE9";
    EXPECT_EQ(orvstd::EscapeNarrowUnit(narrow, 0), L"");
    EXPECT_EQ(orvstd::EscapeNarrowUnit(narrow, 1), L"'\\xe9'");
    const wchar_t* wide = L"\u20ac";
    EXPECT_EQ(orvstd::EscapeWideUnit(wide, 1), "'\\x20ac'");
}

TEST(Base64Test, EncodesWithAndWithoutLines) {
    struct Case {
        std::string input;
        unsigned mode;
        std::string expected;
    } cases[] = {
        {"f", 0, "Zg=="},
        {"fo", 0, "Zm8="},
        {"foo", 0, "Zm9v"},
        {"foobar", 0, "Zm9vYmFy"},
        {std::string(57, 'a'), 1, std::string(76, '\0')},
    };
    for (const Case& c : cases) {
        std::string out = "prefix:";
        int n = Base64EncodeToString(c.input.data(), static_cast<int>(c.input.size()), out, c.mode);
        if (c.expected[0] != '\0') {
            EXPECT_EQ(out, "prefix:" + c.expected);
            EXPECT_EQ(n, static_cast<int>(c.expected.size()));
        } else {
            EXPECT_EQ(n, 76);  // exactly one full line: no line end after it
            EXPECT_EQ(out.find('\r'), std::string::npos);
        }
    }
    std::string two;
    std::string data(58, 'a');
    Base64EncodeToString(data.data(), 58, two, 1);
    EXPECT_EQ(two.find("\r\n"), 76u);
    EXPECT_EQ(two.size(), 76u + 2 + 4);
    std::string unix;
    Base64EncodeToString(data.data(), 58, unix, 2);
    EXPECT_EQ(unix.find('\n'), 76u);
}

TEST(Base64Test, RejectsMissingInput) {
    std::string out;
    try {
        Base64EncodeToString(nullptr, 3, out, 0);
        FAIL();
    } catch (const ORVHttpClientException& e) {
        EXPECT_EQ(e.GetCode(), 102);
        EXPECT_EQ(e.GetMessage(), L"in = NULL");
    }
    try {
        Base64EncodeToString("x", 0, out, 0);
        FAIL();
    } catch (const ORVHttpClientException& e) {
        EXPECT_EQ(e.GetMessage(), L"len = 0");
    }
    EXPECT_EQ(Base64EncodeText("x", 1, 4, nullptr), nullptr);
    EXPECT_EQ(Base64EncodeText("x", -1, 0, nullptr), nullptr);
}

TEST(TextBufferTest, GrowsPastThresholds) {
    TextBuffer buffer;
    std::string big(70000, 'q');
    buffer.Append(big.c_str(), -1);
    buffer.Append('!');
    buffer.AppendF("%d-%s", 42, "end");
    buffer.Append(nullptr, 5);
    buffer.Append("ignored", 0);
    char* text = buffer.Finish();
    EXPECT_EQ(std::string(text), big + "!42-end");
    std::free(text);
}

TEST(LoggerTest, NothingIsWrittenBeforeStartUp) {
    SetLogOps(nullptr);
    Logger logger(L"Early");
    logger.Error(L"dropped");
    logger.ErrorF(L"%ls", L"dropped");
    EXPECT_FALSE(logger.IsErrorEnabled());
}

TEST(LoggerTest, StartUpNamesLoggersAndLogsTheVersion) {
    orvtest::LogRecorder& capture = orvtest::RecordLibraryLog();
    std::vector<orvtest::LogEntry> lines = capture.Entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, L"ORVHttpClient.ORVHttpClient_FLOG");
    EXPECT_EQ(lines[0].level, 'D');
    EXPECT_EQ(lines[0].text, GetLibraryVersionText());
    EXPECT_EQ(
        GetLibraryVersionText().rfind(L"Product: ORVHttpClient\nVersion: 2.2.1.0\nRevision: ", 0),
        0u);
    EXPECT_NE(GetLibraryVersionText().find(L"\nBuild time: "), std::wstring::npos);

    capture.Clear();
    Logger named(L"Thing");
    Logger absolute(L".Root");
    Logger inert(L".");
    named.Debug(L"a");
    absolute.WarnF(L"%d", 7);
    inert.Error(L"never");
    lines = capture.Entries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].logger, L"ORVHttpClient.Thing");
    EXPECT_EQ(lines[1].logger, L"Root");
    EXPECT_EQ(lines[1].text, L"7");
}

TEST(LoggerTest, LongMessagesAreCutAndMarked) {
    orvtest::LogRecorder& capture = orvtest::RecordLibraryLog();
    capture.Clear();
    Logger logger(L"Long");
    std::wstring fits(2047, L'f');
    std::wstring long3000(3000, L'x');
    logger.ErrorF(L"%ls", fits.c_str());
    logger.ErrorF(L"%ls", long3000.c_str());
    logger.DebugF(L"%ls", long3000.c_str());
    std::vector<orvtest::LogEntry> lines = capture.Entries();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, fits);
    EXPECT_EQ(lines[1].text, std::wstring(2023, L'x') + L"...(message too long)");
    EXPECT_EQ(lines[2].text, lines[1].text);
}
