/*
 * Exercises the LMDB index of secrets against a real store on disk: tests append payloads to the
 * log, then check what the index returns, when it is rebuilt from the log and which error comes
 * back. Tests that need a damaged or unusual index go around the store and change the same lmdb
 * folder directly. Because the index derives from the log, deleting lmdb is recoverable while
 * deleting ltr is not. Appending a secret does not create the index, so a test that edits entries
 * calls rebuild_lmdb first. The last three tests cover the connector noise key, a secret that must
 * be the log's first frame.
 */
#include "zvm_install/persist/lmdb_index.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "support/proc.hpp"
#include "support/store.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/persist/blobs.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using test::file_lines;
using test::mode_of;
using test::StoreTest;
using test::test_key;
using test::write_file_or_fail;
using Labels = std::vector<std::string>;

constexpr std::string_view kBlobId = "0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b";

// The helpers that use ASSERT return void, as GoogleTest requires, and a failed ASSERT leaves only
// the helper or lambda it is in, not the calling test.
class LmdbTest : public StoreTest {
protected:
    Result<void> add_secret(std::string_view label, std::string_view value) {
        return store().append_ltr_payload(
            SecretEvent{SecretKind::third_party_secret, std::string(label), SecretString(value)});
    }
    // A payload that is not a secret: it shows that the index skips such records, and it can take
    // the first frame of the log.
    Result<void> add_blob_record() {
        return store().append_ltr_payload(
            BlobRecord{std::string(kBlobId), "bytes", "file:///b", false, "00"});
    }

    // Opens the index directly and runs `edit` in a write transaction on its "secrets" database.
    void edit_index(const std::function<void(MDB_txn*, MDB_dbi)>& edit, unsigned dbi_flags = 0) {
        // LMDB forbids opening one environment twice in the same process, so this relies on the
        // store closing its own after each operation.
        MDB_env* env = nullptr;
        ASSERT_EQ(mdb_env_create(&env), 0);
        // Named databases need this limit set before the environment is opened; without it
        // mdb_dbi_open on "secrets" would fail.
        ASSERT_EQ(mdb_env_set_maxdbs(env, 2), 0);
        ASSERT_EQ(mdb_env_open(env, (root() / "lmdb").c_str(), 0, 0600), 0);
        MDB_txn* txn = nullptr;
        ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
        MDB_dbi dbi = 0;
        // With the default flags of 0 there is no MDB_CREATE, so the edit fails unless a rebuild
        // has already made the database.
        ASSERT_EQ(mdb_dbi_open(txn, "secrets", dbi_flags, &dbi), 0);
        edit(txn, dbi);
        ASSERT_EQ(mdb_txn_commit(txn), 0);
        mdb_env_close(env);
    }
    // Copies the value out, because LMDB's pointer is valid only until the next write or the end
    // of the transaction, and callers put the result back under another key.
    static std::string get(MDB_txn* txn, MDB_dbi dbi, std::string_view label) {
        MDB_val k{label.size(), const_cast<char*>(label.data())};
        MDB_val v{};
        EXPECT_EQ(mdb_get(txn, dbi, &k, &v), 0);
        return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
    }
    // Flags of 0 let the put replace an existing entry, which is how a test overwrites a good
    // envelope.
    static void put(MDB_txn* txn, MDB_dbi dbi, std::string_view label, std::string_view value) {
        MDB_val k{label.size(), const_cast<char*>(label.data())};
        MDB_val v{value.size(), const_cast<char*>(value.data())};
        ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    }
    // An index value sealing `plaintext` for `label` with the store key.
    static std::string envelope_for(std::string_view label, std::string_view plaintext) {
        // The label goes in as associated data, so the result opens only under that same label.
        auto sealed = encrypt(test_key(1), lmdb_secret_aad(label), byte_view(plaintext));
        return *IdentityEnvelope::seal(std::move(*sealed)).to_json();
    }

    // Descriptors this process holds on files of the index: none may outlive an operation.
    std::size_t open_index_files() const {
        // Matching by path prefix counts the data file and the lock file alike.
        std::size_t count = 0;
        for (const fs::path& file : test::open_file_paths()) {
            if (file.native().starts_with((root() / "lmdb").native())) ++count;
        }
        return count;
    }
};

