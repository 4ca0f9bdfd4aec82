// Feature admission and landing: what a Connector does with a feature frame or a completed bootstrap
// file stream. Every success ends with one admission entry appended to the features manifest.
//
// One feature is known by name, "geonames":
//   feature id      01a0b0d4-97d6-7083-bd74-ab53fb6f92a0  its frames, its index streams, the "id" of its
//                                                         pack and the blob id the pack is stored under
//   index blob id   01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8  the only blob an index stream may become
//
// Blob folder paths used by landing (blob id inserted):
//   .staging/.incoming-<blob id>.<random>/
//                                    staging, one folder per stream in the store's staging folder
//                                    (blobs.hpp), removed when its landing ends (and, left by a
//                                    crash, when the Connector starts):
//     packed.bin                     the body as received, linked into the store
//     index/                         the body's files, renamed into place once all are checked
//
// A staging folder is made new by the landing under a name nobody can predict (16 random hex
// digits), owner-only, and held open: packed.bin, index/ and every unpacked file are created
// relative to it, new and never through a link, so nothing another process put in the blob folder
// can redirect a write of a peer's bytes.
//   <blob id>.lmdb/                  the body's files, replaced whole on each landing: a reader sees
//                                    the old index or the new one, never a missing or half-written one
//
// A large index stream is landed while it arrives: its receiver hands each segment to an
// IndexStaging, which writes packed.bin and the unpacked files and hashes them as they come, so that
// landing the completed stream only flushes, checks and renames. A staging holds a folder, four
// descriptors at most (the folder, packed.bin, index/ and the file being unpacked) and a place on
// one shared flush thread, for as long as its session lives; at most StagingLimits::open stagings
// exist at once, and an announcement beyond them is refused (kTooManyStagings). A small body
// (StagingLimits::in_memory_up_to) is kept in memory instead, within the receivers' memory ceiling,
// and holds no descriptor until its landing.
//
// A delivery lands in three places, or in none: the blob, its frame in the store's log, and its
// entry in the features manifest. The entry is written first, pending (features_manifest.hpp): a
// manifest that cannot take it refuses the delivery before anything is stored, and a failure of a
// later step takes the entry back. A manifest failure names the file: the manifest's path, ": " and
// record_inventory's text.
//
// The handlers run one at a time on the Connector's thread; they take the store by reference and
// keep nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/background_flush.hpp"
#include "base/fresh_directory.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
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

// The deepest admission document recorded: the manifest holds it two levels down (its object and its
// "features" array), and a manifest must stay within what its reader accepts. A deeper document is
// refused as kFeaturePayloadNotJson, as text the reader cannot take.
inline constexpr std::size_t kMaxAdmissionDepth = kMaxJsonDepth - 2;

inline constexpr std::string_view kStagingPrefix = ".incoming-";
inline constexpr std::string_view kPackedBody = "packed.bin";
inline constexpr std::string_view kIndexFolderSuffix = ".lmdb";
inline constexpr std::string_view kStagedIndex = "index";

// The reason an index stream's announcement is refused while every staging is taken.
inline constexpr std::string_view kTooManyStagings = "too many index streams are being received at once";

// How many index streams may be staged at once, and which bodies are kept in memory instead.
struct StagingLimits {
    // 16 stagings hold at most 64 descriptors: under a limit of 256 (macOS's default for a
    // LaunchAgent) the Connector keeps well over a hundred for its store, its socket and landings.
    std::size_t open = 16;
    // Bodies of at most this many bytes are not staged.
    std::uint64_t in_memory_up_to = std::uint64_t{4} << 20;
};

// Handles one feature frame and returns the status line to print.
//   geonames frame: the payload is decoded and admitted as a feature pack, re-encoded canonically
//     and stored as a plain feature blob under the geonames feature id; the pack entry is recorded.
//     Returns "feature_pack_stored=<geonames feature id>". Errors: FeaturePack::decode's,
//     kGeonamesPackIdMismatch (a pack with another "id"), FeaturePack::encode's, the manifest's
//     (named), put_blob_with_id's.
//   any other frame: the payload must be a JSON document whose "schema" is kFeatureAdmitSchema; it
//     is recorded whole. Returns "feature_admitted=<its "feature" text, or unknown>". Errors:
//     kFeaturePayloadNotJson (also for a document nested deeper than kMaxAdmissionDepth),
//     kFeatureSchemaMismatch, the manifest's (named).
// The frame's header_value is not used.
[[nodiscard]] Result<std::string> handle_feature_frame(const std::filesystem::path& install_root,
                                                       const Persist& store,
                                                       const p2p::ZvmFeatureFrame& frame);

