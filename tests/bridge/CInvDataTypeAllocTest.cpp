// Marshalling of one call: type strings, argument memory, conversions and
// what is read back. The library side is played by writing into the
// argument memory directly, as a called function would.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "bridge/CInvDataTypeAlloc.h"
#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/TextUtils.h"
#include "support/JsonText.h"
#include "support/ThrownCode.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

Json::Value ParseJson(const std::string& text) {
    std::optional<Json::Value> value = orvtest::ParseJson(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Json::Value());
}

std::string Hex(const void* data, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char byte = static_cast<const unsigned char*>(data)[i];
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The code of the HostException that `action` raises.
template <typename F>
int CodeOf(F action, std::string* message = nullptr) {
    return orvtest::CodeOf<HostException>(action, message);
}

// A call description as a page sends it.
std::string Call(const std::string& inParams, const std::string& values,
                 const std::string& outParams, const std::string& ret = "int") {
    return R"({"library":"lib","function":{"name":"f","return":")" + ret + R"(","inParams":)" +
           inParams + R"(,"inParamsVal":)" + values + R"(,"outParams":)" + outParams + "}}";
}

struct Marshalled {
    CInvDataTypeAlloc alloc{nullptr};
    JsonMessage request;
    JsonMessage response;
    void** args = nullptr;
    std::string format;

    explicit Marshalled(const std::string& description) {
        request.Parse(description);
        response.ResponseTemplate(request);
        format = alloc.SetParams(request.inParams, request.inParamsVal, args);
    }
    // The memory a pointer or array argument points to.
    template <typename T = void>
    T* Target(int index) {
        return *static_cast<T**>(args[index]);
    }
    Json::Value Outputs() {
        alloc.GetOutParamsVal(response, args, "lib");
        return ParseJson(response.ToString())["function"]["outParamsVal"];
    }
};

}  // namespace

TEST(CInvDataTypeAllocParse, TypeStrings) {
    struct Case {
        const char* text;
        const char* base;
        const char* letter;
        int size, depth;
        bool array;
        std::size_t length;
        int lengthArg;
        bool sign;
    };
    const Case cases[] = {
        {"", "int", "i", 4, 0, false, 0, 0, false},
        {"unsigned", "int", "i", 4, 0, false, 0, 0, true},
        {"unsigned char", "char", "b", 1, 0, false, 0, 0, true},
        {"signed char", "char", "c", 1, 0, false, 0, 0, true},
        {"unsigned short", "short", "w", 2, 0, false, 0, 0, true},
        {"short", "short", "s", 2, 0, false, 0, 0, false},
        {"unsigned short*", "short", "p", 2, 1, false, 0, 0, true},
        {"long int", "long", "l", 8, 0, false, 0, 0, false},
        {"unsigned long int", "long", "l", 8, 0, false, 0, 0, true},
        {"long long int", "long long", "e", 8, 0, false, 0, 0, false},
        {"const char*", "char", "p", 1, 1, false, 0, 0, false},
        {"wchar_t", "wchar_t", "i", 4, 0, false, 0, 0, false},
        {"void**", "void", "p", 0, 2, false, 0, 0, false},
        {"address", "address", "p", 8, 0, false, 0, 0, false},
        {"char[8]", "char", "p", 1, 0, true, 8, 0, false},
        {"char[]", "char", "p", 1, 0, true, 0, 0, false},
        {"unsigned char[#2]", "char", "p", 1, 0, true, 0, 2, true},
        {"char[#2]*", "char", "p", 1, 1, true, 0, 2, false},
        {"double", "double", "d", 8, 0, false, 0, 0, false},
        {"8", "8", "8", 8, 0, false, 0, 0, false},
    };
    CInvDataTypeAlloc alloc(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParamType type = alloc.ParseDataType(c.text);
        EXPECT_EQ(type.baseType, c.base);
        EXPECT_EQ(type.letter, c.letter);
        EXPECT_EQ(type.elementSize, c.size);
        EXPECT_EQ(type.pointerDepth, c.depth);
        EXPECT_EQ(type.isArray, c.array);
        EXPECT_EQ(type.arrayLength, c.length);
        EXPECT_EQ(type.lengthArgIndex, c.lengthArg);
        EXPECT_EQ(type.hasSignKeyword, c.sign);
    }
}

