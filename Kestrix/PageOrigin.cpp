/*
 * Reduces an address to its scheme, host and port so that two addresses can be compared by origin.
 * OriginOf parses by hand with ASCII-only letter tests, lowercases the scheme and host, strips
 * leading zeros from the port and fills in the scheme's default port. SameOrigin compares two such
 * results, and an address that yields no origin never matches.
 */
#include "Kestrix/PageOrigin.h"

#include <cwctype>

namespace orv::kestrix {

namespace {

wchar_t Lower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool IsAlpha(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool HostCharacter(wchar_t c) {
    return IsAlpha(c) || IsDigit(c) || c == L'-' || c == L'.' || c == L'_';
}

std::wstring DefaultPort(const std::wstring& scheme) {
    if (scheme == L"http" || scheme == L"ws") return L"80";
    if (scheme == L"https" || scheme == L"wss") return L"443";
    return std::wstring();
}

}  // namespace

std::optional<Origin> OriginOf(std::wstring_view url) {
    const std::size_t colon = url.find(L':');
    if (colon == std::wstring_view::npos || colon == 0 || !IsAlpha(url[0])) return std::nullopt;
    Origin origin;
    for (wchar_t c : url.substr(0, colon)) {
        if (!IsAlpha(c) && !IsDigit(c) && c != L'+' && c != L'-' && c != L'.') return std::nullopt;
        origin.scheme += Lower(c);
    }
    if (url.substr(colon + 1, 2) != L"//") return std::nullopt;
    std::wstring_view authority = url.substr(colon + 3);
    // A backslash ends the authority here, as the slash, '?' and '#' do.
    authority = authority.substr(0, authority.find_first_of(L"/?#\\"));
    const std::size_t at = authority.rfind(L'@');
    if (at != std::wstring_view::npos) authority = authority.substr(at + 1);

    std::wstring_view host = authority;
    std::wstring_view port;
    // A bracketed literal may hold only hex digits, ':' and '.', and keeps its brackets in the
    // host.
    if (!host.empty() && host.front() == L'[') {
        const std::size_t close = host.find(L']');
        if (close == std::wstring_view::npos) return std::nullopt;
        for (wchar_t c : host.substr(1, close - 1))
            if (!std::iswxdigit(static_cast<wint_t>(c)) && c != L':' && c != L'.')
                return std::nullopt;
        std::wstring_view rest = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!rest.empty()) {
            if (rest.front() != L':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        const std::size_t portColon = host.find(L':');
        if (portColon != std::wstring_view::npos) {
            port = host.substr(portColon + 1);
            host = host.substr(0, portColon);
        }
        for (wchar_t c : host)
            if (!HostCharacter(c)) return std::nullopt;
    }
    for (wchar_t c : port)
        if (!IsDigit(c)) return std::nullopt;
    while (port.size() > 1 && port.front() == L'0') port.remove_prefix(1);
    for (wchar_t c : host) origin.host += Lower(c);
    origin.port = port.empty() ? DefaultPort(origin.scheme) : std::wstring(port);
    return origin;
}

bool SameOrigin(std::wstring_view a, std::wstring_view b) {
    const auto first = OriginOf(a);
    const auto second = OriginOf(b);
    return first && second && *first == *second;
}

}  // namespace orv::kestrix
