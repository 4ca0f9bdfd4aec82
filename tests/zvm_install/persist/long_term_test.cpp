/*
 * Exercises opening a founder's long-term root, a folder with a kdf record and a persist store
 * whose key is derived from a phrase. The suite builds one such root, and each test gets its own
 * recursive copy, which it may damage freely. Tests then call long_term::open on the copy and
 * compare the founder id, a stored secret or the exact error text. The kdf record must agree with
 * the phrase's derivation, since opening reads its salt and parameters from disk.
 */
#include "zvm_install/persist/long_term.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/bytes.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/custody/phrase.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPhrase = "amber harbor lantern";
constexpr std::string_view kSaltB64 = "enZtc2FsdHp2bXNhbHQxNg==";  // "zvmsaltzvmsalt16"
constexpr std::string_view kApiKeyLabel = "bunny.api_key";
constexpr std::string_view kApiKey = "bunny-key-0123";

// The defaults give the record the suite's root is keyed with, so overriding one argument changes
// that field alone: kdf_json(kSaltB64, 32768) differs only in m_kib. The salt is inserted without
// JSON escaping, which base64 text does not need.
std::string kdf_json(std::string_view salt_b64 = kSaltB64, std::uint32_t m_kib = 65536) {
    return R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":")" +
           std::string(salt_b64) + R"(","m_kib":)" + std::to_string(m_kib) + R"(,"t":3,"p":1})";
}

// Folding both outcomes into one string lets a single EXPECT_EQ check the error and still print
// the founder id when a store opens unexpectedly. The prefixes keep the two outcomes from ever
// comparing equal.
std::string opened_or_error(const Result<Persist>& store) {
    return store ? "opened " + store->founder_id() : "error: " + store.error();
}

// A long-term root made the way the tool that creates it does: kdf.json, then a store keyed by the
// phrase's derivation, holding the founder's secrets.
class LongTermStore : public testing::Test {
protected:
    // Runs once for the suite, so tests must treat this root as read-only and change only their
    // copy under root_.
    static void SetUpTestSuite() {
        made_ = new test::TempDir;
        const fs::path root = made_->path() / "founder-long-term";
        fs::create_directories(root);
        test::write_file_or_fail(root / names::kKdf, kdf_json());
        // The key comes from the same text just written to disk; open() reads that file back and
        // must arrive at the same key.
        auto salt = *parse_kdf(*KdfRecord::parse(kdf_json()));
        auto store = Persist::create(root / names::kPersist, *InstallIdentity::create("founder"),
                                     *derive_long_term_key(kPhrase, salt));
        ASSERT_TRUE(store) << store.error();
        founder_id_ = store->founder_id();
        SecretEvent event;
        event.label = std::string(kApiKeyLabel);
        event.value = SecretString(kApiKey);
        // The event goes into the log first, because the index is rebuilt from the log. A freshly
        // opened handle has no cached value and answers get_secret from that index.
        ASSERT_TRUE(store->append_ltr_payload(event));
        ASSERT_TRUE(store->rebuild_lmdb());  // as every writer of a secret does
    }
    static void TearDownTestSuite() {
        delete made_;
        made_ = nullptr;
    }

    void SetUp() override {
        fs::copy(made_->path() / "founder-long-term", root_, fs::copy_options::recursive);
    }

    static inline test::TempDir* made_ = nullptr;
    static inline std::string founder_id_;
    test::TempDir dir_;
    // Initialised from dir_, so it must stay declared after it.
    const fs::path root_ = dir_ / "founder-long-term";
};

TEST_F(LongTermStore, TheRightPhraseOpensItAndItsSecretsAreReadByLabel) {
    ASSERT_TRUE(long_term::exists_at(root_));
    auto store = long_term::open(root_, kPhrase);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->founder_id(), founder_id_);
    auto secret = store->get_secret(kApiKeyLabel);
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(secret->expose(), kApiKey);
}

// The wrong phrase still derives a key, just a different one. Persist::open reports that as
// kDecryptionFailed; here the caller sees kCouldNotUnlock.
TEST_F(LongTermStore, OneWrongWordDoesNotUnlockIt) {
    EXPECT_EQ(opened_or_error(long_term::open(root_, "amber harbor lanterns")),
              "error: " + std::string(long_term::kCouldNotUnlock));
}

