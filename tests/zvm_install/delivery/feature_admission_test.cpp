#include "zvm_install/delivery/feature_admission.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/uuid.hpp"
#include "support/file_size_limit.hpp"
#include "support/store.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/delivery/feature_pack.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/persist/blobs.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string pack_text(std::string_view id, std::string_view features = R"(["f1", "f2"])") {
    return std::string(R"({"schema": "zvm.feature.pack.v1", "id": ")") + std::string(id) +
           R"(", "blob": "b", "class": "feature", "short_name": "geonames", "description": "",)" +
           R"( "geonames_id": 6295630, "features": )" + std::string(features) + "}";
}

p2p::ZvmFeatureFrame frame_of(std::string_view feature_id, std::string_view payload) {
    p2p::ZvmFeatureFrame frame;
    frame.feature_id = Uuid::parse(feature_id)->bytes();
    frame.header_value = 99;
    frame.payload.assign(payload.begin(), payload.end());
    return frame;
}

const std::string kOtherFeature = "01a0b0d4-97d6-7083-bd74-000000000001";
// Every index stream staged, however small.
constexpr StagingLimits kAlwaysStaged{.in_memory_up_to = 0};

class FeatureAdmission : public test::StoreTest {
protected:
    FeatureAdmission() { EXPECT_TRUE(write_empty_features_status(install_root())); }

    Json manifest() {
        auto parsed = parse_json(test::read_file_or_fail(features_manifest_path(install_root())));
        EXPECT_TRUE(parsed);
        return parsed ? *parsed : Json();
    }
    std::size_t entries() { return manifest()["features"].size(); }
    std::string manifest_text() { return test::read_file_or_fail(features_manifest_path(install_root())); }
};

TEST_F(FeatureAdmission, GeonamesPackIsStoredCanonicallyAndRecordedEachTime) {
    const std::string text = pack_text(kGeonamesFeatureId);
    for (int round = 1; round <= 2; ++round) {
        const auto line = handle_feature_frame(install_root(), store(), frame_of(kGeonamesFeatureId, text));
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, "feature_pack_stored=" + std::string(kGeonamesFeatureId));
    }
    const std::string canonical = *FeaturePack::decode(byte_view(text))->encode();
    const fs::path blob = store().blobs_root() / std::string(kGeonamesFeatureId);
    EXPECT_EQ(test::read_file_or_fail(blob), canonical);
    const auto records = store().blob_records();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].blob_class, "feature");
    EXPECT_FALSE((*records)[0].encrypted);
    EXPECT_EQ((*records)[0].sha256, sha256_hex(canonical));
    EXPECT_EQ(frame_count(), 2u);  // stored again under the same id

    const Json m = manifest();
    ASSERT_EQ(m["features"].size(), 2u);
    EXPECT_EQ(m["features"][0], m["features"][1]);
    EXPECT_EQ(m["features"][0], Json({{"blob_class", "feature"},
                                      {"blob_id", kGeonamesFeatureId},
                                      {"feature", "geonames"},
                                      {"feature_id", kGeonamesFeatureId},
                                      {"listed_blobs", Json::array({"f1", "f2"})},
                                      {"schema", "zvm.bootstrap.feature-admit.v1"},
                                      {"version", "v00001"}}));
    // A pack without "features" records an empty list.
    ASSERT_TRUE(handle_feature_frame(install_root(), store(),
                                     frame_of(kGeonamesFeatureId, pack_text(kGeonamesFeatureId, "[]"))));
    EXPECT_EQ(manifest()["features"][2]["listed_blobs"], Json::array());
}

// An admission document nested `levels` deep in all: its "x" member holds arrays.
std::string admission_nested(std::size_t levels) {
    return R"({"schema": "zvm.bootstrap.feature-admit.v1", "x": )" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
}