TEST_F(LmdbTest, ALogOfBlobRecordsOnlyHasNoIndex) {
    ASSERT_TRUE(add_blob_record());
    // With no secret in the log the listing succeeds with an empty result and writes no data file,
    // so a later get_secret reports a missing index, not a missing label.
    EXPECT_EQ(*store().secret_labels(), Labels{});
    EXPECT_FALSE(fs::exists(root() / "lmdb" / "data.mdb"));
    EXPECT_TRUE(fs::is_directory(root() / "lmdb"));
    EXPECT_EQ(store().get_secret("anything").error(), kLmdbMissing);
}

TEST_F(LmdbTest, TheIndexHoldsTheLatestValueOfEachLabel) {
    ASSERT_TRUE(add_secret("b.label", "first"));
    ASSERT_TRUE(add_blob_record());
    ASSERT_TRUE(add_secret("a.label", "only"));
    ASSERT_TRUE(add_secret("b.label", "second"));
    // Labels come back in key order, not log order: b.label was appended first but is listed
    // second, and its two records give one entry.
    EXPECT_EQ(*store().rebuild_lmdb(), (Labels{"a.label", "b.label"}));
    EXPECT_EQ(*store().lmdb_labels(), (Labels{"a.label", "b.label"}));
    EXPECT_EQ(store().read_lmdb_secret("b.label")->expose(), "second");
    EXPECT_EQ(store().get_secret("a.label")->expose(), "only");
    EXPECT_EQ(mode_of(root() / "lmdb"), 0700u);
    EXPECT_EQ(mode_of(root() / "lmdb" / "data.mdb"), 0600u);

    // The stored value is an envelope sealed for its label.
    edit_index([&](MDB_txn* txn, MDB_dbi dbi) {
        // Spelling out "lmdb:b.label" pins the associated data format; a change to it would make
        // stored envelopes unreadable and fail here.
        auto envelope = IdentityEnvelope::parse(get(txn, dbi, "b.label"));
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->version, 1u);
        EXPECT_EQ(
            decrypt(test_key(1), byte_view("lmdb:b.label"), envelope->nonce_b64, envelope->ciphertext_b64)
                ->expose_text(),
            "second");
    });

    // No map size is set before opening, so LMDB reports the size recorded in the file itself.
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_set_maxdbs(env, 1), 0);
    ASSERT_EQ(mdb_env_open(env, (root() / "lmdb").c_str(), MDB_RDONLY, 0600), 0);
    MDB_envinfo info{};
    ASSERT_EQ(mdb_env_info(env, &info), 0);
    EXPECT_EQ(info.me_mapsize, kLmdbMapSize);
    mdb_env_close(env);
}

TEST_F(LmdbTest, GetSecretRebuildsAMissingIndexAndCachesWhatItRead) {
    ASSERT_TRUE(add_secret("label", "value"));
    EXPECT_FALSE(fs::exists(root() / "lmdb" / "data.mdb"));  // appends alone do not index
    // A fresh instance has not read the label yet, so its first lookup has to go through the
    // index.
    Persist reader = reopen();
    fs::remove_all(root() / "lmdb");
    auto value = reader.get_secret("label");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->expose(), "value");
    EXPECT_TRUE(fs::exists(root() / "lmdb" / "data.mdb"));

    fs::remove_all(root() / "ltr");  // the log is gone: only the cache can answer now
    fs::remove_all(root() / "lmdb");
    EXPECT_EQ(reader.get_secret("label")->expose(), "value");

    // Log and index are both gone here, yet the empty label gets its own error instead of one
    // about missing files.
    EXPECT_EQ(reader.get_secret("").error(), kSecretLabelRequired);
}

