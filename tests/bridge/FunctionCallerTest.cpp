// Calls from a call description to a function and back: host functions and
// the test PKI library, through the real engine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/CInvDataTypeAlloc.h"
#include "bridge/FunctionCaller.h"
#include "bridge/LibraryManager.h"
#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"
#include "support/JsonText.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

constexpr int kPkiMoreData = 5;

// An address of the test's own memory as a page would write it.
std::string AddressText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

Json::Value ParseJson(const std::string& text) {
    std::optional<Json::Value> value = orvtest::ParseJson(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Json::Value());
}

std::string Description(const std::string& library, const std::string& name, const std::string& ret,
                        const std::string& inParams, const std::string& values,
                        const std::string& outParams) {
    return orvtest::JsonText(ParseJson(R"({"library":")" + library + R"(","function":{"name":")" +
                                       name + R"(","return":")" + ret + R"(","inParams":)" +
                                       inParams + R"(,"inParamsVal":)" + values +
                                       R"(,"outParams":)" + outParams + "}}"));
}

// The test library's counters, read through a handle of the test's own so
// that they outlive the caller's unloading.
class PkiCounters {
  public:
    explicit PkiCounters(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        counter = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "PkiCounter"));
        reset = reinterpret_cast<void (*)()>(dlsym(handle, "PkiResetCounters"));
        release = reinterpret_cast<long (*)(void*)>(dlsym(handle, "PkiFree"));
        reset();
    }
    ~PkiCounters() { dlclose(handle); }
    int operator()(const char* which) const { return counter(which); }
    void Free(void* block) const { release(block); }

  private:
    void* handle;
    int (*counter)(const char*) = nullptr;
    void (*reset)() = nullptr;
    long (*release)(void*) = nullptr;
};

class FunctionCallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CreateFunctionCaller();
        caller = g_functionCaller;
        GetManager().Load("pki", "https://configs.example/pki.orv", folder, ORV_TEST_PKI, 0,
                          kPkiMoreData);
    }
    void TearDown() override { DestroyFunctionCaller(); }

    LibraryManager& GetManager() { return caller->GetLibraryManager(); }

    // Performs one call; returns the response as JSON.
    Json::Value Perform(const std::string& description, long long* result = nullptr) {
        JsonMessage request, response;
        request.Parse(description);
        long long r = caller->CallFunctionCInvoke(request, response);
        if (result) *result = r;
        return ParseJson(response.ToString());
    }
    Json::Value Perform(const std::string& library, const std::string& name, const std::string& ret,
                        const std::string& inParams, const std::string& values,
                        const std::string& outParams, long long* result = nullptr) {
        return Perform(Description(library, name, ret, inParams, values, outParams), result);
    }
    int FailureOf(const std::string& description, std::string* message = nullptr) {
        try {
            Perform(description);
        } catch (const HostException& e) {
            if (message) *message = e.GetMessage();
            return e.GetCode();
        }
        return -1;
    }

    const std::string folder = std::string(GetDirectoryPath(ORV_TEST_PKI));
    PkiCounters counters{ORV_TEST_PKI};
    FunctionCaller* caller = nullptr;
};

}  // namespace

