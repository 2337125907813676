/*
 * Decides whether the page hosting the control is on the approved-site list, and gates
 * IObjectSafety on that answer. GetPageUrlAndZone asks the site for the browser's current address
 * and that address's security zone. ParsePageUrl reduces the address to a lower-case scheme and
 * host. IsApprovedSite walks the list in order, and the first entry whose scheme matches, and
 * whose domain pattern or zone marker matches, decides by its action. ObjectSafetySiteLockImpl
 * repeats this check on every Get and Set of the safety options.
 */
#include "Kestrix/SiteLock.h"

#include "platform/com/Site.h"

namespace orv::kestrix {

namespace {

// Order matters: the first matching entry decides, so a refusing entry overrides any approving
// entry after it.
const SiteLockEntry kApprovedSites[] = {
    {0, L"http", L"localhost", 0},
    {0, L"https", L"localhost", 0},
#include "SiteLockSites.inc"
};

// The scheme before the ':' may have up to 31 characters and the host up to 255.
constexpr size_t kMaxSchemeChars = 31;
constexpr size_t kMaxDomainChars = 255;

bool IsAlpha(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

// RFC 3986 userinfo: unreserved, percent escapes (kept as written),
// sub-delims and ':'. A '\', which browsers read as a path separator, is
// none of them.
bool IsUserinfoChar(wchar_t c) {
    return IsAlpha(c) || IsDigit(c) ||
           std::wstring_view(L"-._~%!$&'()*+,;=:").find(c) != std::wstring_view::npos;
}

// A host name's characters: letters, digits, '-' and '.'.
bool IsHostChar(wchar_t c) { return IsAlpha(c) || IsDigit(c) || c == L'-' || c == L'.'; }

// Any marker other than these three matches no zone.
bool ZoneMatches(int32_t marker, DWORD zone) {
    switch (marker) {
        case kSiteLockIntranetOrTrusted:
            return zone == URLZONE_INTRANET || zone == URLZONE_TRUSTED;
        case kSiteLockMyComputer:
            return zone == URLZONE_LOCAL_MACHINE;
        case kSiteLockTrusted:
            return zone == URLZONE_TRUSTED;
        default:
            return false;
    }
}

}  // namespace

const SiteLockEntry* const ApprovedSites = kApprovedSites;
// The count comes from the array's size, so it covers every entry of the initializer.
const DWORD ApprovedSiteCount = sizeof kApprovedSites / sizeof kApprovedSites[0];

bool CSiteLock::GetPageUrlAndZone(IUnknown* site, Bstr* url, DWORD* zone) {
    if (!site || !url || !zone) return false;
    ComPtr<IWebBrowser2> browser;
    // Both services are required; if either query fails, the page counts as unapproved.
    if (Failed(QueryServiceOfSite(site, SID_SWebBrowserApp, IID_IWebBrowser2, browser.PutVoid())))
        return false;
    ComPtr<IInternetSecurityManager> security;
    if (Failed(QueryServiceOfSite(site, SID_SInternetSecurityManager, IID_IInternetSecurityManager,
                                  security.PutVoid())))
        return false;
    if (!browser || !security || Failed(browser->get_LocationURL(url->Put()))) return false;
    // A null address is mapped as empty text.
    return Succeeded(security->MapUrlToZone(url->Get() ? url->Get() : L"", zone, 0));
}

// The address is judged as written: nothing is unescaped, so an escaped
// '/' or '@' can never move the host part.
HRESULT CSiteLock::ParsePageUrl(const wchar_t* url, std::wstring* scheme, std::wstring* domain) {
    if (!url || !scheme || !domain) return E_POINTER;
    scheme->clear();
    domain->clear();
    std::wstring_view text(url);
    // Browsers drop blanks and control characters before they parse; an
    // address that holds any is not judged at all.
    for (wchar_t c : text)
        if (c <= 0x20 || c == 0x7f) return E_FAIL;
    size_t colon = text.find(L':');
    if (colon == 0 || colon == std::wstring_view::npos || colon > kMaxSchemeChars ||
        !IsAlpha(text[0]))
        return E_FAIL;
    std::wstring parsedScheme;
    for (wchar_t c : text.substr(0, colon)) {
        if (!IsAlpha(c) && !IsDigit(c) && c != L'+' && c != L'-' && c != L'.') return E_FAIL;
        parsedScheme.push_back(Lower(c));
    }
    std::wstring_view rest = text.substr(colon + 1);
    std::wstring parsedDomain;
    // Without "//", the domain stays empty and the result is S_OK: "about:blank" gives the scheme
    // "about" and no host.
    if (rest.substr(0, 2) == L"//") {
        rest.remove_prefix(2);
        // A backslash does not end the authority here, but it is neither a userinfo nor a host
        // character, so it fails the parse instead of cutting the host short.
        std::wstring_view authority = rest.substr(0, rest.find_first_of(L"/?#"));
        size_t at = authority.rfind(L'@');
        if (at != std::wstring_view::npos) {
            for (wchar_t c : authority.substr(0, at))
                if (!IsUserinfoChar(c)) return E_FAIL;
            authority.remove_prefix(at + 1);
        }
        // The port may be empty but may hold only digits. A bracketed IPv6 host fails, since '['
        // is no host character.
        size_t portStart = authority.find(L':');
        std::wstring_view host = authority.substr(0, portStart);
        if (portStart != std::wstring_view::npos)
            for (wchar_t c : authority.substr(portStart + 1))
                if (!IsDigit(c)) return E_FAIL;
        // Host names have no empty labels (a final '.' ends a full name).
        if (host.size() > kMaxDomainChars || (!host.empty() && host.front() == L'.') ||
            host.find(L"..") != std::wstring_view::npos)
            return E_FAIL;
        for (wchar_t c : host) {
            if (!IsHostChar(c)) return E_FAIL;
            parsedDomain.push_back(Lower(c));
        }
    }
    *scheme = std::move(parsedScheme);
    *domain = std::move(parsedDomain);
    return S_OK;
}

// "*.x" matches only subdomains ("a.x", but not "x"). "=x" matches x exactly. A plain "x" matches
// x and any subdomain of it, but not "bx". A null pattern matches only an empty domain. "*." and
// "=" on their own compare literally.
bool CSiteLock::MatchDomainPattern(const wchar_t* pattern, const wchar_t* domain) {
    std::wstring_view name = domain ? domain : L"";
    if (!pattern) return name.empty();
    std::wstring_view p(pattern);
    if (p.size() > 2 && p.substr(0, 2) == L"*.") {
        std::wstring_view x = p.substr(2);
        return name.size() > x.size() && name.substr(name.size() - x.size()) == x &&
               name[name.size() - x.size() - 1] == L'.';
    }
    if (p.size() >= 2 && p.front() == L'=') return name == p.substr(1);
    if (name == p) return true;
    return name.size() > p.size() && name.substr(name.size() - p.size()) == p &&
           name[name.size() - p.size() - 1] == L'.';
}

bool CSiteLock::IsApprovedSite(const wchar_t* url, DWORD zone, const SiteLockEntry* list,
                               DWORD count) {
    std::wstring scheme, domain;
    if (Failed(ParsePageUrl(url, &scheme, &domain))) return false;
    for (DWORD i = 0; list && i < count; ++i) {
        const SiteLockEntry& entry = list[i];
        if (!entry.scheme || scheme != entry.scheme) continue;
        // An entry with no domain and a nonzero zone is judged by zone alone; every other entry is
        // judged by its domain.
        bool matches = !entry.domain && entry.zone != 0
                           ? ZoneMatches(entry.zone, zone)
                           : MatchDomainPattern(entry.domain, domain.c_str());
        // Action 0 approves; any other action refuses at once, and no later entry is looked at.
        if (matches) return entry.action == 0;
    }
    return false;
}

bool CSiteLock::IsPageApproved(IUnknown* site, const SiteLockEntry* list, DWORD count) {
    Bstr url;
    DWORD zone = 0;
    if (!GetPageUrlAndZone(site, &url, &zone)) return false;
    return IsApprovedSite(url.Get() ? url.Get() : L"", zone, list, count);
}

HRESULT ObjectSafetySiteLockImpl::GetInterfaceSafetyOptions(REFIID riid, DWORD* supported,
                                                            DWORD* enabled) {
    if (!supported || !enabled) return E_POINTER;
    ComPtr<IUnknown> exposed;
    // For an interface the object does not expose, both outputs are zeroed and the query's error
    // is returned.
    HRESULT hr = QueryInterface(riid, exposed.PutVoid());
    if (Failed(hr)) {
        *supported = *enabled = 0;
        return hr;
    }
    *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
    *enabled =
        CSiteLock::IsPageApproved(SafetySite(), ApprovedSites, ApprovedSiteCount) ? options_ : 0;
    return S_OK;
}

HRESULT ObjectSafetySiteLockImpl::SetInterfaceSafetyOptions(REFIID riid, DWORD mask,
                                                            DWORD enabled) {
    ComPtr<IUnknown> exposed;
    if (Failed(QueryInterface(riid, exposed.PutVoid()))) return E_NOINTERFACE;
    // Only the untrusted-caller bit may appear in the mask; asking for any other bit fails.
    if (mask & ~INTERFACESAFE_FOR_UNTRUSTED_CALLER) return E_FAIL;
    Bstr url;
    DWORD zone = 0;
    if (!CSiteLock::GetPageUrlAndZone(SafetySite(), &url, &zone)) return E_FAIL;
    if (!CSiteLock::IsApprovedSite(url.Get() ? url.Get() : L"", zone, ApprovedSites,
                                   ApprovedSiteCount))
        return E_FAIL;
    // Only the masked bits change: with options_ 0, mask 1 and enabled 1 the result is 1; with
    // mask 1 and enabled 0 it is 0.
    options_ = (options_ & ~mask) | (mask & enabled);
    return S_OK;
}

HRESULT ObjectSafetySiteLockImpl::QueryLockCapability(DWORD* capability) {
    if (!capability) return E_POINTER;
    // Query 0 gets a fixed capability value and query 1 gets 0, both with S_OK; any other query
    // gets 0 and E_NOTIMPL.
    DWORD query = *capability;
    *capability = query == 0 ? 0x00010004 : 0;
    return query <= 1 ? S_OK : E_NOTIMPL;
}

// The list handed out is this module's static array, not a copy.
HRESULT ObjectSafetySiteLockImpl::GetSiteList(const SiteLockEntry** list, DWORD* count) {
    if (!list || !count) return E_POINTER;
    *list = ApprovedSites;
    *count = ApprovedSiteCount;
    return S_OK;
}

}  // namespace orv::kestrix