TEST_F(FeatureAdmission, RejectedFramesStoreAndRecordNothing) {
    const std::string before = manifest_text();
    const std::vector<std::tuple<std::string, std::string, std::string, std::string_view>> rows = {
        {"pack for another id", std::string(kGeonamesFeatureId), pack_text(kOtherFeature),
         kGeonamesPackIdMismatch},
        {"pack of another class", std::string(kGeonamesFeatureId),
         R"({"schema": "zvm.feature.pack.v1", "id": "x", "blob": "b", "class": "bytes", "short_name": "s",)"
         R"( "description": "", "geonames_id": 1})",
         kFeaturePackClassNotAdmitted},
        {"geonames payload not a pack", std::string(kGeonamesFeatureId), "[]", kFeaturePackNotParsed},
        {"admission not json", kOtherFeature, "{", kFeaturePayloadNotJson},
        {"admission empty", kOtherFeature, "", kFeaturePayloadNotJson},
        {"admission an array", kOtherFeature, R"(["zvm.bootstrap.feature-admit.v1"])",
         kFeatureSchemaMismatch},
        {"admission without schema", kOtherFeature, R"({"feature": "maps"})", kFeatureSchemaMismatch},
        {"admission with a number schema", kOtherFeature, R"({"schema": 1})", kFeatureSchemaMismatch},
        {"a feature pack as an admission", kOtherFeature, pack_text(kOtherFeature), kFeatureSchemaMismatch},
        {"admission too deep for the manifest", kOtherFeature, admission_nested(255), kFeaturePayloadNotJson},
        {"admission 200,000 levels deep", kOtherFeature, admission_nested(200000), kFeaturePayloadNotJson},
    };
    for (const auto& [name, feature_id, payload, error] : rows) {
        const auto r = handle_feature_frame(install_root(), store(), frame_of(feature_id, payload));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), error) << name;
    }
    EXPECT_EQ(manifest_text(), before);
    EXPECT_EQ(frame_count(), 0u);
    EXPECT_FALSE(fs::exists(store().blobs_root() / std::string(kGeonamesFeatureId)));
}

// The deepest admission recorded still leaves a manifest its reader takes: the next admission works.
TEST_F(FeatureAdmission, TheDeepestAdmissionKeepsTheManifestReadable) {
    ASSERT_TRUE(
        handle_feature_frame(install_root(), store(), frame_of(kOtherFeature, admission_nested(254))));
    ASSERT_TRUE(handle_feature_frame(install_root(), store(), frame_of(kOtherFeature, admission_nested(2))));
    EXPECT_EQ(entries(), 2u);
}

TEST_F(FeatureAdmission, OtherAdmissionsAreRecordedWhole) {
    const std::string named =
        R"({"schema": "zvm.bootstrap.feature-admit.v1", "feature": "maps", "b": {"y": 1, "x": 2}})";
    auto line = handle_feature_frame(install_root(), store(), frame_of(kOtherFeature, named));
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, "feature_admitted=maps");
    for (const char* unnamed : {R"({"schema": "zvm.bootstrap.feature-admit.v1"})",
                                R"({"schema": "zvm.bootstrap.feature-admit.v1", "feature": 7})"}) {
        line = handle_feature_frame(install_root(), store(), frame_of(kOtherFeature, unnamed));
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, "feature_admitted=unknown");
    }
    const Json m = manifest();
    ASSERT_EQ(m["features"].size(), 3u);
    EXPECT_EQ(nlohmann::json(m["features"][0]), nlohmann::json(*parse_json(named)));  // any order
    EXPECT_EQ(m["features"][2]["feature"], 7);
    EXPECT_EQ(frame_count(), 0u);
}

// --- Landing the index stream -----------------------------------------------------------------------

struct Stream {
    FileStreamAnnounce announce;
    Bytes body;
};

// Staging folders (".incoming-...") in the staging folder and, where earlier versions staged, in the
// blob folder itself.
std::size_t staging_folders(const Persist& store) {
    std::size_t count = 0;
    for (const fs::path& folder : {store.blobs_root(), store.blobs_root() / ".staging"}) {
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            count += entry.path().filename().string().starts_with(".incoming-") ? 1 : 0;
        }
    }
    return count;
}

Stream index_stream(const std::vector<std::pair<std::string, std::string>>& files,
                    std::string_view blob_class = "bytes") {
    Stream s;
    for (const auto& [name, content] : files) {
        append_file_record(s.body, name, byte_view(content));
        s.announce.files.push_back({name, content.size(), sha256_hex(content)});
    }
    s.announce.schema = std::string(kFileStreamSchema);
    s.announce.feature_id = std::string(kGeonamesFeatureId);
    s.announce.blob_id = std::string(kGeonamesIndexBlobId);
    s.announce.blob_class = std::string(blob_class);
    s.announce.sha256 = sha256_hex(s.body);
    s.announce.total_bytes = s.body.size();
    s.announce.segment_count = 1;
    return s;
}

