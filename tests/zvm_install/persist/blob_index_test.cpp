#include "zvm_install/persist/blob_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/store.hpp"
#include "zvm_install/persist/blobs.hpp"
#include "zvm_install/persist/lmdb_env.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_fail;
using test::StoreTest;
using test::write_file_or_fail;

constexpr std::string_view kId1 = "0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
constexpr std::string_view kId2 = "0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0c";
constexpr std::string_view kId3 = "0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0d";
constexpr std::string_view kV4Id = "0190b6a4-1c2d-4e3f-8a4b-5c6d7e8f9a0b";

BlobRecord record(std::string_view id, std::string_view blob_class, int n) {
    return BlobRecord{std::string(id), std::string(blob_class), "file:///" + std::to_string(n), n % 2 == 0,
                      std::string(64, static_cast<char>('a' + n % 6))};
}

class BlobIndexTest : public StoreTest {
protected:
    // Records as the log may hold them: several per id, and some that listings skip.
    void append_mixed(Persist& store) {
        const std::vector<BlobRecord> records = {
            record(kId1, "bytes", 1),         record(kId2, "feature", 2), record(kV4Id, "bytes", 3),
            record(kId1, "feature", 4),       record(kId3, "other", 5),   record(kId2, "bytes", 6),
            record("not a uuid", "bytes", 7),
        };
        for (const BlobRecord& r : records) ASSERT_TRUE(store.append_ltr_payload(r));
        ASSERT_TRUE(
            store.append_ltr_payload(SecretEvent{SecretKind::third_party_secret, "l", SecretString("v")}));
    }
    // Every lookup agrees with the listing of a pass over the log.
    void expect_lookups_agree(Persist& store) {
        const auto listed = store.blob_records();
        ASSERT_TRUE(listed) << listed.error();
        for (const std::string_view id : {kId1, kId2, kId3, kV4Id, std::string_view("not a uuid")}) {
            SCOPED_TRACE(id);
            const auto found = store.find_blob_record(id);
            ASSERT_TRUE(found) << found.error();
            const auto it = std::find_if(listed->begin(), listed->end(),
                                         [&](const BlobRecord& r) { return r.blob_id == id; });
            if (it == listed->end()) {
                EXPECT_FALSE(found->has_value());
            } else {
                ASSERT_TRUE(found->has_value());
                EXPECT_EQ(**found, *it);
            }
        }
    }
    fs::path index_dir() const { return blob_index_dir(root()); }
};

TEST_F(BlobIndexTest, FindsWhatAPassOverTheLogLists) {
    append_mixed(store());
    expect_lookups_agree(store());
    EXPECT_EQ(store().find_blob_record(kId1).value()->url, "file:///4");  // the latest record of the id
    EXPECT_EQ(store().find_blob_record(kId3).value(), std::nullopt);      // its only record is skipped
    EXPECT_EQ(test::mode_of(index_dir()), 0700u);
    EXPECT_EQ(test::mode_of(index_dir() / "data.mdb"), 0600u);

    // Appends through the store keep the index level; a fresh handle finds the same.
    ASSERT_TRUE(store().append_ltr_payload(record(kId3, "bytes", 8)));
    expect_lookups_agree(store());
    Persist reopened = reopen();
    expect_lookups_agree(reopened);
}

// Once level, a lookup reads no frame: here the older frames are garbled in place where no stamp
// shows it, and the index still answers (every read of the whole log refuses the log).
TEST_F(BlobIndexTest, ALevelIndexAnswersWithoutReadingTheLog) {
    append_mixed(store());
    ASSERT_TRUE(store().find_blob_record(kId1));
    const auto modified = fs::last_write_time(segment());
    std::string text = read_file_or_fail(segment());
    const std::size_t first_line = text.find('\n');
    std::replace(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(first_line), '"', '\'');
    write_file_or_fail(segment(), text);
    fs::last_write_time(segment(), modified);

    const auto found = store().find_blob_record(kId1);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->value().url, "file:///4");
    EXPECT_EQ(store().blob_records().error(), kCorruptLtrFrame);
}

