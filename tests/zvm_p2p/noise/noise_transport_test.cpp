// Transport after the handshake: counter mode, the stateless mode with an explicit nonce per
// message, the Noise nonce encoding, the reserved nonce, length limits and damaged messages.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/noise_pair.hpp"
#include "zvm_p2p/noise/noise.hpp"

namespace zvm::p2p::noise {
namespace {

using test::Bytes;
using test::bytes_of;
using test::NoisePair;

// The two ends of one finished handshake, so what one end writes the other can read.
struct Established {
    TransportState initiator;
    TransportState responder;
};

struct EstablishedStateless {
    StatelessTransportState initiator;
    StatelessTransportState responder;
};

// Runs the whole handshake before splitting, because transport keys exist only once the last
// message has been processed. A failed split makes value() throw, which fails the calling test.
Established established(Pattern pattern = Pattern::XX) {
    auto pair = NoisePair::create(pattern);
    pair.complete();
    return {pair.initiator.split().value(), pair.responder.split().value()};
}

// Same path as established(), but each end is split into the form that takes its nonce from the
// caller.
EstablishedStateless established_stateless(Pattern pattern = Pattern::XX) {
    auto pair = NoisePair::create(pattern);
    pair.complete();
    return {pair.initiator.split_stateless().value(), pair.responder.split_stateless().value()};
}

// The output buffer has exactly the size needed, payload plus tag, so each use also checks that
// write_message accepts a buffer with no spare room and reports its full length.
Bytes seal(const StatelessTransportState& side, std::uint64_t nonce, std::span<const std::uint8_t> payload) {
    Bytes message(payload.size() + TAGLEN);
    EXPECT_EQ(side.write_message(nonce, payload, message).value(), message.size());
    return message;
}

// Returns the error instead of failing the test, so callers can check refusals too. For input
// shorter than a tag the buffer is empty; a plain subtraction would wrap around to a huge unsigned
// size.
Result<Bytes> open(const StatelessTransportState& side, std::uint64_t nonce,
                   std::span<const std::uint8_t> message) {
    Bytes payload(message.size() >= TAGLEN ? message.size() - TAGLEN : 0);
    auto length = side.read_message(nonce, message, payload);
    if (!length) return std::unexpected(length.error());
    payload.resize(*length);
    return payload;
}

TEST(NoiseTransport, CounterModeNumbersEachDirectionAndRefusesReplays) {
    auto [initiator, responder] = established();
    std::vector<Bytes> messages;
    for (int i = 0; i < 3; ++i) {
        Bytes message(64);
        // The 64 bytes are only room to write in. The message is then cut to its real length: "m0"
        // becomes 2 bytes plus the 16-byte tag, 18 in all.
        message.resize(initiator.write_message(bytes_of("m" + std::to_string(i)), message).value());
        messages.push_back(message);
    }
    // The counter names the next nonce to use, so it reads 3 after messages 0, 1 and 2.
    EXPECT_EQ(initiator.sending_nonce(), 3u);
    EXPECT_EQ(responder.receiving_nonce(), 0u);
    Bytes payload(64);
    // Out of order: message 1 does not decrypt under nonce 0, and the counter stays.
    EXPECT_EQ(responder.read_message(messages[1], payload).error(), Error::DecryptFailed);
    EXPECT_EQ(responder.receiving_nonce(), 0u);
    // Reading from message 0 in order still works after the refused attempt, which shows that a
    // failed read does not cost the receiver its place.
    for (int i = 0; i < 3; ++i) {
        const auto length = responder.read_message(messages[static_cast<std::size_t>(i)], payload).value();
        EXPECT_EQ(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length)),
                  bytes_of("m" + std::to_string(i)));
    }
    EXPECT_EQ(responder.receiving_nonce(), 3u);
    // A replay is refused.
    EXPECT_EQ(responder.read_message(messages[2], payload).error(), Error::DecryptFailed);
    // The other direction has its own counter, and its own key: an initiator message is not a
    // responder message.
    EXPECT_EQ(responder.sending_nonce(), 0u);
    // The initiator has received nothing, so it tries nonce 0, the very nonce messages[0] was
    // sealed with. The refusal can therefore only come from the different key.
    EXPECT_EQ(initiator.read_message(messages[0], payload).error(), Error::DecryptFailed);
}

