/*
 * Checks hex decoding, SHA-256, random bytes and ChaCha20-Poly1305 sealing against published
 * vectors, round trips and deliberate damage. Sealing has two layers: encrypt and decrypt carry
 * nonce and ciphertext as Base64 and draw a fresh nonce for each message, while seal_into and
 * open_sealed take raw bytes and a nonce from the caller. The tests tie the layers together by
 * sealing again with the nonce that encrypt chose and comparing the bytes. Errors are compared
 * exactly, because malformed text and failed authentication are reported differently.
 */
#include "zvm_install/foundation/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

// Meant for literals known to be good hex, so the error text is not looked at.
std::vector<std::uint8_t> bytes_from_hex(std::string_view hex) {
    return hex_decode(hex).value();
}

// Gives 32 consecutive byte values, so key_from(1) is 01, 02 up to 20 in hex. Different starting
// bytes always give different keys.
Key32 key_from(std::uint8_t first) {
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(first + i);
    return Key32(std::span<const std::uint8_t, 32>(raw));
}

// Copies the text out, since in calls such as text_of(*decrypt(...)) the SecretBytes is a
// temporary that is gone after the statement.
std::string text_of(const SecretBytes& bytes) {
    return std::string(bytes.expose_text());
}

TEST(HexDecode, TrimsUnicodeSpaceAndDecodesBothCases) {
    // Some literals are split in two because a \x escape takes every hex digit that follows:
    // written together, "\x80" and "ab" would be read as one oversized escape.
    const std::pair<std::string_view, std::vector<std::uint8_t>> cases[] = {
        {"  0aFf\n", {0x0A, 0xFF}},
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"00", {0x00}},
        {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
        {"\xe3\x80\x80"
         "ab\xc2\xa0",
         {0xAB}},  // U+3000 before, U+00A0 after
        {"\xe2\x80\xa8\xe2\x80\x8a"
         "cd\xc2\x85\xe2\x81\x9f",
         {0xCD}},                          // U+2028 U+200A / U+0085 U+205F
        {"\xe1\x9a\x80\xe2\x80\xaf", {}},  // U+1680 U+202F only
    };
    for (const auto& [text, expected] : cases) {
        auto decoded = hex_decode(text);
        ASSERT_TRUE(decoded) << testing::PrintToString(text) << ": " << decoded.error();
        EXPECT_EQ(*decoded, expected) << testing::PrintToString(text);
        // The variant returning SecretBytes must accept the same texts and give the same bytes as
        // the plain one.
        auto secret = hex_decode_secret(text);
        ASSERT_TRUE(secret);
        EXPECT_EQ(std::vector<std::uint8_t>(secret->expose().begin(), secret->expose().end()), expected);
    }
}

TEST(HexDecode, RejectsOddLengthAndNonHexWithNoPartialResult) {
    // The length is judged after trimming and before the characters. "0a ff" has 5 bytes and is
    // reported as odd, while "0a  ff" has 6 and gets as far as the space. The U+200B case has 3 +
    // 2 = 5 bytes, so it too fails on length. The last case gives its size explicitly, as the text
    // would otherwise end at the zero byte.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abc", kHexLengthNotEven},
        {" abc ", kHexLengthNotEven},
        {"0a ff", kHexLengthNotEven},  // inner space counts as a byte
        {"zz", kHexNonHexCharacter},
        {"0a  ff", kHexNonHexCharacter},
        {"0x0a", kHexNonHexCharacter},
        {"ab\xc3\xa9", kHexNonHexCharacter},  // é is two bytes, neither a digit
        {"abcdefg0", kHexNonHexCharacter},
        {"\xe2\x80\x8b"
         "ab",
         kHexLengthNotEven},  // U+200B is not white space
        {std::string_view("a\0", 2), kHexNonHexCharacter},
    };
    for (const auto& [text, error] : cases) {
        auto decoded = hex_decode(text);
        ASSERT_FALSE(decoded) << testing::PrintToString(text);
        EXPECT_EQ(decoded.error(), error) << testing::PrintToString(text);
        EXPECT_EQ(hex_decode_secret(text).error(), error);
    }
}