TEST_F(FunctionCallerTest, HostFunctionsWithTheCopyOutRule) {
    struct Case {
        const char* name;
        const char* inParams;
        const char* values;
        const char* outParams;
        long long result;
        const char* outValues;
    } cases[] = {
        {"GetNativeHostVersion", R"(["char[8]","int*"])", "[null,8]",
         R"(["p1 char[8] string","p2 int* int"])", 0, R"(["3.1.1.1",8])"},
        {"GetNativeHostVersion", R"(["char[7]","int*"])", "[null,7]",
         R"(["p1 char[7] string","p2 int* int"])", 10002, "[]"},
        // Sized by the size parameter: the host retries with what it reported.
        {"GetNativeHostVersion", R"(["char[#2]","int*"])", "[null,1]", R"(["p1 char[#2] string"])",
         0, R"(["3.1.1.1"])"},
        {"GetHostErrorString", R"(["int","char[#3]","int*"])", "[10015,null,0]",
         R"(["p2 char[#3] string"])", 0, R"(["Unable to load library from the given URL."])"},
        {"GetHostErrorString", R"(["int","char[#3]","int*"])", "[0,null,64]",
         R"(["p2 char[#3] string"])", 0, R"(["No error."])"},
        {"GetHostErrorString", R"(["int","char[#3]","int*"])", "[99999,null,64]",
         R"(["p2 char[#3] string"])", 0, R"(["Unspecified error"])"},
        {"GetSpVersion", R"(["char[#2]","int*"])", "[null,8]", R"(["p1 char[#2] string"])", 0,
         R"(["0"])"},
        // Null pointers are refused, not followed.
        {"GetNativeHostVersion", R"(["void*","int*"])", "[null,64]", "[]", 10009, "[]"},
        {"GetNativeHostVersion", R"(["char[8]","void*"])", "[null,null]", "[]", 10009, "[]"},
        {"GetUsbSupport", R"(["void*"])", "[null]", "[]", 10009, "[]"},
        {"LoadLibrary", R"(["void*","void*","void*","void*","void*","void*"])",
         "[null,null,null,null,null,null]", "[]", 10009, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.values);
        long long result = -1;
        Json::Value response =
            Perform("ORVBrenmarHost", c.name, "int", c.inParams, c.values, c.outParams, &result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(response["function"]["returnVal"].asInt64(), c.result);
        EXPECT_EQ(response["function"]["outParamsVal"], ParseJson(c.outValues));
        EXPECT_EQ(response["function"]["name"], c.name);
    }
}

TEST_F(FunctionCallerTest, CallsThatFailBeforeAnythingRuns) {
    struct Case {
        const char* library;
        const char* name;
        int code;
    } cases[] = {
        {"nowhere", "PkiUse", 10015},
        {"ORVBrenmarHost", "NoSuchHostFunction", 10007},
        {"ORVBrenmarHost", "", 10007},
        {"ORVBrenmarHost", "getnativehostversion", 10007},
        {"pki", "", 10008},
        {"pki", "PkiMissing", 10044},
        // Found by the loader in the library's dependencies, not its own.
        {"pki", "getpid", 10044},
        {"pki", "strlen", 10044},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.library) + "." + c.name);
        EXPECT_EQ(FailureOf(Description(c.library, c.name, "int", "[]", "[]", "[]")), c.code);
    }
    // Marshalling errors reach the caller unchanged.
    EXPECT_EQ(FailureOf(Description("pki", "PkiUse", "int", R"(["int"])", "[null]", "[]")), 10051);
    EXPECT_EQ(
        FailureOf(Description("pki", "PkiUse", "unsigned int", R"(["void*"])", "[null]", "[]")),
        10053);
}

TEST_F(FunctionCallerTest, ArgumentsReachTheLibraryWithTheirWidths) {
    Json::Value response = Perform(
        "pki", "PkiEcho", "int",
        R"(["char","short","int","long","long long","float","double","void*","const char*","const wchar_t*","wchar_t","char[#13]","int*"])",
        R"(["A",-2,-3,-4000000000,-5000000000,1.25,2.5,"00000000DEADBEEF","text","wide",66,null,128])",
        R"(["p12 char[#13] string"])");
    EXPECT_EQ(response["function"]["returnVal"], 0);
    EXPECT_EQ(response["function"]["outParamsVal"][0],
              "c=65 s=-2 i=-3 l=-4000000000 e=-5000000000 f=1.25 d=2.500 p=0xdeadbeef t=text "
              "w=wide wc=66");
}

TEST_F(FunctionCallerTest, MoreDataRetry) {
    // Too small at first: the library reports 20 bytes, the second call gets them.
    Json::Value response =
        Perform("pki", "PkiGetCertificate", "int", R"(["char[#2]","unsigned long*"])", "[null,4]",
                R"(["p1 char[#2] string","p2 unsigned long* long"])");
    EXPECT_EQ(response["function"]["returnVal"], 0);
    EXPECT_EQ(response["function"]["outParamsVal"], ParseJson(R"(["CN=Test Certificate",19])"));

    // MORE_DATA twice: no third call and no outputs.
    long long result = 0;
    response = Perform("pki", "PkiAlwaysMoreData", "int", R"(["char[#2]","int*"])", "[null,1]",
                       R"(["p1 char[#2] string"])", &result);
    EXPECT_EQ(result, kPkiMoreData);
    EXPECT_EQ(counters("moreData"), 2);
    EXPECT_EQ(response["function"]["outParamsVal"].size(), 0u);

    // Without a sized buffer there is nothing to retry with.
    response = Perform("pki", "PkiAlwaysMoreData", "int", R"(["char[4]","int*"])", "[null,1]",
                       R"(["p1 char[4] string"])", &result);
    EXPECT_EQ(result, kPkiMoreData);
    EXPECT_EQ(counters("moreData"), 3);
}

TEST_F(FunctionCallerTest, LibraryBlocksAreFreedOnceWithTheLibrarysFunction) {
    // No free-buffer function named yet: nothing is freed, the block stays
    // the page's (here the test's) to release.
    Json::Value response = Perform("pki", "PkiAllocText", "int", R"(["char**","int*"])", "[null,0]",
                                   R"(["p1 char[#2]* string","p1 char* address"])");
    EXPECT_EQ(response["function"]["outParamsVal"][0], "allocated by pki");
    EXPECT_EQ(counters("frees"), 0);
    counters.Free(reinterpret_cast<void*>(
        std::stoull(response["function"]["outParamsVal"][1].asString(), nullptr, 16)));

    // One block read through two outputs is freed once.
    GetManager().GetRecord("pki")->freeFunctionName = "PkiFree";
    response = Perform("pki", "PkiAllocText", "int", R"(["char**","int*"])", "[null,0]",
                       R"(["p1 char[#2]* string","p1 char[#2]* string"])");
    EXPECT_EQ(response["function"]["outParamsVal"],
              ParseJson(R"(["allocated by pki","allocated by pki"])"));
    EXPECT_EQ(counters("allocations"), 2);
    EXPECT_EQ(counters("frees"), 2);
}

TEST_F(FunctionCallerTest, AddressesRoundTrip) {
    Json::Value opened = Perform("pki", "PkiOpen", "address", "[]", "[]", "[]");
    std::string handle = opened["function"]["returnVal"].asString();
    EXPECT_EQ(handle.size(), 16u);
    Json::Value used =
        Perform("pki", "PkiUse", "int", R"(["void*"])", "[\"" + handle + "\"]", "[]");
    EXPECT_EQ(used["function"]["returnVal"], 0);
}

TEST_F(FunctionCallerTest, LibraryFailuresAreOrdinaryResults) {
    long long result = 0;
    Json::Value response =
        Perform("pki", "PkiFail", "int", R"(["int*"])", "[0]", R"(["p1 int* int"])", &result);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(response["function"]["returnVal"], 42);
    EXPECT_EQ(response["function"]["outParamsVal"].size(), 0u);
}

TEST_F(FunctionCallerTest, ExceptionsFromTheCalledFunction) {
    std::string message;
    try {
        Perform("pki", "PkiThrows", "int", R"(["int"])", "[1]", "[]");
    } catch (const HostException& e) {
        EXPECT_EQ(e.GetCode(), 10046);
        message = e.GetMessage();
    }
    EXPECT_EQ(message,
              "Error when invoking function 'PkiThrows'. Error message from std: card removed");
    try {
        Perform("pki", "PkiThrows", "int", R"(["int"])", "[2]", "[]");
    } catch (const HostException& e) {
        EXPECT_EQ(e.GetCode(), 10046);
        message = e.GetMessage();
    }
    EXPECT_EQ(message, "Unknown error when invoking function 'PkiThrows'");
}

TEST_F(FunctionCallerTest, SameFunctionNameInTwoLibraries) {
    GetManager().Load("pki2", "", folder, ORV_TEST_PKI2, 0, kPkiMoreData);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Perform("pki", "PkiWhoAmI", "long", "[]", "[]", "[]")["function"]["returnVal"],
                  1);
        EXPECT_EQ(Perform("pki2", "PkiWhoAmI", "long", "[]", "[]", "[]")["function"]["returnVal"],
                  2);
    }
}

TEST_F(FunctionCallerTest, LoadLibraryHostFunction) {
    const char* inParams =
        R"(["const char*","const char*","char[#4]","int*","const char*","const char*"])";
    // Too small a capacity: the size is reported and nothing is stored.
    long long result = 0;
    const std::string uninit = Description("pki", "PkiUninit", "int", "[]", "[]", "[]");
    Json::Value values =
        ParseJson(R"(["pki","https://configs.example/pki.orv",null,0,"","PkiFree"])");
    values[4] = uninit;
    const std::string sized = orvtest::JsonText(values);
    Json::Value response = Perform(
        Description("ORVBrenmarHost", "LoadLibrary", "int", inParams, sized, R"(["p4 int* int"])"),
        &result);
    EXPECT_EQ(result, 10002);
    EXPECT_TRUE(GetManager().GetRecord("pki")->freeFunctionName.empty());

    // The retry with the reported size copies the folder and stores both texts.
    values[3] = 0;
    response = Perform(Description("ORVBrenmarHost", "LoadLibrary", "int", inParams,
                                   orvtest::JsonText(values), R"(["p3 char[#4] string"])"),
                       &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(response["function"]["outParamsVal"][0], folder);
    EXPECT_EQ(GetManager().GetRecord("pki")->freeFunctionName, "PkiFree");
    EXPECT_EQ(GetManager().GetRecord("pki")->uninitCall, uninit);

    // The host's own name provisions nothing and has an empty folder.
    response = Perform("ORVBrenmarHost", "LoadLibrary", "int", inParams,
                       R"(["ORVBrenmarHost","",null,1,"x","y"])", R"(["p4 int* int"])", &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(response["function"]["outParamsVal"][0], 1);
}

// A wrong free-buffer or uninitialisation name fails at LoadLibrary with its
// reason, and the names stored before stay.
TEST_F(FunctionCallerTest, LoadLibraryRefusesNamesThatAreNoFunctionOfTheLibrary) {
    auto load = [&](const std::string& uninit, const std::string& freeName, std::string* message) {
        Json::Value values = ParseJson(R"(["pki","https://configs.example/pki.orv",null,4096])");
        values.append(uninit);
        values.append(freeName);
        try {
            long long result = -1;
            Perform(
                Description(
                    "ORVBrenmarHost", "LoadLibrary", "int",
                    R"(["const char*","const char*","char[#4]","int*","const char*","const char*"])",
                    orvtest::JsonText(values), R"(["p3 char[#4] string"])"),
                &result);
            return static_cast<int>(result);
        } catch (const HostException& e) {
            *message = e.GetMessage();
            return e.GetCode();
        }
    };
    const std::string uninit = Description("pki", "PkiUninit", "int", "[]", "[]", "[]");
    std::string message;
    ASSERT_EQ(load(uninit, "PkiFree", &message), 0) << message;

    const std::string prefix = "' in library 'pki' was not found. Error message from cinv: ";
    struct Case {
        std::string uninit, freeName, message;  // message empty: only the code is compared
    };
    const Case cases[] = {
        {"", "PkiFreeVariable", "function 'PkiFreeVariable" + prefix + "the symbol is no function"},
        {"", "free", "function 'free" + prefix + "the symbol is defined by another module"},
        {"", "PkiNoSuchFree", ""},
        {Description("pki", "PkiFreeVariable", "long", R"(["void*"])", "[null]", "[]"), "",
         "function 'PkiFreeVariable" + prefix + "the symbol is no function"},
        {Description("pki", "PkiNoSuchUninit", "int", "[]", "[]", "[]"), "", ""},
        {Description("pki2", "PkiUninit", "int", "[]", "[]", "[]"), "",
         "function 'PkiUninit" + prefix + "the uninitialisation call names the library 'pki2'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeName + c.uninit);
        message.clear();
        EXPECT_EQ(load(c.uninit, c.freeName, &message), 10044);
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(GetManager().GetRecord("pki")->freeFunctionName, "PkiFree");
        EXPECT_EQ(GetManager().GetRecord("pki")->uninitCall, uninit);
    }
    // An uninitialisation text that is no call description fails too.
    EXPECT_NE(load("{", "", &message), 0);
    EXPECT_EQ(GetManager().GetRecord("pki")->uninitCall, uninit);
}

// The caller's widening of a char or short argument, as the callee's code
// sees it: plain, on the stack and through a variadic formatter.
TEST_F(FunctionCallerTest, SmallArgumentsAreWidenedAsCWidensThem) {
    GetManager().Load("abi", "", std::string(GetDirectoryPath(ORV_TEST_ABI)), ORV_TEST_ABI, 0, -1);
    struct Case {
        const char* type;
        const char* value;
        long long widened;
    };
    const Case cases[] = {
        {"unsigned char", "200", 200},
        {"unsigned char", "255", 255},
        {"unsigned char", "0", 0},
        {"signed char", "195", -61},
        {"signed char", "127", 127},
        {"signed char", "128", -128},
        {"char", R"("A")", 65},
        {"char", R"("\u00e9")", -61},
        {"unsigned short", "65535", 65535},
        {"unsigned short", "40000", 40000},
        {"unsigned short", "0", 0},
        {"short", "-5", -5},
        {"short", "-32768", -32768},
        {"short", "32767", 32767},
        {"signed short", "32768", -32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        const std::string type = std::string("\"") + c.type + "\"";
        Json::Value plain = Perform("abi", "AbiWidened", "int", "[" + type + "]",
                                    std::string("[") + c.value + "]", "[]");
        EXPECT_EQ(plain["function"]["returnVal"].asInt64(), c.widened);
        Json::Value stacked = Perform("abi", "AbiWidenedSeventh", "int",
                                      R"(["int","int","int","int","int","int",)" + type + "]",
                                      std::string("[1,2,3,4,5,6,") + c.value + "]", "[]");
        EXPECT_EQ(stacked["function"]["returnVal"].asInt64(), c.widened);
        Json::Value printed =
            Perform("abi", "AbiFormat", "int", R"(["char[64]","int","char[]",)" + type + "]",
                    std::string(R"([null,64,"%d",)") + c.value + "]", R"(["p1 char[64] string"])");
        EXPECT_EQ(printed["function"]["outParamsVal"][0], std::to_string(c.widened));
    }
    Json::Value unsignedShort =
        Perform("abi", "AbiFormat", "int", R"(["char[64]","int","char[]","unsigned short"])",
                R"([null,64,"%u",65535])", R"(["p1 char[64] string"])");
    EXPECT_EQ(unsignedShort["function"]["outParamsVal"][0], "65535");
}

// An export that the assembler left without a symbol type is called when it
// is code, and refused when it is data.
TEST_F(FunctionCallerTest, UntypedExportsAreCalledWhenTheyAreCode) {
    GetManager().Load("abi", "", std::string(GetDirectoryPath(ORV_TEST_ABI)), ORV_TEST_ABI, 0, -1);
    EXPECT_EQ(Perform("abi", "AbiUntyped", "int", "[]", "[]", "[]")["function"]["returnVal"], 42);
    EXPECT_EQ(FailureOf(Description("abi", "AbiUntypedData", "int", "[]", "[]", "[]")), 10044);
}

TEST_F(FunctionCallerTest, UninitialisationCallsAtShutdown) {
    GetManager().GetRecord("pki")->uninitCall =
        Description("pki", "PkiUninit", "int", "[]", "[]", "[]");
    DestroyFunctionCaller();
    EXPECT_EQ(counters("uninits"), 1);

    // A call that names another library is not run; a failing one is
    // logged and the shutdown completes.
    CreateFunctionCaller();
    caller = g_functionCaller;
    GetManager().Load("pki", "", folder, ORV_TEST_PKI, 0, kPkiMoreData);
    GetManager().Load("pki2", "", folder, ORV_TEST_PKI2, 0, kPkiMoreData);
    GetManager().GetRecord("pki")->uninitCall =
        Description("pki2", "PkiUninit", "int", "[]", "[]", "[]");
    GetManager().GetRecord("pki2")->uninitCall =
        Description("pki2", "PkiUninitFails", "int", "[]", "[]", "[]");
    GetManager().GetRecord("ORVBrenmarHost")->uninitCall =
        Description("ORVBrenmarHost", "GetUsbSupport", "int", R"(["void*"])", "[null]", "[]");
    PkiCounters counters2{ORV_TEST_PKI2};
    DestroyFunctionCaller();
    EXPECT_EQ(counters("uninits"), 1);
    EXPECT_EQ(counters2("uninits"), 1);
}

TEST(LibraryManagerTest, CredentialsInTheConfigurationUrlStayOutOfTheLog) {
    orvtest::LogRecorder recorder;
    SetLogOps(&recorder.Ops());
    {
        LibraryManager manager;
        EXPECT_TRUE(manager.Load("a", "https://someone:s3cr3t@configs.example/a.orv", "/opt/a/",
                                 ORV_TEST_PKI, 0, -1));
    }
    SetLogOps(nullptr);
    bool logged = false;
    for (const auto& entry : recorder.Entries()) {
        EXPECT_EQ(entry.text.find(L"s3cr3t"), std::wstring::npos) << entry.text;
        logged = logged ||
                 entry.text == L"Load: library: 'a' from URL: 'https://***@configs.example/a.orv'";
    }
    EXPECT_TRUE(logged);
}

TEST(LibraryManagerTest, LoadingAppendsEachFolderToPath) {
    setenv("PATH", "/usr/bin", 1);
    {
        LibraryManager manager;
        EXPECT_TRUE(manager.IsLoaded("ORVBrenmarHost"));
        EXPECT_EQ(manager.GetRecord("ORVBrenmarHost")->moreData, 10002);
        EXPECT_TRUE(manager.Load("a", "", "/opt/a/", ORV_TEST_PKI, 0, -1));
        EXPECT_TRUE(manager.Load("b", "", "/opt/b/", ORV_TEST_PKI2, 0, -1));
        EXPECT_TRUE(manager.Load("b", "", "/opt/c/", ORV_TEST_PKI2, 0, -1));  // already loaded
        EXPECT_EQ(orvtest::Env("PATH"), "/usr/bin:/opt/a/:/opt/b/");

        try {
            manager.Load("broken", "", "/opt/d/", "/nonexistent/lib.so", 0, -1);
            ADD_FAILURE();
        } catch (const HostException& e) {
            EXPECT_EQ(e.GetCode(), 10042);
            EXPECT_NE(e.GetMessage().find("Load: unable to load library: '/nonexistent/lib.so'. "
                                          "Error message from cinv: "),
                      std::string::npos);
        }
        EXPECT_FALSE(manager.IsLoaded("broken"));
        EXPECT_EQ(manager.GetRecord("broken"), nullptr);
    }
}

// Each distinct signature a page asks for costs memory: the cache keeps only
// the most recently used ones, and a dropped one is made again on demand.
TEST_F(FunctionCallerTest, SignatureCacheKeepsTheMostRecentlyUsed) {
    const size_t cap = FunctionCaller::kMaxCachedSignatures;
    CInvDataTypeAlloc alloc(&GetManager());
    // Signature i: twelve parameters, int or double by the bits of i.
    auto signature = [&](size_t i) {
        std::vector<std::string> types;
        Json::Value values(Json::arrayValue);
        for (int bit = 0; bit < 12; ++bit) {
            types.push_back((i >> bit) & 1 ? "double" : "int");
            values.append(0);
        }
        void* storage = nullptr;
        void** args = nullptr;
        return caller->GetFunctionSignature(types, "int", values, alloc, storage, args);
    };
    const size_t base = caller->CachedSignatureCount();
    CInvFunction* first = signature(0);
    for (size_t i = 1; i < cap + 100; ++i) {
        signature(i);
        // Used all along, the first one is never the least recent.
        EXPECT_EQ(signature(0), first);
    }
    EXPECT_EQ(caller->CachedSignatureCount(), cap);
    EXPECT_LE(base, cap);
    // A dropped signature is made again and still calls.
    EXPECT_NE(signature(1), nullptr);
    EXPECT_EQ(caller->CachedSignatureCount(), cap);
    Json::Value response =
        Perform("ORVBrenmarHost", "GetNativeHostVersion", "int", R"(["char[8]","int*"])",
                "[null,8]", R"(["p1 char[8] string","p2 int* int"])");
    EXPECT_EQ(response["function"]["outParamsVal"][0], "3.1.1.1");
}

// A page may send any number of outputs and parameters: the call still ends,
// every output is read, and a signature the engine refuses is named briefly.
TEST_F(FunctionCallerTest, HundredThousandOutputsAndParameters) {
    const int n = 100000;
    Json::Value outputs(Json::arrayValue);
    for (int i = 0; i < n; ++i)
        outputs.append(i % 2 ? "p2 unsigned long* long" : "p1 char[#2] string");
    Json::Value response =
        Perform("pki", "PkiGetCertificate", "int", R"(["char[#2]","unsigned long*"])", "[null,64]",
                orvtest::JsonText(outputs));
    const Json::Value& values = response["function"]["outParamsVal"];
    ASSERT_EQ(values.size(), static_cast<Json::ArrayIndex>(n));
    for (Json::ArrayIndex i :
         {0u, 1u, static_cast<Json::ArrayIndex>(n - 2), static_cast<Json::ArrayIndex>(n - 1)})
        EXPECT_EQ(values[i], i % 2 ? Json::Value(19) : Json::Value("CN=Test Certificate")) << i;

    Json::Value types(Json::arrayValue), inputs(Json::arrayValue);
    for (int i = 0; i < n; ++i) {
        types.append("int*");
        inputs.append(i);
        outputs[static_cast<Json::ArrayIndex>(i)] = "p" + std::to_string(i + 1) + " int* int";
    }
    std::string message;
    try {
        Perform("pki", "PkiFail", "int", orvtest::JsonText(types), orvtest::JsonText(inputs),
                orvtest::JsonText(outputs));
        ADD_FAILURE() << "the engine took 100000 parameters";
    } catch (const HostException& e) {
        EXPECT_EQ(e.GetCode(), 10045);
        message = e.GetMessage();
    }
    EXPECT_EQ(message.rfind("GetFunctionSignature(): unable to create function 'i_pppp", 0), 0u)
        << message.substr(0, 200);
    EXPECT_LT(message.size(), 300u);
    EXPECT_NE(message.find("100002"), std::string::npos) << message;
    EXPECT_NE(message.find("Error message from cinv: Too many parameters"), std::string::npos)
        << message;
}

// A page's address in the innermost slot of a void** is passed on, never
// read through or freed; the library's own block in its place still is.
TEST_F(FunctionCallerTest, PageAddressesAreNotFollowed) {
    static const char secret[] = "host memory";
    const std::string address = AddressText(secret);
    GetManager().GetRecord("pki")->freeFunctionName = "PkiFree";
    Json::Value response =
        Perform("pki", "PkiUninit", "int", R"(["void**"])", "[\"" + address + "\"]",
                R"(["p1 char[32]* string","p1 void*** address","p1 void** address"])");
    EXPECT_EQ(response["function"]["outParamsVal"],
              ParseJson(R"(["","0000000000000000",")" + address + R"("])"));
    EXPECT_EQ(counters("frees"), 0);

    response = Perform("pki", "PkiAllocText", "int", R"(["void**","int*"])",
                       "[\"" + address + "\",0]", R"(["p1 char[#2]* string"])");
    EXPECT_EQ(response["function"]["outParamsVal"][0], "allocated by pki");
    EXPECT_EQ(counters("frees"), 1);
}

// Host functions write and read only the memory of the page's call: not an
// address the page names, nor past a block smaller than the claimed size.
TEST_F(FunctionCallerTest, HostFunctionsStayInTheCallsMemory) {
    static char victim[16] = "untouched";
    static const char pkiName[] = "pki";
    const std::string victimAt = "\"" + AddressText(victim) + "\"";
    struct Case {
        const char* name;
        std::string inParams;
        std::string values;
        long long result;
    } cases[] = {
        {"GetHostErrorString", R"(["int","char[4]","int*"])", "[10015,null,100]", 10002},
        {"GetNativeHostVersion", R"(["void*","int*"])", "[" + victimAt + ",64]", 10009},
        {"GetNativeHostVersion", R"(["char[8]","void*"])", "[null," + victimAt + "]", 10009},
        {"GetNativeHostVersion", R"(["char[8]","char*"])", R"([null,"a"])", 10009},
        {"GetOsVersion", R"(["char[64]","short*"])", "[null,64]", 10009},
        {"GetUsbSupport", R"(["void*"])", "[" + victimAt + "]", 10009},
        {"LoadLibrary", R"(["void*","const char*","char[#4]","int*","const char*","const char*"])",
         "[\"" + AddressText(pkiName) + "\",\"\",null,256,\"\",\"\"]", 10009},
        // The host's own blocks still serve: a fixed buffer of the right size.
        {"GetNativeHostVersion", R"(["char[8]","int*"])", "[null,64]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.inParams + " " + c.values);
        long long result = -1;
        Perform("ORVBrenmarHost", c.name, "int", c.inParams, c.values, "[]", &result);
        EXPECT_EQ(result, c.result);
    }
    EXPECT_STREQ(victim, "untouched");
}

// A pointer the library sets into memory the host made for the call (here
// into the input text, as a parser reports where it stopped) is read but
// never handed to the library's free function.
TEST_F(FunctionCallerTest, PointersIntoTheCallsOwnMemoryAreNeverFreed) {
    GetManager().GetRecord("pki")->freeFunctionName = "PkiFree";
    const struct {
        int skip;
        const char* read;
    } cases[] = {
        {6, "zz"},  // inside the text
        {8, ""},    // at its terminating zero
        {9, ""},    // just past the block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        Json::Value response = Perform("pki", "PkiTail", "int", R"(["const char*","int","char**"])",
                                       "[\"0a:1b zz\"," + std::to_string(c.skip) + ",null]",
                                       R"(["p3 char[]* string"])");
        EXPECT_EQ(response["function"]["outParamsVal"][0], c.read);
    }
    EXPECT_EQ(counters("frees"), 0);
}

// A wide text reaches the library whole whatever it holds: each part that is
// not UTF-8 (a lone surrogate as the JSON reader takes it, a bad byte in the
// frame) arrives as U+FFFD, by a text array and by a pointer alike.
TEST_F(FunctionCallerTest, WideInputsKeepAllButTheirBadParts) {
    const struct {
        const char* json;  // the value as it stands in the message
        const char* units;
    } cases[] = {
        {R"("abc\udc00def.de")", "61 62 63 fffd fffd fffd 64 65 66 2e 64 65"},
        {"\"a\xC3z\"", "61 fffd 7a"},
        {"\"\xE2\x82\xAC\xE2\x82\"", "20ac fffd"},
        {"\"\xC0\xAF\xF4\x90\x80\x80!\"", "fffd fffd fffd fffd fffd fffd 21"},
        {R"("caf\u00e9 \ud83d\ude00")", "63 61 66 e9 20 1f600"},
    };
    for (const char* type : {"wchar_t[]", "const wchar_t*"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(type) + " " + c.json);
            const std::string description =
                std::string(R"({"library":"pki","function":{"name":"PkiWideUnits","return":"int",)"
                            R"("inParams":[")") +
                type + R"(","char[64]","int*"],"inParamsVal":[)" + c.json +
                R"(,null,64],"outParams":["p2 char[64] string"]}})";
            long long result = -1;
            Json::Value response = Perform(description, &result);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(response["function"]["outParamsVal"][0].asString(), c.units);
        }
    }
}

// One unit that is no Unicode scalar value becomes U+FFFD; the rest of the
// output stays, read from the array and through a pointer into it.
TEST_F(FunctionCallerTest, WideOutputsKeepAllButTheirBadUnits) {
    for (long long unit : {0xD800LL, 0xDFFFLL, 0x110000LL, 0x7FFFFFFFLL, -1LL, 0xE9LL}) {
        SCOPED_TRACE(unit);
        Json::Value response =
            Perform("pki", "PkiWideBetween", "int", R"(["wchar_t[8]","long long","wchar_t**"])",
                    "[null," + std::to_string(unit) + ",null]",
                    R"(["p1 wchar_t[8] string","p3 wchar_t[]* string"])");
        const std::string expected = unit == 0xE9 ? "x\u00e9y" : "x\ufffdy";
        EXPECT_EQ(response["function"]["outParamsVal"],
                  ParseJson("[\"" + expected + "\",\"" + expected + "\"]"));
    }
}

// A block and a cursor into it, both the library's: each output reads its
// text and the block is freed once, whichever output comes first.
TEST_F(FunctionCallerTest, APointerIntoALibraryBlockIsNoBlockOfItsOwn) {
    GetManager().GetRecord("pki")->freeFunctionName = "PkiFree";
    const struct {
        int skip;
        const char* outParams;
        const char* read;
    } cases[] = {
        {2, R"(["p1 char[]* string","p2 char[]* string"])", R"(["twice","ice"])"},
        {2, R"(["p2 char[]* string","p1 char[]* string"])", R"(["ice","twice"])"},
        {5, R"(["p2 char[]* string","p1 char[]* string"])", R"(["","twice"])"},
        {0, R"(["p1 char[]* string","p2 char[]* string"])", R"(["twice","twice"])"},
        {4, R"(["p1 char[]* string","p2 char[8]* string"])", R"(["twice","e"])"},
        {1, R"(["p1 char[]* string","p2 char[]* string","p1 char[]* string"])",
         R"(["twice","wice","twice"])"},
    };
    int calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.outParams) + " " + std::to_string(c.skip));
        Json::Value response = Perform("pki", "PkiSplitText", "int", R"(["char**","char**","int"])",
                                       "[null,null," + std::to_string(c.skip) + "]", c.outParams);
        EXPECT_EQ(response["function"]["outParamsVal"], ParseJson(c.read));
        ++calls;
        EXPECT_EQ(counters("frees"), calls);
    }
    EXPECT_EQ(counters("allocations"), calls);

    // An output that fails leaves the blocks read before it freed still.
    EXPECT_EQ(FailureOf(Description("pki", "PkiSplitText", "int", R"(["char**","char**","int"])",
                                    "[null,null,2]", R"(["p1 char[]* string","p9 int* int"])")),
              10053);
    EXPECT_EQ(counters("frees"), calls + 1);
}

// Every pointer level in the call's own memory is read within its block:
// a level where no pointer fits is an error for that output, and one that
// fits is read at whatever alignment the library chose.
TEST_F(FunctionCallerTest, MiddlePointerLevelsStayInTheCallsMemory) {
    GetManager().GetRecord("pki")->freeFunctionName = "PkiFree";
    for (std::size_t length : {7, 24, 40}) {
        SCOPED_TRACE(length);
        std::string message;
        EXPECT_EQ(FailureOf(Description("pki", "PkiDeepInto", "int", R"(["const char*","char***"])",
                                        "[\"" + std::string(length, 'd') + "\",null]",
                                        R"(["p2 char[]** string"])"),
                            &message),
                  10053);
        EXPECT_EQ(message,
                  "ParseOutputType(): error when parsing output data type p2 char[]** string (a "
                  "pointer at level 2 does not fit the block it lies in)");
    }
    // A cursor into the page's text, where a pointer fits: its bytes are an
    // address the page chose, never read through nor freed.
    std::string message;
    EXPECT_EQ(
        FailureOf(Description("pki", "PkiTail", "int", R"(["const char*","int","char***"])",
                              R"(["AAAAAAAAAAAAAAAAAAAA",2,null])", R"(["p3 char[]** string"])"),
                  &message),
        10053);
    EXPECT_EQ(message,
              "ParseOutputType(): error when parsing output data type p3 char[]** string (a "
              "pointer at level 2 lies in the page's own data)");
    EXPECT_EQ(counters("frees"), 0);
    // The library's block at the end of the chain is still its own to free.
    for (int offset : {0, 3, 8}) {
        SCOPED_TRACE(offset);
        Json::Value response =
            Perform("pki", "PkiPointInto", "int", R"(["char[16]","int","char***"])",
                    "[null," + std::to_string(offset) + ",null]", R"(["p3 char[]** string"])");
        EXPECT_EQ(response["function"]["outParamsVal"][0], "pointed text");
    }
    EXPECT_EQ(counters("frees"), 3);
    // The caller is still sound after the refusals.
    EXPECT_EQ(Perform("pki", "PkiWhoAmI", "long", "[]", "[]", "[]")["function"]["returnVal"], 1);
}

// The library writes as many bytes as the length it is told: the block is
// never smaller, and a length past the bound for one argument fails before
// the function runs (or, for the retry, before it runs again).
TEST_F(FunctionCallerTest, BlocksHoldTheLengthTheLibraryIsTold) {
    const char* inParams = R"(["char[#2]","unsigned long*"])";
    Json::Value response = Perform("pki", "PkiFillLength", "int", inParams, "[null,3000]",
                                   R"(["p1 char[#2] string","p2 unsigned long* long"])");
    EXPECT_EQ(response["function"]["outParamsVal"][0].asString(), std::string(3000, 'z'));
    EXPECT_EQ(response["function"]["outParamsVal"][1], 3000);

    // 2^32 + 16: a length cut to 32 bits would leave a 16-byte block.
    EXPECT_EQ(
        FailureOf(Description("pki", "PkiFillLength", "int", inParams, "[null,4294967312]", "[]")),
        10001);
    EXPECT_EQ(FailureOf(Description("pki", "PkiFillLength", "int", R"(["char[#2]","long*"])",
                                    "[null,268435457]", "[]")),
              10001);
    EXPECT_EQ(counters("fills"), 1);

    const char* askParams = R"(["char[#2]","unsigned long*","unsigned long"])";
    response =
        Perform("pki", "PkiAskFor", "int", askParams, "[null,1,5000]", R"(["p1 char[#2] string"])");
    EXPECT_EQ(response["function"]["outParamsVal"][0].asString(), std::string(5000, 'y'));
    EXPECT_EQ(counters("asks"), 2);
    EXPECT_EQ(FailureOf(Description("pki", "PkiAskFor", "int", askParams, "[null,1,4294967312]",
                                    R"(["p1 char[#2] string"])")),
              10001);
    EXPECT_EQ(counters("asks"), 3);

    // The caller is still sound after the refusals.
    EXPECT_EQ(Perform("pki", "PkiWhoAmI", "long", "[]", "[]", "[]")["function"]["returnVal"], 1);
}

// Only code is called: an export that is a variable is refused as a
// missing function is, also as the free-buffer function; an indirect
// function is code.
TEST_F(FunctionCallerTest, DataExportsAreNoFunctions) {
    std::string message;
    try {
        Perform("pki", "PkiFreeVariable", "long", R"(["void*"])", "[null]", "[]");
    } catch (const HostException& e) {
        EXPECT_EQ(e.GetCode(), 10044);
        message = e.GetMessage();
    }
    EXPECT_EQ(message,
              "function 'PkiFreeVariable' in library 'pki' was not found. Error message from cinv: "
              "the symbol is no function");

    GetManager().GetRecord("pki")->freeFunctionName = "PkiFreeVariable";
    EXPECT_EQ(FailureOf(Description("pki", "PkiStaticText", "int", R"(["char**"])", "[null]",
                                    R"(["p1 char[]* string"])")),
              10044);
    GetManager().GetRecord("pki")->freeFunctionName.clear();
    EXPECT_EQ(Perform("pki", "PkiStaticText", "int", R"(["char**"])", "[null]",
                      R"(["p1 char[]* string"])")["function"]["outParamsVal"][0],
              "static text");

    EXPECT_EQ(Perform("pki", "PkiIndirect", "long", "[]", "[]", "[]")["function"]["returnVal"], 31);

    // An uninitialisation call naming it fails at shutdown, and is logged.
    orvtest::LogRecorder recorder;
    SetLogOps(&recorder.Ops());
    DestroyFunctionCaller();
    CreateFunctionCaller();
    caller = g_functionCaller;
    GetManager().Load("pki", "", folder, ORV_TEST_PKI, 0, kPkiMoreData);
    GetManager().GetRecord("pki")->uninitCall =
        Description("pki", "PkiFreeVariable", "long", R"(["void*"])", "[null]", "[]");
    DestroyFunctionCaller();
    SetLogOps(nullptr);
    EXPECT_TRUE(recorder.Contains(
        L"~FunctionCaller(): Uninitialize library failed. Error number: 10044", 'E'));
}
