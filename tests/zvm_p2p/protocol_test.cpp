/*
 * Checks the packet layer byte by byte: splitting a datagram into header and body, reading and
 * writing the handshake envelope inside a body, sending a handshake over real loopback sockets,
 * and judging discovery packets. Encoders are tested both by feeding their output back to the
 * decoders and against literal bytes, since a round trip alone would hide a mistake made on both
 * sides. Refusals are compared by error value, and mostly by displayed text too, so the fixed
 * wording is part of the contract. Most tests walk a table or a range of sizes placed around a
 * limit. The small builders at the top supply the inputs and expected errors.
 */
#include "zvm_p2p/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/p2p.hpp"

namespace zvm::p2p {
namespace {

using test::concat;
using test::hex_bytes;

// The parentheses matter: filled(32, 0) has to give 32 zero bytes, while braces would select the
// constructor that takes a list of elements.
std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t value) {
    return std::vector<std::uint8_t>(size, value);
}

// Builds the expected error so that tests can compare whole error values, which covers the kind of
// error as well as its text.
P2PError wire(FixedText text) {
    return P2PError::wire_format(text);
}

// A well-formed envelope prefix: "ZVHS", version, selector, identity.
std::vector<std::uint8_t> envelope_prefix(std::uint8_t version, std::uint8_t selector,
                                          const PublicKey& identity) {
    // The result is 4 + 1 + 1 + 32 = 38 bytes and holds no message, so by itself it is one byte
    // short of an envelope the decoder accepts.
    std::vector<std::uint8_t> body{'Z', 'V', 'H', 'S', version, selector};
    body.insert(body.end(), identity.begin(), identity.end());
    return body;
}

// Bytes 0 to 30 stay zero, so a test for a zero identity that stopped before the final byte would
// take this key for the zero one.
PublicKey key_with_last_byte(std::uint8_t last) {
    PublicKey k{};
    k[31] = last;
    return k;
}

TEST(DecodeHeader, EveryLengthUpToAndBeyondTheHeader) {
    // The header is 18 bytes, so sizes 0 to 17 must fail, 18 gives an empty body and 40 gives a
    // body of 22.
    for (std::size_t size = 0; size <= 40; ++size) {
        SCOPED_TRACE("size " + std::to_string(size));
        auto datagram = filled(size, 0);
        // Type byte 1 is a valid message type, which leaves the length as the only possible reason
        // for a refusal. Size 0 has no byte to set.
        if (!datagram.empty()) datagram[0] = 1;
        const auto r = decode_header(datagram);
        if (size < PACKET_HEADER_SIZE) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), wire(TEXT_HEADER_TOO_SHORT));
            EXPECT_EQ(r.error().to_string(),
                      std::string(DISPLAY_WIRE_FORMAT) + std::string(TEXT_HEADER_TOO_SHORT));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->msg_type, MsgType::Data);
            EXPECT_EQ(r->body.size(), size - PACKET_HEADER_SIZE);
            // The datagram has to outlive the decoded packet for this reason. At size 18 the body
            // is empty and its pointer is still expected to be one past the header.
            EXPECT_EQ(r->body.data(), datagram.data() + PACKET_HEADER_SIZE);  // a view, not a copy
        }
    }
}

TEST(DecodeHeader, LongDatagramsAreNotLimitedByTheDecoder) {
    // The fill value 2 also lands in the type byte, where it is the highest value accepted.
    const auto datagram = filled(MAX_DATAGRAM_SIZE + 500, 2);
    const auto r = decode_header(datagram);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), MAX_DATAGRAM_SIZE + 500 - PACKET_HEADER_SIZE);
}

TEST(DecodeHeader, MsgTypeAboveTwoFailsWhateverTheLength) {
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
    // end.
    for (int type = 0; type <= 255; ++type) {
        for (const std::size_t size :
             {std::size_t{17}, std::size_t{18}, std::size_t{19}, std::size_t{1500}}) {
            SCOPED_TRACE("type " + std::to_string(type) + " size " + std::to_string(size));
            auto datagram = filled(size, 0);
            datagram[0] = static_cast<std::uint8_t>(type);
            const auto r = decode_header(datagram);
            if (size < PACKET_HEADER_SIZE) {
                EXPECT_EQ(r.error(), wire(TEXT_HEADER_TOO_SHORT));  // length is checked first
            } else if (type > 2) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), wire(TEXT_INVALID_MSG_TYPE));
                EXPECT_EQ(r.error().to_string(),
                          std::string(DISPLAY_WIRE_FORMAT) + std::string(TEXT_INVALID_MSG_TYPE));
            } else {
                ASSERT_TRUE(r);
                EXPECT_EQ(static_cast<int>(r->msg_type), type);
            }
        }
    }
}