// FIPS 180-4 examples (and the NIST long-message vector).
TEST(Sha256, KnownAnswers) {
    // The lengths exercise the padding. The 56-byte message needs 56 + 1 + 8 = 65 bytes with its
    // padding, one more than a 64-byte block, so it spills into a second. A million bytes fill
    // exactly 15625 blocks, which leaves the padding a block of its own.
    const std::pair<std::string, std::string_view> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [message, digest] : vectors) {
        EXPECT_EQ(sha256_hex(message), digest);
        EXPECT_EQ(hex_encode(sha256(byte_view(message))), digest);
    }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndTheHasherStartsOver) {
    // The 5 extra bytes leave a short last piece for most piece sizes. The content repeats every
    // 251 bytes, which does not line up with 64-byte blocks, so a block that was skipped or hashed
    // twice would change the digest.
    std::string message(3 * kFileDigestBufferSize + 5, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 31 % 251);
    // SHA-256 works on 64-byte blocks: 63 makes nearly every update straddle a block edge, 64 fits
    // exactly, and 1 fills a block byte by byte.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, kFileDigestBufferSize}) {
        Sha256 hasher;
        for (std::size_t at = 0; at < message.size(); at += piece) {
            // substr shortens the last piece to what is left, so the loop needs no special case
            // for the tail.
            hasher.update(byte_view(std::string_view(message).substr(at, piece)));
        }
        EXPECT_EQ(hasher.finish_hex(), sha256_hex(message)) << piece;
        // Finishing must reset the hasher. If anything of the long message stayed behind, "abc"
        // would get another digest, and the second finish, with no update before it, must give the
        // digest of no input.
        hasher.update(byte_view("abc"));
        EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc")) << piece;
        EXPECT_EQ(hasher.finish_hex(), sha256_hex("")) << piece;
    }
    // The move happens in the middle of a message: "ab" is already absorbed and has to travel with
    // the state for the final digest to be that of "abc".
    Sha256 first;
    first.update(byte_view("ab"));
    Sha256 moved = std::move(first);
    moved.update(byte_view("c"));
    EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256File, MatchesTheInMemoryDigestAcrossBufferBoundaries) {
    test::TempDir dir;
    // Covers an empty file and the sizes one below, at and one above the read buffer, where a read
    // loop is most likely to drop or repeat a byte, then several full buffers with a partial one.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kFileDigestBufferSize - 1, kFileDigestBufferSize,
                             kFileDigestBufferSize + 1, 3 * kFileDigestBufferSize + 17}) {
        std::string content(size, '\0');
        // The size is part of the formula, so files of different sizes also differ in content.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + size) % 256);
        const auto path = dir / ("f" + std::to_string(size));
        test::write_file_or_fail(path, content);
        auto digest = sha256_file(path);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, sha256_hex(content)) << size;
    }
}

TEST(Sha256File, ReportsTheOperatingSystemText) {
    test::TempDir dir;
    EXPECT_EQ(sha256_file(dir / "missing").error(), "No such file or directory");
    // On Linux a directory can be opened for reading and only the read itself fails, so a failed
    // read must be passed on and not be taken for the end of the file.
    EXPECT_EQ(sha256_file(dir.path()).error(), "Is a directory");
}

TEST(RandomBytes, ThirtyTwoFreshBytes) {
    auto a = random_bytes();
    auto b = random_bytes();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->expose().size(), 32u);
    // Two honest draws of 32 bytes are equal with a chance of 1 in 2^256, so equality here means
    // the generator repeats itself.
    EXPECT_FALSE(*a == *b);
}

// RFC 8439 section 2.8.2, fed to decrypt as the pair encrypt would have produced.
TEST(Aead, DecryptsTheRfc8439Example) {
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(0x80 + i);
    const Key32 key{std::span<const std::uint8_t, 32>(raw)};
    const auto aad = bytes_from_hex("50515253c0c1c2c3c4c5c6c7");
    const auto nonce = bytes_from_hex("070000004041424344454647");
    // The first three pieces are the 114 bytes of ciphertext and the last is the 16-byte tag.
    // decrypt expects them joined in this order within one Base64 field.
    const auto sealed = bytes_from_hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    auto plaintext = decrypt(key, aad, base64_encode(nonce), base64_encode(sealed));
    ASSERT_TRUE(plaintext) << plaintext.error();
    EXPECT_EQ(text_of(*plaintext),
              "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
              "sunscreen would be it.");
}

