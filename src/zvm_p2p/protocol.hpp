// Packets on the wire: the 18-byte packet header, the handshake envelope and the discovery check, and
// the one sender of handshake packets.
//
//   packet     msg_type (1) | session id (8, BE) | channel (1) | nonce (8, BE) | body
//   handshake  body = "ZVHS" | version 1 | pattern selector (0 XX, 1 KK) | identity (32) | message
//   data       body = Noise transport ciphertext (with its 16-byte tag) under the Noise nonce
//              (channel << 56) | (nonce & 0x00FFFFFFFFFFFFFF)
//   discovery  session id, channel and nonce 0; body = 1 to 1024 opaque bytes
//
// The decoders are total: any input of any length yields a value or a WireFormat error, and their
// results point into the input instead of copying it. Nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zvm_p2p/error.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/limits.hpp"
#include "zvm_p2p/socket_address.hpp"
#include "zvm_p2p/udp_socket.hpp"

namespace zvm::p2p {

// WireFormat texts.
inline constexpr std::string_view TEXT_HEADER_TOO_SHORT = "buffer too small for header decode";
inline constexpr std::string_view TEXT_INVALID_MSG_TYPE = "invalid msg_type";
inline constexpr std::string_view TEXT_INVALID_HANDSHAKE_ENVELOPE = "invalid handshake envelope";
inline constexpr std::string_view TEXT_INVALID_PATTERN_SELECTOR = "invalid handshake pattern selector";
inline constexpr std::string_view TEXT_INVALID_IDENTITY_SELECTOR = "invalid handshake identity selector";
inline constexpr std::string_view TEXT_INVALID_DISCOVERY = "invalid discovery packet";

// The four bytes every handshake envelope begins with.
inline constexpr std::array<std::uint8_t, HANDSHAKE_MAGIC_SIZE> HANDSHAKE_MAGIC{'Z', 'V', 'H', 'S'};

enum class MsgType : std::uint8_t { Handshake = 0, Data = 1, Discovery = 2 };

// The envelope's pattern selector byte.
enum class HandshakePattern : std::uint8_t { XX = 0, KK = 1 };

// A decoded datagram. `body` points into the datagram it was decoded from.
struct PacketView {
    MsgType msg_type;
    std::uint64_t session_id;
    std::uint8_t channel;
    std::uint64_t nonce;
    std::span<const std::uint8_t> body;
};

// A decoded handshake envelope. `message` points into the body it was decoded from.
struct HandshakeView {
    HandshakePattern pattern;
    PublicKey identity;  // KK: the initiator's static public key; XX: all zero
    std::span<const std::uint8_t> message;
};

// Splits a received datagram into header fields and body (possibly empty).
// Errors: WireFormat TEXT_HEADER_TOO_SHORT (under 18 bytes), then TEXT_INVALID_MSG_TYPE (byte 0 > 2).
[[nodiscard]] P2PResult<PacketView> decode_header(std::span<const std::uint8_t> datagram) noexcept;

// Reads the envelope of a handshake packet's body.
// Errors: WireFormat TEXT_INVALID_HANDSHAKE_ENVELOPE (under 39 bytes, wrong magic or version), then
// TEXT_INVALID_PATTERN_SELECTOR (selector not 0 or 1, KK with an all-zero identity, XX with any
// non-zero identity byte).
[[nodiscard]] P2PResult<HandshakeView> decode_handshake(std::span<const std::uint8_t> body) noexcept;

// Accepts a discovery packet only with session id, channel and nonce all 0 and a body of 1 to 1024
// bytes. Errors: WireFormat TEXT_INVALID_DISCOVERY.
[[nodiscard]] P2PResult<void> check_discovery(std::uint64_t session_id, std::uint8_t channel,
                                              std::uint64_t nonce,
                                              std::span<const std::uint8_t> body) noexcept;

// Wraps one Noise handshake message; the result is exactly 38 bytes longer than the message. KK needs
// an identity and XX must have none. The message size is not checked here.
// Errors: WireFormat TEXT_INVALID_IDENTITY_SELECTOR.
[[nodiscard]] P2PResult<std::vector<std::uint8_t>> encode_handshake(HandshakePattern pattern,
                                                                    const std::optional<PublicKey>& identity,
                                                                    std::span<const std::uint8_t> message);

// The 18 header bytes alone, for senders that gather header and body into one send.
[[nodiscard]] std::array<std::uint8_t, PACKET_HEADER_SIZE> encode_header(MsgType msg_type,
                                                                         std::uint64_t session_id,
                                                                         std::uint8_t channel,
                                                                         std::uint64_t nonce) noexcept;

// Header followed by the body, no padding. The size is not limited: keeping a datagram within
// MAX_DATAGRAM_SIZE is the caller's concern.
[[nodiscard]] std::vector<std::uint8_t> encode_packet(MsgType msg_type, std::uint64_t session_id,
                                                      std::uint8_t channel, std::uint64_t nonce,
                                                      std::span<const std::uint8_t> body);

// Sends one handshake packet through `socket`: the header (Handshake, `session_id`, channel 0, nonce
// 0) and the envelope of `message`, as one datagram to `to` (absent: the connected peer).
// Errors: those of encode_handshake; Io.
[[nodiscard]] P2PResult<void> send_handshake(UdpSocket& socket, const SocketAddress* to,
                                             std::uint64_t session_id, HandshakePattern pattern,
                                             const std::optional<PublicKey>& identity,
                                             std::span<const std::uint8_t> message);

}  // namespace zvm::p2p
