/*
 * Checks how blobs are stored as files under an install root, together with the log of records
 * that describes them. Free functions come first: parsing an id, forming the URL and the bound
 * data, placing a file by hard link or copy. The store tests then compare the file in the blobs
 * folder, the record returned or listed, and the number of frames in the log. A delivery repeated
 * from a path adds no frame, and a failed replacement must leave file and record in agreement.
 */
#include "zvm_install/persist/blobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "support/file_size_limit.hpp"
#include "support/store.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file_or_fail;
using test::StoreTest;
using test::TempDir;
using test::test_key;
using test::write_file_or_fail;

// The last digits b, c, d rise, so the order of a sorted listing is known. kV4Id equals kId1 but
// for the version digit, 4 in place of 7.
constexpr std::string_view kId1 = "0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
constexpr std::string_view kId2 = "0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0c";
constexpr std::string_view kId3 = "0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0d";
constexpr std::string_view kV4Id = "0190b6a4-1c2d-4e3f-8a4b-5c6d7e8f9a0b";

// Equal inodes on one file system mean one file under two names, which is how the tests tell a
// hard link from a copy. stat follows symbolic links, so a link must be ruled out separately.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

dev_t device_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_dev;
}

TEST(ParseBlobId, AcceptsVersion7InAnyUuidForm) {
    // Upper case, no hyphens, braces and the urn:uuid: prefix are accepted spellings of a version
    // 7 id. Refused are version 4, the nil id, whose version digit is 0, and an id one digit
    // short.
    const std::pair<std::string_view, bool> cases[] = {
        {kId1, true},
        {"0190B6A4-1C2D-7E3F-8A4B-5C6D7E8F9A0B", true},
        {"0190b6a41c2d7e3f8a4b5c6d7e8f9a0b", true},
        {"{0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b}", true},
        {"urn:uuid:0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b", true},
        {kV4Id, false},
        {"00000000-0000-0000-0000-000000000000", false},
        {"0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0", false},
        {"../../etc/passwd", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        auto id = parse_blob_id(text);
        EXPECT_EQ(id.has_value(), valid) << text;
        if (!id) {
            EXPECT_EQ(id.error(), kBlobIdNotV7);
        }
    }
}

TEST(LocalFileUrl, PrefixesTheAbsolutePathAsItIs) {
    EXPECT_EQ(*local_file_url("/tmp/a b/c%20d"), "file:///tmp/a b/c%20d");
    EXPECT_EQ(*local_file_url("relative/x"), "file://" + (fs::current_path() / "relative/x").native());
}

TEST(BlobFileAad, IsTheTagAZeroByteAndTheId) {
    using namespace std::string_literals;
    // The s suffix is needed because it keeps the length of the literal; a conversion from a plain
    // literal would stop at the zero byte. The result is 12 + 1 + 36 = 49 bytes.
    EXPECT_EQ(std::string(text_view(blob_file_aad(kId1))), "persist-blob\0"s + std::string(kId1));
}

TEST(LinkOrCopyFile, LinksWithinAFileSystem) {
    TempDir dir;
    write_file_or_fail(dir / "source", "bytes");
    ::chmod((dir / "source").c_str(), 0644);
    const fs::path target = dir / "new" / "folder" / "target";
    ASSERT_TRUE(link_or_copy_file(dir / "source", target));
    EXPECT_EQ(inode_of(target), inode_of(dir / "source"));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir / "source"), 0600u);  // one file, one mode
    EXPECT_EQ(mode_of(target.parent_path()), 0700u);

    // A plain link call would fail here with EEXIST, since the name is taken; repeating the
    // placement must still succeed.
    ASSERT_TRUE(link_or_copy_file(dir / "source", target));  // already the same file
    EXPECT_EQ(inode_of(target), inode_of(dir / "source"));

    write_file_or_fail(dir / "other", "other bytes");
    ASSERT_TRUE(link_or_copy_file(dir / "other", target));  // another file there is replaced
    EXPECT_EQ(read_file_or_fail(target), "other bytes");

    auto missing = link_or_copy_file(dir / "missing", dir / "t2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(LinkOrCopyFile, CopiesAcrossFileSystems) {
    TempDir dir;
    // 200003 bytes with a distinct tail, so that a copy that stops early or loses its last part
    // does not compare equal.
    write_file_or_fail(dir / "source", std::string(200000, 'x') + "end");
    const fs::path target = dir / "blobs" / "target";

    // Where the link fails as it does between two mounts, the bytes are copied.
    const HardLinkFunction cross_device = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
    ASSERT_TRUE(link_or_copy_file(dir / "source", target, cross_device));
    EXPECT_NE(inode_of(target), inode_of(dir / "source"));
    EXPECT_EQ(read_file_or_fail(target), read_file_or_fail(dir / "source"));
    EXPECT_EQ(mode_of(target), 0600u);

    // Other link failures are reported as they are.
    const HardLinkFunction denied = [](const char*, const char*) {
        errno = EPERM;
        return -1;
    };
    auto refused = link_or_copy_file(dir / "source", dir / "t2", denied);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Operation not permitted");
    // A link refused for a reason other than EXDEV must not fall back to copying, so nothing
    // appears at the target.
    EXPECT_FALSE(fs::exists(dir / "t2"));

    // A real second file system, when the machine has one mounted as a tmpfs.
    if (!fs::is_directory("/dev/shm") || device_of("/dev/shm") == device_of(dir.path())) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::string shm_template = "/dev/shm/zvm-test-XXXXXX";
    ASSERT_NE(::mkdtemp(shm_template.data()), nullptr);
    const fs::path shm = shm_template;
    write_file_or_fail(shm / "source", "from another file system");
    const fs::path copied = dir / "blobs" / "copied";
    auto placed = link_or_copy_file(shm / "source", copied);
    // EXPECT and not ASSERT, so that a failed placement does not return before remove_all has
    // cleared the folder in /dev/shm.
    EXPECT_TRUE(placed) << placed.error();
    EXPECT_EQ(read_file_or_fail(copied), "from another file system");
    EXPECT_NE(device_of(copied), device_of(shm / "source"));
    EXPECT_EQ(mode_of(copied), 0600u);
    fs::remove_all(shm);
}

