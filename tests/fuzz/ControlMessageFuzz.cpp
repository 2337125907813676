// The page's messages through a real control to the stand-in host that
// echoes them: whatever text a page passes to SendMessage, the page gets
// exactly one answer. A message that is not a directive reaches the host as
// the page sent it; the two directives the control answers itself are
// answered; a cookie request reaches the host as a call that holds only the
// page's own cookies; anything else is an error. Each message goes to a
// control of its own, which winds down with its host afterwards.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ControlHarness.h"
#include "Kestrix/HostLink.h"
#include "Kestrix/PageMessages.h"
#include "Kestrix/interface/ControlText.h"
#include "fuzz/FuzzSupport.h"
#include "support/JsoncppReference.h"

using namespace orv::kestrix;
using namespace orv::kestrix::test;
using orv::fuzz::Fail;

namespace {

ControlSandbox* g_sandbox = nullptr;
BrowserSite* g_site = nullptr;

// Cookies of another origin, which no answer may carry.
constexpr char kForeignCookie[] = "s=bank-secret";

bool Starts(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The bytes the control gives the host for the page's text: the text up to
// its first zero, as UTF-8.
std::string AsSent(const std::string& utf8) {
    std::wstring wide = Utf8ToWideLenient(utf8);
    wide = wide.substr(0, wide.find(L'\0'));
    return WideToCodePage(wide, kCodePageUtf8);
}

// The page's one message and the answer it gets.
void Exchange(Page& page, const std::string& text, const std::string& sent) {
    const HRESULT hr = page.Send(text);
    std::optional<std::string> answer = page.Next(std::chrono::seconds(20));
    if (!answer) Fail("a message got no answer");
    const bool error = Starts(*answer, "{\"type\":\"error\",\"number\":");
    if (Failed(hr) != error) Fail("an error answer without a failed call, or the other way");
    if (error || *answer == kConnectExtensionAnswer || *answer == kExtensionVersionAnswer) return;
    if (Member(*answer, "type") != "echo") Fail("an answer of neither the control nor the host");
    // The host echoes the bytes of messages up to 64 KiB, the length of all.
    if (Member(*answer, "length") == std::to_string(sent.size()) && sent.size() > 65536) return;
    const std::string received = DecodeBase64(Member(*answer, "content"));
    if (received == sent) return;
    // Not the page's text: the call a cookie request became, whose first
    // parameter the control filled with cookies of the page's origin.
    if (Member(received, "type") != "call") Fail("the host got other bytes than the page sent");
    Json::Value call;
    if (!orvtest::JsoncppRead(DecodeBase64(Member(received, "content")), call) ||
        !call.isObject() || !call["function"].isObject() ||
        !call["function"]["inParamsVal"].isArray() || call["function"]["inParamsVal"].empty())
        Fail("a completed cookie request without its parameters");
    const Json::Value& cookies = call["function"]["inParamsVal"][0];
    if (!cookies.isString() || cookies.asString().find(kForeignCookie) != std::string::npos)
        Fail("a cookie request completed with no text or another origin's cookie");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orv::fuzz::NoLeakCheckBetweenInputs(argc, argv);
    g_sandbox = new ControlSandbox();
    g_sandbox->InstallStandIn("echo");
    HostLink::SetGraceForTesting(std::chrono::milliseconds(2000));
    g_site = new BrowserSite(L"https://shop.example/basket", 3);
    g_site->SetCookie(L"https://shop.example/", L"a", L"a=secret-one");
    g_site->SetCookie(L"https://shop.example/api", L"b", L"b=\xBE\x3Dlu\x165ou\x10Dk\xFD");
    g_site->SetCookie(L"https://bank.example/", L"s", L"s=bank-secret");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    const std::string sent = AsSent(text);
    if (sent.empty()) return 0;  // an empty message has no answer
    {
        // A page of its own for each message, so that no host outlives it.
        Page page(g_site, Container::Trusted);
        Exchange(page, text, sent);
    }
    if (!WaitForModuleUnload(std::chrono::seconds(20))) Fail("the control did not wind down");
    return 0;
}
