// The site lock's reading of a page address: whatever a page's address is,
// the parse either fails or gives a lower-case scheme and a plain host name
// within their limits, and the default list approves only localhost.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Kestrix/SiteLock.h"
#include "fuzz/FuzzSupport.h"

using orv::kestrix::CSiteLock;

namespace {

bool Plain(const std::wstring& text, bool scheme) {
    for (wchar_t c : text) {
        bool ok = (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.' ||
                  (scheme && c == L'+');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Bytes as characters, the high ones standing for any non-ASCII text.
    std::wstring url(data, data + size);
    if (url.find(L'\0') != std::wstring::npos) return 0;
    std::wstring scheme, domain;
    if (orv::com::Succeeded(CSiteLock::ParsePageUrl(url.c_str(), &scheme, &domain))) {
        if (scheme.empty() || scheme.size() > 31 || !Plain(scheme, true) || scheme[0] < L'a')
            orv::fuzz::Fail("scheme not lower case within its limit");
        if (domain.size() > 255 || !Plain(domain, false))
            orv::fuzz::Fail("host not a plain name within its limit");
    }
    for (orv::com::DWORD zone = 0; zone <= 4; ++zone) {
        if (!CSiteLock::IsApprovedSite(url.c_str(), zone, orv::kestrix::ApprovedSites,
                                       orv::kestrix::ApprovedSiteCount))
            continue;
        bool local =
            domain == L"localhost" || (domain.size() > 10 && domain.ends_with(L".localhost"));
        if (!local || (scheme != L"http" && scheme != L"https"))
            orv::fuzz::Fail("approved a site other than localhost");
    }
    return 0;
}
