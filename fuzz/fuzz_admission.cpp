// The admission document of a feature frame (any feature but geonames), handled as the Connector
// does it, against a real install root and store. Properties: it never crashes; it is recorded
// exactly when it is JSON whose "schema" is the admission schema, and then the manifest's last
// entry is the document itself (members in any order) and the status line names its "feature" text (or
// "unknown"); otherwise the error is one of the two fixed texts and the manifest is untouched.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/json.hpp"

#include "check.hpp"
#include "zvm_install/delivery/feature_admission.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/persist/persist.hpp"

using namespace zvm::install;
namespace fs = std::filesystem;

namespace {

struct Harness {
    fs::path root;
    Persist store;
};

Harness make_harness() {
    std::string dir = (fs::temp_directory_path() / "zvm-fuzz-admission-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    const fs::path root = fs::path(dir) / "root";
    auto identity = InstallIdentity::create("fuzz");
    FUZZ_CHECK(identity.has_value());
    auto key = random_bytes();
    FUZZ_CHECK(key.has_value());
    auto store = Persist::create(persist_root(root), *identity, std::move(*key));
    FUZZ_CHECK(store.has_value());
    return Harness{root, std::move(*store)};
}

Harness& harness() {
    static Harness instance = make_harness();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    FUZZ_CHECK(write_empty_features_status(h.root).has_value());
    zvm::p2p::ZvmFeatureFrame frame;
    frame.feature_id = {0x01, 0xa0, 0xb0, 0xd4, 0x97, 0xd6, 0x70, 0x83, 0xbd, 0x74, 0, 0, 0, 0, 0, 2};
    frame.payload.assign(data, data + size);

    const auto handled = handle_feature_frame(h.root, h.store, frame);
    const std::string_view text = text_view(std::span(data, size));
    // Nested deeper than the manifest can hold it counts as not JSON.
    const auto document =
        nesting_exceeds(text, kMaxAdmissionDepth) ? Result<Json>(fail("too deep")) : parse_json(text);
    const auto manifest = read_file(features_manifest_path(h.root));
    FUZZ_CHECK(manifest.has_value());
    if (!document || !has_string_member(*document, "schema", kFeatureAdmitSchema)) {
        FUZZ_CHECK(!handled);
        FUZZ_CHECK(handled.error() == (document ? kFeatureSchemaMismatch : kFeaturePayloadNotJson));
        FUZZ_CHECK(*manifest == kEmptyFeaturesManifest);
        return 0;
    }
    FUZZ_CHECK(handled.has_value());
    const auto feature = document->find("feature");
    const std::string name =
        feature != document->end() && feature->is_string() ? feature->get<std::string>() : "unknown";
    FUZZ_CHECK(*handled == std::string(kFeatureAdmitted) + "=" + name);
    const auto written = parse_json(*manifest);
    FUZZ_CHECK(written.has_value());
    // The manifest is rewritten with its members sorted: compare as unordered objects.
    FUZZ_CHECK((*written)["features"].size() == 1);
    FUZZ_CHECK(nlohmann::json::parse((*written)["features"][0].dump()) ==
               nlohmann::json::parse(document->dump()));
    return 0;
}