TEST(NoiseTransport, StatelessModeTakesAnyNonceInAnyOrderAndRefusesTheWrongOne) {
    auto [initiator, responder] = established_stateless();
    // The values set bits at both ends of the 64-bit range: 5 with and without a top byte, all of
    // the low 56 bits, the top byte alone, and the last usable nonce. An encoding that dropped or
    // misplaced a byte would fail on one of them.
    const std::vector<std::uint64_t> nonces = {
        0,
        1,
        5,
        (std::uint64_t{3} << 56) | 5,
        0x00ffffffffffffffULL,
        0xff00000000000000ULL,
        RESERVED_NONCE - 1,
    };
    std::vector<Bytes> messages;
    for (const auto nonce : nonces)
        messages.push_back(seal(initiator, nonce, bytes_of("n" + std::to_string(nonce))));
    // Read back to front, each twice: nothing is counted.
    for (std::size_t i = nonces.size(); i-- > 0;) {
        SCOPED_TRACE(nonces[i]);
        for (int repeat = 0; repeat < 2; ++repeat) {
            EXPECT_EQ(open(responder, nonces[i], messages[i]).value(),
                      bytes_of("n" + std::to_string(nonces[i])));
        }
        // Each wrong nonce differs in the lowest bit, in the top byte, or by two. The addition may
        // wrap: for RESERVED_NONCE - 1, which is 2^64-2, adding 2 gives 0, still a wrong nonce.
        for (const std::uint64_t wrong :
             {nonces[i] ^ 1, nonces[i] ^ (std::uint64_t{1} << 56), nonces[i] + 2}) {
            // One combination gives another error: flipping the lowest bit of RESERVED_NONCE - 1
            // yields the reserved nonce itself, which is refused as exhausted and not as a failed
            // decryption.
            EXPECT_EQ(open(responder, wrong, messages[i]).error(),
                      wrong == RESERVED_NONCE ? Error::NonceExhausted : Error::DecryptFailed);
        }
    }
    // And the other direction.
    const Bytes back = seal(responder, 7, bytes_of("back"));
    EXPECT_EQ(open(initiator, 7, back).value(), bytes_of("back"));
    // A side cannot open its own message even with the right nonce, since it reads with the other
    // direction's key.
    EXPECT_EQ(open(responder, 7, back).error(), Error::DecryptFailed);
}

TEST(NoiseTransport, ReservedNonceIsRefusedInEveryMode) {
    auto [initiator, responder] = established_stateless();
    Bytes message(64);
    EXPECT_EQ(initiator.write_message(RESERVED_NONCE, bytes_of("x"), message).error(), Error::NonceExhausted);
    // 17 bytes is the size of a sealed one-byte payload, so the length gives no cause for refusal
    // and the error is about the nonce.
    EXPECT_EQ(responder.read_message(RESERVED_NONCE, std::span(message).first(17), message).error(),
              Error::NonceExhausted);

    // Counter mode: n may reach 2^64-1 but never use it.
    CipherState cipher;
    // The key's value does not matter, but one must be set: without a key the cipher passes data
    // through unchanged, as CipherWithoutKey shows.
    cipher.initialize_key(std::array<std::uint8_t, KEYLEN>{1});
    cipher.set_nonce(RESERVED_NONCE - 1);
    // This uses nonce 2^64-2, the last one allowed, and moves the counter on to the reserved
    // value.
    ASSERT_TRUE(cipher.encrypt_with_ad({}, bytes_of("last"), message).has_value());
    EXPECT_EQ(cipher.nonce(), RESERVED_NONCE);
    EXPECT_EQ(cipher.encrypt_with_ad({}, bytes_of("one more"), message).error(), Error::NonceExhausted);
    // 20 bytes is the length of the sealed "last", 4 plus the 16-byte tag, so again only the nonce
    // stands in the way.
    EXPECT_EQ(cipher.decrypt_with_ad({}, std::span(message).first(20), message).error(),
              Error::NonceExhausted);
    // The refused calls leave n where it was. If it advanced it would wrap to 0 and start
    // repeating nonces under the same key.
    EXPECT_EQ(cipher.nonce(), RESERVED_NONCE);
}

