// An IPv4 or IPv6 socket address as a value: comparable, hashable, printable, and convertible to and
// from the kernel's sockaddr structures.
//
// Two addresses are equal when family, address and port are equal, and for IPv6 also the flow
// information and the scope id. The text form is the usual one: "127.0.0.1:5000" for IPv4,
// "[::1]:5000" for IPv6 (RFC 5952 address in brackets, "%<scope id>" inside them when the scope id is
// not 0).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zvm::p2p {

class SocketAddress {
public:
    enum class Family : std::uint8_t { V4, V6 };

    // 0.0.0.0:0.
    SocketAddress() noexcept = default;

    [[nodiscard]] static SocketAddress v4(std::array<std::uint8_t, 4> address, std::uint16_t port) noexcept;
    [[nodiscard]] static SocketAddress v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                                          std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0) noexcept;

    // Reads an AF_INET or AF_INET6 address as recvfrom/getsockname fill it in; nothing for any other
    // family or a length too short for the family.
    [[nodiscard]] static std::optional<SocketAddress> from_sockaddr(const sockaddr* address,
                                                                    socklen_t length) noexcept;

    // Parses the text form above ("1.2.3.4:5", "[::1]:5", "[fe80::1%3]:5"); nothing when the text is
    // anything else. The scope id is numeric only.
    [[nodiscard]] static std::optional<SocketAddress> parse(std::string_view text);

    // Fills `out` for bind/sendto/connect and returns the length to pass with it.
    socklen_t to_sockaddr(sockaddr_storage& out) const noexcept;

    [[nodiscard]] Family family() const noexcept { return family_; }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // The address bytes: the first 4 for IPv4, all 16 for IPv6.
    [[nodiscard]] const std::array<std::uint8_t, 16>& address_bytes() const noexcept { return address_; }
    [[nodiscard]] std::uint32_t flowinfo() const noexcept { return flowinfo_; }
    [[nodiscard]] std::uint32_t scope_id() const noexcept { return scope_id_; }

    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::size_t hash() const noexcept;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

private:
    // Unused bytes and fields stay zero, so the defaulted comparison is the rule above.
    std::array<std::uint8_t, 16> address_{};
    std::uint32_t flowinfo_ = 0;
    std::uint32_t scope_id_ = 0;
    std::uint16_t port_ = 0;
    Family family_ = Family::V4;
};

}  // namespace zvm::p2p

template <>
struct std::hash<zvm::p2p::SocketAddress> {
    std::size_t operator()(const zvm::p2p::SocketAddress& a) const noexcept { return a.hash(); }
};