TEST(Aead, EachEncryptionUsesAFreshNonceAndRoundTrips) {
    const Key32 key = key_from(1);
    const auto aad = byte_view("founder-identity");
    const auto plaintext = byte_view(R"({"username":"connector","founder_id":"x"})");
    auto first = encrypt(key, aad, plaintext);
    auto second = encrypt(key, aad, plaintext);
    ASSERT_TRUE(first && second);
    // A 12-byte nonce makes exactly 12 / 3 * 4 = 16 Base64 characters, without padding.
    EXPECT_EQ(first->nonce_b64.size(), 16u);
    // Key, associated data and plaintext are the same in both calls, so only the nonce can make
    // the ciphertexts differ. Reusing a nonce under one key would break the cipher's secrecy and
    // its authentication.
    EXPECT_NE(first->nonce_b64, second->nonce_b64);
    EXPECT_NE(first->ciphertext_b64, second->ciphertext_b64);
    EXPECT_EQ(base64_decode(first->ciphertext_b64)->size(), plaintext.size() + kTagSize);
    for (const auto* pair : {&*first, &*second}) {
        auto back = decrypt(key, aad, pair->nonce_b64, pair->ciphertext_b64);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->expose_text(), text_view(plaintext));
    }
}

TEST(Aead, EmptyAndLargePlaintexts) {
    const Key32 key = key_from(9);
    auto empty = encrypt(key, {}, {});
    ASSERT_TRUE(empty);
    // With no plaintext only the 16-byte tag remains, and 16 bytes take 6 groups of 4 characters,
    // which is 24.
    EXPECT_EQ(empty->ciphertext_b64.size(), 24u);
    auto back = decrypt(key, {}, empty->nonce_b64, empty->ciphertext_b64);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());

    std::vector<std::uint8_t> big(3 * 1024 * 1024 + 5);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    auto sealed = encrypt(key, byte_view("blob"), big);
    ASSERT_TRUE(sealed);
    auto opened = decrypt(key, byte_view("blob"), sealed->nonce_b64, sealed->ciphertext_b64);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), opened->expose().begin(), opened->expose().end()));
}

TEST(Aead, WrongKeyWrongAadAndEveryTamperFail) {
    const Key32 key = key_from(1);
    const auto aad = byte_view("aad");
    const auto pair = *encrypt(key, aad, byte_view("secret value"));
    // Wrong associated data, absent associated data and a wrong key must be indistinguishable:
    // each gives the same error and no plaintext.
    EXPECT_EQ(decrypt(key, byte_view("aae"), pair.nonce_b64, pair.ciphertext_b64).error(), kDecryptionFailed);
    EXPECT_EQ(decrypt(key, {}, pair.nonce_b64, pair.ciphertext_b64).error(), kDecryptionFailed);
    EXPECT_EQ(decrypt(key_from(2), aad, pair.nonce_b64, pair.ciphertext_b64).error(), kDecryptionFailed);

    const auto sealed = *base64_decode(pair.ciphertext_b64);
    // Flips the lowest and the highest bit of every byte in turn. The 12 bytes of text and the 16
    // of the tag make 28 bytes and 56 damaged messages, so ciphertext and tag are both covered.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (std::uint8_t bit : {0x01, 0x80}) {
            auto tampered = sealed;
            tampered[i] ^= bit;
            EXPECT_EQ(decrypt(key, aad, pair.nonce_b64, base64_encode(tampered)).error(), kDecryptionFailed)
                << i;
        }
    }
    // The changed nonce is still 12 bytes of valid Base64, so it passes the format check and is
    // only caught by the tag.
    auto nonce = *base64_decode(pair.nonce_b64);
    nonce[0] ^= 1;
    EXPECT_EQ(decrypt(key, aad, base64_encode(nonce), pair.ciphertext_b64).error(), kDecryptionFailed);
    // Below 16 bytes there is no room for a tag. From 16 to 27 the last 16 bytes are taken as the
    // tag and do not match. The cuts are encoded again, so the Base64 is valid and the error is
    // never about the format.
    for (std::size_t len = 0; len < sealed.size(); ++len) {
        const std::vector<std::uint8_t> cut(sealed.begin(),
                                            sealed.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_EQ(decrypt(key, aad, pair.nonce_b64, base64_encode(cut)).error(), kDecryptionFailed) << len;
    }
    // A failure leaves nothing behind that could spoil the next operation.
    EXPECT_EQ(text_of(*decrypt(key, aad, pair.nonce_b64, pair.ciphertext_b64)), "secret value");
}