TEST_F(LmdbTest, AnEnvelopeUnderAnotherLabelFailsToOpenAndListingRepairsIt) {
    ASSERT_TRUE(add_secret("a", "value a"));
    ASSERT_TRUE(add_secret("b", "value b"));
    ASSERT_TRUE(store().rebuild_lmdb());
    edit_index([](MDB_txn* txn, MDB_dbi dbi) {
        // The envelope of "a" is intact but sits under "b", so decryption fails on the label
        // binding and not on damaged bytes.
        const std::string moved = get(txn, dbi, "a");
        put(txn, dbi, "b", moved);
    });
    EXPECT_EQ(store().read_lmdb_secret("b").error(), kDecryptionFailed);
    // Listing opens the envelopes as well as reading the keys, so one bad entry fails the whole
    // list.
    EXPECT_EQ(store().lmdb_labels().error(), kDecryptionFailed);
    EXPECT_EQ(reopen().get_secret("b").error(), kDecryptionFailed);  // get_secret does not repair

    // Unlike lmdb_labels, secret_labels answers a failed listing by rebuilding from the log, which
    // restores the value of "b".
    EXPECT_EQ(*store().secret_labels(), (Labels{"a", "b"}));
    EXPECT_EQ(store().read_lmdb_secret("b")->expose(), "value b");
}

TEST_F(LmdbTest, SecretLabelsRebuildsWhenTheIndexIsMissingOrDamaged) {
    ASSERT_TRUE(add_secret("x", "1"));
    fs::remove_all(root() / "lmdb");
    EXPECT_EQ(*store().secret_labels(), Labels{"x"});  // no folder at all
    write_file_or_fail(root() / "lmdb" / "data.mdb", "not an LMDB file");
    // Removes the lock file of the earlier rebuild, leaving just the unreadable data file.
    fs::remove(root() / "lmdb" / "lock.mdb");
    EXPECT_EQ(*store().secret_labels(), Labels{"x"});
    EXPECT_EQ(store().read_lmdb_secret("x")->expose(), "1");
}

TEST_F(LmdbTest, ReadingReportsEachWayAnEntryCanBeWrong) {
    ASSERT_TRUE(add_secret("good", "value"));
    ASSERT_TRUE(store().rebuild_lmdb());
    edit_index([](MDB_txn* txn, MDB_dbi dbi) {
        // Each entry fails at a different stage: the first is valid JSON without nonce or
        // ciphertext, the second decrypts to zero bytes, and the third decrypts to bytes that are
        // not UTF-8.
        put(txn, dbi, "not-an-envelope", "{\"version\":1}");
        put(txn, dbi, "empty", envelope_for("empty", ""));
        put(txn, dbi, "binary", envelope_for("binary", "\xff\xfe"));
    });
    const std::pair<std::string_view, std::string> cases[] = {
        {"missing", secret_not_in_lmdb("missing")},
        {"not-an-envelope", std::string(kCorruptLmdbEnvelope)},
        {"empty", std::string(kLmdbValueEmpty)},
        {"binary", std::string(kLmdbValueNotUtf8)},
    };
    const std::size_t files_before = open_index_files();
    for (const auto& [label, error] : cases) {
        auto value = store().read_lmdb_secret(label);
        ASSERT_FALSE(value) << label;
        EXPECT_EQ(value.error(), error);
    }
    EXPECT_EQ(secret_not_in_lmdb("x.y"), "secret label x.y is not in LMDB");
    // Listing does not check for UTF-8, as read_lmdb_secret does, and it stops at "empty" before
    // reaching "not-an-envelope".
    EXPECT_EQ(store().lmdb_labels().error(), kLmdbValueEmpty);  // "binary" sorts first and passes
    EXPECT_EQ(open_index_files(), files_before);                // every environment was closed
    EXPECT_EQ(files_before, 0u);
}

TEST_F(LmdbTest, AnIndexWithoutTheSecretsDatabaseIsReported) {
    (void)store();
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    // Opening for writing creates a valid environment with no named database in it, a state
    // reported differently from a missing index.
    ASSERT_EQ(mdb_env_open(env, (root() / "lmdb").c_str(), 0, 0600), 0);
    mdb_env_close(env);
    EXPECT_EQ(store().read_lmdb_secret("x").error(), kLmdbSecretsMissing);
    EXPECT_EQ(store().lmdb_labels().error(), kLmdbSecretsMissing);
    EXPECT_EQ(open_index_files(), 0u);
}

