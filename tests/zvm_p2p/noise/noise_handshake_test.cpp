// The handshake along its edges: damaged and cut messages, wrong prologue, wrong static key,
// low-order ephemerals, calls out of turn, size limits, and when the peer's static key is known.
// The published vectors are in noise_vectors_test.cpp.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/noise_pair.hpp"
#include "zvm_p2p/noise/noise.hpp"

namespace zvm::p2p::noise {
namespace {

using test::Bytes;
using test::bytes_of;
using test::NoisePair;

// GoogleTest appends this to the test name, where it must be unique and may not contain spaces or
// punctuation such as a dash.
std::string pattern_name(const testing::TestParamInfo<Pattern>& info) {
    return info.param == Pattern::XX ? "XX" : "KK";
}

class NoiseHandshakeTest : public testing::TestWithParam<Pattern> {
protected:
    // Only the first XX message is not authenticated: it is an ephemeral key and a clear payload.
    static bool authenticated(Pattern pattern, std::size_t index) {
        return !(pattern == Pattern::XX && index == 0);
    }
};

// Runs each TEST_P below once with XX and once with KK. Tests that concern one pattern, or that
// choose their own, are plain TESTs.
INSTANTIATE_TEST_SUITE_P(Patterns, NoiseHandshakeTest, testing::Values(Pattern::XX, Pattern::KK),
                         pattern_name);

TEST_P(NoiseHandshakeTest, BothSidesAgreeAndTransportWorksBothWays) {
    auto pair = NoisePair::create(GetParam());
    // XX has three messages and KK two. The reader has to return the text that the pair's writer
    // put in, "payload 0" for the first message.
    for (std::size_t i = 0; i < NoisePair::message_count(GetParam()); ++i) {
        const Bytes message = pair.write(i);
        EXPECT_EQ(pair.read(i, message).value(), bytes_of("payload " + std::to_string(i)));
    }
    ASSERT_EQ(pair.initiator.next_step(), Step::Split);
    ASSERT_EQ(pair.responder.next_step(), Step::Split);
    // Equal hashes mean that both sides mixed in the same names, keys and ciphertexts in the same
    // order.
    EXPECT_TRUE(std::ranges::equal(pair.initiator.handshake_hash(), pair.responder.handshake_hash()));
    // The remote keys are read before the split, because a split handshake no longer gives them
    // out.
    EXPECT_EQ(pair.initiator.remote_static(), pair.responder_static.public_key());
    EXPECT_EQ(pair.responder.remote_static(), pair.initiator_static.public_key());

    auto initiator = pair.initiator.split().value();
    auto responder = pair.responder.split().value();
    // Large enough for these messages: 4 bytes of text plus the 16-byte tag make 20. The resize to
    // the returned length then cuts off the unused rest, so the reader gets exactly the message.
    Bytes message(64);
    Bytes payload(64);
    const Bytes ping = bytes_of("ping");
    message.resize(initiator.write_message(ping, message).value());
    payload.resize(responder.read_message(message, payload).value());
    EXPECT_EQ(payload, ping);
    const Bytes pong = bytes_of("pong");
    // Both buffers were cut to the previous result, so they are grown again before they serve as
    // output for the answer.
    message.resize(64);
    payload.resize(64);
    message.resize(responder.write_message(pong, message).value());
    payload.resize(initiator.read_message(message, payload).value());
    EXPECT_EQ(payload, pong);
}

TEST_P(NoiseHandshakeTest, MessagesHaveTheDocumentedSizes) {
    const std::vector<std::size_t> overheads =
        GetParam() == Pattern::XX
            ? std::vector<std::size_t>{XX_MESSAGE1_OVERHEAD, XX_MESSAGE2_OVERHEAD, XX_MESSAGE3_OVERHEAD}
            : std::vector<std::size_t>{KK_MESSAGE1_OVERHEAD, KK_MESSAGE2_OVERHEAD};
    auto pair = NoisePair::create(GetParam());
    for (std::size_t i = 0; i < overheads.size(); ++i) {
        // Asked before the message is written or read, since the answer depends on the step that
        // is due. Both sides have to name the same number for the same message.
        EXPECT_EQ(pair.writer(i).next_message_overhead().value(), overheads[i]) << i;
        EXPECT_EQ(pair.reader(i).next_message_overhead().value(), overheads[i]) << i;
        const Bytes message = pair.write(i);
        // Payload "payload 0" is 9 characters long, so the first message is its overhead plus 9
        // bytes.
        EXPECT_EQ(message.size(), overheads[i] + ("payload " + std::to_string(i)).size()) << i;
        ASSERT_TRUE(pair.read(i, message).has_value());
    }
}

TEST(NoiseHandshake, PeerStaticKeyIsKnownOnlyOnceItHasBeenRead) {
    auto xx = NoisePair::create(Pattern::XX);
    const Bytes first = xx.write(0);
    ASSERT_TRUE(xx.read(0, first).has_value());
    // The first XX message brings the initiator's ephemeral key and no static key, so the
    // responder still does not know who is calling.
    EXPECT_FALSE(xx.responder.remote_static().has_value());
    const Bytes second = xx.write(1);
    EXPECT_FALSE(xx.initiator.remote_static().has_value());
    ASSERT_TRUE(xx.read(1, second).has_value());
    EXPECT_EQ(xx.initiator.remote_static(), xx.responder_static.public_key());
    const Bytes third = xx.write(2);
    // Writing the third message changes nothing at the responder; its knowledge comes from the
    // read on the next line.
    EXPECT_FALSE(xx.responder.remote_static().has_value());
    ASSERT_TRUE(xx.read(2, third).has_value());
    EXPECT_EQ(xx.responder.remote_static(), xx.initiator_static.public_key());

    // KK names both static keys before the first message.
    auto kk = NoisePair::create(Pattern::KK);
    EXPECT_EQ(kk.initiator.remote_static(), kk.responder_static.public_key());
    EXPECT_EQ(kk.responder.remote_static(), kk.initiator_static.public_key());
}

// Flips one bit at a time, low and high, in every byte of every handshake message. The reader of an
// authenticated message refuses it and stays as it was, so the genuine message still completes the
// handshake afterwards. The first XX message has no protection: its damage is caught by the
// initiator when it reads the responder's answer.
TEST_P(NoiseHandshakeTest, EveryFlippedBitIsRefused) {
    const Pattern pattern = GetParam();
    for (std::size_t m = 0; m < NoisePair::message_count(pattern); ++m) {
        // A new pair for each message position. The messages before m are played undamaged, so
        // that the reader stands exactly at message m.
        auto pair = NoisePair::create(pattern);
        for (std::size_t i = 0; i < m; ++i) ASSERT_TRUE(pair.read(i, pair.write(i)).has_value());
        const Bytes message = pair.write(m);
        for (std::size_t at = 0; at < message.size(); ++at) {
            // The two masks hit the lowest and the highest bit. In the last byte of an ephemeral
            // key the highest bit is one that X25519 ignores, so the shared secret is unchanged
            // there; the flip is still caught because the handshake hash covers the key bytes as
            // sent.
            for (const std::uint8_t mask : {0x01, 0x80}) {
                SCOPED_TRACE("message " + std::to_string(m) + " byte " + std::to_string(at) + " mask " +
                             std::to_string(mask));
                Bytes damaged = message;
                damaged[at] ^= mask;
                if (authenticated(pattern, m)) {
                    const auto result = pair.read(m, damaged);
                    ASSERT_FALSE(result.has_value());
                    EXPECT_EQ(result.error(), Error::DecryptFailed);
                    // The same reader serves for the whole loop, so a failed read that moved its
                    // state would also break the following rounds.
                    EXPECT_EQ(pair.reader(m).next_step(), Step::Read);
                } else {
                    // A throwaway responder with the same static key, because it accepts the
                    // damaged message and moves on. pair.responder has to stay at its first step
                    // for the genuine message after the loop.
                    auto responder = HandshakeState::create({.pattern = pattern,
                                                             .role = Role::Responder,
                                                             .local_static = pair.responder_static})
                                         .value();
                    Bytes payload(MAX_MESSAGE_LEN);
                    ASSERT_TRUE(responder.read_message(damaged, payload).has_value());
                    Bytes answer(MAX_MESSAGE_LEN);
                    answer.resize(responder.write_message({}, answer).value());
                    // The responder hashed the damaged message and the initiator the one it sent.
                    // Their hashes differ, so the first tag in the answer does not verify.
                    const auto result = pair.initiator.read_message(answer, payload);
                    ASSERT_FALSE(result.has_value());
                    EXPECT_EQ(result.error(), Error::DecryptFailed);
                    EXPECT_EQ(pair.initiator.next_step(), Step::Read);
                }
            }
        }
        // The genuine message comes last, after the failed reads, and the rest of the handshake is
        // then played to its end.
        ASSERT_TRUE(pair.read(m, message).has_value());
        pair.complete(m + 1);
        EXPECT_TRUE(std::ranges::equal(pair.initiator.handshake_hash(), pair.responder.handshake_hash()));
    }
}

// Cuts every handshake message at every length, and adds a byte: refused, reader unchanged.
TEST_P(NoiseHandshakeTest, EveryCutOrExtendedMessageIsRefused) {
    const Pattern pattern = GetParam();
    for (std::size_t m = 0; m < NoisePair::message_count(pattern); ++m) {
        auto pair = NoisePair::create(pattern);
        for (std::size_t i = 0; i < m; ++i) ASSERT_TRUE(pair.read(i, pair.write(i)).has_value());
        const Bytes message = pair.write(m);
        // Taken from the reader before the loop, while message m is due. It separates the two
        // errors expected below.
        const std::size_t overhead = pair.reader(m).next_message_overhead().value();
        std::vector<Bytes> damaged;
        for (std::size_t length = 0; length < message.size(); ++length) {
            // A shorter clear payload still makes a valid first XX message.
            if (!authenticated(pattern, m) && length >= overhead) continue;
            damaged.emplace_back(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length));
        }
        // An extra byte is tried on authenticated messages alone. On the first XX message it would
        // simply be one more byte of clear payload.
        if (authenticated(pattern, m)) {
            damaged.push_back(message);
            damaged.back().push_back(0);
        }
        for (const Bytes& bad : damaged) {
            SCOPED_TRACE("message " + std::to_string(m) + " length " + std::to_string(bad.size()));
            const auto result = pair.read(m, bad);
            ASSERT_FALSE(result.has_value());
            // Below the overhead there is no room for the keys and tags, which is a length error.
            // From the overhead upwards the parts can be cut out, but the tag no longer fits the
            // bytes. With a payload of 9, cuts that leave 0 to 8 payload bytes and the extended
            // message all end in DecryptFailed.
            EXPECT_EQ(result.error(), bad.size() < overhead ? Error::BadMessageLength : Error::DecryptFailed);
            EXPECT_EQ(pair.reader(m).next_step(), Step::Read);
        }
        ASSERT_TRUE(pair.read(m, message).has_value());
    }
}

// Low-order points (u-coordinates, little-endian), with which X25519 gives the all-zero output.
const std::vector<std::string> kLowOrderPoints = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000080",
};

