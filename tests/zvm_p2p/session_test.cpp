/*
 * Checks how a peer session goes from handshake to encrypted transport, mostly by setting a
 * responder against a raw Noise initiator that can send payloads a real session would not. A
 * handshake message is first read by Noise, then its payload is checked, and once the peer's key
 * and participant id are both known the session is promoted to transport. XX takes three messages
 * and names the initiator in the last, while KK takes two and names it in the first. Later tests
 * encrypt on numbered channels, and the parameterized ones run two real sessions against each
 * other under both patterns.
 */
#include "zvm_p2p/session.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/noise_pair.hpp"
#include "support/p2p.hpp"

namespace zvm::p2p {
namespace {

using test::Bytes;
using test::copy_of;
using test::text_bytes;

// Handshake payloads carry the participant id in its text form, UUID_TEXT_SIZE characters, and not
// as 16 raw bytes.
Bytes id_bytes(const ParticipantId& id) {
    const auto text = id.text();
    return Bytes(text.begin(), text.end());
}

// Each call moves the handshake state on by one message, so a test that wants to send the same
// message twice has to keep the returned bytes. The buffer starts at the largest Noise message and
// is cut to the length actually written.
Bytes write_raw(noise::HandshakeState& state, std::span<const std::uint8_t> payload) {
    Bytes out(noise::MAX_MESSAGE_LEN);
    out.resize(state.write_message(payload, out).value());
    return out;
}

// Reading also advances the state: the initiator cannot write its next message until it has read
// the reply.
Bytes read_raw(noise::HandshakeState& state, std::span<const std::uint8_t> message) {
    Bytes payload(noise::MAX_MESSAGE_LEN);
    payload.resize(state.read_message(message, payload).value());
    return payload;
}

// Takes the whole 64-bit Noise nonce, where encrypt_on_channel takes channel and nonce apart. That
// lets a test seal a packet under one combination and have the session open it under another. The
// output is the plaintext plus TAGLEN bytes.
Bytes encrypt_raw(const noise::StatelessTransportState& sender, std::uint64_t noise_nonce,
                  std::span<const std::uint8_t> plaintext) {
    Bytes out(plaintext.size() + noise::TAGLEN);
    out.resize(sender.write_message(noise_nonce, plaintext, out).value());
    return out;
}

// The responder under test, and a raw Noise initiator that can put anything into its payloads.
struct Parties {
    // Keys and ids are made afresh for each instance, so two Parties objects never describe the
    // same peers. Tests compare against these members and not against fixed values.
    noise::Keypair responder_static = noise::Keypair::generate().value();
    noise::Keypair initiator_static = noise::Keypair::generate().value();
    ParticipantId responder_id = test::random_participant();
    ParticipantId initiator_id = test::random_participant();
    SocketAddress address = test::loopback4(40000);

