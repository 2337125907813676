// How the web-process extension judges a page: the zone of its address and
// whether an <object>'s classid names the control.
#include <gtest/gtest.h>

#include "Kestrix/ControlHarness.h"
#include "Kestrix/webkit/ControlLoader.h"
#include "Kestrix/webkit/UrlZone.h"

namespace orv::kestrix::webkit {
namespace {

using orv::kestrix::test::ControlSandbox;

// The cases expect host matching to ignore case and port, a "*." entry to cover subdomains but not
// the bare domain, and an exact entry to cover no subdomains.
TEST(PageZoneTest, AddressesMapToZones) {
    ControlSandbox sandbox;
    // The user list holds an exact host and a wildcard, so a.corp.example is expected trusted
    // while corp.example stays internet.
    sandbox.AddUserSettings(std::string("[") + kTrustedSitesKey +
                            "]\n\"intra.example.org\"=\"\"\n\"*.corp.example\"=\"\"\n");
    sandbox.AddMachineSettings(std::string("[") + kTrustedSitesKey + "]\n\"Bank.Example\"=\"\"\n");
    const struct {
        const char* url;
        DWORD zone;
    } cases[] = {
        {"file:///home/user/page.html", URLZONE_LOCAL_MACHINE},
        {"FILE:///tmp/a", URLZONE_LOCAL_MACHINE},
        {"http://localhost:8080/app", URLZONE_INTRANET},
        {"https://intranet/", URLZONE_INTRANET},
        {"http://127.0.0.1/", URLZONE_INTRANET},
        {"http://127.8.9.10:81/", URLZONE_INTRANET},
        {"http://[::1]:8080/", URLZONE_INTRANET},
        {"https://intra.example.org/x", URLZONE_TRUSTED},
        {"https://INTRA.example.org:444/", URLZONE_TRUSTED},
        {"https://a.corp.example/", URLZONE_TRUSTED},
        {"https://corp.example/", URLZONE_INTERNET},
        {"https://bank.example/", URLZONE_TRUSTED},
        {"https://sub.intra.example.org/", URLZONE_INTERNET},
        {"https://example.org/", URLZONE_INTERNET},
        // What stands before an @ is a login, not the host.
        {"http://intranet@evil.example/", URLZONE_INTERNET},
        {"http://127.0.0.1.evil.example/", URLZONE_INTERNET},
        {"http://[2001:db8::1]/", URLZONE_INTERNET},
        {"about:blank", URLZONE_INTERNET},
        {"", URLZONE_INTERNET},
    };
    // Streaming the url names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(ZoneOfUrl(c.url), c.zone) << c.url;
}

// Only a "clsid:" prefix, in any case, followed by the control's own GUID is accepted, with or
// without braces and with spaces around; a bare GUID or an unclosed brace is refused.
TEST(PageZoneTest, OnlyTheControlsOwnClassIsNamed) {
    const struct {
        const char* classid;
        bool names;
    } cases[] = {
        {"clsid:{22E2ADC4-90E5-42DD-8DC1-CE90EE4137DC}", true},
        {"CLSID:22e2adc4-90e5-42dd-8dc1-ce90ee4137dc", true},
        {" clsid: {22E2ADC4-90E5-42DD-8DC1-CE90EE4137DC} ", true},
        {"{22E2ADC4-90E5-42DD-8DC1-CE90EE4137DC}", false},
        {"clsid:{0002DF01-0000-0000-C000-000000000046}", false},
        {"clsid:{22E2ADC4-90E5-42DD-8DC1-CE90EE4137DD}", false},
        {"clsid:{00000000-0000-0000-0000-000000000000}", false},
        {"clsid:{22E2ADC4-90E5-42DD-8DC1-CE90EE4137DC", false},
        {"java:Applet.class", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(NamesControlClass(c.classid), c.names) << c.classid;
}

}  // namespace
}  // namespace orv::kestrix::webkit