// blob() spells out where a blob is expected instead of asking the store, so the tests also pin
// the layout. source() puts the caller's file in dir_, outside the blobs folder.
class BlobStoreTest : public StoreTest {
protected:
    fs::path blob(std::string_view id) const { return install_root() / "blobs" / id; }
    fs::path source(std::string_view name, std::string_view content) {
        write_file_or_fail(dir_ / name, content);
        return dir_ / name;
    }
};

TEST_F(BlobStoreTest, PutWithIdStoresPlainBytesThenTheRecord) {
    const std::string bytes = "feature payload";
    auto record = store().put_blob_with_id(kId1, byte_view(bytes), BlobClass::feature, BlobEncryption::plain);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->blob_id, kId1);
    EXPECT_EQ(record->blob_class, "feature");
    EXPECT_EQ(record->url, "file://" + blob(kId1).native());
    EXPECT_FALSE(record->encrypted);
    EXPECT_EQ(record->sha256, sha256_hex(bytes));
    EXPECT_EQ(read_file_or_fail(blob(kId1)), bytes);
    EXPECT_EQ(mode_of(blob(kId1)), 0600u);
    EXPECT_EQ(*store().blob_records(), std::vector<BlobRecord>{*record});
}

TEST_F(BlobStoreTest, PutWithIdSealsEncryptedBlobsForTheirId) {
    const std::string bytes = "secret payload";
    auto record =
        store().put_blob_with_id(kId1, byte_view(bytes), BlobClass::bytes, BlobEncryption::encrypted);
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->encrypted);
    EXPECT_EQ(record->blob_class, "bytes");
    auto envelope = IdentityEnvelope::parse(read_file_or_fail(blob(kId1)));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->version, 1u);
    auto plain = decrypt(test_key(1), blob_file_aad(kId1), envelope->nonce_b64, envelope->ciphertext_b64);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->expose_text(), bytes);
    // The digest in the record is that of the plain bytes, not of the envelope on disk.
    EXPECT_EQ(sha256_hex(plain->expose()), record->sha256);
    // With the bound data of another id the same envelope does not open, so a file moved to
    // another blob's name would not decrypt there.
    EXPECT_EQ(
        decrypt(test_key(1), blob_file_aad(kId2), envelope->nonce_b64, envelope->ciphertext_b64).error(),
        kDecryptionFailed);
    EXPECT_EQ(mode_of(blob(kId1)), 0600u);
}