TEST_F(LongTermStore, ADamagedIdentityDoesNotUnlockIt) {
    const fs::path identity = root_ / names::kPersist / names::kIdentity;
    const std::string original = test::read_file_or_fail(identity);
    std::string flipped = original;
    // The searched text is 18 characters long, so +20 lands on the third character of the base64
    // value. Flipping its lowest bit turns 'B' into 'C' or 'A' into '@'; the file stays
    // well-formed JSON either way.
    flipped[original.find(R"("ciphertext_b64":")") + 20] ^= 1;
    for (const std::string& damaged : {std::string("{}"), flipped}) {
        test::write_file_or_fail(identity, damaged);
        EXPECT_EQ(opened_or_error(long_term::open(root_, kPhrase)),
                  "error: " + std::string(long_term::kCouldNotUnlock))
            << damaged;
    }
}

TEST_F(LongTermStore, KdfFaultsGiveTheirOwnTexts) {
    // Each row spoils one thing while the store and phrase stay right. Text that yields no
    // complete record gives kKdfCorrupt; a complete record with a foreign schema, other parameters
    // or a short salt gets a more specific text.
    const std::pair<std::string, std::string_view> cases[] = {
        {"not json", long_term::kKdfCorrupt},
        {"{}", long_term::kKdfCorrupt},
        {R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"enZtc2FsdHp2bXNhbHQxNg==","m_kib":65536,"t":3})",
         long_term::kKdfCorrupt},
        {R"({"schema":"zvm.founder-long-term.kdf.v2","algorithm":"argon2id","salt_b64":"enZtc2FsdHp2bXNhbHQxNg==","m_kib":65536,"t":3,"p":1})",
         kKdfNotThisInstaller},
        {kdf_json(kSaltB64, 32768), kKdfParametersNotThisInstaller},
        {kdf_json("enZtc2FsdHp2bXNhbHQx"), kKdfSaltCorrupt},  // 15 bytes
    };
    for (const auto& [kdf, message] : cases) {
        test::write_file_or_fail(root_ / names::kKdf, kdf);
        EXPECT_EQ(opened_or_error(long_term::open(root_, kPhrase)), "error: " + std::string(message)) << kdf;
    }
}

TEST_F(LongTermStore, NotInstalledWithoutBothFiles) {
    // Each layout pairs a change to a complete root with whether it still counts as installed.
    const std::pair<std::function<void(const fs::path&)>, bool> layouts[] = {
        {[](const fs::path&) {}, true},
        {[](const fs::path& r) { fs::remove(r / names::kKdf); }, false},
        {[](const fs::path& r) { fs::remove(r / names::kPersist / names::kIdentity); }, false},
        {[](const fs::path& r) {
             // A folder bearing the file's name: the name existing is not enough.
             fs::remove(r / names::kKdf);
             fs::create_directory(r / names::kKdf);
         },
         false},
        {[](const fs::path& r) { fs::remove_all(r); }, false},
    };
    for (const auto& [change, installed] : layouts) {
        // Earlier layouts removed files, so each starts from a full copy. The old one goes first
        // because fs::copy without an overwrite option fails on files already there.
        fs::remove_all(root_);
        fs::copy(made_->path() / "founder-long-term", root_, fs::copy_options::recursive);
        change(root_);
        EXPECT_EQ(long_term::exists_at(root_), installed);
        if (!installed) {
            EXPECT_EQ(opened_or_error(long_term::open(root_, kPhrase)),
                      "error: " + std::string(long_term::kNotInstalled));
        }
    }
}

TEST_F(LongTermStore, OtherOpeningErrorsPassUnchanged) {
    // The log's folder is a file: the store cannot lay itself out.
    fs::remove_all(root_ / names::kPersist / names::kLtr);
    test::write_file_or_fail(root_ / names::kPersist / names::kLtr, "");
    auto salt = *parse_kdf(*KdfRecord::parse(kdf_json()));
    // Opening the store directly supplies the expected text, so the test does not fix its wording.
    // The key is the right one, which rules out an unlocking failure.
    const auto direct = Persist::open(root_ / names::kPersist, *derive_long_term_key(kPhrase, salt));
    ASSERT_FALSE(direct);
    EXPECT_EQ(opened_or_error(long_term::open(root_, kPhrase)), "error: " + direct.error());
}

}  // namespace
}  // namespace zvm::install