// Expects two hex digits per key byte, in the order of the key: byte 3 comes from characters 6 and
// 7. std::stoul throws if it finds no digit, so a malformed entry stops the test.
PublicKey point(const std::string& hex) {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return key;
}

// Replaces the ephemeral key at the front of each message that starts with one.
TEST_P(NoiseHandshakeTest, LowOrderEphemeralIsRefusedWithInvalidDh) {
    const Pattern pattern = GetParam();
    for (const auto& hex : kLowOrderPoints) {
        for (std::size_t m = 0; m < 2; ++m) {  // messages 1 and 2 begin with e in both patterns
            SCOPED_TRACE(hex + " in message " + std::to_string(m));
            auto pair = NoisePair::create(pattern);
            for (std::size_t i = 0; i < m; ++i) ASSERT_TRUE(pair.read(i, pair.write(i)).has_value());
            Bytes message = pair.write(m);
            const PublicKey low = point(hex);
            // Overwrites the key in the finished message. The tag was made for the original key,
            // so the message is wrong in two ways, and the expected InvalidDh shows that the bad
            // shared secret is reported before a tag is checked.
            std::copy(low.begin(), low.end(), message.begin());
            if (authenticated(pattern, m)) {
                const auto result = pair.read(m, message);
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), Error::InvalidDh);
                EXPECT_EQ(pair.reader(m).next_step(), Step::Read);
            } else {
                // The first XX message only carries e; the responder's ee refuses it.
                ASSERT_TRUE(pair.read(m, message).has_value());
                Bytes answer(MAX_MESSAGE_LEN);
                const auto result = pair.responder.write_message({}, answer);
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), Error::InvalidDh);
                // The failed write must not count as done: the responder still has its message to
                // write.
                EXPECT_EQ(pair.responder.next_step(), Step::Write);
            }
        }
    }
}

