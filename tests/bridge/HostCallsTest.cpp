// Host functions called through the real host program over its pipes, as a
// page's calls arrive from the browser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/SystemInfo.h"
#include "support/HostProgramFixture.h"

namespace {

using namespace orvtest;

// Each test gets a freshly started host process from SetUp. TearDown ends it with a close
// directive and expects exit code 0, unless the test has set `ended` because it lets the host exit
// by itself.
class HostCalls : public HostProgramFixture {
  protected:
    void SetUp() override {
        host = Start();
        ASSERT_TRUE(host->Started());
    }
    void TearDown() override {
        // A host that a test has already seen exit, or has reset, would not answer the close
        // directive, so TearDown skips it.
        if (host && !ended) {
            host->Send(CloseDirective());
            EXPECT_EQ(host->Wait(), 0);
        }
        HostProgramFixture::TearDown();
    }

    // One call and its whole response.
    Json::Value Call(const Json::Value& description) {
        // Ids go up by one per call, starting at "1", so each response belongs to a distinct
        // request.
        const std::string id = std::to_string(++lastId);
        EXPECT_TRUE(host->Send(CallMessage(id, description)));
        std::optional<std::string> response = host->ReadResponse();
        // On no response, the host's last message is printed and a null value is returned. The
        // caller's field checks then fail instead of reading a missing optional.
        EXPECT_TRUE(response.has_value()) << JsonText(host->LastMessage());
        return response ? ParseJsonText(*response) : Json::Value();
    }

    // A text function with a fixed buffer of `capacity` bytes.
    static Json::Value TextCall(const std::string& name, int capacity,
                                const Json::Value& first = {}) {
        Json::Value call = HostFunctionCall(name);
        Json::Value& function = call["function"];
        const std::string buffer = "char[" + std::to_string(capacity) + "]";
        if (!first.isNull()) {
            function["inParams"].append("int");
            function["inParamsVal"].append(first);
        }
        // Parameters are numbered from p1. With a leading int, the buffer becomes p2 and the size
        // p3. For example, TextCall("GetHostErrorString", 43, 10015) gives inParams
        // ["int","char[43]","int*"], inParamsVal [10015,null,43] and outParams ["p2 char[43]
        // string","p3 int* int"].
        const int base = first.isNull() ? 1 : 2;
        function["inParams"].append(buffer);
        function["inParams"].append("int*");
        // The buffer gets a null value and the int* gets the capacity. That is the size in that
        // the function reads and then overwrites with the size out.
        function["inParamsVal"].append(Json::Value());
        function["inParamsVal"].append(capacity);
        function["outParams"].append("p" + std::to_string(base) + " " + buffer + " string");
        function["outParams"].append("p" + std::to_string(base + 1) + " int* int");
        return call;
    }

