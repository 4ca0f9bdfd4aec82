/*
 * Checks how an X25519 private key and a participant id are taken in. Keys go through
 * SessionIdentity::from_unsealed_private_key, given either a Key32 or a plain buffer, and the
 * derived public key is held against fixed answers and against OpenSSL. Participant ids go through
 * ParticipantId::parse or from_bytes, and an accepted one must print back as the same text. The
 * cases share no state, and bad inputs are checked for the exact error as well as for being
 * refused.
 */
#include "zvm_p2p/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace zvm::p2p {
namespace {

using base::Key32;
using test::hex_bytes;

// bytes must hold at least 32 bytes: the fixed-length span is made from the pointer without
// looking at size().
Key32 key_from(const std::vector<std::uint8_t>& bytes) {
    return Key32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

PublicKey public_from(const std::vector<std::uint8_t>& bytes) {
    PublicKey k{};
    std::copy(bytes.begin(), bytes.end(), k.begin());
    return k;
}

// True for an empty range as well, which is what the zero-length buffer in the wiping test relies
// on.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// X25519 public key by OpenSSL: an implementation independent of the one under test.
PublicKey openssl_public_key(std::span<const std::uint8_t, 32> private_key) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
    PublicKey out{};
    // Goes in as the capacity of out and comes back as the number of bytes written.
    std::size_t length = out.size();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void; a failure is
    // recorded and the function runs on to the free.
    EXPECT_NE(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey, out.data(), &length), 1);
    EVP_PKEY_free(pkey);
    return out;
}

// The first row tells kept and clamped keys apart: clamping clears the low three bits of the first
// byte, which would turn 0x77 into 0x70.
TEST(SessionIdentity, Rfc7748KnownAnswers) {
    struct Row {
        const char* private_key;
        const char* public_key;
    };
    const Row rows[] = {
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
    };
    for (const Row& row : rows) {
        const auto raw = hex_bytes(row.private_key);
        const auto identity = SessionIdentity::from_unsealed_private_key(key_from(raw));
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->public_key(), public_from(hex_bytes(row.public_key)));
        // The private key is kept as given, not clamped.
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), identity->private_key().expose().begin()));
    }
}

// Two fixed keys and 32 random ones. Clamping clears bits 0 to 2 and bit 255 and sets bit 254: the
// zero key becomes the scalar 2^254, and the 0xFF key has every bit set that must be cleared.
TEST(SessionIdentity, AgreesWithOpenSslIncludingUnclampedAndZeroKeys) {
    std::vector<std::vector<std::uint8_t>> keys = {std::vector<std::uint8_t>(32, 0x00),
                                                   std::vector<std::uint8_t>(32, 0xFF)};
    for (int i = 0; i < 32; ++i) {
        std::vector<std::uint8_t> k(32);
        ASSERT_EQ(RAND_bytes(k.data(), 32), 1);
        keys.push_back(k);
    }
    for (const auto& raw : keys) {
        const auto identity = SessionIdentity::from_unsealed_private_key(key_from(raw));
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->public_key(),
                  openssl_public_key(std::span<const std::uint8_t, 32>(raw.data(), 32)));
        EXPECT_FALSE(all_zero(identity->public_key()));  // a zero key still clamps to a non-zero scalar
    }
}

// Two ways in are covered: a Key32 that is moved from and a mutable span over the caller's own
// bytes. Both must leave zeros in the source.
TEST(SessionIdentity, TakesOwnershipAndWipesEveryCopyItWasGiven) {
    // From a Key32: the moved-from key is wiped.
    Key32 key = key_from(std::vector<std::uint8_t>(32, 0x5A));
    auto identity = SessionIdentity::from_unsealed_private_key(std::move(key));
    ASSERT_TRUE(identity);
    EXPECT_TRUE(all_zero(key.expose()));  // NOLINT(bugprone-use-after-move): the contract under test

    // From a plain buffer: the caller's buffer is wiped on success...
    std::vector<std::uint8_t> buffer(32, 0xA5);
    const auto from_buffer = SessionIdentity::from_unsealed_private_key(std::span<std::uint8_t>(buffer));
    ASSERT_TRUE(from_buffer);
    EXPECT_TRUE(all_zero(buffer));
    EXPECT_EQ(from_buffer->private_key().expose()[0], 0xA5);

    // ...and on failure (a buffer of the wrong size).
    for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
        // The sizes are empty, one below, one above and twice the right length. The fill is
        // non-zero, so the check at the end sees whether the refused buffer was wiped.
        std::vector<std::uint8_t> wrong(size, 0x77);
        const auto r = SessionIdentity::from_unsealed_private_key(std::span<std::uint8_t>(wrong));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), P2PError::invalid_session_identity());
        EXPECT_EQ(r.error().to_string(), DISPLAY_INVALID_SESSION_IDENTITY);
        EXPECT_TRUE(all_zero(wrong));
    }
}

