// The sample deliveries of the source tree's samples/ folder, sent with zvm-peer exactly as the
// README sends them, land on a real Connector installed by the real installer under a temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "support/run_program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/delivery/feature_admission.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::peer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installs one participant with the real installer, then sends it three sample deliveries in turn:
// the geonames pack, the index stream and a feature admission. After each send the test waits
// until the features manifest has one more entry, then checks the newest entry, so the sends must
// keep this order for indexes 0, 1 and 2 to hold. The streamed files are also compared by digest
// with their sources.
const fs::path kBuildRoot = ZVM_BUILD_ROOT;
const fs::path kInstaller = kBuildRoot / "zvm-connector-installer";
const fs::path kPeer = kBuildRoot / "zvm-peer";
const fs::path kSamples = fs::path(ZVM_SOURCE_DIR) / "samples";

class Samples : public testing::Test {
protected:
    // The destructor body runs before home_ is destroyed, so uninstall still finds the
    // installation under the temporary HOME.
    ~Samples() override { (void)test::run_program(kInstaller, {"uninstall"}); }

    // The participant's features manifest once it holds `count` entries (null after 30 s).
    static base::Json manifest_with(const fs::path& root, std::size_t count) {
        base::Json manifest;
        test::eventually(
            [&] {
                auto read = base::parse_json(test::read_file_or_fail(install::features_manifest_path(root)));
                // A manifest that does not parse yet or is still too short is simply read again at
                // the next poll.
                if (!read || (*read)["features"].size() < count) return false;
                // Assigned only once the count is reached, so a timeout leaves the null value that
                // callers must check before indexing.
                manifest = std::move(*read);
                return true;
            },
            30s);
        return manifest;
    }

    test::ScopedHome home_;
};

TEST_F(Samples, TheSamplePackStreamAndAdmissionLand) {
    const auto installed = test::run_program(kInstaller, {"install"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    const auto roots = install::list_participant_roots();
    // The first half guards the second, so a failed listing is not dereferenced. Exactly one root
    // makes element 0 the certain target.
    ASSERT_TRUE(roots && roots->size() == 1u);
    const std::string root = (*roots)[0].string();
    const std::string geonames(install::kGeonamesFeatureId);
    const std::string index_blob(install::kGeonamesIndexBlobId);

    const auto pack = test::run_program(kPeer, {"--to", root, "feature", "--feature-id", geonames,
                                                "--payload", (kSamples / "geonames-pack.json").string()});
    EXPECT_EQ(pack.status, 0) << pack.err;
    base::Json manifest = manifest_with(root, 1);
    ASSERT_FALSE(manifest.is_null());
    EXPECT_EQ(manifest["features"][0]["feature"], "geonames");
    EXPECT_EQ(manifest["features"][0]["blob_id"], geonames);
    // The pack lists the index blob, the same id the next step streams under.
    EXPECT_EQ(manifest["features"][0]["listed_blobs"], base::Json::array({index_blob}));

    const fs::path places = kSamples / "geonames-index/places.tsv";
    const fs::path countries = kSamples / "geonames-index/countries.tsv";
    const auto stream =
        test::run_program(kPeer, {"--to", root, "stream", "--feature-id", geonames, "--blob-id", index_blob,
                                  places.string(), countries.string()});
    EXPECT_EQ(stream.status, 0) << stream.err;
    manifest = manifest_with(root, 2);
    ASSERT_FALSE(manifest.is_null());
    EXPECT_EQ(manifest["features"][1]["blob_id"], index_blob);
    // Both streamed files land under their own names in one folder, named after the blob id with
    // ".lmdb" added.
    const fs::path index = fs::path(root) / "blobs" / (index_blob + ".lmdb");
    // A file that did not land yields "missing", which no digest equals, so the check fails
    // cleanly. The source side is dereferenced directly and therefore must be readable.
    EXPECT_EQ(base::sha256_file(index / "places.tsv").value_or("missing"), *base::sha256_file(places));
    EXPECT_EQ(base::sha256_file(index / "countries.tsv").value_or("missing"), *base::sha256_file(countries));

    const auto admitted = test::run_program(
        kPeer, {"--to", root, "feature", "--feature-id", "01a0b0d4-97d6-7083-bd74-000000000001", "--payload",
                (kSamples / "feature-admit.json").string()});
    EXPECT_EQ(admitted.status, 0) << admitted.err;
    manifest = manifest_with(root, 3);
    ASSERT_FALSE(manifest.is_null());
    // The whole entry is compared, so an additional member such as blob_id would fail the test: an
    // admission records only its feature and schema.
    EXPECT_EQ(manifest["features"][2],
              base::Json({{"feature", "maps"}, {"schema", "zvm.bootstrap.feature-admit.v1"}}));
}

}  // namespace
}  // namespace zvm::peer