    std::unique_ptr<HostConnection> host;
    int lastId = 0;
    // Set by tests whose host exits on its own.
    bool ended = false;
};

TEST_F(HostCalls, InitHostAsksForTheExtensionId) {
    ASSERT_TRUE(host->Send(CallMessage("1", HostFunctionCall("InitHost"))));
    std::optional<std::string> directive = host->Read();
    ASSERT_TRUE(directive.has_value());
    EXPECT_EQ(*directive, R"({"type":"directive","content":"extensionID"})");
    ASSERT_TRUE(host->Send(ExtensionIdAnswer("test-extension")));
    std::optional<std::string> response = host->ReadResponse();
    ASSERT_TRUE(response.has_value()) << JsonText(host->LastMessage());
    Json::Value answer = ParseJsonText(*response);
    EXPECT_EQ(answer["function"]["name"], "InitHost");
    EXPECT_EQ(answer["function"]["returnVal"], 0);
}

TEST_F(HostCalls, TextFunctionsCopyOut) {
    struct Case {
        std::string name;
        Json::Value first;
        std::string text;
    } cases[] = {
        {"GetNativeHostVersion", {}, "3.1.1.1"},
        {"GetHostErrorString", 10015, "Unable to load library from the given URL."},
        {"GetHostErrorString", 12345, "Unspecified error"},
        {"GetOsVersion", {}, orv::platform::OperatingSystemName().value_or("")},
        {"GetSpVersion", {}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int exact = static_cast<int>(c.text.size()) + 1;

        Json::Value small = Call(TextCall(c.name, exact - 1, c.first));
        EXPECT_EQ(small["function"]["returnVal"], 10002);
        EXPECT_EQ(small["function"]["outParamsVal"].size(), 0u);

        Json::Value fits = Call(TextCall(c.name, exact, c.first));
        EXPECT_EQ(fits["function"]["returnVal"], 0);
        ASSERT_EQ(fits["function"]["outParamsVal"].size(), 2u);
        EXPECT_EQ(fits["function"]["outParamsVal"][0], c.text);
        EXPECT_EQ(fits["function"]["outParamsVal"][1], exact);
    }
}

TEST_F(HostCalls, SizedBufferGetsTheSecondCall) {
    Json::Value call = HostFunctionCall("GetOsVersion");
    Json::Value& function = call["function"];
    // "char[#2]" sizes the buffer from parameter 2, which starts at 1. That is too small for any
    // non-empty OS name. The response still carries 0 and the whole name, so the host repeats the
    // call with the size the first call reported.
    function["inParams"] = ParseJsonText(R"(["char[#2]","int*"])");
    function["inParamsVal"] = ParseJsonText("[null,1]");
    function["outParams"] = ParseJsonText(R"(["p1 char[#2] string","p2 int* int"])");
    Json::Value response = Call(call);
    const std::string os = orv::platform::OperatingSystemName().value_or("");
    EXPECT_EQ(response["function"]["returnVal"], 0);
    EXPECT_EQ(response["function"]["outParamsVal"][0], os);
    EXPECT_EQ(response["function"]["outParamsVal"][1], static_cast<int>(os.size()) + 1);
}

TEST_F(HostCalls, UsbSupportAndNullPointers) {
    Json::Value usb = HostFunctionCall("GetUsbSupport");
    usb["function"]["inParams"].append("int*");
    // It starts at -1, so a 0 or 1 in the response shows the function wrote the value.
    usb["function"]["inParamsVal"].append(-1);
    usb["function"]["outParams"].append("p1 int* int");
    Json::Value response = Call(usb);
    EXPECT_EQ(response["function"]["returnVal"], 0);
    EXPECT_EQ(response["function"]["outParamsVal"][0],
              orv::platform::HasUsbHostController() ? 1 : 0);

    Json::Value null = HostFunctionCall("GetNativeHostVersion");
    null["function"]["inParams"] = ParseJsonText(R"(["void*","void*"])");
    // These are two void* parameters, one given a string and one null. The call is expected to end
    // in 10009.
    null["function"]["inParamsVal"] = ParseJsonText(R"(["zz",null])");
    EXPECT_EQ(Call(null)["function"]["returnVal"], 10009);
}

// A refused call ends the host with its code, and nothing crashes first.
TEST_F(HostCalls, RefusedCallsEndTheHostWithTheirCode) {
    struct Case {
        const char* inParams;
        const char* values;
        const char* outParams;
        const char* name;
        int code;
    } cases[] = {
        {"[]", "[]", "[]", "NoSuchFunction", 10007},
        {R"(["char[2]","int*"])", R"(["too long",2])", "[]", "GetNativeHostVersion", 10052},
        {R"(["int[1]","int*"])", "[[1,2,3],2]", "[]", "GetNativeHostVersion", 10050},
        {R"(["char**","int*"])", R"(["x",2])", "[]", "GetNativeHostVersion", 10009},
        {R"(["char[8]","int*"])", "[null,8]", R"(["p3 char[8] string"])", "GetNativeHostVersion",
         10053},
    };
    // Every case ends its host, so TearDown must not send close.
    ended = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.values);
        // The first case uses the host from the fixture's SetUp. Later cases start a new host
        // after the previous one was reset.
        if (!host) SetUp();
        Json::Value call = HostFunctionCall(c.name);
        call["function"]["inParams"] = ParseJsonText(c.inParams);
        call["function"]["inParamsVal"] = ParseJsonText(c.values);
        call["function"]["outParams"] = ParseJsonText(c.outParams);
        ASSERT_TRUE(host->Send(CallMessage("5", call)));
        EXPECT_FALSE(host->ReadResponse().has_value());
        // The failure comes after the worker's extensionID directive is answered.
        Json::Value error = host->LastMessage();
        EXPECT_EQ(error["type"], "error") << JsonText(error);
        EXPECT_EQ(error["number"].asInt(), c.code) << FromBase64(error["content"].asString());
        // A refused call ends the host with exit code 1. Resetting it lets the next case start its
        // own host.
        EXPECT_EQ(host->Wait(), 1);
        host.reset();
    }
}

}  // namespace