// Both modes are the same cipher: message k of counter mode is the stateless message with nonce k.
TEST(NoiseTransport, StatelessMessageWithNonceKEqualsTheKthCounterMessage) {
    // These four key pairs live outside the lambda so that both runs use the same ones. With fresh
    // ephemerals each run would derive different transport keys and the comparison below could not
    // hold.
    const Keypair initiator_static = Keypair::generate().value();
    const Keypair responder_static = Keypair::generate().value();
    const Keypair initiator_ephemeral = Keypair::generate().value();
    const Keypair responder_ephemeral = Keypair::generate().value();
    // The same handshake twice (fixed ephemerals), split once each way.
    const auto completed_initiator = [&] {
        auto initiator = HandshakeState::create({.pattern = Pattern::XX,
                                                 .role = Role::Initiator,
                                                 .local_static = initiator_static,
                                                 .fixed_ephemeral = &initiator_ephemeral})
                             .value();
        auto responder = HandshakeState::create({.pattern = Pattern::XX,
                                                 .role = Role::Responder,
                                                 .local_static = responder_static,
                                                 .fixed_ephemeral = &responder_ephemeral})
                             .value();
        Bytes message(MAX_MESSAGE_LEN);
        Bytes payload(MAX_MESSAGE_LEN);
        // XX has three messages: the initiator writes 0 and 2, the responder writes 1. Their
        // payloads are empty, as only the resulting keys matter.
        for (int i = 0; i < 3; ++i) {
            auto& writer = i % 2 == 0 ? initiator : responder;
            auto& reader = i % 2 == 0 ? responder : initiator;
            const auto length = writer.write_message({}, message).value();
            EXPECT_TRUE(reader.read_message(std::span(message).first(length), payload).has_value());
        }
        // The responder was needed just to finish the handshake; the comparison looks at the
        // initiator's sending direction alone.
        return initiator;
    };
    auto counter = completed_initiator().split().value();
    const auto stateless = completed_initiator().split_stateless().value();
    const Bytes payload(1400, 0x5a);
    // k starts at 0 and rises by one per write, in step with the counter inside the other state,
    // so both sides of the comparison use the same nonce.
    for (std::uint64_t k = 0; k < 4; ++k) {
        Bytes from_counter(payload.size() + TAGLEN);
        Bytes from_stateless(payload.size() + TAGLEN);
        ASSERT_TRUE(counter.write_message(payload, from_counter).has_value());
        ASSERT_TRUE(stateless.write_message(k, payload, from_stateless).has_value());
        // Encryption under a given key and nonce is deterministic, so the whole output must match,
        // tag included.
        EXPECT_EQ(from_counter, from_stateless) << k;
    }
}