TEST(NoiseHandshake, DifferentProloguesFailAtTheFirstAuthenticatedRead) {
    struct Row {
        Pattern pattern;
        std::size_t failing_message;
    };
    // The index is that of the first message with a tag. In XX the first message has none, so it
    // is still read despite the different prologues and the failure comes one message later.
    for (const Row row : {Row{Pattern::XX, 1}, Row{Pattern::KK, 0}}) {
        SCOPED_TRACE(row.pattern == Pattern::XX ? "XX" : "KK");
        const Bytes ours = bytes_of("zvm prologue");
        // Same length as ours and different in the last letter, so a comparison of lengths alone
        // would not notice it.
        const Bytes theirs = bytes_of("zvm prologuf");
        auto pair =
            NoisePair::create(row.pattern, {.initiator_prologue = ours, .responder_prologue = theirs});
        for (std::size_t i = 0; i < row.failing_message; ++i)
            ASSERT_TRUE(pair.read(i, pair.write(i)).has_value());
        const auto result = pair.read(row.failing_message, pair.write(row.failing_message));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), Error::DecryptFailed);
    }
}

// h after Initialize, recomputed here with libsodium's BLAKE2b-512 from its definition: the padded
// protocol name, MixHash(prologue), then the KK pre-messages (initiator's static key first), for an
// empty prologue and a given one, on both sides.
TEST(NoiseHandshake, InitialHashFollowsNamePrologueAndPreMessages) {
    const Keypair initiator_static = Keypair::generate().value();
    const Keypair responder_static = Keypair::generate().value();
    // MixHash: h becomes the hash of h followed by data. h serves as input and output, which works
    // because update has taken it in before final writes to it. The null key of length 0 selects
    // the unkeyed hash.
    const auto mix = [](std::array<std::uint8_t, HASHLEN>& h, std::span<const std::uint8_t> data) {
        crypto_generichash_blake2b_state state;
        crypto_generichash_blake2b_init(&state, nullptr, 0, HASHLEN);
        crypto_generichash_blake2b_update(&state, h.data(), h.size());
        crypto_generichash_blake2b_update(&state, data.data(), data.size());
        crypto_generichash_blake2b_final(&state, h.data(), h.size());
    };
    for (const Pattern pattern : {Pattern::XX, Pattern::KK}) {
        for (const Bytes& prologue : {Bytes{}, bytes_of("zvm prologue")}) {
            for (const Role role : {Role::Initiator, Role::Responder}) {
                SCOPED_TRACE(std::string(protocol_name(pattern)) + " prologue " +
                             std::to_string(prologue.size()) +
                             (role == Role::Initiator ? " initiator" : " responder"));
                // Starts as zeros, so copying the name to the front leaves it padded. Noise pads a
                // name of up to HASHLEN bytes this way and hashes only longer ones.
                std::array<std::uint8_t, HASHLEN> expected{};
                const std::string_view name = protocol_name(pattern);
                std::copy(name.begin(), name.end(), expected.begin());
                // Done for the empty prologue too: hashing h with nothing after it still gives a
                // new h, so leaving the step out would change the result.
                mix(expected, prologue);
                if (pattern == Pattern::KK) {
                    // The order follows the roles, not the side that computes: the responder also
                    // mixes the initiator's key first. Otherwise the two sides would start from
                    // different hashes.
                    mix(expected, initiator_static.public_key());
                    mix(expected, responder_static.public_key());
                }
                const bool initiator = role == Role::Initiator;
                std::optional<PublicKey> remote;
                // Stays empty for XX, where create refuses a remote key given in advance.
                if (pattern == Pattern::KK)
                    remote = (initiator ? responder_static : initiator_static).public_key();
                const auto state =
                    HandshakeState::create({.pattern = pattern,
                                            .role = role,
                                            .local_static = initiator ? initiator_static : responder_static,
                                            .prologue = prologue,
                                            .remote_static = remote})
                        .value();
                EXPECT_TRUE(std::ranges::equal(state.handshake_hash(), expected));
            }
        }
    }
}