TEST(DecodeHeader, FieldsAreBigEndianAtTheirOffsets) {
    // By offset: type at 0, session at 1 to 8, channel at 9, nonce at 10 to 17, body from 18. The
    // session is written as two groups of four bytes but is one 64-bit field.
    const auto datagram = hex_bytes("00 00000000 00000100 07 0102030405060708 aa bb");
    const auto r = decode_header(datagram);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, MsgType::Handshake);
    EXPECT_EQ(r->session_id, 256u);  // not 2^48
    EXPECT_EQ(r->channel, 7);
    // Eight different bytes, so that any swap within the field changes the value.
    EXPECT_EQ(r->nonce, 0x0102030405060708u);
    EXPECT_EQ(std::vector<std::uint8_t>(r->body.begin(), r->body.end()), hex_bytes("aa bb"));
}

TEST(EncodePacket, RoundTripsThroughDecodeHeader) {
    struct Row {
        MsgType type;
        std::uint64_t session;
        std::uint8_t channel;
        std::uint64_t nonce;
        std::vector<std::uint8_t> body;
    };
    // The rows take the fields to their extremes: everything zero with an empty body, every bit
    // set with the largest body, and a nonce with only its top and bottom bits set, which a cut to
    // 32 bits would change.
    const std::vector<Row> rows = {
        {MsgType::Handshake, 0, 0, 0, {}},
        {MsgType::Data, 0xFFFF'FFFF'FFFF'FFFFu, 255, 0xFFFF'FFFF'FFFF'FFFFu, filled(MAX_PACKET_BODY_SIZE, 9)},
        {MsgType::Discovery, 1, 3, 0x8000'0000'0000'0001u, {1}},
    };
    for (const Row& row : rows) {
        const auto datagram = encode_packet(row.type, row.session, row.channel, row.nonce, row.body);
        ASSERT_EQ(datagram.size(), PACKET_HEADER_SIZE + row.body.size());
        // The header encoder used alone must give the same bytes as the start of a full packet.
        // The size check before it ensures that the comparison stays within the datagram.
        const auto header = encode_header(row.type, row.session, row.channel, row.nonce);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), datagram.begin()));
        const auto r = decode_header(datagram);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->msg_type, row.type);
        EXPECT_EQ(r->session_id, row.session);
        EXPECT_EQ(r->channel, row.channel);
        EXPECT_EQ(r->nonce, row.nonce);
        EXPECT_EQ(std::vector<std::uint8_t>(r->body.begin(), r->body.end()), row.body);
    }
    // Literal bytes pin the layout itself: session 256 becomes 0000000000000100, most significant
    // byte first.
    EXPECT_EQ(encode_packet(MsgType::Data, 256, 1, 2, hex_bytes("ff")),
              hex_bytes("01 0000000000000100 01 0000000000000002 ff"));
}

TEST(DecodeHandshake, EnvelopeBoundaries) {
    const PublicKey zero{};
    // KK needs a non-zero identity and XX a zero one, so this key and the zero key each suit one
    // pattern and break the other.
    const PublicKey key = key_with_last_byte(1);
    const std::vector<std::uint8_t> message{0x42};
    struct Row {
        std::string name;
        std::vector<std::uint8_t> body;
        std::optional<std::string_view> error;  // WireFormat text, or accepted
    };
    // Two texts divide the refusals: a wrong size, magic or version gives the envelope text, while
    // an unknown selector, or an identity that does not suit its selector, gives the selector
    // text. The version 2 row also carries selector 7, which would give the other text if it were
    // looked at first.
    const std::vector<Row> rows = {
        {"empty", {}, TEXT_INVALID_HANDSHAKE_ENVELOPE},
        {"38 bytes, no message", envelope_prefix(1, 0, zero), TEXT_INVALID_HANDSHAKE_ENVELOPE},
        {"39 bytes, XX", concat(envelope_prefix(1, 0, zero), message), std::nullopt},
        {"39 bytes, KK", concat(envelope_prefix(1, 1, key), message), std::nullopt},
        {"bad magic", concat(hex_bytes("5a56485401 00") /* ZVHT */, concat(filled(32, 0), message)),
         TEXT_INVALID_HANDSHAKE_ENVELOPE},
        {"lower-case magic", concat(hex_bytes("7a76687301 00"), concat(filled(32, 0), message)),
         TEXT_INVALID_HANDSHAKE_ENVELOPE},
        // The version is checked before the selector.
        {"version 2", concat(envelope_prefix(2, 7, key), message), TEXT_INVALID_HANDSHAKE_ENVELOPE},
        {"version 0", concat(envelope_prefix(0, 0, zero), message), TEXT_INVALID_HANDSHAKE_ENVELOPE},
        {"XX with identity 00..01", concat(envelope_prefix(1, 0, key), message),
         TEXT_INVALID_PATTERN_SELECTOR},
        {"XX with identity 80..00",
         concat(envelope_prefix(1, 0,
                                [] {
                                    PublicKey k{};
                                    // Together with the 00..01 row this puts the only non-zero
                                    // byte at either end of the identity, so the zero check has to
                                    // span all 32 bytes.
                                    k[0] = 0x80;
                                    return k;
                                }()),
                message),
         TEXT_INVALID_PATTERN_SELECTOR},
        {"KK with zero identity", concat(envelope_prefix(1, 1, zero), message),
         TEXT_INVALID_PATTERN_SELECTOR},
        {"selector 2", concat(envelope_prefix(1, 2, zero), message), TEXT_INVALID_PATTERN_SELECTOR},
        {"selector 7", concat(envelope_prefix(1, 7, key), message), TEXT_INVALID_PATTERN_SELECTOR},
        {"selector 255", concat(envelope_prefix(1, 255, zero), message), TEXT_INVALID_PATTERN_SELECTOR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = decode_handshake(row.body);
        if (row.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), wire(FixedText::from_static(*row.error)));
            EXPECT_EQ(r.error().to_string(), std::string(DISPLAY_WIRE_FORMAT) + std::string(*row.error));
        } else {
            ASSERT_TRUE(r) << r.error();
            // Accepted rows end in the same one-byte message, the shortest allowed.
            EXPECT_EQ(std::vector<std::uint8_t>(r->message.begin(), r->message.end()), message);
        }
    }
}

