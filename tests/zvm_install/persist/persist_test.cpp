#include "zvm_install/persist/persist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>

#include "support/store.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/persist/lmdb_index.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using test::file_lines;
using test::mode_of;
using test::read_file_or_fail;
using test::StoreTest;
using test::test_key;
using test::utc_time;
using test::write_file_or_fail;

class PersistUnderMask : public StoreTest, public testing::WithParamInterface<mode_t> {};
INSTANTIATE_TEST_SUITE_P(Masks, PersistUnderMask, testing::Values(0000, 0022, 0077));

TEST_P(PersistUnderMask, CreateLaysOutPrivateFoldersAndIdentity) {
    const mode_t previous = ::umask(GetParam());
    (void)store();
    ::umask(previous);
    for (const fs::path& dir :
         {root(), root() / "ltr", root() / "ltr" / "current", root() / "lmdb", install_root() / "blobs"}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    EXPECT_EQ(mode_of(root() / "identity.json"), 0600u);
    EXPECT_FALSE(fs::exists(root() / "blobs"));
    EXPECT_EQ(store().blobs_root(), install_root() / "blobs");
}

TEST_F(StoreTest, OpenProvesTheKeyAndReadsTheFounderId) {
    const std::string founder = store().founder_id();
    EXPECT_EQ(founder.size(), 36u);
    EXPECT_EQ(reopen().founder_id(), founder);

    auto wrong = Persist::open(root(), test_key(2));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), kDecryptionFailed);

    fs::remove(root() / "identity.json");
    auto missing = Persist::open(root(), test_key(1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(StoreTest, CreateReplacesAnExistingIdentity) {
    const std::string first = store().founder_id();
    auto identity = *InstallIdentity::create("connector");
    const std::string second = identity.founder_id;
    ASSERT_TRUE(Persist::create(root(), std::move(identity), test_key(3)));
    EXPECT_NE(first, second);
    EXPECT_EQ(Persist::open(root(), test_key(3))->founder_id(), second);
    EXPECT_EQ(Persist::open(root(), test_key(1)).error(), kDecryptionFailed);
}

TEST_F(StoreTest, EnsureLayoutMovesLegacyBlobsBesideTheRoot) {
    fs::create_directories(root() / "blobs" / "nested");
    write_file_or_fail(root() / "blobs" / "only-legacy", "legacy a");
    write_file_or_fail(root() / "blobs" / "both", "legacy b");
    write_file_or_fail(root() / "blobs" / "nested" / "inner", "legacy c");
    fs::create_directories(install_root() / "blobs");
    write_file_or_fail(install_root() / "blobs" / "both", "current b");

    ASSERT_TRUE(ensure_layout(root()));
    EXPECT_FALSE(fs::exists(root() / "blobs"));
    EXPECT_EQ(read_file_or_fail(install_root() / "blobs" / "only-legacy"), "legacy a");
    EXPECT_EQ(read_file_or_fail(install_root() / "blobs" / "both"),
              "current b");  // the legacy copy is dropped
    EXPECT_EQ(read_file_or_fail(install_root() / "blobs" / "nested" / "inner"), "legacy c");

    write_file_or_fail(root() / "blobs", "a file where the legacy folder was");
    ASSERT_TRUE(ensure_layout(root()));
    EXPECT_FALSE(fs::exists(root() / "blobs"));
}

TEST(EnsureLayout, ReportsTheOperatingSystemText) {
    test::TempDir dir;
    write_file_or_fail(dir / "persist", "a file where the root belongs");
    auto laid = ensure_layout(dir / "persist");
    ASSERT_FALSE(laid);
    EXPECT_EQ(laid.error(), "File exists");
    auto opened = Persist::open(dir / "persist", test_key(1));
    EXPECT_EQ(opened.error(), "File exists");
}

TEST_F(StoreTest, RememberKeepsTheLatestValue) {
    ASSERT_TRUE(store().remember("label", SecretString("first")));
    ASSERT_TRUE(store().remember("label", SecretString("second")));
    // Served from the cache: the log holds no secret, so the index could not answer.
    auto value = store().get_secret("label");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->expose(), "second");
    EXPECT_EQ(reopen().get_secret("label").error(), kLmdbMissing);
}

TEST_F(StoreTest, PayloadsRoundTripInLogOrder) {
    const SecretEvent secret{SecretKind::third_party_secret, "bunny.api_key", SecretString("k-123")};
    const BlobRecord blob{"0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b", "feature", "file:///x", true,
                          std::string(64, 'a')};
    ASSERT_TRUE(store().append_ltr_payload(secret));
    ASSERT_TRUE(store().append_ltr_payload(blob));
    auto payloads = reopen().read_payloads();
    ASSERT_TRUE(payloads) << payloads.error();
    ASSERT_EQ(payloads->size(), 2u);
    const auto& first = std::get<SecretEvent>((*payloads)[0]);
    EXPECT_EQ(first.kind, SecretKind::third_party_secret);
    EXPECT_EQ(first.label, "bunny.api_key");
    EXPECT_EQ(first.value.expose(), "k-123");
    EXPECT_EQ(std::get<BlobRecord>((*payloads)[1]), blob);
    EXPECT_EQ(mode_of(segment()), 0600u);
}

TEST_F(StoreTest, ATamperedLastFrameIsCaughtOnlyWhenDecrypted) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            store().append_ltr_payload(SecretEvent{SecretKind::third_party_secret, "l", SecretString("v")}));
    }
    const std::vector<std::string> lines = file_lines(segment());
    struct Case {
        std::string_view member;
        std::string_view replacement;  // for the member's first two characters
        std::string_view error;
    };
    const Case cases[] = {
        {"ciphertext_b64", "AA", kDecryptionFailed},
        {"nonce_b64", "AA", kDecryptionFailed},
        {"nonce_b64", "!!", kCorruptNonce},
        {"ciphertext_b64", "!!", kCorruptCiphertext},
    };
    for (const Case& c : cases) {
        std::string last = lines[2];
        const std::size_t at = last.find(c.member) + c.member.size() + 3;
        last.replace(at, 2, last.substr(at, 2) == c.replacement ? "BB" : c.replacement);
        write_file_or_fail(segment(), lines[0] + "\n" + lines[1] + "\n" + last + "\n");
        EXPECT_EQ(store().read_frames()->size(), 3u);
        auto payloads = store().read_payloads();
        ASSERT_FALSE(payloads);
        EXPECT_EQ(payloads.error(), c.error) << c.member << " " << c.replacement;
    }
}