// A manifest that cannot take the entry: corrupt, unable to grow (a full disk, here the file size
// limit just above it), or a folder where it should be. The landing is refused with the reason,
// which names the manifest, before anything is stored: no blob file, no frame, the manifest as it
// was.
struct ManifestFault {
    std::string name;
    std::function<void(const fs::path& manifest)> plant;
    std::string reason;  // after the manifest's path and ": "
    bool limit_file_size = false;
};

std::vector<ManifestFault> manifest_faults() {
    return {
        {"corrupt", [](const fs::path& at) { test::write_file_or_fail(at, "{ truncated"); },
         std::string(kFeaturesManifestCorrupt)},
        {"full",
         [](const fs::path& at) {
             // Large enough that the store's own small files stay below the limit.
             Json manifest = Json{{"schema", kFeaturesManifestSchema}, {"features", Json::array()}};
             for (int i = 0; i < 200; ++i)
                 manifest["features"].push_back(Json{{"padding", std::string(200, 'p')}});
             test::write_file_or_fail(at, dump_pretty_sorted(manifest).value());
         },
         "File too large", true},
        {"folder",
         [](const fs::path& at) {
             fs::remove(at);
             fs::create_directory(at);
         },
         "Is a directory"},
    };
}

TEST_F(FeatureAdmission, ALandingTheManifestCannotTakeStoresNothing) {
    const fs::path path = features_manifest_path(install_root());
    const fs::path pack_blob = store().blobs_root() / std::string(kGeonamesFeatureId);
    const fs::path index_blob = store().blobs_root() / std::string(kGeonamesIndexBlobId);
    const Stream s = index_stream({{"a", "x"}});
    for (const ManifestFault& fault : manifest_faults()) {
        SCOPED_TRACE(fault.name);
        fault.plant(path);
        const std::string before = fs::is_regular_file(path) ? manifest_text() : "";
        const std::string reason = path.string() + ": " + fault.reason;
        {
            std::optional<test::FileSizeLimit> limit;
            if (fault.limit_file_size) limit.emplace(fs::file_size(path));
            const auto pack = handle_feature_frame(
                install_root(), store(), frame_of(kGeonamesFeatureId, pack_text(kGeonamesFeatureId)));
            ASSERT_FALSE(pack);
            EXPECT_EQ(pack.error(), reason);
            const auto index = land_feature_index(install_root(), store(), s.announce, s.body);
            ASSERT_FALSE(index);
            EXPECT_EQ(index.error(), reason);
        }
        EXPECT_EQ(frame_count(), 0u);
        EXPECT_FALSE(fs::exists(pack_blob));
        EXPECT_FALSE(fs::exists(index_blob));
        EXPECT_FALSE(fs::exists(index_blob.string() + ".lmdb"));
        EXPECT_EQ(staging_folders(store()), 0u);
        if (!before.empty()) {
            EXPECT_EQ(manifest_text(), before);
        }
        fs::remove_all(path);
    }
    // With a manifest that can take it again, the same delivery lands in all three places.
    ASSERT_TRUE(write_empty_features_status(install_root()));
    ASSERT_TRUE(handle_feature_frame(install_root(), store(),
                                     frame_of(kGeonamesFeatureId, pack_text(kGeonamesFeatureId))));
    EXPECT_EQ(frame_count(), 1u);
    EXPECT_TRUE(fs::exists(pack_blob));
    EXPECT_EQ(entries(), 1u);
}

// A landing whose store step fails takes its entry back: the manifest is as it was, byte for byte.
TEST_F(FeatureAdmission, AFailedStoreStepTakesTheEntryBack) {
    ASSERT_TRUE(handle_feature_frame(install_root(), store(),
                                     frame_of(kGeonamesFeatureId, pack_text(kGeonamesFeatureId))));
    const std::string before = manifest_text();
    // The blob's name taken by a folder: the store cannot write the blob.
    const fs::path blob = store().blobs_root() / std::string(kGeonamesFeatureId);
    fs::remove(blob);
    fs::create_directory(blob);
    const auto r = handle_feature_frame(install_root(), store(),
                                        frame_of(kGeonamesFeatureId, pack_text(kGeonamesFeatureId)));
    ASSERT_FALSE(r);
    EXPECT_EQ(manifest_text(), before);
    EXPECT_EQ(frame_count(), 1u);
    fs::remove(blob);
    // The next landing goes on from the manifest as it was.
    ASSERT_TRUE(handle_feature_frame(install_root(), store(),
                                     frame_of(kGeonamesFeatureId, pack_text(kGeonamesFeatureId))));
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(frame_count(), 2u);
}

