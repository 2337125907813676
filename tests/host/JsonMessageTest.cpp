/*
 * Checks JsonMessage, which reads a message envelope (id, type, number, length, content) when
 * constructed from text. It reads a call description (library, function name, return type,
 * parameter types and values) through Parse. ResponseTemplate builds a response from a parsed
 * request, ToString writes compact text with sorted keys, and TakeBase64 encodes that text and
 * leaves root null. Text that is not JSON fails with HostException 10012, whose message tells the
 * constructor from Parse. Members of the wrong kind raise the JSON library's own exceptions.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/TextUtils.h"

namespace {

using namespace ORVBRENMARHOST_NAMESPACE;

// Expected values for one envelope text; id and content are compared as the strings JsonMessage
// stores.
struct EnvelopeCase {
    const char* text;
    const char* id;
    const char* type;
    int number;
    int length;
    const char* content;
};

// Missing members default to id "", type "call", number 0, length 0 and content "". An id that is
// a number or boolean is kept as its text, and a null id as "". Content that is not a string is
// stored as compact JSON text ending in a line feed, as "null\n" and "[1,2]\n" show. String
// content is unescaped. A repeated name, even one spelled with an escape, keeps its last value,
// and a "content" nested inside another member is not taken.
TEST(JsonMessageEnvelope, ReadsEveryMemberWithItsDefault) {
    const EnvelopeCase cases[] = {
        {"{}", "", "call", 0, 0, ""},
        {R"({"type":"confirm","id":7,"number":2,"length":3})", "7", "confirm", 2, 3, ""},
        {R"({"id":"17","content":"QUJD"})", "17", "call", 0, 0, "QUJD"},
        {R"({"id":true,"type":"directive","content":"close"})", "true", "directive", 0, 0, "close"},
        {R"({"id":null,"content":null})", "", "call", 0, 0, "null\n"},
        {R"({"type":"directive","content":{"extensionID":"abc"}})", "", "directive", 0, 0,
         "{\"extensionID\":\"abc\"}\n"},
        {R"({"content":[1, 2]} // a comment)", "", "call", 0, 0, "[1,2]\n"},
        {R"({"id":1.5,"number":2.0})", "1.5", "call", 2, 0, ""},
        // The content string in every spelling the reader accepts.
        {" { \"id\" : 3 ,\n \"content\" : \"QUJD\" , \"type\":\"call\" } ", "3", "call", 0, 0,
         "QUJD"},
        {R"({"content":"a\"b\u0041"})", "", "call", 0, 0, "a\"bA"},
        {R"({"content":"QUJD","\u0063ontent":"REVG"})", "", "call", 0, 0, "REVG"},
        {R"({"x":[1,{"content":"no"},"]"],"content":"QUJD","y":{"z":"}"}})", "", "call", 0, 0,
         "QUJD"},
        {R"({"content":"QUJD" /* a comment */})", "", "call", 0, 0, "QUJD"},
        {R"({"content":""})", "", "call", 0, 0, ""},
    };
    // SCOPED_TRACE prints the text with any failure in this iteration.
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.text);
        JsonMessage message(c.text);
        EXPECT_EQ(message.id, c.id);
        EXPECT_EQ(message.type, c.type);
        EXPECT_EQ(message.number, c.number);
        EXPECT_EQ(message.length, c.length);
        EXPECT_EQ(message.content, c.content);
    }
}

// Also what jsoncpp's classic reader refuses, both readers refuse:
// trailing commas (and with them a member after a comment), and a
// byte-order mark; as an envelope and as a call description.
TEST(JsonMessageEnvelope, TextThatIsNoJsonIs10012) {
    // Besides those, the list has an empty text, single quotes, a missing value and an object left
    // open.
    const char* const texts[] = {
        "{",
        "{\"id\":}",
        "{'id':1}",
        "",
        R"({"id":1,})",
        R"({"type":"call","content":"QUJD",})",
        R"({"content":"QUJD","x":[1,2,]})",
        R"({"a":[1,]} // a comment)",
        "{\"a\":1 // c\n\"b\"}",
        "{\"content\":\"QUJD\" // c\n\"b\"}",
        "\xEF\xBB\xBF{}",
        "\xEF\xBB\xBF{\"content\":\"QUJD\"}",
    };
    const auto expectRefused = [](const auto& read, const char* message) {
        try {
            read();
            ADD_FAILURE() << "no failure";
        } catch (const HostException& e) {
            EXPECT_EQ(e.GetCode(), 10012);
            EXPECT_EQ(e.GetMessage(), message);
        }
    };
    // Each text is refused twice, both times with code 10012: by the constructor with the PreParse
    // message, and by Parse on an empty message with the Parse message.
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        expectRefused([&] { JsonMessage message(text); },
                      "PreParse: unable to preparse document from string");
        expectRefused([&] { JsonMessage().Parse(text); },
                      "Parse: unable to parse document from string");
    }
}