TEST(DecodeHandshake, EveryShortPrefixOfAValidEnvelopeFails) {
    PublicKey key{};
    // The identity is 1, 2, up to 32: non-zero as KK requires, and different at each position so
    // that a shifted copy would show.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    const auto body = concat(envelope_prefix(1, 1, key), filled(48, 0x33));
    // Cuts run from 0 to 38 bytes. The last one keeps the whole prefix and lacks only a message,
    // and it is refused with the same text as the shorter ones.
    for (std::size_t cut = 0; cut < MIN_HANDSHAKE_ENVELOPE_SIZE; ++cut) {
        const auto r = decode_handshake(std::span(body).first(cut));
        ASSERT_FALSE(r) << cut;
        EXPECT_EQ(r.error(), wire(TEXT_INVALID_HANDSHAKE_ENVELOPE));
    }
    const auto r = decode_handshake(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pattern, HandshakePattern::KK);
    EXPECT_EQ(r->identity, key);
    EXPECT_EQ(r->message.size(), 48u);
    // The message is a view that starts 38 bytes into the body, so the body must stay alive and
    // unchanged while it is used.
    EXPECT_EQ(r->message.data(), body.data() + HANDSHAKE_PREFIX_SIZE);
}

TEST(EncodeHandshake, IdentityMustMatchThePattern) {
    const PublicKey key = key_with_last_byte(5);
    const auto message = hex_bytes("0102030405");
    struct Row {
        HandshakePattern pattern;
        std::optional<PublicKey> identity;
        bool ok;
    };
    // The four rows are every pairing of the two patterns with and without an identity: XX must
    // have none and KK must have one.
    for (const Row& row :
         {Row{HandshakePattern::XX, std::nullopt, true}, Row{HandshakePattern::KK, key, true},
          Row{HandshakePattern::KK, std::nullopt, false}, Row{HandshakePattern::XX, key, false}}) {
        const auto r = encode_handshake(row.pattern, row.identity, message);
        if (!row.ok) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), wire(TEXT_INVALID_IDENTITY_SELECTOR));
            EXPECT_EQ(r.error().to_string(),
                      std::string(DISPLAY_WIRE_FORMAT) + std::string(TEXT_INVALID_IDENTITY_SELECTOR));
            // A refused row has no encoded bytes, so reading the result further down would be
            // invalid.
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), message.size() + HANDSHAKE_PREFIX_SIZE);
        const auto decoded = decode_handshake(*r);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->pattern, row.pattern);
        // An absent identity travels as 32 zero bytes and comes back as the zero key, not as an
        // empty optional. The pattern is what tells the two cases apart.
        EXPECT_EQ(decoded->identity, row.identity.value_or(PublicKey{}));
        EXPECT_EQ(std::vector<std::uint8_t>(decoded->message.begin(), decoded->message.end()), message);
    }
}