TEST(NoiseHandshake, KKWithAWrongStaticKeyFailsAtTheFirstMessage) {
    const PublicKey stranger = Keypair::generate().value().public_key();
    // The mistake is tried on one side at a time. In both cases the static keys mixed into the
    // hash, and the secrets derived from them, differ between the sides, so the tag of the first
    // message fails at the responder.
    for (const bool initiator_is_wrong : {true, false}) {
        SCOPED_TRACE(initiator_is_wrong ? "initiator expects another responder"
                                        : "responder expects another initiator");
        test::NoisePairOptions options;
        (initiator_is_wrong ? options.initiator_remote_static : options.responder_remote_static) = stranger;
        auto pair = NoisePair::create(Pattern::KK, options);
        const auto result = pair.read(0, pair.write(0));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), Error::DecryptFailed);
    }
}

TEST(NoiseHandshake, ConfigurationMustMatchThePattern) {
    const Keypair local = Keypair::generate().value();
    const PublicKey remote = Keypair::generate().value().public_key();
    struct Row {
        Pattern pattern;
        Role role;
        std::optional<PublicKey> remote_static;
    };
    // KK cannot start without the remote key, and XX learns it during the handshake and must not
    // be given one. Both roles are tried for both patterns.
    for (const auto& row :
         {Row{Pattern::KK, Role::Initiator, std::nullopt}, Row{Pattern::KK, Role::Responder, std::nullopt},
          Row{Pattern::XX, Role::Initiator, remote}, Row{Pattern::XX, Role::Responder, remote}}) {
        const auto state = HandshakeState::create({.pattern = row.pattern,
                                                   .role = row.role,
                                                   .local_static = local,
                                                   .remote_static = row.remote_static});
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error(), Error::BadConfig);
    }
}

