// Which security zone a page's address lies in, the way the control's
// browser judges it: this computer, the local intranet, trusted sites (a
// list in the registry) or the Internet.
#pragma once

#include <string>

#include "platform/com/Site.h"

namespace orv::kestrix::webkit {

// Trusted sites: value names under this key, in HKCU and HKLM, are host
// names ("intra.example.org"); a name starting with "*." covers sub-domains.
inline constexpr char kTrustedSitesKey[] = "SOFTWARE\\ORV\\Orv BrenmarHost\\TrustedSites";

orv::com::DWORD ZoneOfUrl(const std::string& url);

}  // namespace orv::kestrix::webkit