    // Lets a test choose what the responder expects of its peer. The session id 7 is checked again
    // in NewResponderStartsHandshakingWithChannelZeroOnly.
    PeerSession responder(HandshakePattern pattern, const PeerSession::Peer& peer) const {
        return PeerSession::new_responder(7, address, responder_static, responder_id, pattern, peer).value();
    }
    // The responder as the manager makes it: KK knows the initiator's key and participant.
    PeerSession responder(HandshakePattern pattern) const {
        // An empty peer sets no expected key and no expected participant, so an XX responder made
        // this way takes whichever identity the handshake proves.
        if (pattern == HandshakePattern::XX) return responder(pattern, {});
        return responder(pattern, {.expected_remote_static = initiator_static.public_key(),
                                   .relationship_participant = initiator_id});
    }
    // KK needs the responder's static key before the first message. XX leaves it unset, because
    // the initiator learns it from the second message.
    noise::HandshakeState raw_initiator(HandshakePattern pattern) const {
        const bool kk = pattern == HandshakePattern::KK;
        return noise::HandshakeState::create(
                   {.pattern = kk ? noise::Pattern::KK : noise::Pattern::XX,
                    .role = noise::Role::Initiator,
                    .local_static = initiator_static,
                    .remote_static = kk ? std::optional(responder_static.public_key()) : std::nullopt})
            .value();
    }
};

// Runs XX up to the third message, which the caller writes; returns the raw initiator.
noise::HandshakeState xx_until_third(const Parties& parties, PeerSession& responder) {
    auto initiator = parties.raw_initiator(HandshakePattern::XX);
    // The first XX message goes out empty, since a responder refuses one with a payload.
    const auto reply = responder.read_handshake_message(write_raw(initiator, {})).value();
    EXPECT_TRUE(reply.has_value());
    // This read is a needed step as well as a check: without it the initiator could not write the
    // third message.
    EXPECT_EQ(read_raw(initiator, reply->bytes()), id_bytes(parties.responder_id));
    return initiator;
}

// An established XX responder and the initiator's transport state.
struct Established {
    // The declaration order matters. Members are initialized from top to bottom, and the lambda
    // for the initiator uses both parties and responder, so those two have to come first.
    Parties parties;
    PeerSession responder = parties.responder(HandshakePattern::XX);
    noise::StatelessTransportState initiator = [this] {
        auto state = xx_until_third(parties, responder);
        const auto third = write_raw(state, id_bytes(parties.initiator_id));
        // The third message ends the handshake, so the call succeeds and holds no reply to send.
        EXPECT_EQ(responder.read_handshake_message(third).value(), std::nullopt);
        // The split is only possible once the third message has been written. The stateless
        // transport takes a nonce with each call, which lets tests pick nonces freely.
        return state.split_stateless().value();
    }();
};

TEST(PeerSession, XXFirstMessageMustCarryNoPayload) {
    const Parties parties;
    struct Row {
        const char* name;
        Bytes payload;
    };
    // A valid id and a single stray byte are both refused with the same error, so the rule is
    // about the payload being there at all and not about what it says.
    const std::vector<Row> rows = {
        {"the initiator's id", id_bytes(parties.initiator_id)},
        {"one byte", text_bytes("x")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both sides are rebuilt for each row, because a refused payload has already moved the
        // Noise state on.
        auto responder = parties.responder(HandshakePattern::XX);
        auto initiator = parties.raw_initiator(HandshakePattern::XX);
        const auto result = responder.read_handshake_message(write_raw(initiator, row.payload));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), P2PError::wire_format(TEXT_PARTICIPANT_IN_INITIAL_XX));
        EXPECT_EQ(result.error().to_string(), "Wire format error: participant UUID in initial XX message");
        // The message was read by Noise before the payload was refused: it stays counted.
        EXPECT_EQ(responder.messages_read(), 1);
        // The refusal comes before a reply is written, so the responder's own id is not given out.
        EXPECT_EQ(responder.messages_written(), 0);
    }
}

TEST(PeerSession, XXEmptyFirstMessageIsAnsweredWithTheResponderId) {
    const Parties parties;
    auto responder = parties.responder(HandshakePattern::XX);
    auto initiator = parties.raw_initiator(HandshakePattern::XX);
    const auto reply = responder.read_handshake_message(write_raw(initiator, {})).value();
    ASSERT_TRUE(reply.has_value());
    // The exact size shows that the reply holds the id text and nothing else beyond what Noise
    // adds.
    EXPECT_EQ(reply->size(), noise::XX_MESSAGE2_OVERHEAD + UUID_TEXT_SIZE);
    EXPECT_EQ(read_raw(initiator, reply->bytes()), id_bytes(parties.responder_id));
    EXPECT_TRUE(responder.handshaking());
    EXPECT_FALSE(responder.established());
    EXPECT_EQ(responder.messages_read(), 1);
    EXPECT_EQ(responder.messages_written(), 1);
    // The initiator has not named itself yet; in XX its id comes with the third message.
    EXPECT_EQ(responder.remote_participant(), std::nullopt);
}

TEST(PeerSession, XXThirdMessagePayloadMustBeACanonicalParticipantId) {
    const Parties parties;
    std::string upper = parties.initiator_id.to_string();
    // The cast to unsigned char is needed because toupper has undefined behavior for negative char
    // values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* name;
        Bytes payload;
    };
    // The version 4 row is well formed apart from the version digit, the 4 that opens its third
    // group. The row of 0xff bytes has the right length, so length alone cannot be what refuses
    // it. A payload of exactly HANDSHAKE_BUFFER_SIZE still fits the buffer and is refused as an
    // id; one byte more fails earlier, inside Noise.
    const std::vector<Row> rows = {
        {"upper case", text_bytes(upper)},
        {"empty", {}},
        {"braces", text_bytes("{" + parties.initiator_id.to_string() + "}")},
        {"version 4", text_bytes("01890a5d-ac96-474b-bcce-b302099a8057")},
        {"not UTF-8", Bytes(UUID_TEXT_SIZE, 0xff)},
        {"1024 bytes", Bytes(HANDSHAKE_BUFFER_SIZE, 'a')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto responder = parties.responder(HandshakePattern::XX);
        auto initiator = xx_until_third(parties, responder);
        const auto result = responder.read_handshake_message(write_raw(initiator, row.payload));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), P2PError::invalid_participant_id());
        EXPECT_EQ(result.error().to_string(), DISPLAY_INVALID_PARTICIPANT_ID);
        // Not promoted: the handshake stays (complete in Noise), and data is refused.
        EXPECT_TRUE(responder.handshaking());
        EXPECT_FALSE(responder.established());
        // The first and third messages both count: Noise read the third one before its payload was
        // refused.
        EXPECT_EQ(responder.messages_read(), 2);
        EXPECT_EQ(responder.remote_participant(), std::nullopt);
        // 32 bytes is longer than the tag, so the refusal comes from the session's state and not
        // from the length.
        EXPECT_EQ(responder.decrypt_on_channel(0, 0, Bytes(32)).error(), P2PError::handshake_not_complete());
    }
}