TEST_F(BlobStoreTest, AReplacementThatFailsLeavesTheRecordedBytes) {
    const std::string first(4000, 'a');
    ASSERT_TRUE(store().put_blob_with_id(kId1, byte_view(first), BlobClass::feature, BlobEncryption::plain));
    {
        // Room for part of the new bytes only, as on a full disk.
        test::FileSizeLimit limit(6000);
        // The limit holds per file: the first 4000 bytes were stored before it, and 8000 cross
        // 6000 partway, so the write breaks off after it has begun. File too large is the text of
        // EFBIG.
        const std::string second(8000, 'b');
        auto replaced =
            store().put_blob_with_id(kId1, byte_view(second), BlobClass::feature, BlobEncryption::plain);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), "File too large");
    }
    EXPECT_EQ(read_file_or_fail(blob(kId1)), first);
    const auto records = *store().blob_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sha256, sha256_hex(first));
    EXPECT_FALSE(fs::exists(blob(std::string(kId1) + ".tmp")));
}

// The new bytes are put in place only once their record is in the log: an append that fails (the
// disk full) leaves the stored pack as its latest record announces it, and nothing staged behind.
TEST_F(BlobStoreTest, AnAppendThatFailsLeavesTheRecordedBytes) {
    const std::string first(100, 'a');
    ASSERT_TRUE(store().put_blob_with_id(kId1, byte_view(first), BlobClass::feature, BlobEncryption::plain));
    // The limit below applies to the size of a file, so a log already past 300 bytes cannot take
    // another line, while the 100 plain bytes of the new blob still fit.
    ASSERT_GT(fs::file_size(segment()), 300u);
    for (const BlobEncryption encryption : {BlobEncryption::plain, BlobEncryption::encrypted}) {
        // Room for the new bytes, none for the log's next line.
        test::FileSizeLimit limit(300);
        const std::string second(100, 'b');
        auto replaced = store().put_blob_with_id(kId1, byte_view(second), BlobClass::feature, encryption);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), "File too large");
    }
    EXPECT_EQ(read_file_or_fail(blob(kId1)), first);
    EXPECT_EQ(frame_count(), 1u);
    EXPECT_TRUE(fs::is_empty(install_root() / "blobs" / ".staging"));

    // Then, with room again, the same delivery lands whole.
    const std::string second(100, 'b');
    // Unlike a put from a path, a put with an id may replace recorded bytes by others; the newest
    // record then speaks for the blob.
    ASSERT_TRUE(store().put_blob_with_id(kId1, byte_view(second), BlobClass::feature, BlobEncryption::plain));
    EXPECT_EQ(read_file_or_fail(blob(kId1)), second);
    EXPECT_EQ(store().find_blob_record(kId1).value()->sha256, sha256_hex(second));
}

TEST_F(BlobStoreTest, PutWithIdRefusesBadInputAndWritesNothing) {
    const std::string bytes = "x";
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {kId1, "", kBlobBytesRequired},
        {kV4Id, bytes, kBlobIdNotV7},
        {"not a uuid", bytes, kBlobIdNotV7},
    };
    for (const auto& [id, content, error] : cases) {
        auto record =
            store().put_blob_with_id(id, byte_view(content), BlobClass::bytes, BlobEncryption::plain);
        ASSERT_FALSE(record) << id;
        EXPECT_EQ(record.error(), error);
    }
    // is_empty also counts names that begin with a dot, so not even a staging folder may be left
    // once the input is refused.
    EXPECT_TRUE(fs::is_empty(install_root() / "blobs"));
    EXPECT_EQ(frame_count(), 0u);
}

