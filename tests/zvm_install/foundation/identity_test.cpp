/*
 * Checks how an installation's identity is made, sealed to disk and read back. The shared fixture
 * supplies a temporary persist folder and a fixed key; tests either go through write_identity or
 * use write_sealed to plant an envelope with chosen contents. read_identity is then expected to
 * return the record or a specific error. Its checks come in layers: the file must open, the
 * envelope must parse, the ciphertext must decrypt, and the plaintext must be a record. The tests
 * break one layer at a time.
 */
#include "zvm_install/foundation/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "base/bytes.hpp"
#include "base/uuid.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// Repeats one byte over the whole key, so key_of(0x11) and key_of(0x22) differ in every byte.
Key32 key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(fill);
    return Key32(std::span<const std::uint8_t, 32>(raw));
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Writes identity.json holding `plaintext` sealed the way write_identity seals an identity.
void write_sealed(const fs::path& persist, std::string_view plaintext, const Key32& key,
                  std::uint32_t version = 1) {
    // The additional data must be the same kIdentityAad that the reader uses, or decryption would
    // fail before the plaintext is looked at.
    auto envelope = IdentityEnvelope::seal(*encrypt(key, byte_view(kIdentityAad), byte_view(plaintext)));
    // The version is set after sealing and is not among the inputs to encrypt, so changing it
    // leaves the ciphertext valid.
    envelope.version = version;
    test::write_file_or_fail(identity_path(persist), *envelope.to_json());
}

class IdentityFile : public testing::Test {
protected:
    // dir_ must stay declared before persist_, because members are initialised in declaration
    // order and persist_ is built from dir_. The two folders below dir_ are not created here:
    // write_identity makes them itself, while tests that plant a file call create_directories
    // first.
    test::TempDir dir_;
    const fs::path persist_ = dir_ / "install-root" / "persist";
    const Key32 key_ = key_of(0x11);
};

TEST(InstallIdentity, FreshFounderIdsCarryTheirCreationTime) {
    const std::uint64_t before = now_ms();
    const auto first = *InstallIdentity::create("connector");
    const auto second = *InstallIdentity::create("connector");
    const std::uint64_t after = now_ms();
    EXPECT_EQ(first.username, "connector");
    EXPECT_NE(first.founder_id, second.founder_id);
    // A version 7 UUID starts with its timestamp, so comparing the texts compares creation times.
    // Both ids may fall in the same millisecond, and the order has to hold then too.
    EXPECT_LT(first.founder_id, second.founder_id);
    for (const auto* identity : {&first, &second}) {
        const Uuid id = *Uuid::parse(identity->founder_id);
        EXPECT_EQ(id.to_string(), identity->founder_id);  // canonical lower-case hyphenated
        EXPECT_EQ(id.version(), 7u);
        EXPECT_GE(id.timestamp_ms(), before);
        // The id may run one millisecond ahead of the clock: with after at 1000, a timestamp of
        // 1001 passes and 1002 fails.
        EXPECT_LE(id.timestamp_ms(), after + 1);
    }
}

TEST(InstallIdentity, CompactJsonInFixedOrder) {
    const InstallIdentity identity{"connector", "019a0000-0000-7000-8000-000000000000"};
    EXPECT_EQ(*identity.to_json(),
              R"({"username":"connector","founder_id":"019a0000-0000-7000-8000-000000000000"})");
}