TEST_F(FeatureAdmission, IndexStreamIsStoredUnpackedAndRecorded) {
    const Stream s = index_stream({{"data.mdb", std::string(100000, 'd')}, {"lock.mdb", "l"}});
    const fs::path index = store().blobs_root() / (std::string(kGeonamesIndexBlobId) + ".lmdb");
    fs::create_directories(index);
    test::write_file_or_fail(index / "stale", "from an earlier landing");

    const auto record = land_feature_index(install_root(), store(), s.announce, s.body);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->blob_id, kGeonamesIndexBlobId);
    EXPECT_EQ(record->blob_class, "bytes");
    EXPECT_EQ(record->sha256, s.announce.sha256);
    const fs::path blob = store().blobs_root() / std::string(kGeonamesIndexBlobId);
    EXPECT_EQ(test::read_file_or_fail(blob), std::string(text_view(s.body)));
    EXPECT_EQ(test::mode_of(blob), 0600u);
    EXPECT_EQ(test::read_file_or_fail(index / "lock.mdb"), "l");
    EXPECT_FALSE(fs::exists(index / "stale"));
    EXPECT_EQ(staging_folders(store()), 0u);
    EXPECT_EQ(manifest()["features"][0], Json({{"blob_class", "bytes"},
                                               {"blob_id", kGeonamesIndexBlobId},
                                               {"blob_sha256", s.announce.sha256},
                                               {"feature", "geonames"},
                                               {"feature_id", kGeonamesFeatureId},
                                               {"schema", "zvm.bootstrap.feature-admit.v1"},
                                               {"version", "v00001"}}));

    // The same stream again: the blob is already recorded (no new frame), the files are unpacked
    // afresh and a second entry is recorded.
    ASSERT_TRUE(land_feature_index(install_root(), store(), s.announce, s.body));
    EXPECT_EQ(frame_count(), 1u);
    EXPECT_EQ(entries(), 2u);
}

TEST_F(FeatureAdmission, IndexStreamOfTheFeatureClass) {
    const Stream s = index_stream({{"a", "x"}}, "feature");
    const auto record = land_feature_index(install_root(), store(), s.announce, s.body);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->blob_class, "feature");
    EXPECT_EQ(manifest()["features"][0]["blob_class"], "feature");
}

TEST_F(FeatureAdmission, IndexStreamChecksInOrder) {
    const std::string before = manifest_text();
    struct Row {
        std::string name;
        Stream stream;
        std::string error;
    };
    std::vector<Row> rows;
    rows.push_back({"other feature", index_stream({{"a", "x"}}),
                    std::string(kUnexpectedIndexFeatureId) + kOtherFeature});
    rows.back().stream.announce.feature_id = kOtherFeature;
    rows.back().stream.announce.blob_id = "also wrong";
    rows.push_back(
        {"other blob", index_stream({{"a", "x"}}), std::string(kUnexpectedIndexBlobId) + "../../x"});
    rows.back().stream.announce.blob_id = "../../x";
    rows.push_back({"capitalised class", index_stream({{"a", "x"}}, "Feature"),
                    std::string(kUnsupportedBlobClass) + "Feature"});
    for (const Row& row : rows) {
        const auto r = land_feature_index(install_root(), store(), row.stream.announce, row.stream.body);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error(), row.error) << row.name;
    }
    EXPECT_EQ(frame_count(), 0u);
    EXPECT_EQ(manifest_text(), before);
    EXPECT_EQ(staging_folders(store()), 0u);
}