TEST(ParticipantId, AcceptsOnlyTheCanonicalVersion7Text) {
    constexpr std::string_view valid = "01890a5d-ac96-774b-bcce-b302099a8057";
    const auto id = ParticipantId::parse(valid);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), valid);
    const auto text = id->text();
    EXPECT_EQ(std::string_view(text.data(), text.size()), valid);
    EXPECT_EQ(id->bytes()[0], 0x01);
    // Byte 6 is the "77" that opens the third group; its high four bits are the version.
    EXPECT_EQ(id->bytes()[6], 0x77);
    EXPECT_EQ(id->bytes()[15], 0x57);

    // The variant bits are not checked.
    EXPECT_TRUE(ParticipantId::parse("01890a5d-ac96-774b-0cce-b302099a8057"));
    EXPECT_TRUE(ParticipantId::parse("ffffffff-ffff-7fff-ffff-ffffffffffff"));
    EXPECT_TRUE(ParticipantId::parse("00000000-0000-7000-0000-000000000000"));

    // std::string and not const char*, so that the embedded NUL row keeps its length: 35
    // characters and the NUL make 36, the right length with a wrong last character.
    const std::string rejected[] = {
        "01890A5D-AC96-774B-BCCE-B302099A8057",                    // upper case
        "01890a5d-ac96-774b-bcce-b302099a805F",                    // one upper-case digit
        "01890a5dac96774bbccebb302099a8057",                       // no hyphens (32 digits + 1)
        "01890a5dac96774bbcceb302099a8057",                        // no hyphens
        "{01890a5d-ac96-774b-bcce-b302099a8057}",                  // braces
        "urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057",           // URN
        " 01890a5d-ac96-774b-bcce-b302099a8057",                   // leading space
        "01890a5d-ac96-774b-bcce-b302099a8057 ",                   // trailing space
        "01890a5d-ac96-774b-bcce-b302099a8057\n",                  // trailing line feed
        "01890a5d-ac96-474b-bcce-b302099a8057",                    // version 4
        "01890a5d-ac96-874b-bcce-b302099a8057",                    // version 8
        "01890a5d-ac96-074b-bcce-b302099a8057",                    // version 0
        "01890a5dac96-774b-bcce-b302099a8057-",                    // hyphen moved
        "01890a5d-ac96-774b-bcceb-302099a8057",                    // hyphen moved
        "01890a5d-ac96-774b-bcce-b302099a805",                     // 35 characters
        "01890a5d-ac96-774b-bcce-b302099a80570",                   // 37 characters
        "01890a5g-ac96-774b-bcce-b302099a8057",                    // not hex
        "01890a5d+ac96-774b-bcce-b302099a8057",                    // wrong separator
        std::string("01890a5d-ac96-774b-bcce-b302099a805\0", 36),  // embedded NUL
        "",
    };
    for (const std::string& text_form : rejected) {
        SCOPED_TRACE(text_form);
        const auto r = ParticipantId::parse(text_form);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), P2PError::invalid_participant_id());
        EXPECT_EQ(r.error().to_string(), DISPLAY_INVALID_PARTICIPANT_ID);
    }
}

TEST(ParticipantId, EverySingleCharacterChangeOfACanonicalIdIsCaughtOrRoundTrips) {
    // A changed text is an id exactly when it is still lower-case 8-4-4-4-12 hexadecimal with the
    // version digit 7; an id prints back to the text it was read from (the parse never normalises).
    const std::string base = "01890a5d-ac96-774b-bcce-b302099a8057";
    // The rule restated apart from the parser: hyphens at 8, 13, 18 and 23, the version digit at
    // 14, lower-case hexadecimal elsewhere.
    const auto still_an_id = [](std::size_t position, char c) {
        if (position == 8 || position == 13 || position == 18 || position == 23) return c == '-';
        if (position == 14) return c == '7';
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    };
    for (std::size_t i = 0; i < base.size(); ++i) {
        // c is an int because an 8-bit counter would wrap from 255 to 0 and not end. One of the
        // 256 values leaves base unchanged, and that one must parse.
        for (int c = 0; c < 256; ++c) {
            std::string changed = base;
            changed[i] = static_cast<char>(c);
            const auto r = ParticipantId::parse(changed);
            ASSERT_EQ(r.has_value(), still_an_id(i, static_cast<char>(c)))
                << "position " << i << ", byte " << c;
            if (r) {
                EXPECT_EQ(r->to_string(), changed);
            } else {
                EXPECT_EQ(r.error(), P2PError::invalid_participant_id());
            }
        }
    }
}

TEST(ParticipantId, FromBytesChecksTheVersion) {
    std::array<std::uint8_t, 16> bytes{};
    // The version is the high half of byte 6. 0x7F passes and prints as "7f00" with the next byte,
    // as the low half is free; 0x4F has version 4 and is refused.
    bytes[6] = 0x7F;
    const auto id = ParticipantId::from_bytes(bytes);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), "00000000-0000-7f00-0000-000000000000");
    EXPECT_EQ(ParticipantId::parse(id->to_string()), id);
    bytes[6] = 0x4F;
    EXPECT_EQ(ParticipantId::from_bytes(bytes).error(), P2PError::invalid_participant_id());
}

}  // namespace
}  // namespace zvm::p2p