TEST_F(LmdbTest, ConnectorNoiseIsTheFirstFrameAndIsWrittenOnce) {
    (void)store();
    write_file_or_fail(root() / "connector-noise.key", "legacy");
    const Key32 noise = test_key(0x90);
    // The Result succeeds but holds no key: the old key file is not used as a source, and the
    // write below deletes it.
    EXPECT_FALSE(*store().read_connector_noise());
    ASSERT_TRUE(store().write_connector_noise(noise));
    EXPECT_FALSE(fs::exists(root() / "connector-noise.key"));

    auto payloads = reopen().read_payloads();
    ASSERT_EQ(payloads->size(), 1u);
    const auto& event = std::get<SecretEvent>((*payloads)[0]);
    EXPECT_EQ(event.kind, SecretKind::connector_noise);
    EXPECT_EQ(event.label, kConnectorNoiseLabel);
    // The key is stored in the log as hex text, so get_secret returns the digits while
    // read_connector_noise decodes them.
    EXPECT_EQ(event.value.expose(), hex_encode(noise.expose()));
    EXPECT_NE(file_lines(segment())[0].find("\"sequence\":1,"), std::string::npos);

    auto read = reopen().read_connector_noise();
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(**read == noise);
    EXPECT_EQ(reopen().get_secret(kConnectorNoiseLabel)->expose(), hex_encode(noise.expose()));

    // Without the index the log still answers.
    fs::remove_all(root() / "lmdb");
    read = reopen().read_connector_noise();
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(**read == noise);

    // A different key is refused too, and the frame count shows that the refused write appended
    // nothing.
    EXPECT_EQ(store().write_connector_noise(test_key(0x20)).error(), kNoiseAlreadyPresent);
    EXPECT_EQ(store().read_frames()->size(), 1u);
}

TEST_F(LmdbTest, ConnectorNoiseMustComeFirst) {
    ASSERT_TRUE(add_blob_record());
    EXPECT_FALSE(*store().read_connector_noise());
    // The blob record already holds the first frame, so the write is refused and the log stays at
    // one frame.
    EXPECT_EQ(store().write_connector_noise(test_key(0x90)).error(), kNoiseNotFirst);
    EXPECT_EQ(store().read_frames()->size(), 1u);
}

TEST_F(LmdbTest, ConnectorNoiseOfTheWrongLengthIsRefused) {
    const std::pair<std::string, std::string_view> cases[] = {
        {std::string(62, 'a'), kNoiseWrongLength},
        {std::string(66, 'a'), kNoiseWrongLength},
        {std::string(63, 'a'), kHexLengthNotEven},
        {std::string(63, 'a') + "z", kHexNonHexCharacter},
    };
    for (const auto& [value, error] : cases) {
        // Each case starts from an empty log so that its key is the first frame, and without the
        // index so that no earlier value can answer.
        fs::remove_all(root() / "ltr");
        fs::remove_all(root() / "lmdb");
        // Appending directly skips write_connector_noise and accepts the malformed text; the error
        // appears only on reading.
        ASSERT_TRUE(store().append_ltr_payload(SecretEvent{
            SecretKind::connector_noise, std::string(kConnectorNoiseLabel), SecretString(value)}));
        EXPECT_EQ(store().read_connector_noise().error(), error) << value;
    }
    // White space around the digits is allowed.
    fs::remove_all(root() / "ltr");
    fs::remove_all(root() / "lmdb");
    ASSERT_TRUE(
        store().append_ltr_payload(SecretEvent{SecretKind::connector_noise, std::string(kConnectorNoiseLabel),
                                               SecretString(" " + std::string(64, 'A') + "\n")}));
    auto read = store().read_connector_noise();
    ASSERT_TRUE(read && *read);
    // The 66 stored characters trim to 64, and the upper-case pair "AA" decodes to 0xAA.
    EXPECT_EQ((**read).expose()[0], 0xAA);
}

}  // namespace
}  // namespace zvm::install