TEST_F(FeatureAdmission, FailedFileChecksLeaveTheBlobStoredAndRecordNothing) {
    Stream s = index_stream({{"a", "x"}, {"b", "y"}});
    s.announce.files[1].sha256 = sha256_hex("not y");
    const auto r = land_feature_index(install_root(), store(), s.announce, s.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Wire format error: file stream entry sha256 mismatch");
    EXPECT_EQ(frame_count(), 1u);
    EXPECT_EQ(entries(), 0u);
    // Nothing staged is left behind.
    EXPECT_EQ(staging_folders(store()), 0u);

    Stream unsafe = index_stream({{"..", "x"}});
    const auto r2 = land_feature_index(install_root(), store(), unsafe.announce, unsafe.body);
    ASSERT_FALSE(r2);
    // Another body under the same recorded blob id is refused by the store before unpacking.
    EXPECT_EQ(r2.error(), kBlobBytesMismatch);
}

// A landing that fails leaves the index as it was: the new files go to a folder of their own, which
// takes the index's place only once every file has been checked.
TEST_F(FeatureAdmission, AFailedLandingLeavesTheIndexUntouched) {
    const fs::path index = store().blobs_root() / (std::string(kGeonamesIndexBlobId) + ".lmdb");
    fs::create_directories(index);
    test::write_file_or_fail(index / "data.mdb", "the index readers use");
    Stream s = index_stream({{"data.mdb", "a new index"}, {"lock.mdb", "l"}});
    s.announce.files[1].sha256 = sha256_hex("not l");
    const auto r = land_feature_index(install_root(), store(), s.announce, s.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Wire format error: file stream entry sha256 mismatch");
    EXPECT_EQ(test::read_file_or_fail(index / "data.mdb"), "the index readers use");
    EXPECT_FALSE(fs::exists(index / "lock.mdb"));
    EXPECT_EQ(staging_folders(store()), 0u);
}

// Entries another process planted in the blob folder where landing used to stage: folders of the
// names it used to pick, each with an "index" link to a folder outside and a "packed.bin" link to a
// file outside. Landings, in memory and staged, use none of them, and nothing outside changes.
TEST_F(FeatureAdmission, PlantedStagingFoldersAreNeverUsed) {
    test::TempDir outside;
    test::write_file_or_fail(outside / "authorized_keys", "mine");
    const fs::path blobs = store().blobs_root();
    fs::create_directories(blobs);
    const std::string stem = ".incoming-" + std::string(kGeonamesIndexBlobId);
    fs::create_symlink(outside.path(), blobs / stem);
    for (int n = 0; n < 64; ++n) {
        const fs::path planted = blobs / (stem + "." + std::to_string(::getpid()) + "." + std::to_string(n));
        fs::create_directories(planted);
        fs::create_symlink(outside.path(), planted / "index");
        fs::create_symlink(outside / "authorized_keys", planted / "packed.bin");
    }
    const std::size_t planted = staging_folders(store());

    const Stream s = index_stream({{"data.mdb", "d"}, {"authorized_keys", "a peer's key"}});
    const auto landed = land_feature_index(install_root(), store(), s.announce, s.body);
    ASSERT_TRUE(landed) << landed.error();
    const StreamSinkFactory sinks = index_stream_sinks(store(), kAlwaysStaged);
    CompletedStream completed{s.announce, {}, sinks(s.announce).value()};
    completed.sink->write(s.body);
    const auto staged = land_stream(install_root(), store(), completed);
    ASSERT_TRUE(staged) << staged.error();
    completed.sink.reset();

    const fs::path index = blobs / (std::string(kGeonamesIndexBlobId) + ".lmdb");
    EXPECT_EQ(test::read_file_or_fail(index / "authorized_keys"), "a peer's key");
    EXPECT_EQ(test::read_file_or_fail(outside / "authorized_keys"), "mine");
    EXPECT_EQ(list_directory(outside.path()).value(), std::vector<std::string>{"authorized_keys"});
    EXPECT_EQ(staging_folders(store()), planted);
}

// Staging folders a crash left behind go when the Connector starts, links in them removed, not
// followed; the rest of the blob folder stays. Those an earlier version left in the blob folder itself
// go at the first start that finds no staging folder; later starts list only the staging folder.
TEST_F(FeatureAdmission, LeftoverStagingIsRemovedWithoutFollowingLinks) {
    test::TempDir outside;
    test::write_file_or_fail(outside / "kept", "mine");
    const Stream s = index_stream({{"data.mdb", "d"}});
    ASSERT_TRUE(land_feature_index(install_root(), store(), s.announce, s.body));
    const fs::path blobs = store().blobs_root();
    const fs::path staging = blobs / ".staging";
    const auto plant = [&](const fs::path& folder) {
        const fs::path leftover =
            folder / (".incoming-" + std::string(kGeonamesIndexBlobId) + ".0123456789abcdef");
        fs::create_directories(leftover / "index" / "deeper");
        test::write_file_or_fail(leftover / "packed.bin", "half a body");
        fs::create_symlink(outside.path(), leftover / "index" / "link");
        fs::create_symlink(outside.path(), folder / ".incoming-link");
    };
    // As an earlier version left the store: no staging folder, leftovers in the blob folder.
    fs::remove_all(staging);
    plant(blobs);
    ASSERT_TRUE(remove_leftover_staging(store()));
    EXPECT_EQ(staging_folders(store()), 0u);
    EXPECT_FALSE(fs::is_symlink(blobs / ".incoming-link"));
    EXPECT_TRUE(fs::is_directory(staging));

    plant(staging);
    test::write_file_or_fail(staging / (std::string(kGeonamesFeatureId) + ".0123456789abcdef.tmp"), "half");
    ASSERT_TRUE(remove_leftover_staging(store()));
    EXPECT_TRUE(fs::is_empty(staging));
    EXPECT_EQ(test::read_file_or_fail(outside / "kept"), "mine");
    EXPECT_TRUE(fs::is_regular_file(blobs / std::string(kGeonamesIndexBlobId)));
    EXPECT_EQ(test::read_file_or_fail(blobs / (std::string(kGeonamesIndexBlobId) + ".lmdb") / "data.mdb"),
              "d");

    // A link planted in the staging folder's place is removed, not followed.
    fs::remove_all(staging);
    fs::create_symlink(outside.path(), staging);
    ASSERT_TRUE(remove_leftover_staging(store()));
    EXPECT_FALSE(fs::is_symlink(staging));
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_EQ(list_directory(outside.path()).value(), std::vector<std::string>{"kept"});
}

// The unpacked index is private like every other file of the store, whatever the mask.
TEST_F(FeatureAdmission, TheIndexIsPrivate) {
    const mode_t mask = ::umask(0);
    const Stream s = index_stream({{"data.mdb", "d"}, {"lock.mdb", ""}});
    const auto record = land_feature_index(install_root(), store(), s.announce, s.body);
    ::umask(mask);
    ASSERT_TRUE(record) << record.error();
    const fs::path index = store().blobs_root() / (std::string(kGeonamesIndexBlobId) + ".lmdb");
    EXPECT_EQ(test::mode_of(index), 0700u);
    EXPECT_EQ(test::mode_of(index / "data.mdb"), 0600u);
    EXPECT_EQ(test::mode_of(index / "lock.mdb"), 0600u);
}

// An index stream staged while it arrives lands exactly as one held in memory.
TEST_F(FeatureAdmission, AStagedStreamLandsAsOneInMemory) {
    const Stream s = index_stream({{"data.mdb", std::string(70000, 'd')}, {"empty", ""}, {"lock.mdb", "l"}});
    const fs::path index = store().blobs_root() / (std::string(kGeonamesIndexBlobId) + ".lmdb");
    fs::create_directories(index);
    test::write_file_or_fail(index / "stale", "from an earlier landing");
    const StreamSinkFactory sinks = index_stream_sinks(store(), kAlwaysStaged);
    CompletedStream completed{s.announce, {}, sinks(s.announce).value()};
    ASSERT_NE(completed.sink, nullptr);
    EXPECT_EQ(staging_folders(store()), 1u);
    // Pieces of odd sizes, as segments complete.
    for (std::size_t at = 0; at < s.body.size(); at += 4099) {
        completed.sink->write(std::span(s.body).subspan(at, std::min<std::size_t>(4099, s.body.size() - at)));
    }
    const auto record = land_stream(install_root(), store(), completed);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->sha256, s.announce.sha256);
    EXPECT_EQ(test::read_file_or_fail(store().blobs_root() / std::string(kGeonamesIndexBlobId)),
              std::string(text_view(s.body)));
    EXPECT_EQ(test::read_file_or_fail(index / "data.mdb"), std::string(70000, 'd'));
    EXPECT_EQ(test::read_file_or_fail(index / "empty"), "");
    EXPECT_FALSE(fs::exists(index / "stale"));
    EXPECT_EQ(test::mode_of(index), 0700u);
    EXPECT_EQ(manifest()["features"][0]["blob_sha256"], s.announce.sha256);
    completed.sink.reset();
    EXPECT_EQ(staging_folders(store()), 0u);
}

// Staged, the failures come in the same order and with the same texts as in memory.
TEST_F(FeatureAdmission, AStagedStreamFailsAsOneInMemory) {
    struct Row {
        std::string name;
        Stream stream;
        std::string error;
    };
    std::vector<Row> rows;
    rows.push_back(
        {"unsafe name", index_stream({{"../up", "x"}}), "Wire format error: unsafe file stream name"});
    rows.push_back({"other feature", index_stream({{"a", "x"}}),
                    std::string(kUnexpectedIndexFeatureId) + kOtherFeature});
    rows.back().stream.announce.feature_id = kOtherFeature;
    rows.push_back(
        {"listed file missing", index_stream({{"a", "x"}}), "IO error: No such file or directory"});
    rows.back().stream.announce.files.push_back({"absent", 1, sha256_hex("z")});
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto memory = land_feature_index(install_root(), store(), row.stream.announce, row.stream.body);
        ASSERT_FALSE(memory);
        EXPECT_EQ(memory.error(), row.error);
        CompletedStream completed{
            row.stream.announce, {}, index_stream_sinks(store(), kAlwaysStaged)(row.stream.announce).value()};
        completed.sink->write(row.stream.body);
        const auto staged = land_stream(install_root(), store(), completed);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), row.error);
        completed.sink.reset();
        EXPECT_EQ(staging_folders(store()), 0u);
        // The next row in a store of its own: the blob id can hold only one body.
        store_.reset();
        fs::remove_all(install_root());
    }
}