TEST_F(StoreTest, AnErrorOfTheLogWinsOverAFrameThatFailsToOpen) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            store().append_ltr_payload(SecretEvent{SecretKind::third_party_secret, "l", SecretString("v")}));
    }
    std::vector<std::string> lines = file_lines(segment());
    // Frame 2's ciphertext edited: it no longer opens, and frame 3 no longer follows it.
    const std::size_t at = lines[1].find("ciphertext_b64") + 17;
    lines[1][at] = lines[1][at] == 'A' ? 'B' : 'A';
    write_file_or_fail(segment(), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    EXPECT_EQ(store().read_payloads().error(), kLtrChainBroken);
    // Without frame 3 the chain holds, and the frame that does not open is reported.
    write_file_or_fail(segment(), lines[0] + "\n" + lines[1] + "\n");
    EXPECT_EQ(store().read_payloads().error(), kDecryptionFailed);
}

TEST_F(StoreTest, FramesAreBoundToTheirStore) {
    ASSERT_TRUE(store().append_ltr_payload(SecretEvent{SecretKind::connector_noise, "l", SecretString("v")}));
    // A second store with the same key but its own founder id cannot read the first one's frames.
    const fs::path other = dir_ / "other" / "persist";
    ASSERT_TRUE(Persist::create(other, *InstallIdentity::create("connector"), test_key(1)));
    fs::create_directories(other / "ltr" / "current");
    fs::copy_file(segment(), other / "ltr" / "current" / segment().filename());
    auto copied = Persist::open(other, test_key(1));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->read_frames()->size(), 1u);
    EXPECT_EQ(copied->read_payloads().error(), kDecryptionFailed);
}

TEST_F(StoreTest, UndecodableEventsEndTheRead) {
    // Frames sealed correctly around payloads that are not events.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"not json", kCorruptLtrEvent},
        {R"({"kind":"other"})", kUnsupportedLtrEvent},
        {R"({"kind":"persist-blob"})", kCorruptLtrEvent},
    };
    for (const auto& [payload, error] : cases) {
        fs::remove_all(root() / "ltr");
        ASSERT_TRUE(append_ltr_frame(
            root(), store().founder_id(), test_key(1),
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), now_));
        EXPECT_EQ(store().read_payloads().error(), error) << payload;
    }
}