TEST(CInvDataTypeAllocParse, RefusedTypeStrings) {
    struct Case {
        const char* text;
        int code;
        const char* message;
    } cases[] = {
        {"char *", 10047, "Unknown type: char "},
        {"struct x", 10047, "Unknown type: struct x"},
        {"int[x]", 10048, "IsArray(): Error when regex_search."},
        {"int[#]", 10048, "IsArray(): Error when regex_search."},
        {"int[-3]", 10048, "IsArray(): Error when regex_search."},
    };
    CInvDataTypeAlloc alloc(nullptr);
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(CodeOf([&] { alloc.ParseDataType(c.text); }, &message), c.code) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
    // A page can send many '[' without a ']'; the search must not go back for each.
    std::string opens = "int" + std::string(400000, '[');
    EXPECT_EQ(CodeOf([&] { alloc.ParseDataType(opens); }), 10047);
}

TEST(CInvDataTypeAllocParse, OutputDefinitions) {
    CInvDataTypeAlloc alloc(nullptr);
    ParamDef def = alloc.ParseOutputType("  p3   unsigned long* long ");
    EXPECT_EQ(def.paramIndex, 3);
    EXPECT_EQ(def.outputKind, "long");
    EXPECT_EQ(def.type.baseType, "long");
    EXPECT_TRUE(def.type.hasSignKeyword);
    EXPECT_EQ(def.type.pointerDepth, 1);

    def = alloc.ParseOutputType("p2 int");
    EXPECT_EQ(def.paramIndex, 2);
    EXPECT_EQ(def.outputKind, "int");
    EXPECT_EQ(def.type.baseType, "int");

    def = alloc.ParseOutputType("address");
    EXPECT_EQ(def.paramIndex, -1);
    EXPECT_EQ(def.outputKind, "address");

    for (const char* bad : {"", "   ", "p int", "px int", "p1 foo* int", "p1 int[x] int"}) {
        std::string message;
        EXPECT_EQ(CodeOf([&] { alloc.ParseOutputType(bad); }, &message), 10053) << bad;
        EXPECT_EQ(message,
                  std::string("ParseOutputType(): error when parsing output data type ") + bad);
    }
}