// The payload is one byte over the limit, so decryption has nowhere to put it and the id check is
// never reached.
TEST(PeerSession, PayloadLargerThanTheHandshakeBufferFailsInNoise) {
    const Parties parties;
    auto responder = parties.responder(HandshakePattern::XX);
    auto initiator = xx_until_third(parties, responder);
    const auto result =
        responder.read_handshake_message(write_raw(initiator, Bytes(HANDSHAKE_BUFFER_SIZE + 1, 'a')));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), P2PError::noise(noise::kBufferTooSmallText));
    EXPECT_EQ(result.error().to_string(), "Noise error: output buffer too small");
    // Only the first message counts. One that fails inside Noise is not counted, unlike one whose
    // payload is refused afterwards.
    EXPECT_EQ(responder.messages_read(), 1);
}

TEST(PeerSession, XXCompletesOnTheThirdMessage) {
    const Parties parties;
    auto responder = parties.responder(HandshakePattern::XX);
    auto initiator = xx_until_third(parties, responder);
    const auto result =
        responder.read_handshake_message(write_raw(initiator, id_bytes(parties.initiator_id)));
    ASSERT_TRUE(result.has_value()) << result.error();
    // An outer success with an empty inner value means the message was taken and nothing is to be
    // sent back.
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_TRUE(responder.established());
    EXPECT_FALSE(responder.handshaking());
    EXPECT_EQ(responder.remote_participant(), parties.initiator_id);
    // In XX this key is learned from the handshake itself, as the responder was given no key to
    // expect.
    EXPECT_EQ(responder.remote_static(), parties.initiator_static.public_key());
    EXPECT_EQ(responder.messages_read(), 2);
    EXPECT_EQ(responder.messages_written(), 1);
}

