// The page's messages through a real control, in process: the host's link
// hands what it would write to the host to this target instead of starting
// one. Whatever text a page passes to SendMessage, exactly one thing
// happens: a message that is not a directive reaches the host as the page
// sent it; the two directives the control answers itself are answered; a
// cookie request reaches the host as a call that holds only the page's own
// cookies; anything else is an error for the page. Each message goes to a
// control of its own, which winds down afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
std::vector<std::string> g_received;  // what the host got for the input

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

// The call a cookie request became: its first parameter the control filled
// with cookies of the page's origin.
void CheckCompletedCookieRequest(const std::string& received) {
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

// The page's one message, and the one thing it leads to.
void Exchange(Page& page, const std::string& text, const std::string& sent) {
    g_received.clear();
    const HRESULT hr = page.Send(text);
    const UINT waiting = page.Available();
    if (g_received.size() + waiting != 1) Fail("a message led to other than one answer or frame");
    if (waiting == 0) {
        if (Failed(hr)) Fail("a message reached the host from a failed call");
        if (g_received.front() != sent) CheckCompletedCookieRequest(g_received.front());
        return;
    }
    const std::optional<std::string> answer = page.Get();
    if (!answer) Fail("the page could not take its answer");
    const bool error = Starts(*answer, "{\"type\":\"error\",\"number\":");
    if (Failed(hr) != error) Fail("an error answer without a failed call, or the other way");
    if (!error && *answer != kConnectExtensionAnswer && *answer != kExtensionVersionAnswer)
        Fail("an answer of neither the control nor an error");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orv::fuzz::NoLeakCheckBetweenInputs(argc, argv);
    g_sandbox = new ControlSandbox();
    // Found as the host, never started.
    g_sandbox->InstallStandIn("echo");
    HostLink::SetHostForTesting([](const std::string& frame) { g_received.push_back(frame); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    const std::string sent = AsSent(text);
    if (sent.empty()) return 0;  // an empty message has no answer
    {
        BrowserSite site(L"https://shop.example/basket", 3);
        site.SetCookie(L"https://shop.example/", L"a", L"a=secret-one");
        site.SetCookie(L"https://shop.example/api", L"b", L"b=\xBE\x3Dlu\x165ou\x10Dk\xFD");
        site.SetCookie(L"https://bank.example/", L"s", L"s=bank-secret");
        Page page(&site, Container::Trusted);
        Exchange(page, text, sent);
    }
    if (!WaitForModuleUnload(std::chrono::seconds(20))) Fail("the control did not wind down");
    return 0;
}
