#include "zvm_install/persist/checkpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/store.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using test::file_lines;
using test::read_file_or_fail;
using test::StoreTest;
using test::test_key;
using test::utc_time;
using test::write_file_or_fail;

BlobRecord numbered_record(int n) {
    return BlobRecord{"0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b", "bytes", "file:///" + std::to_string(n), false,
                      std::string(64, 'a')};
}

// Overwrites a file in place with bytes of the same length, keeping its modification time: a change
// no stamp of the file shows (its inode and size stay too).
void garble_keeping_stamp(const fs::path& file) {
    const auto modified = fs::last_write_time(file);
    std::string text = read_file_or_fail(file);
    std::replace(text.begin(), text.end(), '"', '\'');
    write_file_or_fail(file, text);
    fs::last_write_time(file, modified);
}

fs::path day_segment(const fs::path& persist_root, int day) {
    return segment_dir(persist_root) / ltr_jsonl_file_name({2026, 3, static_cast<std::uint8_t>(day)}, 1);
}

class CheckpointTest : public StoreTest {
protected:
    // Frames over three days' segments (2026-03-09, -10, -11), then a verified pass that checkpoints.
    void fill() {
        for (int day = 9; day <= 11; ++day) {
            now_ = utc_time(2026, 3, day, 12);
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(store().append_ltr_payload(numbered_record(day * 10 + i)));
        }
        ASSERT_TRUE(store().verify_log());
        ASSERT_TRUE(fs::exists(ltr_checkpoint_path(root())));
    }
    fs::path segment_of(int day) const { return day_segment(root(), day); }
    std::optional<LtrLogPosition> checkpoint() {
        return read_ltr_checkpoint(root(), store().founder_id(), test_key(1));
    }
};

TEST_F(CheckpointTest, HoldsTheVerifiedEndOfTheLogSealedForItsStore) {
    fill();
    const auto position = checkpoint();
    ASSERT_TRUE(position);
    EXPECT_EQ(position->frames, 9u);
    EXPECT_EQ(position->file, "current/2026-03-11-00001.jsonl");
    EXPECT_EQ(position->end, fs::file_size(segment_of(11)));
    EXPECT_EQ(position->prior_files, 2u);
    EXPECT_EQ(position->last_digest, sha256_hex(file_lines(segment_of(11)).back()));
    EXPECT_EQ(test::mode_of(ltr_checkpoint_path(root())), 0600u);

    // Another key, another store's founder id, and any changed byte: no checkpoint.
    EXPECT_FALSE(read_ltr_checkpoint(root(), store().founder_id(), test_key(2)));
    EXPECT_FALSE(read_ltr_checkpoint(root(), "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0", test_key(1)));
    const std::string sealed = read_file_or_fail(ltr_checkpoint_path(root()));
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::string changed = sealed;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        write_file_or_fail(ltr_checkpoint_path(root()), changed);
        EXPECT_FALSE(checkpoint()) << "byte " << i;
    }
    // Written again, it reads back as it was.
    write_file_or_fail(ltr_checkpoint_path(root()), sealed);
    ASSERT_TRUE(checkpoint());
    ASSERT_TRUE(write_ltr_checkpoint(root(), store().founder_id(), test_key(1), *position));
    EXPECT_EQ(*checkpoint(), *position);
}

// A start resumes from the checkpoint: older frames are not read again (here garbled in place where
// no stamp shows it, which only a whole read finds), while every frame after it is verified.
TEST_F(CheckpointTest, AStartVerifiesOnlyWhatCameAfterTheCheckpoint) {
    fill();
    now_ = utc_time(2026, 3, 11, 13);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(store().append_ltr_payload(numbered_record(90 + i)));
    const fs::path tail = segment_of(11);
    const std::string whole = read_file_or_fail(tail);
    std::vector<std::string> lines = file_lines(tail);

    // Frame 10, after the checkpoint, removed: the chain breaks there, and the start says so.
    write_file_or_fail(tail, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[4] + "\n");
    EXPECT_EQ(reopen().verify_log().error(), kLtrChainBroken);
    write_file_or_fail(tail, whole);

    // The first segment garbled where no stamp shows it: the start does not read it again.
    garble_keeping_stamp(segment_of(9));
    std::vector<std::uint64_t> seen;
    LtrResume how = LtrResume::whole_log;
    const auto head = resume_ltr_log(
        root(), *checkpoint(), [&](LtrFrame& frame) { seen.push_back(frame.sequence); }, &how);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(how, LtrResume::from_position);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{10, 11}));
    EXPECT_EQ(head->frames, 11u);
    EXPECT_EQ(head->last_digest, sha256_hex(lines.back()));
    ASSERT_TRUE(reopen().verify_log());
    EXPECT_EQ(checkpoint()->frames, 11u);
    // Every read of the whole log still verifies every frame.
    EXPECT_EQ(reopen().read_frames().error(), kCorruptLtrFrame);
}