// Every call that is not due fails with WrongState and changes nothing.
TEST_P(NoiseHandshakeTest, CallsOutOfTurnFailWithWrongState) {
    const Pattern pattern = GetParam();
    Bytes buffer(MAX_MESSAGE_LEN);
    // The content is irrelevant: the expected WrongState has to come before any look at the length
    // or the bytes.
    const Bytes some_message(200, 0x11);
    // Takes the step that is due and tries the calls that belong to other steps. Reading
    // next_step() before and after shows that the refusals left the state where it was.
    const auto refuses_all_but = [&](HandshakeState& state, Step due) {
        const Step before = state.next_step();
        ASSERT_EQ(before, due);
        if (due != Step::Write) {
            EXPECT_EQ(state.write_message({}, buffer).error(), Error::WrongState);
        }
        if (due != Step::Read) {
            EXPECT_EQ(state.read_message(some_message, buffer).error(), Error::WrongState);
        }
        if (due != Step::Split) {
            EXPECT_EQ(state.split().error(), Error::WrongState);
            EXPECT_EQ(state.split_stateless().error(), Error::WrongState);
        }
        // An overhead belongs to a message that is still to come, so it is defined while a write
        // or read is due and not after the last one.
        if (due == Step::Split || due == Step::Finished) {
            EXPECT_EQ(state.next_message_overhead().error(), Error::WrongState);
        }
        EXPECT_EQ(state.next_step(), before);
    };

    auto pair = NoisePair::create(pattern);
    refuses_all_but(pair.initiator, Step::Write);
    refuses_all_but(pair.responder, Step::Read);
    for (std::size_t i = 0; i < NoisePair::message_count(pattern); ++i) {
        // Writer and reader swap with each message, so both sides are checked in both turns. The
        // genuine exchange follows the refused calls and has to succeed.
        refuses_all_but(pair.writer(i), Step::Write);
        refuses_all_but(pair.reader(i), Step::Read);
        ASSERT_TRUE(pair.read(i, pair.write(i)).has_value());
    }
    refuses_all_but(pair.initiator, Step::Split);
    refuses_all_but(pair.responder, Step::Split);

    ASSERT_TRUE(pair.initiator.split().has_value());
    refuses_all_but(pair.initiator, Step::Finished);
    // The split uses up the handshake, and the remote key goes with it. A caller who needs the key
    // has to take it before.
    EXPECT_FALSE(pair.initiator.remote_static().has_value());

    // A moved-from handshake is finished too.
    HandshakeState taken = std::move(pair.responder);
    // Uses the moved-from object on purpose: the move has to leave it in a defined, finished state
    // while the new object takes over the pending split.
    refuses_all_but(pair.responder, Step::Finished);
    EXPECT_EQ(taken.next_step(), Step::Split);
    // Either kind of split ends the handshake, so a second one of either kind is refused
    // afterwards.
    EXPECT_TRUE(taken.split_stateless().has_value());
    refuses_all_but(taken, Step::Finished);
}