// What each typical input becomes in argument memory.
TEST(CInvDataTypeAllocArguments, ByteImages) {
    struct Case {
        const char* type;
        const char* value;
        bool indirect;  // the argument holds a pointer to the bytes
        const char* bytes;
    };
    const Case cases[] = {
        {"int", "42", false, "2a000000"},
        {"short", "-2", false, "feff"},
        {"unsigned short", "65535", false, "ffff"},
        {"unsigned char", "300", false, "2c"},
        {"char", "\"A\"", false, "41"},
        {"char", "\"\"", false, "00"},
        {"long", "-1", false, "ffffffffffffffff"},
        {"unsigned long", "4294967296", false, "0000000001000000"},
        {"long long", "-2", false, "feffffffffffffff"},
        {"double", "1.5", false, "000000000000f83f"},
        {"float", "1.5", false, "0000c03f"},
        {"wchar_t", "65", false, "41000000"},
        {"address", "\"12\"", false, "0000000000000000"},
        {"4", "7", false, "00000000"},
        {"int*", "7", true, "07000000"},
        {"int*", "null", true, "00000000"},
        {"int**", "null", true, "0000000000000000"},
        {"char[]", "\"abc\"", true, "61626300"},
        {"char[8]", "\"abc\"", true, "6162630000000000"},
        {"char[0]", "\"abc\"", true, "61626300"},
        {"wchar_t[]", "\"Ab\"", true, "410000006200000000000000"},
        {"int[3]", "[1,2,3]", true, "010000000200000003000000"},
        {"int[3]", "null", true, "000000000000000000000000"},
        {"int[3]", "[]", true, "000000000000000000000000"},
        {"const char*", "\"hello\"", true, "68656c6c6f00"},
        {"wchar_t*", "\"h\\u00e9\"", true, "68000000e900000000000000"},
        // A lone surrogate, as the JSON reader takes it, is three bad bytes.
        {"wchar_t[]", "\"a\\udc00\"", true, "61000000fdff0000fdff0000fdff000000000000"},
        {"const wchar_t*", "\"\\udc00b\"", true, "fdff0000fdff0000fdff00006200000000000000"},
        {"char*", "\"\"", true, "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " = " + c.value);
        Marshalled m(
            Call(std::string("[\"") + c.type + "\"]", std::string("[") + c.value + "]", "[]"));
        std::size_t count = std::strlen(c.bytes) / 2;
        void* memory = c.indirect ? m.Target(0) : m.args[0];
        EXPECT_EQ(Hex(memory, count), c.bytes);
    }
}

TEST(CInvDataTypeAllocArguments, FormatAndLengthArguments) {
    Marshalled m(Call(R"(["int[#2]","int","char","double","void*","unsigned long*"])",
                      R"([[9,8,7,6],4,"x",2.5,null,0])", "[]"));
    EXPECT_EQ(m.format, "picdpp");
    EXPECT_EQ(Hex(m.Target(0), 16), "09000000080000000700000006000000");

    // The length argument may follow or precede the array.
    Marshalled before(Call(R"(["int","char[#1]"])", R"([3,"ab"])", "[]"));
    EXPECT_EQ(Hex(before.Target(1), 3), "616200");
}

TEST(CInvDataTypeAllocArguments, VoidPointerAddresses) {
    struct Case {
        const char* value;
        std::uintptr_t address;
    } cases[] = {
        {"\"abc12\"", 0xabc12},
        {"4096", 0x4096},
        {"\"zz\"", 0},
        {"\"00007F00DEADBEEF\"", 0x7f00deadbeefULL},
    };
    for (const Case& c : cases) {
        Marshalled m(Call(R"(["void*"])", std::string("[") + c.value + "]", "[]"));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.Target(0)), c.address) << c.value;
    }
}

TEST(CInvDataTypeAllocArguments, ConversionErrors) {
    struct Case {
        const char* types;
        const char* values;
        int code;  // 0: the JSON library's own exception
    };
    const Case cases[] = {
        {R"(["int"])", "[null]", 10051},
        {R"(["int"])", "[[]]", 10051},
        {R"(["int"])", "[{}]", 10051},
        {R"(["address"])", "[null]", 10051},
        {R"(["int[]"])", "[[1]]", 10049},
        {R"(["int[#2]","int"])", R"([[1],"4"])", 10049},
        {R"(["int[#2]","int"])", R"([[1],-4])", 10049},
        {R"(["int[#-1]"])", "[[1]]", 10049},
        {R"(["int[3]"])", "[5]", 10050},
        {R"(["char[4]"])", "[5]", 10052},
        {R"(["void*"])", "[[1]]", 10055},
        {R"(["void"])", "[1]", 10013},
        // Nothing may be copied past its block.
        {R"(["char[3]"])", R"(["abc"])", 10052},
        {R"(["wchar_t[2]"])", R"(["ab"])", 10052},
        {R"(["int[2]"])", "[[1,2,3]]", 10050},
        {R"(["int[#2]","int"])", "[[1],0]", 10050},
        {R"(["char[#2]","int"])", R"(["",0])", 10052},
        {R"(["void[2]"])", "[[1]]", 10050},
        {R"(["int**"])", "[5]", 10009},
        {R"(["char**"])", R"(["x"])", 10009},
        {R"(["signed char"])", "[-1]", 0},
        {R"(["char"])", "[65]", 0},
        {R"(["int"])", R"(["x"])", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.types) + " " + c.values);
        JsonMessage request;
        request.Parse(Call(c.types, c.values, "[]"));
        CInvDataTypeAlloc alloc(nullptr);
        void** args = nullptr;
        if (c.code == 0) {
            EXPECT_THROW(alloc.SetParams(request.inParams, request.inParamsVal, args),
                         std::exception);
        } else {
            EXPECT_EQ(CodeOf([&] { alloc.SetParams(request.inParams, request.inParamsVal, args); }),
                      c.code);
        }
    }
}

TEST(CInvDataTypeAllocArguments, VoidPointerToPointerTakesAHandle) {
    Marshalled m(Call(R"(["void**"])", R"(["1F"])", "[]"));
    void** inner = m.Target<void*>(0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*inner), 0x1fu);
}

TEST(CInvDataTypeAllocReturn, ReturnValues) {
    CInvDataTypeAlloc alloc(nullptr);
    void* storage = nullptr;
    EXPECT_EQ(alloc.GetReturnFormat("void", storage), "");
    EXPECT_EQ(storage, nullptr);

    struct Case {
        const char* type;
        const char* letter;
        long long stored;
        long long result;
        const char* json;
    } cases[] = {
        {"int", "i", -7, -7, "-7"},
        {"long", "l", 1LL << 40, 1LL << 40, "1099511627776"},
        {"address", "p", 0xBEEF, 0, "\"000000000000BEEF\""},
        {"double", "d", 0, 0, "null"},
        {"void", "", 0, 0, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        JsonMessage request, response;
        request.Parse(Call("[]", "[]", "[]", c.type));
        response.ResponseTemplate(request);
        CInvDataTypeAlloc call(nullptr);
        void* ret = nullptr;
        EXPECT_EQ(call.GetReturnFormat(c.type, ret), c.letter);
        if (ret) std::memcpy(ret, &c.stored, std::strcmp(c.type, "int") == 0 ? 4 : 8);
        EXPECT_EQ(call.GetReturnVal(response, ret), c.result);
        EXPECT_EQ(ParseJson(response.ToString())["function"]["returnVal"], ParseJson(c.json));
    }
}

TEST(CInvDataTypeAllocReturn, MultiWordReturnFailsBeforeTheCall) {
    CInvDataTypeAlloc alloc(nullptr);
    void* storage = nullptr;
    EXPECT_EQ(CodeOf([&] { alloc.GetReturnFormat("unsigned int", storage); }), 10053);
    EXPECT_EQ(CodeOf([&] { alloc.GetReturnFormat("long long", storage); }), 10053);
    EXPECT_EQ(CodeOf([&] { alloc.GetReturnFormat("", storage); }), 10053);
    EXPECT_EQ(CodeOf([&] { alloc.GetReturnFormat("foo", storage); }), 10047);
}

TEST(CInvDataTypeAllocOutputs, ReadsWhatTheLibraryLeft) {
    Marshalled m(Call(
        R"(["int*","char[#3]","unsigned long*","short*","long*","void**","wchar_t[#8]","int*"])",
        R"([0,null,16,0,0,null,null,4])",
        R"(["p1 int* int","p2 char[#3] string","p4 short* int","p5 long* long",)"
        R"("p6 void** address","p7 wchar_t[#8] string","p3 int"])"));
    *m.Target<int>(0) = 7;
    std::strcpy(m.Target<char>(1), "hello");
    *m.Target<unsigned long>(2) = 3;  // the library says 3 bytes are valid
    *m.Target<short>(3) = -2;
    *m.Target<long>(4) = -(1L << 40);
    *m.Target<void*>(5) = reinterpret_cast<void*>(0xABCDEF);
    std::wcscpy(m.Target<wchar_t>(6), L"W\u00e9x");
    *m.Target<int>(7) = 2;

    Json::Value out = m.Outputs();
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], "hel");
    EXPECT_EQ(out[2], -2);
    EXPECT_EQ(out[3].asInt64(), -(1LL << 40));
    EXPECT_EQ(out[4], "0000000000ABCDEF");
    EXPECT_EQ(out[5], "W\xc3\xa9");
    EXPECT_EQ(out[6], 3);  // "p3 int" reads the value argument 3 points to
}

TEST(CInvDataTypeAllocOutputs, ArrayLengthsAreClampedToTheHostBlock) {
    // The library claims 1000 bytes in a 4-byte buffer; only 4 are read.
    Marshalled m(Call(R"(["char[4]","int*"])", "[null,1000]", R"(["p1 char[#2] string"])"));
    std::memcpy(m.Target(0), "abcd", 4);
    EXPECT_EQ(m.Outputs()[0], "abcd");

    // Without a length the text ends at its zero or at the block's end.
    Marshalled unterminated(Call(R"(["char[3]"])", "[null]", R"(["p1 char[] string"])"));
    std::memcpy(unterminated.Target(0), "xyz", 3);
    EXPECT_EQ(unterminated.Outputs()[0], "xyz");

    // An int read of a one-byte element reads one byte.
    Marshalled narrow(Call(R"(["unsigned char*"])", "[200]", R"(["p1 unsigned char* int"])"));
    EXPECT_EQ(narrow.Outputs()[0], 200);
}

// A large text that ends inside the host's block is not copied: the response
// holds the block. Its text must outlive the call's memory and read as a
// copy would, and every other text is still copied.
TEST(CInvDataTypeAllocOutputs, LargeTextsOutliveTheCallWhetherKeptOrCopied) {
    const struct {
        std::size_t size;     // bytes of the block
        std::size_t written;  // text before the zero; no zero when it fills the block
        int outputs;          // definitions that read the block
    } cases[] = {
        {200000, 199999, 1}, {200000, 70000, 1}, {200000, 200000, 1}, {65537, 65536, 1},
        {65536, 65535, 1},   {1000, 999, 1},     {200000, 199999, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.written) + " " +
                     std::to_string(c.outputs));
        std::string expected(c.written, '\0');
        for (std::size_t i = 0; i < c.written; ++i) expected[i] = static_cast<char>('A' + i % 26);
        std::string outputs = R"(["p1 char[#2] string")";
        if (c.outputs == 2) outputs += R"(,"p1 char[#2] string")";
        auto m = std::make_unique<Marshalled>(
            Call(R"(["char[#2]","int*"])", "[null," + std::to_string(c.size) + "]", outputs + "]"));
        std::memcpy(m->Target(0), expected.data(), c.written);
        if (c.written < c.size) m->Target<char>(0)[c.written] = '\0';
        m->alloc.GetOutParamsVal(m->response, m->args, "lib");
        ResponseText text = m->response.TakeText();
        m.reset();  // the call's memory, request and response are gone
        Json::Value response;
        ASSERT_TRUE(ParseJson(Base64Decode(text.Base64()), response));
        const Json::Value& values = response["function"]["outParamsVal"];
        ASSERT_EQ(values.size(), static_cast<Json::ArrayIndex>(c.outputs));
        for (const Json::Value& value : values) EXPECT_TRUE(value.asString() == expected);
    }
}

TEST(CInvDataTypeAllocOutputs, UnsoundDefinitionsAreRefused) {
    struct Case {
        const char* types;
        const char* values;
        const char* output;
    } cases[] = {
        {R"(["int*"])", "[0]", "p2 int* int"},  // no such parameter
        {R"(["int*"])", "[0]", "p0 int* int"},
        {R"(["int*"])", "[0]", "int"},            // no index at all
        {R"(["int"])", "[0]", "p1 int* int"},     // not a pointer
        {R"(["int*"])", "[0]", "p1 int*** int"},  // more levels than allocated
        {R"(["char[4]"])", "[null]", "p1 char[4]* string"},
        {R"(["void*"])", R"(["1000"])", "p1 void* address"},         // the page's own address
        {R"(["char[4]","int"])", "[null,4]", "p1 char[#2] string"},  // length not a pointer
        {R"(["char[4]","int*"])", "[null,4]", "p1 char[#3] string"},
        {R"(["char[4]","void*"])", "[null,null]", "p1 char[#2] string"},
        {R"(["int*"])", "[0]", "p1 foo* int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Marshalled m(Call(c.types, c.values, std::string("[\"") + c.output + "\"]"));
        EXPECT_EQ(CodeOf([&] { m.Outputs(); }), 10053);
    }
}

TEST(CInvDataTypeAllocOutputs, NullLibraryPointersReadAsEmpty) {
    Marshalled m(
        Call(R"(["char**","int**"])", "[null,null]", R"(["p1 char[]* string","p2 int** int"])"));
    Json::Value out = m.Outputs();
    EXPECT_EQ(out[0], "");
    EXPECT_TRUE(out[1].isNull());
}

TEST(CInvDataTypeAllocRetry, FindsTheLastArrayOutput) {
    JsonMessage request;
    request.Parse(Call(R"(["int*","char[#3]","int*"])", "[0,null,4]",
                       R"(["p1 int* int","p2 char[#3] string"])"));
    CInvDataTypeAlloc alloc(nullptr);
    ParamDef def;
    ASSERT_TRUE(alloc.FindArrayOutParam(request, def));
    EXPECT_EQ(def.paramIndex, 2);

    JsonMessage none;
    none.Parse(Call(R"(["int*"])", "[0]", R"(["p1 int* int"])"));
    EXPECT_FALSE(alloc.FindArrayOutParam(none, def));
}

TEST(CInvDataTypeAllocRetry, NewBufferHasTheReportedSize) {
    Marshalled m(Call(R"(["char[#2]","int*"])", "[null,2]", R"(["p1 char[#2] string"])"));
    void* first = m.Target(0);
    *m.Target<int>(1) = 12;
    ASSERT_TRUE(m.alloc.PrepareRetryBuffer(m.request, m.args));
    EXPECT_NE(m.Target(0), first);
    std::memcpy(m.Target(0), "twelve bytes", 12);  // fills exactly the new block
    EXPECT_EQ(m.Outputs()[0], "twelve bytes");
}

TEST(CInvDataTypeAllocRetry, SkippedWithoutASoundBufferAndLength) {
    const char* cases[][3] = {
        {R"(["int*"])", "[0]", R"(["p1 int* int"])"},
        {R"(["char[8]","int*"])", "[null,2]", R"(["p1 char[8] string"])"},
        {R"(["char[8]","int"])", "[null,2]", R"(["p1 char[#2] string"])"},
        {R"(["char[8]","int*"])", "[null,2]", R"(["p3 char[#2] string"])"},
        {R"(["char**","int*"])", "[null,2]", R"(["p1 char[#2]* string"])"},
        {R"(["char[8]"])", "[null]", "[]"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c[2]);
        Marshalled m(Call(c[0], c[1], c[2]));
        void* before = m.args[0];
        EXPECT_FALSE(m.alloc.PrepareRetryBuffer(m.request, m.args));
        EXPECT_EQ(m.args[0], before);
    }
}