// The AEAD nonce is 32 zero bits then n in little-endian order: checked against libsodium's
// ChaCha20-Poly1305 (IETF), an implementation independent of the OpenSSL one we use.
TEST(NoiseTransport, CipherUsesTheNoiseNonceLayout) {
    // sodium_init returns 0 on first success and 1 when the library is already initialized; only a
    // negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    std::array<std::uint8_t, KEYLEN> key{};
    // Gives 1, 8, 15 and so on up to 218, all different and within a byte, so a key used in the
    // wrong byte order would change the result.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    CipherState cipher;
    cipher.initialize_key(key);
    const Bytes ad = bytes_of("associated");
    const Bytes plaintext = bytes_of("the plaintext of one message");
    // The third value has eight different bytes, which makes any mistake in byte order visible; 3
    // << 56 sets only the byte that comes last in the nonce.
    for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708},
                                  std::uint64_t{3} << 56, RESERVED_NONCE - 1}) {
        SCOPED_TRACE(n);
        std::array<std::uint8_t, AEAD_NONCELEN> nonce{};
        // The four leading bytes stay zero from the initialization above. For 0x0102030405060708
        // this puts 08 in nonce[4] and 01 in nonce[11].
        for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        Bytes expected(plaintext.size() + TAGLEN);
        unsigned long long expected_length = 0;
        ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &expected_length,
                                                            plaintext.data(), plaintext.size(), ad.data(),
                                                            ad.size(), nullptr, nonce.data(), key.data()),
                  0);
        Bytes ours(plaintext.size() + TAGLEN);
        ASSERT_EQ(cipher.encrypt_with_nonce(n, ad, plaintext, ours).value(), expected_length);
        EXPECT_EQ(ours, expected);
        Bytes back(plaintext.size());
        // The input is libsodium's ciphertext, so decryption is also checked against the other
        // implementation and not just against our own encryption.
        ASSERT_EQ(cipher.decrypt_with_nonce(n, ad, expected, back).value(), plaintext.size());
        EXPECT_EQ(back, plaintext);
        // The same message under counter mode, with n set.
        cipher.set_nonce(n);
        ASSERT_TRUE(cipher.encrypt_with_ad(ad, plaintext, ours).has_value());
        EXPECT_EQ(ours, expected);
        // For the last n the counter ends on RESERVED_NONCE: the encryption succeeds and the next
        // one would be refused.
        EXPECT_EQ(cipher.nonce(), n + 1);
    }
}

TEST(NoiseTransport, CipherWithoutKey) {
    CipherState empty;
    Bytes out(8);
    // Handshake use: the data passes unchanged and n stays.
    EXPECT_EQ(empty.encrypt_with_ad(bytes_of("ad"), bytes_of("abc"), out).value(), 3u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), bytes_of("abc"));
    EXPECT_EQ(empty.nonce(), 0u);
    // An explicit nonce needs a key.
    EXPECT_EQ(empty.encrypt_with_nonce(0, {}, bytes_of("abc"), out).error(), Error::WrongState);
    // 16 bytes is the size of a bare tag, the shortest valid message, so the missing key is what
    // is left to refuse.
    EXPECT_EQ(empty.decrypt_with_nonce(0, {}, Bytes(16), out).error(), Error::WrongState);
}

