#include "zvm_install/delivery/feature_admission.hpp"

#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/uuid.hpp"
#include "zvm_install/delivery/feature_pack.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/foundation/text_error.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

std::string status_line(std::string_view key, std::string_view value) {
    std::string line(key);
    line.append("=").append(value);
    return line;
}

Json admission_entry() {
    Json entry = Json::object();
    entry["feature"] = kGeonamesFeature;
    entry["feature_id"] = kGeonamesFeatureId;
    entry["schema"] = kFeatureAdmitSchema;
    entry["version"] = kFeatureAdmitVersion;
    return entry;
}

Result<std::string> store_geonames_pack(const fs::path& install_root, const Persist& store,
                                        std::span<const std::uint8_t> payload) {
    const FeaturePack pack = TRY(FeaturePack::decode(payload));
    if (pack.id != kGeonamesFeatureId) return fail(std::string(kGeonamesPackIdMismatch));
    const std::string canonical = TRY(pack.encode());
    TRY(store.put_blob_with_id(kGeonamesFeatureId, byte_view(canonical), BlobClass::feature,
                               BlobEncryption::plain));
    Json entry = admission_entry();
    entry["blob_class"] = "feature";
    entry["blob_id"] = kGeonamesFeatureId;
    entry["listed_blobs"] = pack.features;
    TRY(record_inventory(install_root, entry));
    return status_line(kFeaturePackStored, kGeonamesFeatureId);
}

Result<std::string> record_admission(const fs::path& install_root, std::span<const std::uint8_t> payload) {
    auto document = parse_json(text_view(payload));
    if (!document) return fail(std::string(kFeaturePayloadNotJson));
    if (!has_string_member(*document, "schema", kFeatureAdmitSchema)) {
        return fail(std::string(kFeatureSchemaMismatch));
    }
    TRY(record_inventory(install_root, *document));
    const auto feature = document->find("feature");
    if (feature != document->end() && feature->is_string()) {
        return status_line(kFeatureAdmitted, feature->get_ref<const std::string&>());
    }
    return status_line(kFeatureAdmitted, kUnknownFeature);
}

Result<BlobClass> blob_class_of(std::string_view text) {
    if (text == "bytes") return BlobClass::bytes;
    if (text == "feature") return BlobClass::feature;
    return fail(std::string(kUnsupportedBlobClass) + std::string(text));
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

Result<std::string> handle_feature_frame(const fs::path& install_root, const Persist& store,
                                         const p2p::ZvmFeatureFrame& frame) {
    if (Uuid(frame.feature_id).to_string() == kGeonamesFeatureId) {
        return store_geonames_pack(install_root, store, frame.payload);
    }
    return record_admission(install_root, frame.payload);
}

Result<BlobRecord> land_feature_index(const fs::path& install_root, const Persist& store,
                                      const FileStreamAnnounce& announce,
                                      std::span<const std::uint8_t> body) {
    if (announce.feature_id != kGeonamesFeatureId) {
        return fail(std::string(kUnexpectedIndexFeatureId) + announce.feature_id);
    }
    if (announce.blob_id != kGeonamesIndexBlobId) {
        return fail(std::string(kUnexpectedIndexBlobId) + announce.blob_id);
    }
    const BlobClass blob_class = TRY(blob_class_of(announce.blob_class));

    // The blob id is the fixed index id from here on, so every path below stays in the blob folder.
    const fs::path blobs = store.blobs_root();
    const fs::path staging = blobs / (std::string(kStagingPrefix) + announce.blob_id);
    remove_quietly(staging);
    // Flushed before the store links it and the log announces it; write_private makes the (private)
    // staging folder.
    const fs::path packed = staging / kPackedBody;
    TRY(write_private(packed, body));
    BlobRecord record = TRY(store.put_blob_from_path(announce.blob_id, packed, blob_class));

    const fs::path index = blobs / (announce.blob_id + std::string(kIndexFolderSuffix));
    remove_quietly(index);
    TRY(text_error(materialize_stream(announce, body, index)));
    remove_quietly(staging);

    Json entry = admission_entry();
    entry["blob_class"] = record.blob_class;
    entry["blob_id"] = record.blob_id;
    entry["blob_sha256"] = record.sha256;
    TRY(record_inventory(install_root, entry));
    return record;
}

}  // namespace zvm::install