TEST(PeerSession, AMessageThatFailsInNoiseChangesNothing) {
    const Parties parties;
    auto responder = parties.responder(HandshakePattern::XX);
    auto initiator = xx_until_third(parties, responder);
    // Kept in a variable because writing it advanced the initiator, which could not produce the
    // same message again for the final check.
    const Bytes third = write_raw(initiator, id_bytes(parties.initiator_id));
    // The third XX message consists of the encrypted static key and the encrypted payload, each
    // with its tag. One flipped bit in any byte therefore breaks authentication, and each failed
    // read has to leave the state as it was for the next attempt.
    for (std::size_t i = 0; i < third.size(); ++i) {
        Bytes damaged = third;
        damaged[i] ^= 0x01;
        const auto result = responder.read_handshake_message(damaged);
        ASSERT_FALSE(result.has_value()) << "byte " << i;
        EXPECT_EQ(result.error(), P2PError::noise(noise::kDecryptFailedText)) << "byte " << i;
    }
    // These lengths are all below the size of a third message with an empty payload, so they are
    // refused for their length and not as failed decryption.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, noise::XX_MESSAGE3_OVERHEAD - 1}) {
        const auto result = responder.read_handshake_message(std::span(third).first(length));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), P2PError::noise(noise::kBadMessageLengthText)) << "length " << length;
    }
    EXPECT_EQ(responder.messages_read(), 1);
    EXPECT_TRUE(responder.handshaking());
    // The genuine message still completes the handshake.
    ASSERT_TRUE(responder.read_handshake_message(third).has_value());
    EXPECT_TRUE(responder.established());
}

// One call does it all for the responder: it reads the initiator's id, writes the reply and
// promotes, since KK has no third message.
TEST(PeerSession, KKFirstMessageIsAnsweredAndPromotesAtOnce) {
    const Parties parties;
    auto responder = parties.responder(HandshakePattern::KK);
    auto initiator = parties.raw_initiator(HandshakePattern::KK);
    const auto reply = responder.read_handshake_message(write_raw(initiator, id_bytes(parties.initiator_id)));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_TRUE(reply->has_value());
    EXPECT_TRUE(responder.established());
    EXPECT_EQ(responder.remote_participant(), parties.initiator_id);
    EXPECT_EQ(responder.remote_static(), parties.initiator_static.public_key());
    // The reply is still readable after promotion because it was written with the handshake keys
    // before the switch to transport.
    EXPECT_EQ(read_raw(initiator, (*reply)->bytes()), id_bytes(parties.responder_id));
}

TEST(PeerSession, KKFirstMessageNamingAnotherParticipantIsRefusedBeforeAnyReply) {
    const Parties parties;
    auto responder = parties.responder(HandshakePattern::KK);
    auto initiator = parties.raw_initiator(HandshakePattern::KK);
    // The raw initiator uses the expected static key, so Noise accepts the message. Only the id in
    // the payload is wrong, and the session has to catch that by comparing it with the
    // relationship's participant.
    const auto result =
        responder.read_handshake_message(write_raw(initiator, id_bytes(test::random_participant())));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), P2PError::remote_static_mismatch());
    EXPECT_EQ(result.error().to_string(), DISPLAY_REMOTE_STATIC_MISMATCH);
    // No reply went out, so the id is compared before the second message is written.
    EXPECT_EQ(responder.messages_written(), 0);
    EXPECT_EQ(responder.remote_participant(), std::nullopt);
    EXPECT_FALSE(responder.established());
}

TEST(PeerSession, KKWithoutAnExpectedRemoteStaticIsNotAccepted) {
    const Parties parties;
    for (const bool responder : {true, false}) {
        SCOPED_TRACE(responder ? "responder" : "initiator");
        // Both factories have the same signature, so one pointer can stand for either and the rule
        // is checked for both roles.
        const auto make = responder ? &PeerSession::new_responder : &PeerSession::new_initiator;
        // The participant is given but the key is not, which shows that knowing who the peer
        // should be does not replace the key KK needs.
        const auto session = make(1, parties.address, parties.responder_static, parties.responder_id,
                                  HandshakePattern::KK, {.relationship_participant = parties.initiator_id});
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), P2PError::relationship_not_accepted());
        EXPECT_EQ(session.error().to_string(), DISPLAY_RELATIONSHIP_NOT_ACCEPTED);
    }
}