TEST_F(BlobStoreTest, PutFromPathLinksAndRecordsOnce) {
    const fs::path file = source("payload", "file bytes");
    auto first = store().put_blob_from_path(kId1, file, BlobClass::bytes);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->sha256, sha256_hex(std::string_view("file bytes")));
    EXPECT_FALSE(first->encrypted);
    EXPECT_EQ(inode_of(blob(kId1)), inode_of(file));
    EXPECT_EQ(mode_of(blob(kId1)), 0600u);
    // Linking makes both names one file, so the caller's own file ends up with mode 0600 as well.
    EXPECT_EQ(mode_of(file), 0600u);

    // The digest decides, not the class: asking again with feature returns the record with bytes
    // and leaves the log as it was.
    auto again = store().put_blob_from_path(kId1, file, BlobClass::feature);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);  // the recorded blob, class and all
    EXPECT_EQ(frame_count(), 1u);

    // For puts from a path an id stands for one content. Another digest under the same id is
    // refused, and neither the stored file nor the log changes.
    auto other = store().put_blob_from_path(kId1, source("other", "different bytes"), BlobClass::bytes);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), kBlobBytesMismatch);
    EXPECT_EQ(read_file_or_fail(blob(kId1)), "file bytes");
    EXPECT_EQ(frame_count(), 1u);
}

TEST_F(BlobStoreTest, PutFromPathRestoresADeletedBlobWithoutANewFrame) {
    const fs::path file = source("payload", "file bytes");
    ASSERT_TRUE(store().put_blob_from_path(kId1, file, BlobClass::bytes));
    // Removing this name leaves the bytes reachable through the caller's file, so they can be
    // linked again. The record is still in the log, which is why no frame is added.
    fs::remove(blob(kId1));
    auto restored = store().put_blob_from_path(kId1, file, BlobClass::bytes);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_file_or_fail(blob(kId1)), "file bytes");
    EXPECT_EQ(frame_count(), 1u);
}

TEST_F(BlobStoreTest, PutFromPathKeepsAMatchingFileAndReplacesAnotherOne) {
    const fs::path file = source("payload", "file bytes");
    fs::create_directories(blob(kId1).parent_path());
    write_file_or_fail(blob(kId1), "file bytes");  // same content, another file
    // The inode taken before the put shows that a file with matching bytes is left where it is and
    // not swapped for a link.
    const ino_t present = inode_of(blob(kId1));
    ASSERT_TRUE(store().put_blob_from_path(kId1, file, BlobClass::bytes));
    EXPECT_EQ(inode_of(blob(kId1)), present);

    write_file_or_fail(blob(kId2), "stale content");
    ASSERT_TRUE(store().put_blob_from_path(kId2, file, BlobClass::bytes));
    EXPECT_EQ(inode_of(blob(kId2)), inode_of(file));
    EXPECT_EQ(frame_count(), 2u);
}

// A recorded blob whose file lost its bytes (other bytes in their place) is put right by the same
// delivery sent again, from a path or hashed by the caller, without a new frame.
TEST_F(BlobStoreTest, ARecordedBlobWithOtherBytesIsRepairedByTheSameDelivery) {
    const fs::path file = source("payload", "file bytes");
    ASSERT_TRUE(store().put_blob_from_path(kId1, file, BlobClass::bytes));
    ASSERT_TRUE(store().put_blob_from_path(kId2, file, BlobClass::bytes));
    for (const std::string_view id : {kId1, kId2}) {
        // Both blobs and the caller's file are one file under three names. The name must be
        // removed before writing, or the damage would reach the source as well.
        ASSERT_TRUE(fs::remove(blob(id)));
        write_file_or_fail(blob(id), "damaged!!!");  // the same size, other bytes
    }
    auto again = store().put_blob_from_path(kId1, file, BlobClass::bytes);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_file_or_fail(blob(kId1)), "file bytes");
    // A matching digest in the log is not enough to leave the stored file alone, even when the
    // caller supplies that digest.
    auto hashed = store().put_hashed_blob_from_path(kId2, file, BlobClass::bytes,
                                                    sha256_hex(std::string_view("file bytes")));
    ASSERT_TRUE(hashed) << hashed.error();
    EXPECT_EQ(read_file_or_fail(blob(kId2)), "file bytes");
    EXPECT_EQ(frame_count(), 2u);
}