TEST_F(StoreTest, AppendsFollowTheLocalDayOfTheClock) {
    test::ScopedTimeZone east("ZZZ-02");
    const SecretEvent event{SecretKind::third_party_secret, "l", SecretString("v")};
    now_ = utc_time(2026, 3, 8, 21, 59, 59);  // 23:59:59 local
    ASSERT_TRUE(store().append_ltr_payload(event));
    now_ = utc_time(2026, 3, 8, 22, 0, 0);  // local midnight; still the 8th in UTC
    ASSERT_TRUE(store().append_ltr_payload(event));
    const fs::path segments = root() / "ltr" / "current";
    EXPECT_EQ(file_lines(segments / "2026-03-08-00001.jsonl").size(), 1u);
    EXPECT_EQ(file_lines(segments / "2026-03-09-00001.jsonl").size(), 1u);
    EXPECT_EQ(store().read_payloads()->size(), 2u);
}

// The local date going back (a flight west, a clock set back) must not put a frame into a segment
// read before the newest one: while the date is behind, frames go to the newest segment, which rolls
// over under its own date.
TEST_F(StoreTest, WhileTheLocalDateIsBehindTheNewestSegmentFramesGoThere) {
    const SecretEvent event{SecretKind::third_party_secret, "l", SecretString("v")};
    const fs::path segments = root() / "ltr" / "current";
    now_ = utc_time(2026, 3, 9, 23, 30);  // the 10th two hours east
    {
        test::ScopedTimeZone east("ZZZ-02");
        ASSERT_TRUE(store().append_ltr_payload(event));
    }
    {
        test::ScopedTimeZone west("ZZZ+05");  // the same instant is the 9th here
        ASSERT_TRUE(store().append_ltr_payload(event));
        ASSERT_TRUE(reopen().append_ltr_payload(event));  // a handle without a head chooses the same
        EXPECT_EQ(file_lines(segments / "2026-03-10-00001.jsonl").size(), 3u);
        EXPECT_FALSE(fs::exists(segments / "2026-03-09-00001.jsonl"));

        // Full, the newest segment rolls over to the next counter of its own day.
        std::string padded = read_file_or_fail(segments / "2026-03-10-00001.jsonl");
        padded.resize(kSegmentRollOverSize, '\n');
        write_file_or_fail(segments / "2026-03-10-00001.jsonl", padded);
        ASSERT_TRUE(reopen().append_ltr_payload(event));
        EXPECT_EQ(file_lines(segments / "2026-03-10-00002.jsonl").size(), 1u);
        now_ = utc_time(2026, 3, 11, 12);  // the date catches up and passes: a segment of its own
        ASSERT_TRUE(reopen().append_ltr_payload(event));
        EXPECT_EQ(file_lines(segments / "2026-03-11-00001.jsonl").size(), 1u);
    }
    EXPECT_EQ(reopen().read_payloads()->size(), 5u);
    EXPECT_TRUE(reopen().verify_log());
}

// --- the chain head -------------------------------------------------------------------------------

BlobRecord numbered_record(int n) {
    return BlobRecord{"0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b", "bytes", "file:///" + std::to_string(n), false,
                      std::string(64, 'a')};
}

std::vector<std::uint64_t> sequences(Persist& store) {
    std::vector<std::uint64_t> out;
    auto frames = store.read_frames();
    EXPECT_TRUE(frames) << frames.error();
    if (frames) {
        for (const LtrFrame& frame : *frames) out.push_back(frame.sequence);
    }
    return out;
}

TEST_F(StoreTest, TwoHandlesTakingTurnsEachSeeTheOthersAppends) {
    // Each append through one handle changes the newest segment under the other's head: the other
    // reads the log again rather than build on a head the log has left behind.
    Persist& first = store();
    Persist second = reopen();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(first.append_ltr_payload(numbered_record(2 * i)));
        ASSERT_TRUE(second.append_ltr_payload(numbered_record(2 * i + 1)));
    }
    EXPECT_EQ(sequences(first), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    const auto payloads = *reopen().read_payloads();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(std::get<BlobRecord>(payloads[i]).url, "file:///" + std::to_string(i));
}