TEST(PeerSession, NewResponderStartsHandshakingWithChannelZeroOnly) {
    const Parties parties;
    const auto responder = parties.responder(HandshakePattern::KK);
    EXPECT_TRUE(responder.responder());
    EXPECT_EQ(responder.session_id(), 7u);
    EXPECT_EQ(responder.remote_address(), parties.address);
    EXPECT_EQ(responder.pattern(), HandshakePattern::KK);
    EXPECT_TRUE(responder.handshaking());
    EXPECT_EQ(responder.expected_remote_static(), parties.initiator_static.public_key());
    EXPECT_EQ(responder.relationship_participant(), parties.initiator_id);
    // The expected key is known from the start, but remote_static stays empty until a handshake
    // has proved it.
    EXPECT_EQ(responder.remote_static(), std::nullopt);
    ASSERT_NE(responder.channels().get(0), nullptr);
    // Channel 0 exists before any packet arrives, so its last nonce is empty and not zero, which
    // would be a real nonce.
    EXPECT_EQ(responder.channels().get(0)->last_nonce, std::nullopt);
    EXPECT_EQ(responder.channels().get(1), nullptr);
}

// Every identity failure at promotion is RemoteStaticMismatch, and leaves the session dead.
TEST(PeerSession, PromotionFailuresLeaveTheSessionDead) {
    const Parties parties;
    const ParticipantId stranger = test::random_participant();
    struct Row {
        const char* name;
        PeerSession::Peer peer;
    };
    // Each row sets one expectation and leaves the other open, so each failure has a single cause.
    // The first expects a freshly generated key the initiator does not hold, the second a
    // participant other than the one it names.
    const std::vector<Row> rows = {
        {"another static key proved",
         {.expected_remote_static = noise::Keypair::generate().value().public_key()}},
        {"another participant named", {.relationship_participant = stranger}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto responder = parties.responder(HandshakePattern::XX, row.peer);
        auto initiator = xx_until_third(parties, responder);
        const auto result =
            responder.read_handshake_message(write_raw(initiator, id_bytes(parties.initiator_id)));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), P2PError::remote_static_mismatch());
    }
    // A key mismatch is found at promotion: the session is dead from then on.
    auto responder = parties.responder(HandshakePattern::XX, rows[0].peer);
    auto initiator = xx_until_third(parties, responder);
    const Bytes third = write_raw(initiator, id_bytes(parties.initiator_id));
    ASSERT_FALSE(responder.read_handshake_message(third).has_value());
    // A dead session is neither handshaking nor established, so code that tests only one of the
    // two flags cannot tell it from the opposite state.
    EXPECT_FALSE(responder.handshaking());
    EXPECT_FALSE(responder.established());
    EXPECT_EQ(responder.remote_static(), std::nullopt);
    // Even the very same message now gets a state error and not a mismatch, because the handshake
    // it belonged to is gone.
    EXPECT_EQ(responder.read_handshake_message(third).error(), P2PError::handshake_not_complete());
    EXPECT_EQ(responder.write_handshake_message().error(), P2PError::handshake_not_complete());
    EXPECT_EQ(responder.promote_to_transport().error(), P2PError::handshake_not_complete());
    EXPECT_EQ(responder.decrypt_on_channel(0, 0, Bytes(32)).error(), P2PError::handshake_not_complete());
}

TEST(PeerSession, PromotionBeforeTheHandshakeHasProvedAnythingFails) {
    const Parties parties;
    for (const HandshakePattern pattern : {HandshakePattern::XX, HandshakePattern::KK}) {
        SCOPED_TRACE(pattern == HandshakePattern::XX ? "XX" : "KK");
        // XX has proved no key yet; KK knows the key but has read no participant id.
        auto responder = parties.responder(pattern);
        // A failed promotion uses up the handshake. The first call reports the mismatch, and the
        // second finds no handshake left and reports that instead.
        EXPECT_EQ(responder.promote_to_transport().error(), P2PError::remote_static_mismatch());
        EXPECT_FALSE(responder.handshaking());
        EXPECT_FALSE(responder.established());
        EXPECT_EQ(responder.promote_to_transport().error(), P2PError::handshake_not_complete());
    }
}

