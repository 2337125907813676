// The site lock: which page addresses may script the control, judged from
// the address as written and the zone the browser gives it.
#include <gtest/gtest.h>

#include <string>

#include "Kestrix/SiteLock.h"
#include "platform/com/Com.h"

namespace orv::kestrix {
namespace {

TEST(SiteLockUrl, TakesSchemeAndHostAsWrittenWithoutUnescaping) {
    // 255 host characters and 31 scheme characters are the longest accepted. The last two rows add
    // one character each and get E_FAIL.
    const std::wstring longHost(255, L'a'), longScheme(31, L'a');
    struct Case {
        std::wstring url;
        HRESULT expected;
        const wchar_t* scheme;
        const wchar_t* domain;
    } cases[] = {
        {L"http://localhost:8080/page", S_OK, L"http", L"localhost"},
        {L"HTTP://LocalHost/", S_OK, L"http", L"localhost"},
        {L"https://user:pw@localhost/", S_OK, L"https", L"localhost"},
        {L"http://localhost@evil.example/", S_OK, L"http", L"evil.example"},
        {L"http://a@b@localhost/", E_FAIL, nullptr, nullptr},
        {L"http://localhost:@evil.example:1/", S_OK, L"http", L"evil.example"},
        {L"http://evil.example%2f@localhost/", S_OK, L"http", L"localhost"},
        {L"http://localhost?x=@evil.example", S_OK, L"http", L"localhost"},
        {L"http://localhost#@evil.example", S_OK, L"http", L"localhost"},
        {L"http://localhost/@evil.example", S_OK, L"http", L"localhost"},
        {L"file:///home/page.html", S_OK, L"file", L""},
        {L"about:blank", S_OK, L"about", L""},
        {L"http://localhost./", S_OK, L"http", L"localhost."},
        {L"http://xn--bcher-kva.example/", S_OK, L"http", L"xn--bcher-kva.example"},
        {L"http://" + longHost + L"/", S_OK, L"http", longHost.c_str()},
        {longScheme + L"://localhost/", S_OK, longScheme.c_str(), L"localhost"},
        // Escapes stay escapes: they never move the host.
        {L"http://evil.example%2f%40localhost/", E_FAIL, nullptr, nullptr},
        {L"http://localhost%2eevil.example/", E_FAIL, nullptr, nullptr},
        {L"http://%6cocalhost/", E_FAIL, nullptr, nullptr},
        // What browsers read otherwise: '\' as '/', blanks dropped.
        {L"http://evil.example\\@localhost/", E_FAIL, nullptr, nullptr},
        {L"http://evil.example\\.localhost/", E_FAIL, nullptr, nullptr},
        {L"http://local\nhost/", E_FAIL, nullptr, nullptr},
        {L" http://localhost/", E_FAIL, nullptr, nullptr},
        {L"http://localhost:80x/", E_FAIL, nullptr, nullptr},
        {L"http://[::1]/", E_FAIL, nullptr, nullptr},
        {L"http://b\u00fccher.example/", E_FAIL, nullptr, nullptr},
        {L"http://local_host/", E_FAIL, nullptr, nullptr},
        {L"http://.localhost/", E_FAIL, nullptr, nullptr},
        {L"http://a..localhost/", E_FAIL, nullptr, nullptr},
        {L"localhost", E_FAIL, nullptr, nullptr},
        {L":localhost", E_FAIL, nullptr, nullptr},
        {L"1http://localhost/", E_FAIL, nullptr, nullptr},
        {L"ht tp://localhost/", E_FAIL, nullptr, nullptr},
        {L"http://" + longHost + L"a/", E_FAIL, nullptr, nullptr},
        {longScheme + L"a://localhost/", E_FAIL, nullptr, nullptr},
    };
    // Both outputs start as "x", so a successful parse must overwrite them. The wide URL is
    // narrowed character by character only for failure messages.
    for (const Case& c : cases) {
        std::wstring scheme = L"x", domain = L"x";
        HRESULT hr = CSiteLock::ParsePageUrl(c.url.c_str(), &scheme, &domain);
        std::string url(c.url.begin(), c.url.end());
        EXPECT_EQ(hr, c.expected) << url;
        // Outputs are compared only when both the result and the expectation are S_OK; a wrong
        // result has already been reported.
        if (hr != S_OK || c.expected != S_OK) continue;
        EXPECT_EQ(scheme, c.scheme) << url;
        EXPECT_EQ(domain, c.domain) << url;
    }
    // A null URL or a null output pointer gives E_POINTER.
    std::wstring scheme, domain;
    EXPECT_EQ(CSiteLock::ParsePageUrl(nullptr, &scheme, &domain), E_POINTER);
    EXPECT_EQ(CSiteLock::ParsePageUrl(L"http://a/", nullptr, &domain), E_POINTER);
}

// A plain pattern matches the domain itself or any sub-domain at a dot, so "notexample.org" fails.
// "*.example.org" matches any domain ending in ".example.org", even ".example.org" itself, but not
// "example.org". "=" asks for an exact match. A prefix with nothing after it is read as a plain
// pattern. Comparison is case-sensitive, and a null pattern matches only the empty domain.
TEST(SiteLockPattern, MatchesPlainStarredAndExactPatterns) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* domain;
        bool matches;
    } cases[] = {
        {L"example.org", L"example.org", true},
        {L"example.org", L"a.example.org", true},
        {L"example.org", L"notexample.org", false},
        {L"example.org", L"example.org.evil", false},
        {L"*.example.org", L"a.example.org", true},
        {L"*.example.org", L"b.a.example.org", true},
        {L"*.example.org", L"example.org", false},
        {L"*.example.org", L".example.org", true},
        {L"*.example.org", L"aexample.org", false},
        {L"=example.org", L"example.org", true},
        {L"=example.org", L"a.example.org", false},
        {L"=", L"", false},  // too short to be exact: plain
        {L"=", L"=", true},
        {L"*.", L"*.", true},  // too short to be a sub-domain pattern: plain
        {L"Example.org", L"example.org", false},
        {nullptr, L"", true},
        {nullptr, L"example.org", false},
        {L"example.org", L"", false},
    };
    // The failure message prints a null pattern as "NULL".
    for (const Case& c : cases) {
        EXPECT_EQ(CSiteLock::MatchDomainPattern(c.pattern, c.domain), c.matches)
            << (c.pattern ? std::string(c.pattern, c.pattern + wcslen(c.pattern)) : "NULL") << " / "
            << std::string(c.domain, c.domain + wcslen(c.domain));
    }
}