TEST_F(IdentityFile, WrittenSealedPrivateAndReadBack) {
    // With the mask at 0, the 0600 checked below has to come from write_identity. Under a mask of
    // 077, a file created with 0666 would also end up as 0600 and hide a missing mode. The mask is
    // put back before the first assertion, since a failed ASSERT leaves the test early.
    const mode_t previous = ::umask(0);
    const auto identity = *InstallIdentity::create("connector");
    auto written = write_identity(persist_, identity, key_);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test::mode_of(identity_path(persist_)), 0600u);

    // On disk: the compact envelope, nothing after it, and the identity's JSON inside.
    const std::string text = test::read_file_or_fail(identity_path(persist_));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Being an ASSERT, it also keeps back() below from running on an empty text.
    ASSERT_EQ(text.rfind(R"({"version":1,"nonce_b64":")", 0), 0u) << text;
    EXPECT_NE(text.find(R"(","ciphertext_b64":")"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    const auto envelope = *IdentityEnvelope::parse(text);
    EXPECT_EQ(*envelope.to_json(), text);
    // Sixteen base64 characters without padding carry 12 bytes, the nonce length.
    EXPECT_EQ(envelope.nonce_b64.size(), 16u);
    // The additional data is spelled out instead of using kIdentityAad. If the constant changed,
    // writing and reading would still agree with each other, but files already on disk would no
    // longer open; this line would fail.
    const auto plaintext =
        *decrypt(key_, byte_view("founder-identity"), envelope.nonce_b64, envelope.ciphertext_b64);
    EXPECT_EQ(plaintext.expose_text(), *identity.to_json());

    const auto record = read_identity(persist_, key_);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->username, "connector");
    EXPECT_EQ(record->founder_id, identity.founder_id);
}

TEST_F(IdentityFile, RewriteReplacesTheFile) {
    ASSERT_TRUE(write_identity(persist_, *InstallIdentity::create("first"), key_));
    // Loosening the mode first shows that a rewrite ends with 0600 and does not inherit the mode
    // of the file it replaces.
    ASSERT_EQ(::chmod(identity_path(persist_).c_str(), 0644), 0);
    const auto second = *InstallIdentity::create("second");
    ASSERT_TRUE(write_identity(persist_, second, key_));
    EXPECT_EQ(read_identity(persist_, key_)->founder_id, second.founder_id);
    EXPECT_EQ(test::mode_of(identity_path(persist_)), 0600u);
}

TEST_F(IdentityFile, VersionIsIgnoredWhenRead) {
    fs::create_directories(persist_);
    // Both the version 7 and the unknown member "extra" must be tolerated by the reader.
    write_sealed(persist_, R"({"username":"u","founder_id":"f","extra":[1]})", key_, 7);
    const auto record = read_identity(persist_, key_);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->username, "u");
    EXPECT_EQ(record->founder_id, "f");
}

TEST_F(IdentityFile, MissingFileGivesTheOperatingSystemText) {
    EXPECT_EQ(read_identity(persist_, key_).error(), "No such file or directory");
}

TEST_F(IdentityFile, MalformedEnvelopesAreCorrupt) {
    fs::create_directories(persist_);
    // The version's value does not matter to the reader, but it must be present and be an unsigned
    // integer of 32 bits: 4294967296 is 2^32, one too many. The nonce of sixteen characters has
    // the right length, so in those entries the version or the member that is missing or mistyped
    // is what gets refused.
    for (std::string_view text : {
             "",
             "{}",
             "[]",
             "not json",
             R"({"nonce_b64":"AAAAAAAAAAAAAAAA","ciphertext_b64":"AAAA"})",
             R"({"version":-1,"nonce_b64":"AAAAAAAAAAAAAAAA","ciphertext_b64":"AAAA"})",
             R"({"version":"1","nonce_b64":"AAAAAAAAAAAAAAAA","ciphertext_b64":"AAAA"})",
             R"({"version":1.5,"nonce_b64":"AAAAAAAAAAAAAAAA","ciphertext_b64":"AAAA"})",
             R"({"version":4294967296,"nonce_b64":"AAAAAAAAAAAAAAAA","ciphertext_b64":"AAAA"})",
             R"({"version":1,"nonce_b64":7,"ciphertext_b64":"AAAA"})",
             R"({"version":1,"nonce_b64":"AAAAAAAAAAAAAAAA"})",
         }) {
        test::write_file_or_fail(identity_path(persist_), text);
        auto record = read_identity(persist_, key_);
        ASSERT_FALSE(record) << text;
        EXPECT_EQ(record.error(), kIdentityCorrupt) << text;
    }
}

