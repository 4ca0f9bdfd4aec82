/*
 * Converts between raw datagrams and typed views using fixed byte offsets, with no state between
 * calls. On the way in, decode_header splits off the 18-byte header, and the body it yields is
 * what decode_handshake or check_discovery then judges, depending on the message type. On the way
 * out, encode_packet and encode_handshake build whole buffers, while send_handshake hands the
 * socket a stack-built head and the caller's message separately. Both handshake writers go through
 * write_handshake_prefix, so they apply the same pairing of pattern and identity.
 */
#include "zvm_p2p/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/result.hpp"
#include "zvm_p2p/byte_order.hpp"

namespace zvm::p2p {
namespace {

// Byte offsets of the header fields and of the envelope fields.
constexpr std::size_t SESSION_ID_OFFSET = 1;
constexpr std::size_t CHANNEL_OFFSET = 9;
constexpr std::size_t NONCE_OFFSET = 10;
constexpr std::size_t VERSION_OFFSET = HANDSHAKE_MAGIC_SIZE;
constexpr std::size_t SELECTOR_OFFSET = VERSION_OFFSET + 1;
constexpr std::size_t IDENTITY_OFFSET = SELECTOR_OFFSET + 1;

// The decoders compare lengths with these totals, not with each field's end, so the offsets must
// add up: 10 + 8 = 18 for the header and 6 + 32 = 38 for the envelope prefix.
static_assert(NONCE_OFFSET + 8 == PACKET_HEADER_SIZE);
static_assert(IDENTITY_OFFSET + X25519_KEY_SIZE == HANDSHAKE_PREFIX_SIZE);

}  // namespace

P2PResult<PacketView> decode_header(std::span<const std::uint8_t> datagram) noexcept {
    // This check comes first because the reads below have no bounds checks of their own. A
    // datagram of exactly 18 bytes passes and gets an empty body.
    if (datagram.size() < PACKET_HEADER_SIZE) return fail(P2PError::wire_format(TEXT_HEADER_TOO_SHORT));
    // Checked before the cast, so msg_type always holds a named enumerator: 2 passes, 3 is
    // refused.
    if (datagram[0] > MAX_MSG_TYPE) return fail(P2PError::wire_format(TEXT_INVALID_MSG_TYPE));
    const std::uint8_t* p = datagram.data();
    return PacketView{
        .msg_type = static_cast<MsgType>(p[0]),
        .session_id = bytes::load_be<std::uint64_t>(p + SESSION_ID_OFFSET),
        .channel = p[CHANNEL_OFFSET],
        .nonce = bytes::load_be<std::uint64_t>(p + NONCE_OFFSET),
        .body = datagram.subspan(PACKET_HEADER_SIZE),
    };
}

P2PResult<HandshakeView> decode_handshake(std::span<const std::uint8_t> body) noexcept {
    // The size test must stay first: || stops there for a short body, so the magic and version are
    // not read past its end. The minimum of 39 is the 38-byte prefix plus at least one message
    // byte.
    if (body.size() < MIN_HANDSHAKE_ENVELOPE_SIZE ||
        !std::equal(HANDSHAKE_MAGIC.begin(), HANDSHAKE_MAGIC.end(), body.begin()) ||
        body[VERSION_OFFSET] != HANDSHAKE_VERSION) {
        return fail(P2PError::wire_format(TEXT_INVALID_HANDSHAKE_ENVELOPE));
    }
    HandshakeView view{};
    std::memcpy(view.identity.data(), body.data() + IDENTITY_OFFSET, X25519_KEY_SIZE);
    const bool identity_is_zero =
        std::all_of(view.identity.begin(), view.identity.end(), [](std::uint8_t b) { return b == 0; });
    // Switching on the raw byte sends unknown selectors to the default case. An all-zero identity
    // counts as absent, so each pattern is checked against it.
    switch (body[SELECTOR_OFFSET]) {
        case static_cast<std::uint8_t>(HandshakePattern::XX):
            if (!identity_is_zero) return fail(P2PError::wire_format(TEXT_INVALID_PATTERN_SELECTOR));
            view.pattern = HandshakePattern::XX;
            break;
        case static_cast<std::uint8_t>(HandshakePattern::KK):
            if (identity_is_zero) return fail(P2PError::wire_format(TEXT_INVALID_PATTERN_SELECTOR));
            view.pattern = HandshakePattern::KK;
            break;
        default:
            return fail(P2PError::wire_format(TEXT_INVALID_PATTERN_SELECTOR));
    }
    // The identity was copied into the view, but the message still points into the received buffer
    // and is valid only as long as that buffer.
    view.message = body.subspan(HANDSHAKE_PREFIX_SIZE);
    return view;
}

P2PResult<void> check_discovery(std::uint64_t session_id, std::uint8_t channel, std::uint64_t nonce,
                                std::span<const std::uint8_t> body) noexcept {
    if (session_id != 0 || channel != 0 || nonce != 0 || body.size() < MIN_DISCOVERY_PAYLOAD_SIZE ||
        body.size() > MAX_DISCOVERY_PAYLOAD_SIZE) {
        return fail(P2PError::wire_format(TEXT_INVALID_DISCOVERY));
    }
    return {};
}

namespace {

// The HANDSHAKE_PREFIX_SIZE bytes of the envelope before the message, into `p`.
P2PResult<void> write_handshake_prefix(HandshakePattern pattern, const std::optional<PublicKey>& identity,
                                       std::uint8_t* p) {
    // Comparing two booleans catches both mismatches: KK without an identity and XX with one.
    // Nothing has been written to `p` when this fails.
    if ((pattern == HandshakePattern::KK) != identity.has_value()) {
        return fail(P2PError::wire_format(TEXT_INVALID_IDENTITY_SELECTOR));
    }
    std::memcpy(p, HANDSHAKE_MAGIC.data(), HANDSHAKE_MAGIC_SIZE);
    p[VERSION_OFFSET] = HANDSHAKE_VERSION;
    p[SELECTOR_OFFSET] = static_cast<std::uint8_t>(pattern);
    if (identity) {
        std::memcpy(p + IDENTITY_OFFSET, identity->data(), X25519_KEY_SIZE);
    } else {
        // The zeros must be written explicitly: send_handshake passes an uninitialised array, and
        // decode_handshake refuses XX with any non-zero identity byte.
        std::memset(p + IDENTITY_OFFSET, 0, X25519_KEY_SIZE);  // XX
    }
    return {};
}

}  // namespace

P2PResult<std::vector<std::uint8_t>> encode_handshake(HandshakePattern pattern,
                                                      const std::optional<PublicKey>& identity,
                                                      std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> envelope(HANDSHAKE_PREFIX_SIZE + message.size());
    TRY(write_handshake_prefix(pattern, identity, envelope.data()));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!message.empty())
        std::memcpy(envelope.data() + HANDSHAKE_PREFIX_SIZE, message.data(), message.size());
    return envelope;
}

