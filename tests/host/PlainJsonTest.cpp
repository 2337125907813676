#include <gtest/gtest.h>

#include <string>

#include "host/PlainJson.h"
#include "support/JsoncppReference.h"

namespace {

using namespace ORVBRENMARHOST_NAMESPACE;
using orvtest::JsoncppRead;
using orvtest::JsoncppWrite;
using orvtest::SameJson;

struct ReadCase {
    std::string text;
    bool plain;  // read here rather than left to jsoncpp
};

// Whatever the plain reader takes, it reads as jsoncpp does; the rest it
// leaves alone.
TEST(PlainJsonRead, ReadsWhatItTakesAsJsoncppDoes) {
    const ReadCase cases[] = {
        {R"({"id":1,"type":"call","content":"QUJD"})", true},
        {" \t\r\n{ \"a\" : [ 1 , -2 , 0 , true , false , null ] , \"b\" : { } } \n", true},
        {"[]", true},
        {"[[[]],{}]", true},
        {R"({"big":999999999999999999,"neg":-999999999999999999,"zero":-0})", true},
        {R"({"a":1,"a":"second"})", true},      // the last value of a name wins
        {"{\"\":\"\xC3\xA9\xFF\x7F\"}", true},  // bytes kept as they are
        {R"({"k\u0041":1})", false},            // escapes
        {"{\"a\":\"tab\there\"}", false},       // a control character
        {R"({"a":1.5})", false},
        {R"({"a":1e3})", false},
        {R"({"a":01})", false},
        {R"({"a":9999999999999999999})", false},
        {R"({"a":1,})", false},  // trailing comma
        {R"({"a":1} // note)", false},
        {R"({"a":1} x)", false},
        {"\xEF\xBB\xBF{}", false},  // byte order mark
        {"\"text\"", false},
        {"17", false},
        {"", false},
        {"{", false},
        {R"({"a":tru})", false},
        {R"({"a" 1})", false},
        {R"([1 2])", false},
        {R"({"a":"open)", false},
        {R"({'a':1})", false},
        {R"({"a":[1,2,3)", false},
        {R"({"a":-})", false},
    };
    for (const ReadCase& c : cases) {
        Json::Value plain("untouched");
        ASSERT_EQ(ReadPlainJson(c.text, plain), c.plain) << c.text;
        Json::Value reference;
        const bool read = JsoncppRead(c.text, reference);
        if (c.plain) {
            ASSERT_TRUE(read) << c.text;
            EXPECT_TRUE(SameJson(plain, reference)) << c.text;
        } else {
            EXPECT_EQ(plain, Json::Value("untouched")) << c.text;
        }
    }
}

TEST(PlainJsonRead, LeavesDeepDocumentsToJsoncpp) {
    const std::string shallow = std::string(64, '[') + std::string(64, ']');
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    Json::Value value;
    EXPECT_TRUE(ReadPlainJson(shallow, value));
    EXPECT_FALSE(ReadPlainJson(deep, value));
    // Far deeper than jsoncpp's own limit, which it enforces by throwing.
    const std::string deeper = std::string(2000, '[') + std::string(2000, ']');
    EXPECT_FALSE(ReadPlainJson(deeper, value));
    EXPECT_FALSE(orvtest::JsoncppRead(deeper, value));
}

// Whatever the plain writer writes is what jsoncpp's writer gives.
TEST(PlainJsonWrite, WritesWhatItTakesAsJsoncppDoes) {
    Json::Value call;
    call["library"] = "ORVBrenmarHost";
    call["function"]["name"] = "GetNativeHostVersion";
    call["function"]["inParams"].append("char[8]");
    call["function"]["inParams"].append("int*");
    call["function"]["inParamsVal"].append(Json::Value());
    call["function"]["inParamsVal"].append(8);
    call["function"]["outParamsVal"] = Json::Value(Json::arrayValue);
    call["function"]["flags"] = Json::Value(Json::objectValue);
    call["numbers"].append(Json::Value::minLargestInt);
    call["numbers"].append(Json::Value::maxLargestUInt);
    call["numbers"].append(true);
    call["numbers"].append(false);
    call["long"] = std::string(500, 'x');  // jsoncpp breaks no line in compact text
    call["spaced name ~"] = " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~";
    std::string plain;
    ASSERT_TRUE(WritePlainJson(call, plain));
    EXPECT_EQ(plain, JsoncppWrite(call));

    for (const Json::Value& scalar :
         {Json::Value(), Json::Value(0), Json::Value(-1), Json::Value(""),
          Json::Value(Json::arrayValue), Json::Value(Json::objectValue)}) {
        plain.clear();
        ASSERT_TRUE(WritePlainJson(scalar, plain));
        EXPECT_EQ(plain, JsoncppWrite(scalar));
    }
}

TEST(PlainJsonWrite, LeavesOtherValuesToJsoncpp) {
    Json::Value key;
    key["quote\"d"] = 1;
    Json::Value nested;
    nested["a"].append(Json::Value("back\\slash"));
    for (const Json::Value& value :
         {Json::Value(1.5), Json::Value("\xC3\xA9"), Json::Value("line\n"), Json::Value("\x7F"),
          Json::Value(std::string("nul\0", 4)), key, nested}) {
        std::string plain;
        EXPECT_FALSE(WritePlainJson(value, plain)) << JsoncppWrite(value);
    }
}

// Long texts are scanned a block at a time: a byte that needs escaping must
// be found wherever it sits, in a block or in the tail after the last one.
TEST(PlainJsonText, FindsEveryByteThatNeedsEscapingAtAnyPlace) {
    std::string printable;
    for (int c = 0x20; c <= 0x7E; ++c)
        if (c != '"' && c != '\\') printable += static_cast<char>(c);
    ASSERT_EQ(printable.size(), 93u);
    EXPECT_TRUE(IsPlainJsonText(printable.data(), printable.data() + printable.size()));
    EXPECT_TRUE(IsPlainJsonText(printable.data(), printable.data()));
    for (char bad : {'\0', '\x1F', '\x7F', '\x80', '\xFF', '"', '\\'}) {
        for (std::size_t at = 0; at < 40; ++at) {
            std::string text = printable.substr(0, 40);
            text[at] = bad;
            EXPECT_FALSE(IsPlainJsonText(text.data(), text.data() + text.size()))
                << static_cast<int>(static_cast<unsigned char>(bad)) << " at " << at;
        }
    }
}

}  // namespace