// Lands the geonames index stream: the body is staged as packed.bin and stored as a blob (by hard
// link), its files are unpacked into the index folder and checked, and the index entry is recorded.
// Errors, in order: kUnexpectedIndexFeatureId, kUnexpectedIndexBlobId, kUnsupportedBlobClass (each
// followed by the value), the staging write's error text, the manifest's (named),
// put_blob_from_path's, the transport text of materialize_stream ("Wire format error: ...", "IO
// error: ..."). A failure after the blob is stored leaves it stored, without an entry; a failure
// before the staging folder is removed leaves it for the next landing to clear.
[[nodiscard]] Result<BlobRecord> land_feature_index(const std::filesystem::path& install_root,
                                                    const Persist& store, const FileStreamAnnounce& announce,
                                                    std::span<const std::uint8_t> body);

// What the stagings of one set of receivers share: the flush thread and the count of stagings open.
// Used from the serving thread only (the flush thread has its own lock).
class StagingSlots {
public:
    explicit StagingSlots(StagingLimits limits) : limits_(limits) {}
    [[nodiscard]] const StagingLimits& limits() const noexcept { return limits_; }
    [[nodiscard]] std::size_t open() const noexcept { return open_; }

private:
    friend class IndexStaging;
    StagingLimits limits_;
    std::size_t open_ = 0;
    FlushWorker flusher_;
};

// The body of an index stream, staged while it arrives (see the top of this file). Failures while
// writing are kept and reported by land(); the folder is removed when the staging is dropped.
class IndexStaging final : public StreamBodySink {
public:
    // Staging for `announce` (already checked: the geonames index) in the store's blob folder, on
    // one of `slots`. Errors: kTooManyStagings (every slot taken), the operating system's text (the
    // folder or its files cannot be made: out of descriptors, disk full).
    [[nodiscard]] static Result<std::unique_ptr<IndexStaging>> create(std::shared_ptr<StagingSlots> slots,
                                                                      const Persist& store,
                                                                      const FileStreamAnnounce& announce);
    ~IndexStaging() override;
    IndexStaging(const IndexStaging&) = delete;
    IndexStaging& operator=(const IndexStaging&) = delete;

    void write(std::span<const std::uint8_t> segment) override;

    // Lands the staged body of the completed stream, as land_feature_index does with a body in
    // memory, with the same errors in the same order (a staging failure in place of the staging
    // write's). Only for a stream its receiver completed: the body's digest is then the announced
    // one, which the store takes without reading packed.bin again.
    [[nodiscard]] Result<BlobRecord> land(const std::filesystem::path& install_root, const Persist& store,
                                          const FileStreamAnnounce& announce, BlobClass blob_class);

private:
    explicit IndexStaging(std::shared_ptr<StagingSlots> slots);
    // The staging folder, packed.bin and the index folder in it, made new; the unpacker set up.
    [[nodiscard]] Result<void> prepare(const Persist& store, const FileStreamAnnounce& announce);

    std::shared_ptr<StagingSlots> slots_;  // first: the slot is given back after everything below
    std::optional<FreshDirectory> folder_;
    std::filesystem::path packed_;
    std::filesystem::path index_;
    UniqueFd packed_fd_;
    // Flushes packed.bin as it grows, so that landing does not wait for the whole body to reach
    // the disk. Stopped before packed_fd_ closes.
    std::optional<BackgroundFlusher> flusher_;
    std::uint64_t written_ = 0;
    std::optional<BodyUnpacker> unpacker_;
    std::optional<std::string> error_;
};

// Where the Connector's receivers put announced bodies: for a stream that landing accepts, memory
// (a body of at most limits.in_memory_up_to bytes) or an IndexStaging on one of limits.open slots
// shared by every receiver the factory serves (refused beyond them with kTooManyStagings, or with
// the system's text when a staging cannot be made); a sink that keeps nothing for any other (its
// landing fails on the announcement alone, so its body is only hashed and counted).
[[nodiscard]] StreamSinkFactory index_stream_sinks(const Persist& store, StagingLimits limits = {});

// Removes what landings interrupted by a crash left in the store's staging folder (everything in it),
// without following any link, and makes that folder when it is missing. Until it exists, landings of
// an earlier version may have staged in the blob folder itself: then the blob folder is searched once
// for entries named with kStagingPrefix, which go too. Call it before serving.
// Errors: the operating system's text.
[[nodiscard]] Result<void> remove_leftover_staging(const Persist& store);

// Lands a completed stream: from its IndexStaging when it has one, otherwise as land_feature_index
// with its body.
[[nodiscard]] Result<BlobRecord> land_stream(const std::filesystem::path& install_root, const Persist& store,
                                             CompletedStream& stream);

}  // namespace zvm::install