std::array<std::uint8_t, PACKET_HEADER_SIZE> encode_header(MsgType msg_type, std::uint64_t session_id,
                                                           std::uint8_t channel,
                                                           std::uint64_t nonce) noexcept {
    std::array<std::uint8_t, PACKET_HEADER_SIZE> header{};
    header[0] = static_cast<std::uint8_t>(msg_type);
    // Big-endian, so session id 1 becomes seven zero bytes followed by 01 at offsets 1 to 8.
    bytes::store_be(header.data() + SESSION_ID_OFFSET, session_id);
    header[CHANNEL_OFFSET] = channel;
    bytes::store_be(header.data() + NONCE_OFFSET, nonce);
    return header;
}

std::vector<std::uint8_t> encode_packet(MsgType msg_type, std::uint64_t session_id, std::uint8_t channel,
                                        std::uint64_t nonce, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> datagram(PACKET_HEADER_SIZE + body.size());
    const auto header = encode_header(msg_type, session_id, channel, nonce);
    std::memcpy(datagram.data(), header.data(), header.size());
    if (!body.empty()) std::memcpy(datagram.data() + PACKET_HEADER_SIZE, body.data(), body.size());
    return datagram;
}

P2PResult<void> send_handshake(UdpSocket& socket, const SocketAddress* to, std::uint64_t session_id,
                               HandshakePattern pattern, const std::optional<PublicKey>& identity,
                               std::span<const std::uint8_t> message) {
    // Header and envelope prefix gathered on the stack, the message sent from where it lies: no
    // buffer of the whole datagram.
    std::array<std::uint8_t, PACKET_HEADER_SIZE + HANDSHAKE_PREFIX_SIZE> head;
    // The prefix goes in at offset 18 and the header fills bytes 0 to 17 below, so together they
    // set all 56 bytes of `head`. A mismatched identity returns here, before anything is sent.
    TRY(write_handshake_prefix(pattern, identity, head.data() + PACKET_HEADER_SIZE));
    const auto header = encode_header(MsgType::Handshake, session_id, 0, 0);
    std::memcpy(head.data(), header.data(), PACKET_HEADER_SIZE);
    return socket.send(to, head, message);
}

}  // namespace zvm::p2p