// Positive integers beyond the int range read as unsigned, so that the
// conversion's error names them as such, with a comment in the text or
// without.
TEST(JsonMessageEnvelope, LargeIntegersReadAsTheClassicReaderReadsThem) {
    // 2147483648 is one past the int maximum and reads as uintValue, even though a signed 64-bit
    // value would hold it. Negatives below the int minimum stay intValue and fail with the
    // LargestInt message instead.
    const struct {
        const char* number;
        Json::ValueType type;
        const char* error;  // of reading it as an int; null when it fits
    } cases[] = {
        {"2147483647", Json::intValue, nullptr},
        {"-2147483648", Json::intValue, nullptr},
        {"2147483648", Json::uintValue, "LargestUInt out of Int range"},
        {"9223372036854775807", Json::uintValue, "LargestUInt out of Int range"},
        {"-2147483649", Json::intValue, "LargestInt out of Int range"},
        {"-9223372036854775808", Json::intValue, "LargestInt out of Int range"},
    };
    for (const auto& c : cases) {
        // Every number is read twice, once bare and once followed by a comment, in both the
        // envelope and the call description.
        for (const char* tail : {"", " // general reader"}) {
            const std::string text = std::string(R"({"number":)") + c.number + "}" + tail;
            SCOPED_TRACE(text);
            JsonMessage call;
            // Parse keeps the value as it is in inParamsVal, so its type and its asString digits
            // match the literal.
            call.Parse(R"({"function":{"inParamsVal":[)" + std::string(c.number) + "]}}" + tail);
            EXPECT_EQ(call.inParamsVal[0].type(), c.type);
            EXPECT_EQ(call.inParamsVal[0].asString(), c.number);
            // The constructor reads "number" as an int. It either succeeds and the value prints
            // back as the literal, or it throws Json::LogicError whose text contains the expected
            // phrase. ASSERT_NE in the catch stops the test if a number that should fit threw.
            try {
                JsonMessage message(text);
                EXPECT_EQ(c.error, nullptr);
                EXPECT_EQ(std::to_string(message.number), c.number);
            } catch (const Json::LogicError& e) {
                ASSERT_NE(c.error, nullptr);
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
}

// Only ids that came as numbers (or booleans) go back without quotes.
TEST(JsonMessageEnvelope, RemembersWhetherTheIdCameAsANumber) {
    // 1e21 comes back as "1e+21", while long integers keep every digit. A null or absent id gives
    // an empty id with idUnquoted false, as a string id does.
    const struct {
        const char* text;
        const char* id;
        bool unquoted;
    } cases[] = {
        {R"({"id":17})", "17", true},
        {R"({"id":"17"})", "17", false},
        {R"({"id":1.5})", "1.5", true},
        {R"({"id":1e21})", "1e+21", true},
        {R"({"id":1152921504606846976})", "1152921504606846976", true},
        {R"({"id":-9007199254740993})", "-9007199254740993", true},
        {R"({"id":false})", "false", true},
        {R"({"id":null})", "", false},
        {R"({})", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonMessage message(c.text);
        EXPECT_EQ(message.id, c.id);
        EXPECT_EQ(message.idUnquoted, c.unquoted);
    }
}

// Each text sets a member to a kind it cannot be converted from: an object id, an array type, a
// string number, an object length, and 1e12, which is too large for int. EXPECT_THROW with
// std::exception accepts any standard exception type.
TEST(JsonMessageEnvelope, MembersOfTheWrongKindRaiseTheJsonLibrarysError) {
    for (const char* text : {R"({"id":{}})", R"({"type":[]})", R"({"number":"2"})",
                             R"({"length":{}})", R"({"number":1e12})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JsonMessage message(text), std::exception);
    }
}

// Parse fills the string members and both type lists, and keeps inParamsVal as a Json::Value, here
// an array whose second element is [4].
TEST(JsonMessageCall, ReadsTheCallDescription) {
    JsonMessage call;
    call.Parse(R"({"library":"lib","function":{"name":"Sign","return":"long",
        "inParams":["char*","int*"],"inParamsVal":["x",[4]],"outParams":["p2 int* int"]}})");
    EXPECT_EQ(call.libraryName, "lib");
    EXPECT_EQ(call.functionName, "Sign");
    EXPECT_EQ(call.returnType, "long");
    EXPECT_EQ(call.inParams, (std::vector<std::string>{"char*", "int*"}));
    EXPECT_EQ(call.inParamsVal[1][0].asInt(), 4);
    EXPECT_EQ(call.outParams, (std::vector<std::string>{"p2 int* int"}));
}

// Missing members read as empty strings and lists. Parse inserts each missing "function" member
// into root as null, which ToString shows, while "library" is read without being added.
TEST(JsonMessageCall, MissingMembersReadEmptyAndAreAddedAsNull) {
    JsonMessage call;
    call.Parse("{}");
    EXPECT_EQ(call.libraryName, "");
    EXPECT_TRUE(call.inParams.empty());
    EXPECT_TRUE(call.inParamsVal.isNull());
    EXPECT_EQ(
        call.ToString(),
        R"({"function":{"inParams":null,"inParamsVal":null,"name":null,"outParams":null,"return":null}})");
}

// A parse failure is HostException 10012. JSON of the wrong shape fails with some std::exception
// instead: a string function, an object among inParams, a top-level array or an object library.
TEST(JsonMessageCall, FailuresOfTheDescription) {
    JsonMessage call;
    try {
        call.Parse("not json");
        FAIL();
    } catch (const HostException& e) {
        EXPECT_EQ(e.GetCode(), 10012);
        EXPECT_EQ(e.GetMessage(), "Parse: unable to parse document from string");
    }
    for (const char* text : {R"({"function":"x"})", R"({"function":{"inParams":[{}]}})", R"([1])",
                             R"({"library":{}})"}) {
        SCOPED_TRACE(text);
        JsonMessage other;
        EXPECT_THROW(other.Parse(text), std::exception);
    }
}

// The template text is pinned at 133 characters. ResponseTemplate copies library, name, return,
// inParams and outParams from the request. It sets inParamsVal to null, outParamsVal to an empty
// array, returnVal to 0 and type to "response", and fills the typed members as well.
TEST(JsonMessageResponse, TemplateMirrorsTheRequest) {
    EXPECT_EQ(std::string(kResponseTemplate).size(), 133u);
    JsonMessage request;
    request.Parse(R"({"library":"lib","function":{"name":"Sign","return":"int",
        "inParams":["int"],"inParamsVal":[5],"outParams":[]}})");
    JsonMessage response;
    response.ResponseTemplate(request);
    EXPECT_EQ(
        response.ToString(),
        R"({"function":{"inParams":["int"],"inParamsVal":null,"name":"Sign","outParams":[],)"
        R"("outParamsVal":[],"return":"int","returnVal":0},"library":"lib","type":"response"})");
    EXPECT_EQ(response.functionName, "Sign");
    EXPECT_EQ(response.inParams, std::vector<std::string>{"int"});
}

// Members the request never had come over as null; only outParamsVal, returnVal and type get
// values of their own.
TEST(JsonMessageResponse, MissingRequestMembersCopyAsNull) {
    JsonMessage request;
    JsonMessage response;
    response.ResponseTemplate(request);
    EXPECT_EQ(
        response.ToString(),
        R"({"function":{"inParams":null,"inParamsVal":null,"name":null,"outParams":null,)"
        R"("outParamsVal":[],"return":null,"returnVal":0},"library":null,"type":"response"})");
}

// Keys come out sorted, so {"b":1,"a":2} prints as {"a":2,"b":1}. Clear empties root, which prints
// as null, and leaves type "" rather than the "call" default.
TEST(JsonMessageText, WrittenInKeyOrderWithoutLineFeed) {
    JsonMessage message(R"({"b":1,"a":2})");
    EXPECT_EQ(message.ToString(), R"({"a":2,"b":1})");
    message.Clear();
    EXPECT_EQ(message.ToString(), "null");
    EXPECT_EQ(message.type, "");
}

// The base64 of a response is that of its compact text, whichever strings
// are large and however they are spelled.
TEST(JsonMessageResponse, Base64IsThatOfTheText) {
    // plain grows in 11-character steps until it reaches 200002 characters. every adds each byte
    // from 1 to 127, control characters, quote and backslash among them. Two non-ASCII bytes sit
    // between plain and every.
    std::string plain;
    while (plain.size() < 200000) plain += "AZaz09+/ ~!";
    std::string every;
    for (int c = 1; c < 128; ++c) every += static_cast<char>(c);
    const std::string mixed = plain + every + "\xC3\xA9/" + plain;
    // The tail goes into two strings, so the text grows by 0, 2 or 4 characters. That leaves its
    // length at three different remainders mod 3, which reaches each base64 padding case.
    for (const char* tail : {"", "x", "xy"}) {
        SCOPED_TRACE(std::strlen(tail));
        JsonMessage message;
        ASSERT_TRUE(ParseJson(kResponseTemplate, message.root));
        Json::Value& function = message.root["function"];
        function["outParamsVal"].append(plain + tail);
        function["outParamsVal"].append(mixed);
        // append returns the appended element, so the string lands inside a nested array.
        function["outParamsVal"].append(Json::Value(Json::arrayValue)).append(plain + "B");
        function["name"] = "Fill";
        message.root["library"] = plain.substr(0, 70000) + tail;
        const std::string text = message.ToString();
        const std::string expected =
            Base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<unsigned>(text.size()));
        // TakeBase64 must equal the base64 of exactly the ToString text, and it leaves root null
        // afterwards.
        EXPECT_EQ(message.TakeBase64(), expected);
        EXPECT_TRUE(message.root.isNull());
    }
}

}  // namespace