TEST(PeerSession, ChannelIsTheTopByteOfTheNoiseNonce) {
    // The sides can be const because decrypting changes nothing in the session, so all rows share
    // one handshake.
    const Established sides;
    const Bytes plaintext = text_bytes("on channel 3");
    struct Row {
        const char* name;
        std::uint64_t sender_noise_nonce;
        bool decrypts;
    };
    // The receiver asks for channel 3 and nonce 5, which makes the Noise nonce (3 << 56) | 5. Only
    // a packet sealed under that same 64-bit value opens. A bare 5 is channel 0, and a change in
    // either the channel or the counter fails authentication.
    const std::vector<Row> rows = {
        {"channel 3, nonce 5", (std::uint64_t{3} << 56) | 5, true},
        {"nonce 5 without the channel", 5, false},
        {"channel 3, nonce 6", (std::uint64_t{3} << 56) | 6, false},
        {"channel 4, nonce 5", (std::uint64_t{4} << 56) | 5, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes ciphertext = encrypt_raw(sides.initiator, row.sender_noise_nonce, plaintext);
        const auto result = sides.responder.decrypt_on_channel(3, 5, ciphertext);
        if (row.decrypts) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(copy_of(result->expose()), plaintext);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), P2PError::noise(noise::kDecryptFailedText));
            EXPECT_EQ(result.error().to_string(), "Noise error: decryption failed");
        }
    }
}

TEST(PeerSession, HeaderNonceBitsAboveBit55AreIgnored) {
    const Established sides;
    const Bytes plaintext = text_bytes("high bits");
    const Bytes ciphertext = encrypt_raw(sides.initiator, (std::uint64_t{3} << 56) | 5, plaintext);
    // The top byte of the header nonce is dropped and the channel put in its place. For
    // 0xAB00'0000'0000'0005 the low 56 bits are 5, and with channel 3 on top the result is (3 <<
    // 56) | 5, the nonce the packet was sealed under. The last value has 1 in its top byte and
    // still opens on channel 3.
    for (const std::uint64_t header_nonce : std::vector<std::uint64_t>{
             5, 0xAB00'0000'0000'0005ULL, 0xFF00'0000'0000'0005ULL, 0x0100'0000'0000'0005ULL}) {
        SCOPED_TRACE(header_nonce);
        const auto result = sides.responder.decrypt_on_channel(3, header_nonce, ciphertext);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(copy_of(result->expose()), plaintext);
    }
    EXPECT_EQ(channel_nonce(3, 0xAB00'0000'0000'0005ULL), (std::uint64_t{3} << 56) | 5);
    // The upper end of both parts: channel 0xFF over 56 set bits gives a value with all 64 bits
    // set.
    EXPECT_EQ(channel_nonce(0xFF, ~std::uint64_t{0}), ~std::uint64_t{0});
}

TEST(PeerSession, PacketsDecryptAgainAndInAnyOrder) {
    const Established sides;
    std::vector<Bytes> ciphertexts;
    for (std::uint64_t nonce = 0; nonce < 4; ++nonce) {
        ciphertexts.push_back(
            encrypt_raw(sides.initiator, nonce, text_bytes("packet " + std::to_string(nonce))));
    }
    // Packets 1 and 3 are opened twice and the order is mixed. Decryption keeps no record of
    // nonces, so a caller that must refuse repeats needs a separate check, such as the one
    // ReplayGuard makes.
    for (const std::uint64_t nonce : {3, 1, 1, 0, 2, 3}) {
        const auto result = sides.responder.decrypt_on_channel(0, nonce, ciphertexts[nonce]);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(copy_of(result->expose()), text_bytes("packet " + std::to_string(nonce)));
    }
}

TEST(PeerSession, CiphertextLengthsAroundTheTag) {
    const Established sides;
    // An empty plaintext leaves just the tag, which makes this the shortest ciphertext that can be
    // valid.
    const Bytes empty_message = encrypt_raw(sides.initiator, 0, {});
    ASSERT_EQ(empty_message.size(), NOISE_TAG_SIZE);
    const auto empty = sides.responder.decrypt_on_channel(0, 0, empty_message);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->empty());
    // Anything shorter than the tag is refused for its length, and the error differs from that of
    // a full-size packet that fails to decrypt.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, NOISE_TAG_SIZE - 1}) {
        const auto result = sides.responder.decrypt_on_channel(0, 0, Bytes(length));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), P2PError::noise(noise::kBadMessageLengthText)) << length;
    }
    // A failure leaves the session usable.
    EXPECT_TRUE(sides.responder.decrypt_on_channel(0, 0, empty_message).has_value());
}