// Whatever the checkpoint cannot vouch for sends the start through the whole log: a checkpoint gone
// or damaged, an older file touched, renamed or removed, a log shorter than the checkpoint.
TEST_F(CheckpointTest, AnythingTheCheckpointCannotVouchForMeansTheWholeLog) {
    struct Row {
        std::string name;
        void (*change)(const fs::path& root);
        std::string expected;  // the start's error, or empty when it succeeds
    };
    const std::vector<Row> rows = {
        {"checkpoint removed",
         [](const fs::path& root) {
             garble_keeping_stamp(day_segment(root, 9));
             fs::remove(ltr_checkpoint_path(root));
         },
         std::string(kCorruptLtrFrame)},
        {"checkpoint damaged",
         [](const fs::path& root) {
             garble_keeping_stamp(day_segment(root, 9));
             write_file_or_fail(ltr_checkpoint_path(root), "{\"version\":1}");
         },
         std::string(kCorruptLtrFrame)},
        {"older file touched",
         [](const fs::path& root) {
             garble_keeping_stamp(day_segment(root, 9));
             fs::last_write_time(day_segment(root, 9),
                                 fs::last_write_time(day_segment(root, 9)) + std::chrono::seconds(1));
         },
         std::string(kCorruptLtrFrame)},
        {"older file removed", [](const fs::path& root) { fs::remove(day_segment(root, 10)); },
         std::string(kLtrChainBroken)},
        {"older file renamed",
         [](const fs::path& root) {
             fs::rename(day_segment(root, 9), segment_dir(root) / "2026-03-09-00002.jsonl");
             garble_keeping_stamp(segment_dir(root) / "2026-03-09-00002.jsonl");
         },
         std::string(kCorruptLtrFrame)},
        {"log cut short before the checkpoint",
         [](const fs::path& root) {
             const std::vector<std::string> lines = file_lines(day_segment(root, 11));
             write_file_or_fail(day_segment(root, 11), lines[0] + "\n");
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store_.reset();
        fs::remove_all(install_root());
        fill();
        row.change(root());
        const auto started = reopen().verify_log();
        if (row.expected.empty()) {
            ASSERT_TRUE(started) << started.error();
            EXPECT_EQ(checkpoint()->frames, 7u);  // the whole pass checkpointed where the log ends now
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), row.expected);
        }
    }
}

// A torn last line after the checkpoint is still found: the start succeeds, the next append cuts it off.
TEST_F(CheckpointTest, ATornTailAfterTheCheckpointIsStillCut) {
    fill();
    const std::string whole = read_file_or_fail(segment_of(11));
    write_file_or_fail(segment_of(11), whole + R"({"schema":"zvm.persist.ltr-frame.v1","vers)");
    Persist reopened = reopen();
    ASSERT_TRUE(reopened.verify_log());
    ASSERT_TRUE(reopened.append_ltr_payload(numbered_record(100)));
    EXPECT_EQ(file_lines(segment_of(11)).size(), 4u);
    EXPECT_EQ(reopen().read_frames()->size(), 10u);
}

// Appends move the checkpoint on by themselves every so many frames, so that a Connector that runs
// for long and is killed leaves a start little to verify.
TEST_F(CheckpointTest, AppendsMoveTheCheckpointOn) {
    fill();
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(store().append_ltr_payload(numbered_record(i)));
    EXPECT_EQ(checkpoint()->frames, 9u + 4096u);
}

}  // namespace
}  // namespace zvm::install
