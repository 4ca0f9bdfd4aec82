/*
 * Converts socket addresses between a plain value, the kernel's sockaddr structures and text.
 * Ports and flow information are held in host byte order and swapped at the sockaddr boundary,
 * while address bytes stay in network order and are copied unchanged. Both from_sockaddr and parse
 * end in v4 or v6, which start from a zeroed value, so unused bytes stay zero as equality and hash
 * need. Text leaves out the flow information, so it does not survive to_string followed by parse.
 */
#include "zvm_p2p/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace zvm::p2p {
namespace {

// Strict decimal: digits only, no sign, no leading '+', the whole text, within the type's range.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    // Ten characters hold the largest 32-bit value, 4294967295. The limit also bounds leading
    // zeros: "0000000080" reads as 80, but one more zero is refused.
    if (text.empty() || text.size() > 10) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so only the end check refuses
    // "80x". A 16-bit "65536" fails through ec instead.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// inet_pton wants a terminated string; the longest valid address text is INET6_ADDRSTRLEN - 1.
template <std::size_t N>
bool pton(int family, std::string_view text, std::uint8_t (&out)[N]) {
    char buffer[INET6_ADDRSTRLEN];
    // An equal size is refused too, since the terminator needs the last byte.
    if (text.size() >= sizeof buffer) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return inet_pton(family, buffer, out) == 1;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) noexcept {
    SocketAddress a;
    std::memcpy(a.address_.data(), address.data(), address.size());
    a.port_ = port;
    a.family_ = Family::V4;
    return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                                std::uint32_t flowinfo, std::uint32_t scope_id) noexcept {
    SocketAddress a;
    a.address_ = address;
    a.port_ = port;
    a.flowinfo_ = flowinfo;
    a.scope_id_ = scope_id;
    a.family_ = Family::V6;
    return a;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address,
                                                          socklen_t length) noexcept {
    // The length must cover the family field before it is read; each branch then checks it again
    // for its full structure.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
        return v4(bytes, ntohs(in.sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
        // The scope id is an interface index in host byte order, so it alone is not swapped.
        return v6(bytes, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
    }
    return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    // The last colon separates the port, because IPv6 text has colons of its own. "[::1]" without
    // a port splits into "[:" and "1]", and the port parse refuses it.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
    if (!port) return std::nullopt;
    const std::string_view host = text.substr(0, colon);

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inner = host.substr(1, host.size() - 2);
        std::uint32_t scope_id = 0;
        if (const auto percent = inner.find('%'); percent != std::string_view::npos) {
            const auto scope = parse_decimal<std::uint32_t>(inner.substr(percent + 1));
            if (!scope) return std::nullopt;
            scope_id = *scope;
            inner = inner.substr(0, percent);
        }
        std::uint8_t bytes[16];
        if (!pton(AF_INET6, inner, bytes)) return std::nullopt;
        std::array<std::uint8_t, 16> address{};
        std::memcpy(address.data(), bytes, sizeof bytes);
        return v6(address, *port, 0, scope_id);
    }

    // Without brackets only IPv4 is accepted: "::1:5000" gives the host "::1", which fails here,
    // as does an empty host.
    std::uint8_t bytes[4];
    if (!pton(AF_INET, host, bytes)) return std::nullopt;
    return v4({bytes[0], bytes[1], bytes[2], bytes[3]}, *port);
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const noexcept {
    // Clears the bytes beyond the family's structure, which the copies below do not reach.
    std::memset(&out, 0, sizeof out);
    if (family_ == Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port_);
        std::memcpy(&in.sin_addr, address_.data(), 4);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    in6.sin6_flowinfo = htonl(flowinfo_);
    in6.sin6_scope_id = scope_id_;
    std::memcpy(&in6.sin6_addr, address_.data(), 16);
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
}

std::string SocketAddress::to_string() const {
    char host[INET6_ADDRSTRLEN] = {};
    std::string text;
    if (family_ == Family::V4) {
        inet_ntop(AF_INET, address_.data(), host, sizeof host);
        text = host;
    } else {
        inet_ntop(AF_INET6, address_.data(), host, sizeof host);
        text.push_back('[');
        text += host;
        // Scope id 0 means none and is left out; parse gives 0 back when there is no percent sign.
        if (scope_id_ != 0) {
            text.push_back('%');
            text += std::to_string(scope_id_);
        }
        text.push_back(']');
    }
    text.push_back(':');
    text += std::to_string(port_);
    return text;
}

std::size_t SocketAddress::hash() const noexcept {
    // FNV-1a over the fields that take part in equality.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Feeds the low byte first, so the result does not depend on the machine's byte order: port
    // 5000 (0x1388) goes in as 0x88, then 0x13.
    const auto mix = [&h](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ULL;
        }
    };
    for (const std::uint8_t b : address_) mix(b, 1);
    mix(port_, 2);
    mix(flowinfo_, 4);
    mix(scope_id_, 4);
    mix(static_cast<std::uint8_t>(family_), 1);
    return static_cast<std::size_t>(h);
}

}  // namespace zvm::p2p