TEST(PeerSession, DecryptWhileHandshakingIsRefused) {
    const Parties parties;
    const auto responder = parties.responder(HandshakePattern::XX);
    // 40 bytes would be long enough for a packet, so the error can only come from the unfinished
    // handshake.
    const auto result = responder.decrypt_on_channel(0, 0, Bytes(40));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), P2PError::handshake_not_complete());
    EXPECT_EQ(result.error().to_string(), "Handshake not complete");
}

TEST(PeerSession, EstablishedSessionAnswersHandshakeMessagesWithHandshakeNotComplete) {
    Established sides;
    // A late or repeated handshake message gets an error but must not knock an established session
    // out of its state.
    EXPECT_EQ(sides.responder.read_handshake_message(Bytes(64)).error(), P2PError::handshake_not_complete());
    EXPECT_EQ(sides.responder.write_handshake_message().error(), P2PError::handshake_not_complete());
    EXPECT_TRUE(sides.responder.established());
}

// Our own initiator sessions against our responder sessions: the payload rules of both sides.
class SessionPairTest : public testing::TestWithParam<HandshakePattern> {};

// The last argument names the instances XX and KK, so a failed run shows the pattern and not an
// index.
INSTANTIATE_TEST_SUITE_P(Patterns, SessionPairTest,
                         testing::Values(HandshakePattern::XX, HandshakePattern::KK),
                         [](const testing::TestParamInfo<HandshakePattern>& param) {
                             return param.param == HandshakePattern::XX ? "XX" : "KK";
                         });

TEST_P(SessionPairTest, InitiatorAndResponderSessionsAgree) {
    const HandshakePattern pattern = GetParam();
    const Parties parties;
    auto responder = parties.responder(pattern);
    // The KK initiator has to be given the responder's key, since the factory refuses KK without
    // one. The XX initiator expects only a participant and learns the key from the second message.
    const PeerSession::Peer toward_responder = {
        .expected_remote_static = pattern == HandshakePattern::KK
                                      ? std::optional(parties.responder_static.public_key())
                                      : std::nullopt,
        .relationship_participant = parties.responder_id};
    auto initiator = PeerSession::new_initiator(7, parties.address, parties.initiator_static,
                                                parties.initiator_id, pattern, toward_responder)
                         .value();
    EXPECT_FALSE(initiator.responder());

    const auto first = initiator.write_handshake_message().value();
    // XX: the first message carries nothing but the ephemeral key; KK: the initiator's id.
    EXPECT_EQ(first.size(), pattern == HandshakePattern::XX ? noise::XX_MESSAGE1_OVERHEAD
                                                            : noise::KK_MESSAGE1_OVERHEAD + UUID_TEXT_SIZE);
    auto second = responder.read_handshake_message(first.bytes()).value();
    ASSERT_TRUE(second.has_value());
    auto third = initiator.read_handshake_message(second->bytes());
    ASSERT_TRUE(third.has_value()) << third.error();
    // The two patterns finish differently. In XX the initiator is established by writing the third
    // message, which the responder still has to read. In KK reading the second message ends the
    // handshake, so there is nothing left to send.
    if (pattern == HandshakePattern::XX) {
        ASSERT_TRUE(third->has_value());
        EXPECT_EQ((*third)->size(), noise::XX_MESSAGE3_OVERHEAD + UUID_TEXT_SIZE);
        EXPECT_EQ(responder.read_handshake_message((*third)->bytes()).value(), std::nullopt);
    } else {
        EXPECT_EQ(*third, std::nullopt);
    }
    ASSERT_TRUE(initiator.established());
    ASSERT_TRUE(responder.established());
    EXPECT_EQ(initiator.remote_participant(), parties.responder_id);
    EXPECT_EQ(responder.remote_participant(), parties.initiator_id);
    EXPECT_EQ(initiator.remote_static(), parties.responder_static.public_key());
    EXPECT_EQ(responder.remote_static(), parties.initiator_static.public_key());

    // Both directions, on a channel other than 0.
    const Bytes ping = text_bytes("ping");
    // The buffer has room for exactly the plaintext and the tag, and the second encryption
    // overwrites the first. Using channel 3 and nonce 9 in both directions does not reuse a nonce
    // under one key, because Noise gives each direction its own key.
    Bytes buffer(ping.size() + NOISE_TAG_SIZE);
    ASSERT_EQ(initiator.encrypt_on_channel(3, 9, ping, buffer).value(), buffer.size());
    EXPECT_EQ(copy_of(responder.decrypt_on_channel(3, 9, buffer).value().expose()), ping);
    ASSERT_EQ(responder.encrypt_on_channel(3, 9, ping, buffer).value(), buffer.size());
    EXPECT_EQ(copy_of(initiator.decrypt_on_channel(3, 9, buffer).value().expose()), ping);
}

