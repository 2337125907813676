/*
 * Checks how hosts and socket addresses are classed as loopback, unspecified, link-local, other or
 * not an address, under three readings of IPv4 addresses embedded in IPv6. One table drives both
 * tests. ClassifyHost reads each host as text, while the socket test turns each text that
 * inet_pton accepts into a sockaddr and expects the same kind, so the text and binary paths must
 * agree.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "platform/NetAddress.h"

namespace {

using orv::platform::AddressKind;
using orv::platform::ClassifyAddress;
using orv::platform::ClassifyHost;
using orv::platform::EmbeddedV4;

// Short names keep the rows of the table below to one line each.
constexpr auto kName = AddressKind::NotAnAddress;
constexpr auto kLoop = AddressKind::Loopback;
constexpr auto kAny = AddressKind::Unspecified;
constexpr auto kLink = AddressKind::LinkLocal;
constexpr auto kOther = AddressKind::Other;

// The kind of a host under each reading of embedded IPv4 addresses: None,
// Mapped, MappedAndCompatible.
struct Case {
    std::string host;
    AddressKind none, mapped, compatible;
};

const Case kCases[] = {
    {"127.0.0.1", kLoop, kLoop, kLoop},
    {"127.255.3.4", kLoop, kLoop, kLoop},
    {"0.0.0.0", kAny, kAny, kAny},
    {"0.1.2.3", kAny, kAny, kAny},
    {"169.254.169.254", kLink, kLink, kLink},
    {"169.253.0.1", kOther, kOther, kOther},
    {"128.0.0.1", kOther, kOther, kOther},
    {"10.0.0.1", kOther, kOther, kOther},  // private ranges are other hosts
    {"192.168.1.1", kOther, kOther, kOther},
    {"::1", kLoop, kLoop, kLoop},
    {"[::1]", kLoop, kLoop, kLoop},
    {"[0:0:0:0:0:0:0:1]", kLoop, kLoop, kLoop},
    {"[::]", kAny, kAny, kAny},
    {"fe80::1", kLink, kLink, kLink},
    {"[FE80::abcd]", kLink, kLink, kLink},
    {"fec0::1", kOther, kOther, kOther},
    {"2001:db8::1", kOther, kOther, kOther},
    {"[::ffff:127.0.0.1]", kOther, kLoop, kLoop},
    {"::ffff:7f00:1", kOther, kLoop, kLoop},
    {"::ffff:169.254.1.1", kOther, kLink, kLink},
    {"::ffff:8.8.8.8", kOther, kOther, kOther},
    {"::127.0.0.1", kOther, kOther, kLoop},
    {"::0.0.0.2", kOther, kOther, kAny},
    // Not addresses: names, other spellings of numbers, broken brackets.
    {"localhost", kName, kName, kName},
    {"example.test", kName, kName, kName},
    {"127.0.0.1.evil.example", kName, kName, kName},
    {"0127.0.0.1", kName, kName, kName},  // octal to some readers
    {"127.1", kName, kName, kName},
    {"127.0.0.256", kName, kName, kName},
    {" 127.0.0.1", kName, kName, kName},
    {std::string("127.0.0.1\0.evil", 15), kName, kName, kName},
    {"[127.0.0.1]", kName, kName, kName},
    {"[::1", kName, kName, kName},
    {"[]", kName, kName, kName},
    {"", kName, kName, kName},
    {"fe80::1%eth0", kName, kName, kName},
};

TEST(NetAddress, HostsOfEveryForm) {
    for (const Case& c : kCases) {
        SCOPED_TRACE("'" + c.host + "'");
        EXPECT_EQ(ClassifyHost(c.host, EmbeddedV4::None, false), c.none);
        EXPECT_EQ(ClassifyHost(c.host, EmbeddedV4::Mapped, false), c.mapped);
        EXPECT_EQ(ClassifyHost(c.host, EmbeddedV4::MappedAndCompatible, false), c.compatible);
    }
    // The last argument admits the name localhost as loopback, only in that lowercase spelling and
    // not as the start of a longer name.
    EXPECT_EQ(ClassifyHost("localhost", EmbeddedV4::None, true), kLoop);
    EXPECT_EQ(ClassifyHost("LOCALHOST", EmbeddedV4::None, true), kName);
    EXPECT_EQ(ClassifyHost("localhost.evil.example", EmbeddedV4::None, true), kName);
}

TEST(NetAddress, SocketAddressesAsTheirText) {
    for (const Case& c : kCases) {
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        const sockaddr* address;
        if (c.host.find('\0') != std::string::npos) {
            continue;
        } else if (inet_pton(AF_INET, c.host.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            address = reinterpret_cast<const sockaddr*>(&v4);
        } else if (inet_pton(AF_INET6, c.host.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            address = reinterpret_cast<const sockaddr*>(&v6);
        } else {
            // Bracketed forms, names and broken spellings fail inet_pton and have no socket form
            // to test.
            continue;
        }
        SCOPED_TRACE(c.host);
        EXPECT_EQ(ClassifyAddress(address, EmbeddedV4::None), c.none);
        EXPECT_EQ(ClassifyAddress(address, EmbeddedV4::Mapped), c.mapped);
        EXPECT_EQ(ClassifyAddress(address, EmbeddedV4::MappedAndCompatible), c.compatible);
    }
    sockaddr local{};
    // An address of another family, here AF_UNIX, is not an address.
    local.sa_family = AF_UNIX;
    EXPECT_EQ(ClassifyAddress(&local, EmbeddedV4::Mapped), kName);
}

}  // namespace