// Rows are tried in order and the first whose scheme and domain match decides. The row whose first
// field is 1 refuses "blocked.example.org" exactly, so "x.blocked.example.org" falls through to
// the plain "example.org" row and is approved. Rows without a domain decide by zone flag. The
// URL's scheme is lowered before comparing, but a row's scheme is not, so the "HTTP" row never
// matches. An unparsable URL is never approved.
TEST(SiteLockList, TheFirstMatchingRowDecides) {
    const SiteLockEntry list[] = {
        {1, L"https", L"=blocked.example.org", 0},
        {0, L"https", L"example.org", 0},
        {0, L"http", nullptr, kSiteLockIntranetOrTrusted},
        {0, L"file", nullptr, kSiteLockMyComputer},
        {0, L"https", nullptr, kSiteLockTrusted},
        {0, L"HTTP", L"upper.example", 0},
    };
    struct Case {
        const wchar_t* url;
        DWORD zone;
        bool approved;
    } cases[] = {
        {L"https://example.org/", URLZONE_INTERNET, true},
        {L"https://a.example.org/", URLZONE_INTERNET, true},
        {L"https://blocked.example.org/", URLZONE_INTERNET, false},
        {L"https://x.blocked.example.org/", URLZONE_INTERNET, true},
        {L"http://example.org/", URLZONE_INTERNET, false},
        {L"http://intranet/", URLZONE_INTRANET, true},
        {L"http://trusted.example/", URLZONE_TRUSTED, true},
        {L"http://other.example/", URLZONE_INTERNET, false},
        {L"file:///home/page.html", URLZONE_LOCAL_MACHINE, true},
        {L"file:///home/page.html", URLZONE_INTRANET, false},
        {L"https://trusted.example/", URLZONE_TRUSTED, true},
        {L"https://other.example/", URLZONE_INTRANET, false},
        // Schemes compare in lower case: a row written in capitals matches nothing.
        {L"HTTPS://EXAMPLE.ORG/", URLZONE_INTERNET, true},
        {L"http://upper.example/", URLZONE_INTERNET, false},
        {L"https://example.org%2f@other.example/", URLZONE_INTERNET, false},
        {L"https://other.example%2f@example.org/", URLZONE_INTERNET, true},
        {L"not a url", URLZONE_TRUSTED, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CSiteLock::IsApprovedSite(c.url, c.zone, list, 6), c.approved)
            << std::string(c.url, c.url + wcslen(c.url)) << " zone " << c.zone;
    // An empty count or a null list approves nothing.
    EXPECT_FALSE(CSiteLock::IsApprovedSite(L"https://example.org/", 3, list, 0));
    EXPECT_FALSE(CSiteLock::IsApprovedSite(L"https://example.org/", 3, nullptr, 6));
}

TEST(SiteLockList, ADefaultBuildApprovesOnlyLocalhost) {
    ASSERT_EQ(ApprovedSiteCount, 2u) << "configured with ORV_SITE_LOCK_SITES";
    struct Case {
        const wchar_t* url;
        bool approved;
    } cases[] = {
        {L"http://localhost:8080/", true},    {L"https://localhost/", true},
        {L"http://app.localhost/", true},     {L"ftp://localhost/", false},
        {L"http://127.0.0.1/", false},        {L"http://localhost.example/", false},
        {L"http://evil@localhost/", true},    {L"http://localhost@evil.example/", false},
        {L"http://localhost:1@evil/", false},
    };
    // Every URL gets the same answer in zones 0 to 3, so for these rows only scheme and host
    // decide.
    for (const Case& c : cases)
        for (DWORD zone : {0u, 1u, 2u, 3u})
            EXPECT_EQ(CSiteLock::IsApprovedSite(c.url, zone, ApprovedSites, ApprovedSiteCount),
                      c.approved)
                << std::string(c.url, c.url + wcslen(c.url)) << " zone " << zone;
}

// The browser side of a page: its address and zone, each service refusable.
class TestSite final : public IServiceProvider,
                       public IWebBrowser2,
                       public IInternetSecurityManager {
  public:
    // Only IUnknown and IServiceProvider are handed out here. The browser and the security manager
    // are reachable only through QueryService.
    HRESULT QueryInterface(REFIID riid, void** out) override {
        *out = nullptr;
        if (riid == IID_IUnknown || riid == IID_IServiceProvider)
            *out = static_cast<IServiceProvider*>(this);
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Counts without deleting, because the site lives on the stack; refs lets the test check that
    // every reference taken was given back.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    // Each service is offered only while its flag is set, so a test can make the address or the
    // zone unobtainable. A refusal leaves *out null and returns E_NOINTERFACE.
    HRESULT QueryService(REFGUID service, REFIID riid, void** out) override {
        *out = nullptr;
        if (service == SID_SWebBrowserApp && riid == IID_IWebBrowser2 && offerBrowser)
            *out = static_cast<IWebBrowser2*>(this);
        else if (service == SID_SInternetSecurityManager && riid == IID_IInternetSecurityManager &&
                 offerZones)
            *out = static_cast<IInternetSecurityManager*>(this);
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Returns a fresh BSTR of the current url, so a change to url between calls is seen at the
    // next check.
    HRESULT get_LocationURL(BSTR* out) override {
        *out = SysAllocString(url.c_str());
        return S_OK;
    }
    // Ignores the URL and flags and reports the fixed zone.
    HRESULT MapUrlToZone(LPCOLESTR, DWORD* out, DWORD) override {
        *out = zone;
        return S_OK;
    }

    // Starts at 1 for the test's own reference.
    ULONG refs = 1;
    std::wstring url = L"http://localhost:8080/";
    DWORD zone = URLZONE_INTRANET;
    bool offerBrowser = true, offerZones = true;
};

// An object that carries the lock as the control does.
class Locked final : public ObjectWithSiteImpl, public ObjectSafetySiteLockImpl {
  public:
    // Drops any site still held before the object goes.
    ~Locked() { DropSite(); }
    HRESULT QueryInterface(REFIID riid, void** out) override {
        // IObjectSafety and IObjectSafetySiteLock both resolve to the ObjectSafetySiteLockImpl
        // base.
        static const InterfaceEntry map[] = {
            {&IID_IObjectWithSite, InterfaceCast<Locked, IObjectWithSite>},
            {&IID_IObjectSafety, InterfaceCast<Locked, ObjectSafetySiteLockImpl>},
            {&IID_IObjectSafetySiteLock, InterfaceCast<Locked, ObjectSafetySiteLockImpl>},
        };
        return QueryFromMap(this, map, 3, riid, out);
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;

  protected:
    // Tells the safety implementation where to find the browser: the site given through SetSite.
    IUnknown* SafetySite() const override { return Site(); }
};

// Trace: with no site, the supported mask is 1, nothing is enabled, and enabling fails. On the
// localhost intranet page, enabling 1 succeeds. Asking for INTERFACESAFE_FOR_UNTRUSTED_DATA fails,
// and a mask of 0 changes nothing. After the browser moves to an unapproved page, the options read
// as disabled and even clearing them fails. On an approved page, clearing succeeds.
TEST(SiteLockSafety, OptionsAreEnabledOnlyForAnApprovedPage) {
    TestSite site;
    Locked object;
    DWORD supported = 9, enabled = 9;
    // Without a site: supported, never enabled.
    EXPECT_EQ(object.GetInterfaceSafetyOptions(IID_IObjectWithSite, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 1u);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(object.SetInterfaceSafetyOptions(IID_IObjectWithSite, 1, 1), E_FAIL);

    object.SetSite(static_cast<IServiceProvider*>(&site));
    EXPECT_EQ(object.SetInterfaceSafetyOptions(IID_IObjectWithSite, 1, 1), S_OK);
    EXPECT_EQ(object.GetInterfaceSafetyOptions(IID_IObjectSafety, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(
        object.SetInterfaceSafetyOptions(IID_IObjectWithSite, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                         INTERFACESAFE_FOR_UNTRUSTED_DATA),
        E_FAIL);
    EXPECT_EQ(object.SetInterfaceSafetyOptions(IID_IObjectWithSite, 0, 1), S_OK);  // nothing named
    EXPECT_EQ(object.GetInterfaceSafetyOptions(IID_IObjectSafety, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 1u);

    // An interface the object does not have.
    supported = enabled = 9;
    EXPECT_EQ(object.GetInterfaceSafetyOptions(IID_IOleObject, &supported, &enabled),
              E_NOINTERFACE);
    // Both outputs are zeroed for an unknown interface.
    EXPECT_EQ(supported + enabled, 0u);
    EXPECT_EQ(object.SetInterfaceSafetyOptions(IID_IOleObject, 1, 1), E_NOINTERFACE);
    EXPECT_EQ(object.GetInterfaceSafetyOptions(IID_IObjectSafety, nullptr, &enabled), E_POINTER);

    // Judged anew at every call: the browser moved to another site.
    site.url = L"http://localhost@evil.example/";
    EXPECT_EQ(object.GetInterfaceSafetyOptions(IID_IObjectSafety, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(object.SetInterfaceSafetyOptions(IID_IObjectWithSite, 1, 0), E_FAIL);
    site.url = L"https://localhost/";
    EXPECT_EQ(object.SetInterfaceSafetyOptions(IID_IObjectWithSite, 1, 0), S_OK);
    EXPECT_EQ(object.GetInterfaceSafetyOptions(IID_IObjectSafety, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 0u);

    // A site that cannot tell the address or its zone approves nothing.
    for (bool browser : {false, true}) {
        site.offerBrowser = browser;
        site.offerZones = !browser;
        EXPECT_EQ(object.SetInterfaceSafetyOptions(IID_IObjectWithSite, 1, 1), E_FAIL);
    }
    object.SetSite(nullptr);
    // Back to 1: every reference taken through SetSite and QueryService was released.
    EXPECT_EQ(site.refs, 1u);
}

// Query 0 answers 65540 and query 1 answers 0. Any other query gets E_NOTIMPL with the capability
// set to 0. GetSiteList hands out the build's own ApprovedSites array and count, and either null
// output gives E_POINTER.
TEST(SiteLockSafety, ReportsItsCapabilityAndList) {
    Locked object;
    struct Case {
        DWORD query;
        DWORD answer;
        HRESULT expected;
    } cases[] = {{0, 65540, S_OK}, {1, 0, S_OK}, {2, 0, E_NOTIMPL}, {0xffffffff, 0, E_NOTIMPL}};
    for (const Case& c : cases) {
        DWORD capability = c.query;
        EXPECT_EQ(object.QueryLockCapability(&capability), c.expected) << c.query;
        EXPECT_EQ(capability, c.answer) << c.query;
    }
    EXPECT_EQ(object.QueryLockCapability(nullptr), E_POINTER);
    const SiteLockEntry* list = nullptr;
    DWORD count = 0;
    EXPECT_EQ(object.GetSiteList(&list, &count), S_OK);
    EXPECT_EQ(list, ApprovedSites);
    EXPECT_EQ(count, ApprovedSiteCount);
    EXPECT_EQ(object.GetSiteList(nullptr, &count), E_POINTER);
    EXPECT_EQ(object.GetSiteList(&list, nullptr), E_POINTER);
}

}  // namespace
}  // namespace orv::kestrix