// The responder's key is the right one and only its id differs from what the initiator expects.
// The id comes with the second message in both patterns, so the initiator finds the mismatch
// there.
TEST_P(SessionPairTest, InitiatorRefusesAResponderNamingAnotherParticipant) {
    const HandshakePattern pattern = GetParam();
    const Parties parties;
    auto responder = parties.responder(pattern);
    auto initiator = PeerSession::new_initiator(
                         7, parties.address, parties.initiator_static, parties.initiator_id, pattern,
                         {.expected_remote_static = pattern == HandshakePattern::KK
                                                        ? std::optional(parties.responder_static.public_key())
                                                        : std::nullopt,
                          .relationship_participant = test::random_participant()})
                         .value();
    // The responder sees nothing wrong at this point. Under KK it is already established when it
    // replies, so the refusal leaves the two sides in different states.
    const auto second = responder.read_handshake_message(initiator.write_handshake_message().value().bytes());
    ASSERT_TRUE(second.has_value() && second->has_value());
    const auto result = initiator.read_handshake_message((*second)->bytes());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), P2PError::remote_static_mismatch());
    EXPECT_FALSE(initiator.established());
}

TEST(PeerSession, XXInitiatorRefusesAResponderProvingAnotherKey) {
    const Parties parties;
    auto responder = parties.responder(HandshakePattern::XX);
    auto initiator =
        PeerSession::new_initiator(
            7, parties.address, parties.initiator_static, parties.initiator_id, HandshakePattern::XX,
            {.expected_remote_static = noise::Keypair::generate().value().public_key()})
            .value();
    const auto second = responder.read_handshake_message(initiator.write_handshake_message().value().bytes());
    ASSERT_TRUE(second.has_value() && second->has_value());
    // The third message is written, then promotion refuses the key and the message is dropped.
    const auto result = initiator.read_handshake_message((*second)->bytes());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), P2PError::remote_static_mismatch());
    // The first and third messages both count as written, although the third was never handed to
    // the caller.
    EXPECT_EQ(initiator.messages_written(), 2);
    EXPECT_FALSE(initiator.handshaking());
    EXPECT_FALSE(initiator.established());
}

TEST(PeerSession, NoiseErrorsCarryTheNoiseTexts) {
    // Each listed error has to keep its own text behind the common prefix, so a log line still
    // tells which Noise step failed.
    for (const auto error :
         {noise::Error::DecryptFailed, noise::Error::BadMessageLength, noise::Error::BufferTooSmall,
          noise::Error::WrongState, noise::Error::InvalidDh, noise::Error::NonceExhausted,
          noise::Error::BadConfig, noise::Error::RandomFailed, noise::Error::CryptoFailed}) {
        const P2PError mapped = noise_error(error);
        EXPECT_EQ(mapped.kind(), P2PError::Kind::Noise);
        EXPECT_EQ(mapped.to_string(), std::string(DISPLAY_NOISE) + std::string(noise::error_text(error)));
    }
}

}  // namespace
}  // namespace zvm::p2p