TEST(NoiseTransport, LengthLimitsAndShortBuffers) {
    auto [initiator, responder] = established_stateless();
    // One byte beyond the limit, so that the rows and lengths below can take views on either side
    // of it.
    Bytes big(MAX_MESSAGE_LEN + 1);
    Bytes out(MAX_MESSAGE_LEN + 1);
    // A row without an error must succeed and return payload plus TAGLEN.
    struct WriteRow {
        std::size_t payload;
        std::size_t out;
        std::optional<Error> error;
    };
    // The rows are the smallest message, the largest, one byte too many, and an output one byte
    // short. In the third the output grows along with the payload, so the refusal is about the
    // message length and not the buffer.
    for (const auto& row : {
             WriteRow{0, TAGLEN, std::nullopt},
             WriteRow{MAX_TRANSPORT_PAYLOAD_LEN, MAX_MESSAGE_LEN, std::nullopt},
             WriteRow{MAX_TRANSPORT_PAYLOAD_LEN + 1, MAX_MESSAGE_LEN + 1, Error::BadMessageLength},
             WriteRow{1400, 1400 + TAGLEN - 1, Error::BufferTooSmall},
         }) {
        SCOPED_TRACE("payload " + std::to_string(row.payload) + " out " + std::to_string(row.out));
        const auto result =
            initiator.write_message(9, std::span(big).first(row.payload), std::span(out).first(row.out));
        if (row.error) {
            EXPECT_EQ(result.error(), *row.error);
        } else {
            EXPECT_EQ(result.value(), row.payload + TAGLEN);
        }
    }
    // Reading: the tag must be there and the whole message at most MAX_MESSAGE_LEN.
    const Bytes empty_message = seal(initiator, 3, {});
    EXPECT_EQ(open(responder, 3, empty_message).value(), Bytes{});
    // No bytes at all, one byte less than a tag, and one byte over the maximum. The output buffer
    // is large enough in each case, so BufferTooSmall cannot be the answer.
    for (const std::size_t length : {std::size_t{0}, TAGLEN - 1, MAX_MESSAGE_LEN + 1}) {
        EXPECT_EQ(responder.read_message(3, std::span(big).first(length), out).error(),
                  Error::BadMessageLength)
            << length;
    }
    const Bytes message = seal(initiator, 4, Bytes(100, 1));
    // The plaintext needs 100 bytes and gets 99. The next line reads the same message with the
    // same nonce into exactly 100, so the first refusal spoiled nothing.
    EXPECT_EQ(responder.read_message(4, message, std::span(out).first(99)).error(), Error::BufferTooSmall);
    EXPECT_EQ(responder.read_message(4, message, std::span(out).first(100)).value(), 100u);
}

TEST(NoiseTransport, EncryptsAndDecryptsInPlace) {
    auto [initiator, responder] = established_stateless();
    const Bytes payload(1400, 0x33);
    Bytes buffer(payload.size() + TAGLEN);
    std::copy(payload.begin(), payload.end(), buffer.begin());
    // The input is a view of the buffer that also receives the output: the plaintext lies at the
    // front and the spare bytes at the end take the tag.
    const auto in = std::span(buffer).first(payload.size());
    ASSERT_EQ(initiator.write_message(11, in, buffer).value(), buffer.size());
    // open() decrypts into its own buffer, which leaves the ciphertext intact for the in-place
    // read that follows.
    EXPECT_EQ(open(responder, 11, buffer).value(), payload);
    ASSERT_EQ(responder.read_message(11, buffer, buffer).value(), payload.size());
    // After the in-place read only the front of the buffer is payload; the last TAGLEN bytes are
    // outside the returned length and are not compared.
    EXPECT_TRUE(std::ranges::equal(std::span(buffer).first(payload.size()), payload));
}

// Every flipped bit of a transport message is refused, and no unauthenticated plaintext is left in
// the output buffer.
TEST(NoiseTransport, EveryFlippedBitIsRefusedAndLeavesNoPlaintext) {
    auto [initiator, responder] = established_stateless(Pattern::KK);
    const Bytes payload = bytes_of("a transport message of some length");
    const Bytes message = seal(initiator, 42, payload);
    // The positions run over the ciphertext and the tag, since message.size() includes both.
    for (std::size_t at = 0; at < message.size(); ++at) {
        // Flips the lowest and then the highest bit of the byte, one at a time on a new copy.
        for (const std::uint8_t mask : {0x01, 0x80}) {
            Bytes damaged = message;
            damaged[at] ^= mask;
            // The output starts as 0xee, so the zeros expected below can only be there because the
            // failed read wrote them.
            Bytes out(payload.size(), 0xee);
            EXPECT_EQ(responder.read_message(42, damaged, out).error(), Error::DecryptFailed) << at;
            EXPECT_EQ(out, Bytes(payload.size(), 0)) << at;
        }
    }
    // The undamaged message still opens under the same nonce, so the refusals above were due to
    // the flipped bits alone.
    EXPECT_EQ(open(responder, 42, message).value(), payload);
}

}  // namespace
}  // namespace zvm::p2p::noise