// The stagings of one factory are bounded in number: an announcement beyond them is refused with
// the reason, a staging given back makes room for the next, and a small body is kept in memory
// whatever the stagings, so it takes no slot and no descriptor.
TEST_F(FeatureAdmission, StagingsAreBoundedInNumber) {
    const Stream s = index_stream({{"data.mdb", std::string(5000, 'd')}});
    const StreamSinkFactory sinks = index_stream_sinks(store(), {.open = 2, .in_memory_up_to = 1000});
    auto first = sinks(s.announce);
    auto second = sinks(s.announce);
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ(staging_folders(store()), 2u);
    const auto refused = sinks(s.announce);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "too many index streams are being received at once");
    EXPECT_EQ(staging_folders(store()), 2u);

    Stream small = index_stream({{"data.mdb", "d"}});
    const auto in_memory = sinks(small.announce);
    ASSERT_TRUE(in_memory);
    EXPECT_EQ(*in_memory, nullptr);

    first->reset();
    EXPECT_EQ(staging_folders(store()), 1u);
    auto third = sinks(s.announce);
    ASSERT_TRUE(third && *third);
    CompletedStream completed{s.announce, {}, std::move(*third)};
    completed.sink->write(s.body);
    ASSERT_TRUE(land_stream(install_root(), store(), completed));
    completed.sink.reset();
    second->reset();
    EXPECT_EQ(staging_folders(store()), 0u);
}

// A staging that cannot be made (out of descriptors, a full disk; here the blob folder is a file, so
// its staging folder cannot be) refuses its announcement with the system's text and gives its slot
// back.
TEST_F(FeatureAdmission, AStagingThatCannotBeMadeIsRefusedWithTheReason) {
    const Stream s = index_stream({{"data.mdb", std::string(5000, 'd')}});
    const StreamSinkFactory sinks = index_stream_sinks(store(), {.open = 1, .in_memory_up_to = 0});
    const fs::path blobs = store().blobs_root();
    fs::remove_all(blobs);
    test::write_file_or_fail(blobs, "not a folder");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto refused = sinks(s.announce);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "Not a directory");
    }
    fs::remove(blobs);
    fs::create_directories(blobs);
    const auto staged = sinks(s.announce);
    ASSERT_TRUE(staged && *staged);
}

}  // namespace
}  // namespace zvm::install