TEST(EncodeHandshake, XxLayoutIsExact) {
    const auto m = hex_bytes("deadbeef");
    const auto r = encode_handshake(HandshakePattern::XX, std::nullopt, m);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, concat(concat(hex_bytes("5a564853 01 00"), filled(32, 0)), m));
}

TEST(SendHandshake, OneDatagramOfHeaderAndEnvelopeOrNothingAtAll) {
    const PublicKey key = key_with_last_byte(9);
    const auto message = hex_bytes("0a0b0c");
    // Bound before the senders are set up, because its address is both the explicit destination
    // and the peer of the connected socket.
    auto receiver = UdpSocket::bind(test::loopback4()).value();
    // Refused rows send nothing, so the receive call needs this limit to return at all.
    ASSERT_TRUE(receiver.set_read_timeout(std::chrono::milliseconds(100)));
    const SocketAddress to = receiver.local_addr().value();
    auto unconnected = UdpSocket::bind(test::loopback4()).value();
    auto connected = UdpSocket::connect(to).value();
    struct Row {
        bool through_connected;  // sends to the connected peer (no address given)
        HandshakePattern pattern;
        std::optional<PublicKey> identity;
        bool ok;
    };
    for (const Row& row :
         {Row{false, HandshakePattern::XX, std::nullopt, true}, Row{true, HandshakePattern::KK, key, true},
          Row{false, HandshakePattern::KK, std::nullopt, false},
          Row{true, HandshakePattern::XX, key, false}}) {
        SCOPED_TRACE(std::string(row.through_connected ? "connected " : "unconnected ") +
                     (row.pattern == HandshakePattern::XX ? "XX" : "KK"));
        const auto sent =
            row.through_connected
                ? send_handshake(connected, nullptr, 0x1122334455667788u, row.pattern, row.identity, message)
                : send_handshake(unconnected, &to, 0x1122334455667788u, row.pattern, row.identity, message);
        // Made anew for each row at full size, since the buffer is cut down to the received length
        // at the end.
        std::vector<std::uint8_t> buffer(MAX_DATAGRAM_SIZE);
        // A timeout counts as success with an empty optional, which is how a refused row shows
        // that no datagram left. The receiver is shared by the rows, so a surplus datagram from
        // one would turn up in the next and fail it.
        const auto received = receiver.receive(buffer);
        ASSERT_TRUE(received);
        if (!row.ok) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error(), wire(TEXT_INVALID_IDENTITY_SELECTOR));
            EXPECT_EQ(*received, std::nullopt);
            continue;
        }
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_TRUE(*received);
        // Cutting to the received length makes the comparison cover the size as well: 18 + 38 + 3
        // = 59 bytes for this message.
        buffer.resize((*received)->size);
        EXPECT_EQ(buffer, test::handshake_packet(0x1122334455667788u, row.pattern, row.identity, message));
    }
}

TEST(CheckDiscovery, OnlyZeroHeaderFieldsAndBodiesOfOneTo1024Bytes) {
    struct Row {
        std::uint64_t session;
        std::uint8_t channel;
        std::uint64_t nonce;
        std::size_t body;
        bool ok;
    };
    // Each refused row breaks one condition only, so a failure points at its check. Sizes 1024 and
    // 1025 sit on either side of the limit, and the largest packet body is refused here although a
    // data packet may carry it. The rows with bit 63 set would pass if a field were cut to 32 bits
    // before being compared with zero.
    const Row rows[] = {
        {0, 0, 0, 1, true},
        {0, 0, 0, 1024, true},
        {0, 0, 0, 512, true},
        {0, 0, 0, 0, false},
        {0, 0, 0, 1025, false},
        {0, 0, 0, MAX_PACKET_BODY_SIZE, false},
        {0, 1, 0, 10, false},
        {1, 0, 0, 10, false},
        {0, 0, 1, 10, false},
        {1ull << 63, 0, 0, 10, false},
        {0, 0, 1ull << 63, 10, false},
        {0, 255, 0, 10, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.session) + "/" + std::to_string(row.channel) + "/" +
                     std::to_string(row.nonce) + "/" + std::to_string(row.body));
        const auto body = filled(row.body, 0xAB);
        const auto r = check_discovery(row.session, row.channel, row.nonce, body);
        EXPECT_EQ(r.has_value(), row.ok);
        if (!row.ok) {
            // A bad header field and a bad body size give the same error, so a caller cannot tell
            // from it which condition failed.
            EXPECT_EQ(r.error(), wire(TEXT_INVALID_DISCOVERY));
            EXPECT_EQ(r.error().to_string(),
                      std::string(DISPLAY_WIRE_FORMAT) + std::string(TEXT_INVALID_DISCOVERY));
        }
    }
}

}  // namespace
}  // namespace zvm::p2p