// Whatever another process put at the blob's name is replaced without being opened through: a FIFO
// there would block a plain open for ever (a regression shows as this test's time-out), and a link
// to a file with the same bytes elsewhere must not stand for the blob.
TEST_F(BlobStoreTest, PutFromPathReplacesWhatWasPlantedAtTheBlobWithoutOpeningIt) {
    const fs::path file = source("payload", "file bytes");
    // The same bytes as the payload, so a comparison that followed the link would find a match and
    // leave the link standing.
    const fs::path elsewhere = source("elsewhere", "file bytes");
    struct Row {
        std::string name;
        std::string_view id;
        void (*plant)(const fs::path& at, const fs::path& elsewhere);
    };
    const std::vector<Row> rows = {
        {"FIFO", kId1, [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"link to the same bytes", kId2,
         [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }},
    };
    fs::create_directories(blob(kId1).parent_path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.plant(blob(row.id), elsewhere);
        auto record = store().put_blob_from_path(row.id, file, BlobClass::bytes);
        ASSERT_TRUE(record) << record.error();
        EXPECT_FALSE(fs::is_symlink(blob(row.id)));
        // The inode must be that of file, not of elsewhere: the planted name is gone and the
        // caller's file is linked in its place.
        EXPECT_EQ(inode_of(blob(row.id)), inode_of(file));
    }
    EXPECT_EQ(read_file_or_fail(elsewhere), "file bytes");
    EXPECT_EQ(frame_count(), 2u);
}

TEST_F(BlobStoreTest, PutFromPathNeedsARegularFile) {
    fs::create_directories(dir_ / "folder");
    // A folder gives the same error as a missing path, so callers cannot tell the two apart by it.
    for (const fs::path& path : {dir_ / "missing", dir_ / "folder"}) {
        auto record = store().put_blob_from_path(kId1, path, BlobClass::bytes);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error(), kBlobFileMissing);
    }
    EXPECT_EQ(store().put_blob_from_path(kV4Id, source("f", "x"), BlobClass::bytes).error(), kBlobIdNotV7);
}

// The caller's digest is what the log records: the file is not read again. Everything else is as
// put_blob_from_path: an id recorded with another digest is refused, the same checks come first.
TEST_F(BlobStoreTest, PutHashedFromPathRecordsTheCallersDigest) {
    const fs::path file = source("payload", "file bytes");
    const std::string digest = sha256_hex(std::string_view("file bytes"));
    auto record = store().put_hashed_blob_from_path(kId1, file, BlobClass::feature, digest);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->sha256, digest);
    EXPECT_EQ(inode_of(blob(kId1)), inode_of(file));
    EXPECT_EQ(frame_count(), 1u);

    const std::string other = sha256_hex(std::string_view("other bytes"));
    EXPECT_EQ(store().put_hashed_blob_from_path(kId1, file, BlobClass::feature, other).error(),
              kBlobBytesMismatch);
    EXPECT_EQ(store().put_hashed_blob_from_path(kId2, dir_ / "missing", BlobClass::bytes, digest).error(),
              kBlobFileMissing);
    EXPECT_EQ(store().put_hashed_blob_from_path(kV4Id, file, BlobClass::bytes, digest).error(), kBlobIdNotV7);
    EXPECT_EQ(frame_count(), 1u);

    // Trusted, not checked: a stream receiver has hashed exactly these bytes.
    auto trusted = store().put_hashed_blob_from_path(kId2, source("later", "x"), BlobClass::bytes, other);
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_EQ(trusted->sha256, other);
}

TEST_F(BlobStoreTest, BlobRecordsKeepTheLastValidRecordPerIdInIdOrder) {
    const auto record = [](std::string_view id, std::string_view blob_class, std::string_view sha) {
        return BlobRecord{std::string(id), std::string(blob_class), "file:///b", false, std::string(sha)};
    };
    // Records are appended directly, past the checks of the put methods, so the log can hold a
    // version 4 id and the class other.
    for (const BlobRecord& r :
         {record(kId3, "bytes", "3"), record(kId1, "feature", "1"), record(kV4Id, "bytes", "v4"),
          record(kId2, "other", "2"), record(kId1, "bytes", "1 again")}) {
        ASSERT_TRUE(store().append_ltr_payload(r));
    }
    ASSERT_TRUE(
        store().append_ltr_payload(SecretEvent{SecretKind::third_party_secret, "l", SecretString("v")}));
    // Five records give two entries: kV4Id is dropped for its id, kId2 for its class, and the
    // later record of kId1 wins. kId1 comes before kId3 although kId3 was written first. The
    // secret in the same log is passed over.
    EXPECT_EQ(*store().blob_records(),
              (std::vector<BlobRecord>{record(kId1, "bytes", "1 again"), record(kId3, "bytes", "3")}));
}

}  // namespace
}  // namespace zvm::install