TEST(Aead, MalformedBase64IsReportedPerField) {
    const Key32 key = key_from(1);
    const auto pair = *encrypt(key, {}, byte_view("x"));
    // Some of these are valid Base64 of the wrong length (8, 24, 11 or 10 bytes) and others are
    // not valid Base64 at all, such as the one with '-', which belongs to the URL alphabet. One
    // error covers both kinds.
    const std::string bad_nonces[] = {
        base64_encode(std::vector<std::uint8_t>(8)),
        base64_encode(std::vector<std::uint8_t>(24)),
        base64_encode(std::vector<std::uint8_t>(11)),
        "",
        pair.nonce_b64.substr(0, 15),  // cut
        pair.nonce_b64 + " ",          // white space
        "AAAAAAAAAAAAAAA",             // 12 bytes would need 16 characters
        "AAAAAAAAAAAAAA==",            // 10 bytes, padded
        "AAAAAAAAAAAAAAA-",
    };
    for (const auto& nonce : bad_nonces) {
        EXPECT_EQ(decrypt(key, {}, nonce, pair.ciphertext_b64).error(), kCorruptNonce) << nonce;
    }
    // The nonce is judged first.
    EXPECT_EQ(decrypt(key, {}, "", "!").error(), kCorruptNonce);

    // The one-byte plaintext matters: 1 + 16 = 17 bytes encode with one '=' at the end. With a
    // length divisible by 3 there would be no '=' to find, substr would return the whole text, and
    // the case would test nothing.
    const std::string unpadded = pair.ciphertext_b64.substr(0, pair.ciphertext_b64.find('='));
    // "AB==" looks well formed, but B leaves non-zero bits behind the single byte it helps to
    // encode. Only the canonical spelling of a byte string is accepted, so this is corrupt too.
    for (const std::string& ciphertext : {unpadded, pair.ciphertext_b64 + "\n", std::string("!!!!"),
                                          std::string("AAAA===="), std::string("AB==")}) {
        EXPECT_EQ(decrypt(key, {}, pair.nonce_b64, ciphertext).error(), kCorruptCiphertext) << ciphertext;
    }
}

// The RFC 8439 section 2.8.2 example, sealed with seal_into.
TEST(Aead, SealIntoAndOpenSealedAreTheCipherStepAlone) {
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(0x80 + i);
    Key32 key{std::span<const std::uint8_t, 32>(raw)};
    const auto aad = bytes_from_hex("50515253c0c1c2c3c4c5c6c7");
    const auto nonce_bytes = bytes_from_hex("070000004041424344454647");
    // The span only points into nonce_bytes, which therefore has to outlive every call below.
    const std::span<const std::uint8_t, kNonceSize> nonce(nonce_bytes.data(), kNonceSize);
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    // Seals the same text under the given key. The output buffer must hold exactly the text and
    // the tag. EXPECT is used because a gtest ASSERT cannot leave a function that returns a value.
    auto seal_hex = [&](const Key32& with) {
        std::vector<std::uint8_t> sealed(text.size() + kTagSize);
        EXPECT_TRUE(seal_into(with, nonce, aad, byte_view(text), sealed));
        return hex_encode(sealed);
    };
    // The nonce is fixed here, so sealing is deterministic and can be compared with the published
    // bytes.
    EXPECT_EQ(seal_hex(key), expected);
    EXPECT_EQ(text_of(*open_sealed(key, nonce, aad, *hex_decode(expected))), text);

    // The thread's context keeps the last key; every other key, and the same key object with other
    // bytes, is set up afresh, and the first key again gives the same bytes again.
    EXPECT_NE(seal_hex(key_from(1)), expected);
    EXPECT_EQ(seal_hex(key), expected);
    // Changes the key in place, so the object keeps its address while its bytes differ. A context
    // that recognised its key by address alone would go on using the old one and produce the
    // expected bytes here.
    key.expose_mut()[31] ^= 1;
    EXPECT_NE(seal_hex(key), expected);
    EXPECT_EQ(open_sealed(key, nonce, aad, *hex_decode(expected)).error(), kDecryptionFailed);
    // The second XOR with the same bit restores the original key, so both directions must work
    // again.
    key.expose_mut()[31] ^= 1;
    EXPECT_EQ(text_of(*open_sealed(key, nonce, aad, *hex_decode(expected))), text);
    EXPECT_EQ(seal_hex(key), expected);

    // An output buffer one byte too short is an error rather than a cut-off tag. Likewise 15 bytes
    // cannot even hold a tag, so opening them fails.
    std::vector<std::uint8_t> wrong_size(text.size() + kTagSize - 1);
    EXPECT_EQ(seal_into(key, nonce, aad, byte_view(text), wrong_size).error(), kEncryptionFailed);
    EXPECT_EQ(open_sealed(key, nonce, aad, std::vector<std::uint8_t>(kTagSize - 1)).error(),
              kDecryptionFailed);
}

