// What an address is, for the rules about where a connection may go and how
// far a page is trusted.
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace orv::platform {

enum class AddressKind {
    NotAnAddress,  // a host name, text that is no address, or no IP socket address
    Loopback,      // 127.0.0.0/8, ::1
    Unspecified,   // 0.0.0.0/8, :: (connecting to it reaches this machine)
    LinkLocal,     // 169.254.0.0/16, fe80::/10
    Other,
};

// How an IPv6 address that carries an IPv4 address is read.
enum class EmbeddedV4 {
    None,                 // as an IPv6 address like any other
    Mapped,               // ::ffff:a.b.c.d as a.b.c.d, as a dual-stack socket does
    MappedAndCompatible,  // the deprecated ::a.b.c.d as a.b.c.d too
};

AddressKind ClassifyAddress(const sockaddr* address, EmbeddedV4 embedded);

// A host as a URL holds it: a dotted IPv4 address in its one plain form, an
// IPv6 address with or without brackets, or a name. With `localhostName`,
// the name "localhost" (lower case) counts as loopback.
AddressKind ClassifyHost(std::string_view host, EmbeddedV4 embedded, bool localhostName);

}  // namespace orv::platform