TEST(NoiseHandshake, MessageSizeLimitsAndShortBuffers) {
    auto pair = NoisePair::create(Pattern::XX);
    Bytes message(MAX_MESSAGE_LEN + 1);
    // The largest payload that fits one first message, and one byte more.
    const Bytes too_big(MAX_MESSAGE_LEN - XX_MESSAGE1_OVERHEAD + 1, 0x42);
    const std::span<const std::uint8_t> largest = std::span(too_big).first(too_big.size() - 1);
    EXPECT_EQ(pair.initiator.write_message(too_big, message).error(), Error::BadMessageLength);
    // The payload is fine here and the output buffer one byte short, which must give a different
    // error from a payload that is too long.
    EXPECT_EQ(pair.initiator.write_message(largest, std::span(message).first(MAX_MESSAGE_LEN - 1)).error(),
              Error::BufferTooSmall);
    // Succeeds after two refused calls, so those must not have used up the writer's turn. The
    // result fills the message to the limit exactly.
    ASSERT_EQ(pair.initiator.write_message(largest, message).value(), MAX_MESSAGE_LEN);
    message.resize(MAX_MESSAGE_LEN);

    Bytes payload(largest.size());
    // One byte over the limit for a whole message, refused by its length although this first
    // message has no tag that could fail.
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_EQ(pair.responder.read_message(longer, payload).error(), Error::BadMessageLength);
    // The message is valid and the payload buffer one byte short. The next read gets the same
    // message with enough room and has to succeed, so this refusal must leave the reader
    // unchanged.
    EXPECT_EQ(pair.responder.read_message(message, std::span(payload).first(payload.size() - 1)).error(),
              Error::BufferTooSmall);
    ASSERT_EQ(pair.responder.read_message(message, payload).value(), largest.size());
    EXPECT_TRUE(std::ranges::equal(payload, largest));
    // Plays the remaining messages, from index 1. Equal hashes at the end show that the refused
    // calls left no trace on either side.
    pair.complete(1);
    EXPECT_TRUE(std::ranges::equal(pair.initiator.handshake_hash(), pair.responder.handshake_hash()));
}

}  // namespace
}  // namespace zvm::p2p::noise