// encrypt and decrypt work through the message in steps; every size around the step boundaries
// gives the bytes of a seal in one piece, and damage in any step is caught.
TEST(Aead, EncryptAndDecryptAgreeWithTheCipherStepAtEverySize) {
    const Key32 key = key_from(3);
    const auto aad = byte_view("aad");
    // The sizes gather around 768 and 1536 bytes and around 752 and 1520, which reach the same
    // totals once the 16-byte tag is added. So a boundary falls at the end of the plaintext in
    // some cases, and at the end of the tag or within it in others.
    for (std::size_t size : {0,   1,   2,   3,    4,    751,  752,  753,  754,  766,  767,
                             768, 769, 770, 1400, 1519, 1520, 1521, 1535, 1536, 1537, 4096}) {
        std::vector<std::uint8_t> plaintext(size);
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + size);
        const auto pair = encrypt(key, aad, plaintext);
        ASSERT_TRUE(pair) << size;
        // encrypt picks its nonce itself, so the nonce is read back and used again here. Same key,
        // nonce and data must then give identical bytes from both layers.
        const auto nonce = *base64_decode(pair->nonce_b64);
        std::vector<std::uint8_t> sealed(size + kTagSize);
        ASSERT_TRUE(seal_into(key, std::span<const std::uint8_t, kNonceSize>(nonce.data(), kNonceSize), aad,
                              plaintext, sealed));
        EXPECT_EQ(pair->ciphertext_b64, base64_encode(sealed)) << size;
        const auto back = decrypt(key, aad, pair->nonce_b64, pair->ciphertext_b64);
        ASSERT_TRUE(back) << size << " " << back.error();
        EXPECT_TRUE(
            std::equal(plaintext.begin(), plaintext.end(), back->expose().begin(), back->expose().end()))
            << size;
        // Damages the first byte, the middle, the bytes on either side of the 768 boundary, and
        // the last byte, which belongs to the tag.
        for (std::size_t at :
             {std::size_t{0}, size / 2, std::size_t{767}, std::size_t{768}, size + kTagSize - 1}) {
            // Short messages do not reach every position: with size 0 there are only the 16 tag
            // bytes, so 767 and 768 are skipped.
            if (at >= sealed.size()) continue;
            auto tampered = sealed;
            tampered[at] ^= 0x20;
            EXPECT_EQ(decrypt(key, aad, pair->nonce_b64, base64_encode(tampered)).error(), kDecryptionFailed)
                << size << " at " << at;
        }
    }

    // Text that is not canonical Base64 in a later step, or padding at the end of an earlier one, is
    // corrupt, not a failed decryption.
    const auto pair = *encrypt(key, aad, std::vector<std::uint8_t>(2000, 1));
    std::string bad = pair.ciphertext_b64;
    bad[1500] = '*';
    EXPECT_EQ(decrypt(key, aad, pair.nonce_b64, bad).error(), kCorruptCiphertext);
    bad = pair.ciphertext_b64;
    bad[1023] = '=';
    EXPECT_EQ(decrypt(key, aad, pair.nonce_b64, bad).error(), kCorruptCiphertext);
    // Adds to the '=' already placed at 1023. The group now ends in a well-formed "==", which
    // would be fine at the end of a text but not with more characters after it.
    bad[1022] = '=';
    EXPECT_EQ(decrypt(key, aad, pair.nonce_b64, bad).error(), kCorruptCiphertext);
}

TEST(Aead, ThreadsWithTheirOwnKeysDoNotInterfere) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock or atomic is needed. The array is read
    // after all threads have been joined.
    std::array<int, 4> failures{};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            // The keys start at 0, 40, 80 and 120, so they differ from one another and from
            // key_from(7), used below as the wrong key.
            const Key32 key = key_from(static_cast<std::uint8_t>(t * 40));
            for (int i = 0; i < 300; ++i) {
                const std::string message = "thread " + std::to_string(t) + " message " + std::to_string(i);
                auto pair = encrypt(key, byte_view("aad"), byte_view(message));
                auto back = pair ? decrypt(key, byte_view("aad"), pair->nonce_b64, pair->ciphertext_b64)
                                 : Result<SecretBytes>(fail("encrypt"));
                if (!back || back->expose_text() != message) ++failures[static_cast<std::size_t>(t)];
                // Besides checking that a wrong key fails, this brings a second key into the
                // thread in every round, so the next encrypt has to set up its own key again.
                if (decrypt(key_from(7), byte_view("aad"), pair->nonce_b64, pair->ciphertext_b64)) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Comparing the whole array shows in a failure message which thread went wrong and how often.
    EXPECT_EQ(failures, (std::array<int, 4>{}));
}

}  // namespace
}  // namespace zvm::install
