/*
 * Works out a URL's security zone. ZoneOfUrl lowercases the URL and returns the local-machine zone
 * for any "file:" URL. Otherwise it takes the host from the authority between "://" and the first
 * '/', '?' or '#', dropping the user part and the port but keeping an IPv6 literal's brackets. The
 * host is then tested in a fixed order: loopback gives intranet, a match in the registry's trusted
 * list gives trusted, a name without a dot gives intranet, and anything else gives Internet.
 * IsTrusted reads the current-user hive before the local-machine one.
 */
#include "Kestrix/webkit/UrlZone.h"

#include <algorithm>
#include <cctype>

#include "platform/NetAddress.h"
#include "platform/Registry.h"

namespace orv::kestrix::webkit {

namespace {

using orv::platform::Hive;

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsLoopback(const std::string& host) {
    return orv::platform::ClassifyHost(host, orv::platform::EmbeddedV4::None, false) ==
           orv::platform::AddressKind::Loopback;
}

// For "*.example.org" the suffix is ".example.org": "a.example.org" matches, but ".example.org"
// itself fails the strict length test. A pattern without "*." must equal the host exactly.
bool Covers(const std::string& pattern, const std::string& host) {
    if (pattern.rfind("*.", 0) == 0) {
        const std::string suffix = pattern.substr(1);
        return host.size() > suffix.size() &&
               host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return pattern == host;
}

bool IsTrusted(const std::string& host) {
    // Either hive can make a host trusted. A RegistryError skips only that hive, so the other one
    // is still read.
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
        try {
            for (const auto& value : orv::platform::LoadHive(hive).Values(kTrustedSitesKey))
                if (Covers(Lower(value.name), host)) return true;
        } catch (const orv::platform::RegistryError&) {
            // An unreadable hive trusts nothing.
        }
    }
    return false;
}

}  // namespace

orv::com::DWORD ZoneOfUrl(const std::string& url) {
    const std::string lower = Lower(url);
    if (lower.rfind("file:", 0) == 0) return orv::com::URLZONE_LOCAL_MACHINE;
    const size_t scheme = lower.find("://");
    if (scheme == std::string::npos) return orv::com::URLZONE_INTERNET;
    const size_t start = scheme + 3;
    const size_t end = lower.find_first_of("/?#", start);
    // When no '/', '?' or '#' follows, npos is passed as the length and the whole rest is taken.
    std::string authority = lower.substr(start, end == std::string::npos ? end : end - start);
    // rfind cuts at the last '@', so a user part that itself holds '@' is removed in full:
    // "a@b@host:80" leaves "host:80".
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        // "[::1]:8080" keeps "[::1]" with its brackets. A '[' that is never closed leaves an empty
        // host, which falls to the Internet zone below.
        host = close == std::string::npos ? std::string() : host.substr(0, close + 1);
    } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
        host.erase(colon);
    }
    if (host.empty()) return orv::com::URLZONE_INTERNET;
    if (IsLoopback(host)) return orv::com::URLZONE_INTRANET;
    if (IsTrusted(host)) return orv::com::URLZONE_TRUSTED;
    // Bracketed IPv6 literals have no dots but are excluded, so only plain names such as "intra"
    // count as intranet.
    if (host.front() != '[' && host.find('.') == std::string::npos)
        return orv::com::URLZONE_INTRANET;
    return orv::com::URLZONE_INTERNET;
}

}  // namespace orv::kestrix::webkit
