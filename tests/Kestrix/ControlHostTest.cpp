// The whole road once: the page, through the control, to the real host
// program started exactly as a browser starts it.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <unistd.h>

#include <sstream>

#include "ControlHarness.h"
#include "Kestrix/interface/ControlText.h"
#include "platform/Processes.h"
#include "support/JsonText.h"
#include "support/TestEncoding.h"

namespace orv::kestrix::test {
namespace {

// A call of one of the host's own functions.
std::string HostCall(int id, const char* function, const char* inParams, const char* values,
                     const char* outParams) {
    Json::Value call;
    call["library"] = "ORVBrenmarHost";
    call["function"]["name"] = function;
    call["function"]["return"] = "int";
    call["function"]["inParams"] = orvtest::ParseJsonText(inParams);
    call["function"]["inParamsVal"] = orvtest::ParseJsonText(values);
    call["function"]["outParams"] = orvtest::ParseJsonText(outParams);
    const std::string description = orvtest::JsonText(call);
    return "{\"id\":" + std::to_string(id) + ",\"type\":\"call\",\"content\":\"" +
           Base64Encode(description.data(), static_cast<int>(description.size())) + "\"}";
}

// The page's side of a response: every chunk confirmed, the text joined.
std::optional<Json::Value> Response(Page& page) {
    std::string base64;
    for (;;) {
        std::optional<std::string> text = page.Next(30s);
        if (!text) return std::nullopt;
        const Json::Value message = orvtest::ParseJsonText(*text);
        if (message["type"] != "response") {
            ADD_FAILURE() << *text;
            return std::nullopt;
        }
        base64 += message["content"].asString();
        page.Send("{\"id\":" + orvtest::JsonText(message["id"]) +
                  ",\"type\":\"confirm\",\"number\":" + orvtest::JsonText(message["number"]) +
                  ",\"length\":" + orvtest::JsonText(message["length"]) + "}");
        if (message["number"].asInt() >= message["length"].asInt())
            return orvtest::ParseJsonText(orvtest::FromBase64(base64));
    }
}

TEST(ControlHostTest, APageGetsTheHostsVersionThroughTheControl) {
    ControlSandbox sandbox;
    // The host trusts only known browsers; this test program plays one.
    sandbox.AddMachineSettings("[SOFTWARE\\ORV\\Orv BrenmarHost\\TrustedBrowsers]\n\"Test\"=\"" +
                               orv::platform::ExecutablePath() + "\"\n");
    sandbox.InstallHost(ORV_HOST_PROGRAM);
    BrowserSite site(L"http://localhost/app", URLZONE_INTRANET);
    Page page(&site);
    const pid_t pid = page.HostPid();
    ASSERT_GT(pid, 0);

    // InitHost makes the host ask for the extension id, which the control
    // answers itself.
    ASSERT_EQ(page.Send(HostCall(1, "InitHost", "[]", "[]", "[]")), S_OK);
    std::optional<Json::Value> init = Response(page);
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["function"]["returnVal"], 0);

    ASSERT_EQ(page.Send(HostCall(2, "GetNativeHostVersion", R"(["char[#2]","int*"])", "[null,0]",
                                 R"(["p1 char[#2] string"])")),
              S_OK);
    std::optional<Json::Value> version = Response(page);
    ASSERT_TRUE(version);
    EXPECT_EQ((*version)["function"]["returnVal"], 0);
    EXPECT_EQ((*version)["function"]["outParamsVal"][0], "3.1.1.1");

    // Released, the control tells the host to close, and the host ends.
    page.Release();
    EXPECT_TRUE(WaitForModuleUnload());
    EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace orv::kestrix::test
