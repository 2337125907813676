// The origin of an address (scheme, host and port): a page may ask the
// control only for the cookies its own origin would be sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::kestrix {

struct Origin {
    std::wstring scheme;  // lower case
    std::wstring host;    // lower case
    std::wstring port;    // the scheme's default port when none is written
    bool operator==(const Origin&) const = default;
};

// The address is taken as it is written (no unescaping): userinfo is
// dropped, a host holding '%' or any character a host name cannot hold is
// no origin at all.
std::optional<Origin> OriginOf(std::wstring_view url);

// Both addresses have an origin, and it is the same one.
bool SameOrigin(std::wstring_view a, std::wstring_view b);

}  // namespace orv::kestrix