TEST_F(IdentityFile, WrongKeyOtherStoreOrEditedEnvelopeFailsToDecrypt) {
    const auto identity = *InstallIdentity::create("connector");
    ASSERT_TRUE(write_identity(persist_, identity, key_));
    EXPECT_EQ(read_identity(persist_, key_of(0x22)).error(), kDecryptionFailed);

    // The envelope of another store, under its own key, does not open with this one.
    const fs::path other = dir_ / "other" / "persist";
    ASSERT_TRUE(write_identity(other, *InstallIdentity::create("connector"), key_of(0x33)));
    fs::copy_file(identity_path(other), identity_path(persist_), fs::copy_options::overwrite_existing);
    EXPECT_EQ(read_identity(persist_, key_).error(), kDecryptionFailed);

    // Puts a good envelope back after the foreign one, as the base for the edits below.
    ASSERT_TRUE(write_identity(persist_, identity, key_));
    auto envelope = *IdentityEnvelope::parse(test::read_file_or_fail(identity_path(persist_)));
    const IdentityEnvelope original = envelope;
    // Swapping the first character for another base64 letter keeps the text decodable, so the
    // damage shows only when decrypting. "AAAA" decodes to 3 bytes, too short for a nonce, and
    // dropping one character leaves 15, which is no nonce either. These give kCorruptNonce, and a
    // stray "=" gives kCorruptCiphertext, both distinct from a failed decryption.
    const std::pair<std::function<void(IdentityEnvelope&)>, std::string_view> edits[] = {
        {[](IdentityEnvelope& e) { e.ciphertext_b64[0] = e.ciphertext_b64[0] == 'A' ? 'B' : 'A'; },
         kDecryptionFailed},
        {[](IdentityEnvelope& e) { e.nonce_b64[0] = e.nonce_b64[0] == 'A' ? 'B' : 'A'; }, kDecryptionFailed},
        {[](IdentityEnvelope& e) { e.nonce_b64 = "AAAA"; }, kCorruptNonce},
        {[](IdentityEnvelope& e) { e.nonce_b64.pop_back(); }, kCorruptNonce},
        {[](IdentityEnvelope& e) { e.ciphertext_b64 += "="; }, kCorruptCiphertext},
        {[](IdentityEnvelope& e) { e.ciphertext_b64 = "AAAA"; }, kDecryptionFailed},  // shorter than the tag
    };
    for (const auto& [edit, error] : edits) {
        // Starting from the original again keeps the edits from adding up, so each error belongs
        // to one edit.
        envelope = original;
        edit(envelope);
        test::write_file_or_fail(identity_path(persist_), *envelope.to_json());
        EXPECT_EQ(read_identity(persist_, key_).error(), error);
    }
}

TEST_F(IdentityFile, DecryptedTextThatIsNotARecordIsCorrupt) {
    fs::create_directories(persist_);
    // These texts are sealed with the right key, so decryption succeeds and the record parser does
    // the refusing. The error is the same kIdentityCorrupt that a malformed envelope gives, so a
    // caller cannot tell the two apart.
    for (std::string_view plaintext : {
             "",
             "{}",
             "not json",
             R"({"username":"connector"})",
             R"({"founder_id":"019a0000-0000-7000-8000-000000000000"})",
             R"({"username":1,"founder_id":"x"})",
             R"({"username":"u","founder_id":null})",
             R"(["connector","x"])",
         }) {
        write_sealed(persist_, plaintext, key_);
        auto record = read_identity(persist_, key_);
        ASSERT_FALSE(record) << plaintext;
        EXPECT_EQ(record.error(), kIdentityCorrupt) << plaintext;
    }
}

}  // namespace
}  // namespace zvm::install