// Missing, behind, damaged or from another log: the index is brought level from the log, and the
// answers stay those of the log.
TEST_F(BlobIndexTest, AnIndexTheLogDoesNotBackIsBroughtLevelFromIt) {
    append_mixed(store());
    ASSERT_TRUE(store().find_blob_record(kId1));

    // Behind: another handle appended (its index update found the index level and moved it on; this
    // handle's head no longer holds).
    Persist other = reopen();
    ASSERT_TRUE(other.append_ltr_payload(record(kId1, "bytes", 9)));
    EXPECT_EQ(store().find_blob_record(kId1).value()->url, "file:///9");
    // Behind by a frame no store update followed (a secret).
    ASSERT_TRUE(
        other.append_ltr_payload(SecretEvent{SecretKind::third_party_secret, "m", SecretString("w")}));
    ASSERT_TRUE(other.append_ltr_payload(record(kId2, "bytes", 10)));
    EXPECT_EQ(store().find_blob_record(kId2).value()->url, "file:///10");
    expect_lookups_agree(store());

    // Gone.
    fs::remove_all(index_dir());
    expect_lookups_agree(store());

    // Damaged: not an LMDB environment at all.
    fs::remove_all(index_dir());
    fs::create_directories(index_dir());
    write_file_or_fail(index_dir() / "data.mdb", std::string(8192, 'x'));
    expect_lookups_agree(store());

    // The log of another store under the index: what the index held is dropped.
    fs::remove_all(index_dir());
    ASSERT_TRUE(store().find_blob_record(kId1));
    const fs::path kept = dir_ / "kept-index";
    fs::copy(index_dir(), kept);
    store_.reset();
    fs::remove_all(root());
    ASSERT_TRUE(store().append_ltr_payload(record(kId3, "bytes", 11)));
    fs::remove_all(index_dir());
    fs::copy(kept, index_dir());
    EXPECT_EQ(store().find_blob_record(kId1).value(), std::nullopt);
    EXPECT_EQ(store().find_blob_record(kId3).value()->url, "file:///11");
}

// Entries changed behind the index's back are never believed: a value moved under another id does
// not open for it, and an entry removed or added shows in the count the position keeps. The log
// answers instead.
TEST_F(BlobIndexTest, EntriesChangedBehindItsBackAreNotBelieved) {
    struct Row {
        std::string name;
        void (*change)(MDB_txn* txn, MDB_dbi dbi);
    };
    const std::vector<Row> rows = {
        {"value moved to another id",
         [](MDB_txn* txn, MDB_dbi dbi) {
             MDB_val k2 = as_val(kId2);
             MDB_val v{};
             ASSERT_EQ(::mdb_get(txn, dbi, &k2, &v), 0);
             const std::string moved = std::string(as_text(v));
             MDB_val k1 = as_val(kId1);
             MDB_val v1 = as_val(moved);
             ASSERT_EQ(::mdb_put(txn, dbi, &k1, &v1, 0), 0);
         }},
        {"entry removed",
         [](MDB_txn* txn, MDB_dbi dbi) {
             MDB_val k1 = as_val(kId1);
             ASSERT_EQ(::mdb_del(txn, dbi, &k1, nullptr), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store_.reset();
        fs::remove_all(install_root());
        append_mixed(store());
        ASSERT_TRUE(store().find_blob_record(kId1));
        {
            const auto env = Environment::open(index_dir(), kBlobIndexMapSize, 0);
            ASSERT_TRUE(env) << env.error();
            auto txn = Transaction::begin(*env, 0);
            ASSERT_TRUE(txn);
            MDB_dbi dbi = 0;
            ASSERT_EQ(::mdb_dbi_open(txn->get(), nullptr, 0, &dbi), 0);
            row.change(txn->get(), dbi);
            ASSERT_TRUE(txn->commit());
        }
        expect_lookups_agree(store());
        EXPECT_EQ(store().find_blob_record(kId1).value()->url, "file:///4");
    }
}

}  // namespace
}  // namespace zvm::install
