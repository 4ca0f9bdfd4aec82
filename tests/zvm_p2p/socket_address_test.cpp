/*
 * Checks that a socket address survives conversion to and from text and the kernel's sockaddr
 * form, and that equality and hashing cover what those conversions carry. The text tests pair an
 * exact parse-and-print round trip with a list of near misses that must be refused. The sockaddr
 * tests go through a zeroed sockaddr_storage, large enough for either family, and pass the length
 * that to_sockaddr returned back to from_sockaddr.
 */
#include "zvm_p2p/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <unordered_set>

namespace zvm::p2p {
namespace {

TEST(SocketAddress, ParseAndPrintRoundTrip) {
    // Printing must reproduce the input exactly, so each text here is already in the form
    // to_string emits: IPv6 in brackets, zeros compressed and the scope as a number.
    for (const std::string_view text :
         {"127.0.0.1:0", "127.0.0.1:5000", "0.0.0.0:65535", "[::1]:5000", "[::]:0", "[fe80::1%7]:9",
          "[2001:db8::1]:80", "[::ffff:1.2.3.4]:1"}) {
        SCOPED_TRACE(text);
        const auto a = SocketAddress::parse(text);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->to_string(), text);
    }
}

TEST(SocketAddress, ParseRejectsEverythingElse) {
    for (const std::string_view text :
         {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+1", "127.0.0.1:1x",
          "::1:5000", "[::1]", "[::1]:", "[::1:5000", "::1]:5000", "[127.0.0.1]:5", "[fe80::1%]:9",
          "[fe80::1%eth0]:9", "256.0.0.1:5", "1.2.3:5", " 127.0.0.1:5", "localhost:5"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SocketAddress::parse(text));
    }
}

TEST(SocketAddress, SockaddrRoundTripKeepsEveryComparedField) {
    std::array<std::uint8_t, 16> v6{0xfe, 0x80};
    // Makes the address fe80::1; the flow and scope values given below are nonzero so that losing
    // either breaks the equality check.
    v6[15] = 1;
    for (const SocketAddress& a :
         {SocketAddress::v4({192, 168, 1, 2}, 1234), SocketAddress::v6(v6, 4321, 0x12345, 9)}) {
        sockaddr_storage storage{};
        const socklen_t length = a.to_sockaddr(storage);
        const auto back = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, a);
        EXPECT_EQ(back->hash(), a.hash());
        // Too short for its family, or an unknown family.
        EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length - 1));
    }
    sockaddr_storage unix_like{};
    unix_like.ss_family = AF_UNIX;
    EXPECT_FALSE(
        SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_like), sizeof unix_like));
    EXPECT_FALSE(SocketAddress::from_sockaddr(nullptr, 0));
}

TEST(SocketAddress, PortIsInNetworkOrderInTheKernelForm) {
    sockaddr_storage storage{};
    // The two port bytes differ, so a missing swap on a little-endian host would read back as
    // 0x3412.
    SocketAddress::v4({127, 0, 0, 1}, 0x1234).to_sockaddr(storage);
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof in);
    EXPECT_EQ(in.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in.sin_port), 0x1234);
    EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0x7F000001u);
}

TEST(SocketAddress, EqualityCoversFamilyAddressPortFlowAndScope) {
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    const SocketAddress base = SocketAddress::v6(one, 5);
    // Each entry departs from base in one respect: port, flow, scope, address, then family.
    const SocketAddress different[] = {
        SocketAddress::v6(one, 6), SocketAddress::v6(one, 5, 1, 0),    SocketAddress::v6(one, 5, 0, 1),
        SocketAddress::v6({}, 5),  SocketAddress::v4({0, 0, 0, 1}, 5),
    };
    std::unordered_set<SocketAddress> set{base};
    for (const SocketAddress& d : different) {
        EXPECT_NE(d, base) << d.to_string();
        EXPECT_FALSE(set.contains(d)) << d.to_string();
    }
    // An equal address built separately must also hash equally, or the lookup would miss it.
    EXPECT_TRUE(set.contains(SocketAddress::v6(one, 5)));
}

}  // namespace
}  // namespace zvm::p2p
