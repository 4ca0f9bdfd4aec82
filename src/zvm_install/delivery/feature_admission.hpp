// Feature admission and landing: what a Connector does with a feature frame or a completed bootstrap
// file stream. Every success ends with one admission entry appended to the features manifest.
//
// One feature is known by name, "geonames":
//   feature id      01a0b0d4-97d6-7083-bd74-ab53fb6f92a0  its frames, its index streams, the "id" of its
//                                                         pack and the blob id the pack is stored under
//   index blob id   01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8  the only blob an index stream may become
//
// Blob folder paths used by landing (blob id inserted):
//   .incoming-<blob id>/packed.bin   staging: the body as received, linked into the store, then removed
//   <blob id>.lmdb/                  the body's files, replaced on each landing
//
// The handlers run one at a time on the Connector's thread; they take the store by reference and
// keep nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "zvm_install/delivery/bootstrap_stream.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/persist/persist.hpp"
#include "zvm_p2p/zvmfeature_frame.hpp"

namespace zvm::install {

inline constexpr std::string_view kGeonamesFeature = "geonames";
inline constexpr std::string_view kGeonamesFeatureId = "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0";
inline constexpr std::string_view kGeonamesIndexBlobId = "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8";

// Admission entries the Connector builds itself carry these.
inline constexpr std::string_view kFeatureAdmitSchema = "zvm.bootstrap.feature-admit.v1";
inline constexpr std::string_view kFeatureAdmitVersion = "v00001";

inline constexpr std::string_view kGeonamesPackIdMismatch = "geonames feature pack id mismatch";
inline constexpr std::string_view kFeaturePayloadNotJson = "bootstrap feature payload is not json";
inline constexpr std::string_view kFeatureSchemaMismatch = "bootstrap feature schema mismatch";
// Followed by the announced value.
inline constexpr std::string_view kUnexpectedIndexFeatureId = "unexpected feature_id for index stream: ";
inline constexpr std::string_view kUnexpectedIndexBlobId = "unexpected blob_id for geonames index: ";
inline constexpr std::string_view kUnsupportedBlobClass = "unsupported blob_class ";

// Status line keys; the line is the key, "=" and the value.
inline constexpr std::string_view kFeaturePackStored = "feature_pack_stored";
inline constexpr std::string_view kFeatureAdmitted = "feature_admitted";
// The value of "feature_admitted=" for an admission without a "feature" text.
inline constexpr std::string_view kUnknownFeature = "unknown";

inline constexpr std::string_view kStagingPrefix = ".incoming-";
inline constexpr std::string_view kPackedBody = "packed.bin";
inline constexpr std::string_view kIndexFolderSuffix = ".lmdb";

// Handles one feature frame and returns the status line to print.
//   geonames frame: the payload is decoded and admitted as a feature pack, re-encoded canonically
//     and stored as a plain feature blob under the geonames feature id; the pack entry is recorded.
//     Returns "feature_pack_stored=<geonames feature id>". Errors: FeaturePack::decode's,
//     kGeonamesPackIdMismatch (a pack with another "id"), FeaturePack::encode's, put_blob_with_id's,
//     record_inventory's.
//   any other frame: the payload must be a JSON document whose "schema" is kFeatureAdmitSchema; it
//     is recorded whole. Returns "feature_admitted=<its "feature" text, or unknown>". Errors:
//     kFeaturePayloadNotJson, kFeatureSchemaMismatch, record_inventory's.
// The frame's header_value is not used.
[[nodiscard]] Result<std::string> handle_feature_frame(const std::filesystem::path& install_root,
                                                       const Persist& store,
                                                       const p2p::ZvmFeatureFrame& frame);

// Lands the geonames index stream: the body is staged as packed.bin and stored as a blob (by hard
// link), its files are unpacked into the index folder and checked, and the index entry is recorded.
// Errors, in order: kUnexpectedIndexFeatureId, kUnexpectedIndexBlobId, kUnsupportedBlobClass (each
// followed by the value), the staging write's error text, put_blob_from_path's, the transport text
// of materialize_stream ("Wire format error: ...", "IO error: ..."), record_inventory's. A failure
// after the blob is stored leaves it stored; a failure before the staging folder is removed leaves
// it for the next landing to clear.
[[nodiscard]] Result<BlobRecord> land_feature_index(const std::filesystem::path& install_root,
                                                    const Persist& store, const FileStreamAnnounce& announce,
                                                    std::span<const std::uint8_t> body);

}  // namespace zvm::install