TEST_F(StoreTest, AnAppendBuildsOnItsHeadWhileEveryFileIsAsItLeftIt) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().append_ltr_payload(numbered_record(i)));
    now_ = utc_time(2026, 3, 10, 12);  // the next day: a second segment
    ASSERT_TRUE(store().append_ltr_payload(numbered_record(3)));

    // The older segment garbled in place, its size and modification time kept: nothing a stamp can
    // tell. The handle's head still describes the log's end, so its append does not read the log;
    // a fresh handle reads it, and so does every read.
    const auto modified = fs::last_write_time(segment());
    std::string garbled = read_file_or_fail(segment());
    std::replace(garbled.begin(), garbled.end(), '"', '\'');
    write_file_or_fail(segment(), garbled);
    fs::last_write_time(segment(), modified);
    EXPECT_TRUE(store().append_ltr_payload(numbered_record(4)));
    EXPECT_EQ(reopen().append_ltr_payload(numbered_record(5)).error(), kCorruptLtrFrame);
    EXPECT_EQ(store().read_frames().error(), kCorruptLtrFrame);
}

TEST_F(StoreTest, AChangedFileSendsTheNextAppendThroughTheWholeLog) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().append_ltr_payload(numbered_record(i)));
    const std::vector<std::string> lines = file_lines(segment());

    // A middle line removed by hand: the append verifies again and refuses.
    write_file_or_fail(segment(), lines[0] + "\n" + lines[2] + "\n");
    EXPECT_EQ(store().append_ltr_payload(numbered_record(3)).error(), kLtrChainBroken);
    EXPECT_EQ(read_file_or_fail(segment()), lines[0] + "\n" + lines[2] + "\n");  // nothing written

    // Put back, with the start of an append that never finished: the next append cuts it off.
    write_file_or_fail(segment(),
                       lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[2].substr(0, 30));
    ASSERT_TRUE(store().append_ltr_payload(numbered_record(3)));
    EXPECT_EQ(sequences(store()), (std::vector<std::uint64_t>{1, 2, 3, 4}));

    // The segment renamed: the files are no longer those of the head.
    const std::string moved = read_file_or_fail(segment());
    ASSERT_TRUE(fs::remove(segment()));
    write_file_or_fail(root() / "ltr" / "current" / "2026-03-09-00002.jsonl", moved);
    ASSERT_TRUE(store().append_ltr_payload(numbered_record(4)));
    EXPECT_EQ(sequences(store()), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

// Sets the modification time of the log's folders: an hour back, no later change can keep their
// stamps; ahead of the clock, a change might (as one within the same tick of the file clock).
void set_folder_times(const fs::path& persist_root, fs::file_time_type time) {
    for (const fs::path& folder : {persist_root / "ltr", persist_root / "ltr" / "current"}) {
        fs::last_write_time(folder, time);
    }
}

std::vector<std::string> urls(Persist& store) {
    std::vector<std::string> out;
    auto payloads = store.read_payloads();
    EXPECT_TRUE(payloads) << payloads.error();
    if (payloads) {
        for (const LtrPayload& payload : *payloads) out.push_back(std::get<BlobRecord>(payload).url);
    }
    return out;
}

// A handle whose head was taken while the folders' stamps were settled appends without walking the
// folders; a segment another handle begins since still changes a folder's stamp and is read first.
TEST_F(StoreTest, ASegmentBegunBehindTheHandlesBackIsReadBeforeTheNextAppend) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(store().append_ltr_payload(numbered_record(i)));
    set_folder_times(root(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(store().verify_log());

    now_ = utc_time(2026, 3, 10, 12);                              // the next day, for both handles
    ASSERT_TRUE(reopen().append_ltr_payload(numbered_record(2)));  // begins 2026-03-10-00001
    ASSERT_TRUE(store().append_ltr_payload(numbered_record(3)));
    EXPECT_EQ(sequences(store()), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(urls(store()), (std::vector<std::string>{"file:///0", "file:///1", "file:///2", "file:///3"}));
}

// Folder stamps that a change could still leave as they are (their time not yet past) are not
// trusted: here another handle's new segment leaves the folder times exactly as they were, and the
// next append still walks the folders and finds it.
TEST_F(StoreTest, FolderStampsAChangeMightNotShowInAreNotTrusted) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(store().append_ltr_payload(numbered_record(i)));
    const fs::file_time_type ahead = fs::file_time_type::clock::now() + std::chrono::hours(1);
    set_folder_times(root(), ahead);
    ASSERT_TRUE(store().verify_log());

    now_ = utc_time(2026, 3, 10, 12);
    ASSERT_TRUE(reopen().append_ltr_payload(numbered_record(2)));
    set_folder_times(root(), ahead);
    ASSERT_TRUE(store().append_ltr_payload(numbered_record(3)));
    EXPECT_EQ(sequences(store()), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// Without a walk, the folders and the newest file are stamped again: an older segment changed in
// place leaves the head's end the log's end, so the append builds on it; every read, and a handle
// without that head, refuses the log. The newest file changed the same way is caught by the append.
TEST_F(StoreTest, UnderASettledHeadOnlyTheNewestSegmentIsStampedAgain) {
    ASSERT_TRUE(store().append_ltr_payload(numbered_record(0)));
    now_ = utc_time(2026, 3, 10, 12);
    ASSERT_TRUE(store().append_ltr_payload(numbered_record(1)));
    set_folder_times(root(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(store().verify_log());

    const fs::path newest = root() / "ltr" / "current" / "2026-03-10-00001.jsonl";
    const std::string newest_before = read_file_or_fail(newest);
    write_file_or_fail(newest, newest_before + newest_before);  // frame 2 twice
    EXPECT_EQ(store().append_ltr_payload(numbered_record(2)).error(), kLtrChainBroken);
    EXPECT_EQ(read_file_or_fail(newest), newest_before + newest_before);  // nothing written
    write_file_or_fail(newest, newest_before);
    ASSERT_TRUE(store().verify_log());

    const std::string older = read_file_or_fail(segment());
    write_file_or_fail(segment(), older + older);  // frame 1 twice
    EXPECT_TRUE(store().append_ltr_payload(numbered_record(2)));
    EXPECT_EQ(file_lines(newest).size(), 2u);  // frame 3 after frame 2
    EXPECT_EQ(store().read_frames().error(), kLtrChainBroken);
    EXPECT_EQ(reopen().append_ltr_payload(numbered_record(3)).error(), kLtrChainBroken);
}

// Under a head whose folder stamps are settled, an append knows its segment from the head and lists
// no folder. Shown with what only a listing would find: a segment of the day with a higher counter
// put in the folder behind the handle's back, the folder's time set back as it was (a change no
// stamp shows). The append goes where the head says; the next walk finds the planted file.
TEST_F(StoreTest, UnderASettledHeadAnAppendListsNoFolder) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(store().append_ltr_payload(numbered_record(i)));
    const auto settled = fs::file_time_type::clock::now() - std::chrono::hours(1);
    set_folder_times(root(), settled);
    ASSERT_TRUE(store().verify_log());

    const fs::path planted = root() / "ltr" / "current" / "2026-03-09-00007.jsonl";
    write_file_or_fail(planted, "");
    set_folder_times(root(), settled);
    ASSERT_TRUE(store().append_ltr_payload(numbered_record(2)));
    EXPECT_EQ(file_lines(segment()).size(), 3u);
    EXPECT_EQ(fs::file_size(planted), 0u);
    Persist reopened = reopen();
    EXPECT_EQ(urls(reopened), (std::vector<std::string>{"file:///0", "file:///1", "file:///2"}));
}

TEST_F(StoreTest, AVerifiedPassHandsOutEachFrameAndEventOnce) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store().append_ltr_payload(numbered_record(i)));
    Persist reader = reopen();
    std::vector<std::uint64_t> seen;
    EXPECT_EQ(*reader.visit_frames([&](LtrFrame& frame) { seen.push_back(frame.sequence); }), 4u);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    std::vector<std::string> urls;
    EXPECT_EQ(*reader.visit_payloads([&](LtrPayload& p) { urls.push_back(std::get<BlobRecord>(p).url); }),
              4u);
    EXPECT_EQ(urls, (std::vector<std::string>{"file:///0", "file:///1", "file:///2", "file:///3"}));
    EXPECT_TRUE(reader.verify_log());
    write_file_or_fail(segment(), "{}\n");
    EXPECT_EQ(reader.verify_log().error(), kCorruptLtrFrame);
}

}  // namespace
}  // namespace zvm::install
