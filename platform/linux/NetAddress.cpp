/*
 * Sorts an IPv4 or IPv6 address into loopback, unspecified, link-local or other. A socket address
 * goes through ClassifyAddress and host text through ClassifyHost, and both end in the same
 * per-family checks. An IPv6 address that carries an IPv4 one is judged by the IPv4 rules, when
 * `embedded` allows it.
 */
#include "platform/NetAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace orv::platform {

namespace {

AddressKind ClassifyV4(const in_addr& address) {
    const uint32_t ip = ntohl(address.s_addr);
    if ((ip >> 24) == 127) return AddressKind::Loopback;
    if ((ip >> 24) == 0) return AddressKind::Unspecified;
    if ((ip >> 16) == 0xA9FE) return AddressKind::LinkLocal;
    return AddressKind::Other;
}

AddressKind ClassifyV6(const in6_addr& address, EmbeddedV4 embedded) {
    if (IN6_IS_ADDR_LOOPBACK(&address)) return AddressKind::Loopback;
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) return AddressKind::Unspecified;
    if (IN6_IS_ADDR_LINKLOCAL(&address)) return AddressKind::LinkLocal;
    // None never looks inside; any other value accepts the mapped form, and only
    // MappedAndCompatible also accepts the compatible form.
    const bool carried =
        (embedded != EmbeddedV4::None && IN6_IS_ADDR_V4MAPPED(&address)) ||
        (embedded == EmbeddedV4::MappedAndCompatible && IN6_IS_ADDR_V4COMPAT(&address));
    if (carried) {
        in_addr v4{};
        // The carried IPv4 address is the last four bytes, already in network order as in_addr
        // expects.
        std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
        return ClassifyV4(v4);
    }
    return AddressKind::Other;
}

}  // namespace

AddressKind ClassifyAddress(const sockaddr* address, EmbeddedV4 embedded) {
    if (address->sa_family == AF_INET)
        return ClassifyV4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (address->sa_family == AF_INET6)
        return ClassifyV6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, embedded);
    return AddressKind::NotAnAddress;
}

AddressKind ClassifyHost(std::string_view host, EmbeddedV4 embedded, bool localhostName) {
    if (localhostName && host == "localhost") return AddressKind::Loopback;
    // The parser stops at a zero byte; what follows it must not go unseen.
    if (host.find('\0') != std::string_view::npos) return AddressKind::NotAnAddress;
    // Brackets are stripped only around a non-empty inside, and bracketed text is tried as IPv6
    // only.
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const std::string text(bracketed ? host.substr(1, host.size() - 2) : host);
    in_addr v4{};
    if (!bracketed && inet_pton(AF_INET, text.c_str(), &v4) == 1) return ClassifyV4(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return ClassifyV6(v6, embedded);
    return AddressKind::NotAnAddress;
}

}  // namespace orv::platform
