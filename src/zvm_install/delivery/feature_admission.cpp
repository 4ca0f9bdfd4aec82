#include "zvm_install/delivery/feature_admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/fresh_directory.hpp"
#include "base/os_error.hpp"
#include "base/platform.hpp"
#include "base/sha256.hpp"
#include "base/uuid.hpp"
#include "zvm_install/delivery/feature_pack.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/foundation/text_error.hpp"
#include "zvm_install/persist/blobs.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// How much of packed.bin is written between two background flushes: large enough that the flushes
// cost little, small enough that the one after the last segment is short.
constexpr std::uint64_t kPackedFlushStep = std::uint64_t{8} << 20;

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

// A manifest failure names the file, so that whoever reads the Connector's line knows what to mend.
std::string manifest_failure(const fs::path& install_root, std::string_view reason) {
    std::string text = features_manifest_path(install_root).string();
    text.append(": ").append(reason);
    return text;
}

// The entry of a landing written into the manifest, pending until the landing's blob and frame are
// in the store: a delivery is recorded in all three places or in none. Should the process die in
// between, the next start keeps the entry only if the log grew (settle_features_manifest).
Result<PendingInventory> begin_landing_entry(const fs::path& install_root, const Persist& store,
                                             const Json& entry) {
    const std::uint64_t log_frames = TRY(store.log_frames());
    auto pending = begin_inventory(install_root, entry, log_frames);
    if (!pending) return fail(manifest_failure(install_root, pending.error()));
    return std::move(*pending);
}

// Takes a pending entry back after its landing failed and returns the landing's error. A failure to
// take it back is left to the manifest, which takes it back at its next update.
template <class T>
Result<T> abandon(PendingInventory& pending, std::string error) {
    (void)pending.abort();
    return fail(std::move(error));
}

Result<std::string> store_geonames_pack(const fs::path& install_root, const Persist& store,
                                        std::span<const std::uint8_t> payload) {
    const FeaturePack pack = TRY(FeaturePack::decode(payload));
    if (pack.id != kGeonamesFeatureId) return fail(std::string(kGeonamesPackIdMismatch));
    const std::string canonical = TRY(pack.encode());
    Json entry = admission_entry();
    entry["blob_class"] = "feature";
    entry["blob_id"] = kGeonamesFeatureId;
    entry["listed_blobs"] = pack.features;
    PendingInventory pending = TRY(begin_landing_entry(install_root, store, entry));
    const auto stored = store.put_blob_with_id(kGeonamesFeatureId, byte_view(canonical), BlobClass::feature,
                                               BlobEncryption::plain);
    if (!stored) return abandon<std::string>(pending, stored.error());
    TRY(pending.commit());
    return status_line(kFeaturePackStored, kGeonamesFeatureId);
}

Result<std::string> record_admission(const fs::path& install_root, std::span<const std::uint8_t> payload) {
    const std::string_view text = text_view(payload);
    if (nesting_exceeds(text, kMaxAdmissionDepth)) return fail(std::string(kFeaturePayloadNotJson));
    auto document = parse_json(text);
    if (!document) return fail(std::string(kFeaturePayloadNotJson));
    if (!has_string_member(*document, "schema", kFeatureAdmitSchema)) {
        return fail(std::string(kFeatureSchemaMismatch));
    }
    if (auto recorded = record_inventory(install_root, *document); !recorded) {
        return fail(manifest_failure(install_root, recorded.error()));
    }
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
    (void)remove_tree(path);
}

}  // namespace

Result<std::string> handle_feature_frame(const fs::path& install_root, const Persist& store,
                                         const p2p::ZvmFeatureFrame& frame) {
    if (Uuid(frame.feature_id).to_string() == kGeonamesFeatureId) {
        return store_geonames_pack(install_root, store, frame.payload);
    }
    return record_admission(install_root, frame.payload);
}

namespace {

// A staging folder of its own for one landing (streams of several peers are staged at once), made
// by this call in the store's staging folder under a name nobody can predict and held open: nothing
// in it can have been planted.
Result<FreshDirectory> new_staging_folder(const Persist& store, std::string_view blob_id) {
    const fs::path staging = TRY(ensure_blob_staging(store.root()));
    return create_fresh_directory(staging, std::string(kStagingPrefix) + std::string(blob_id));
}

// Whether the staging folder is there as a folder: from the moment it is, landings stage nowhere else.
bool has_staging_folder(const Persist& store) {
    struct stat st {};
    return ::lstat(blob_staging_root(store.root()).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Exchanges two names in one step (0), or answers errno: ENOENT when either is missing, ENOTSUP or
// EINVAL where the file system cannot exchange.
int exchange_names(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
    return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0 ? 0 : errno;
#elif ZVM_LINUX_CALLS
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
    (void)a;
    (void)b;
    return ENOTSUP;
#endif
}

// Puts the folder `fresh` in the place of `index`: exchanged with the old index when there is one
// (which then sits at `fresh`, for the caller to remove), renamed otherwise; the blob folder is
// flushed so the new name survives a crash. Where the file system cannot exchange, the old index is
// renamed aside first, so for a moment there is none; the name aside starts like `fresh`, so a crash
// in that moment leaves only a staging folder behind.
Result<void> swap_into_place(const fs::path& fresh, const fs::path& index) {
    const int exchanged = exchange_names(fresh, index);
    if (exchanged == ENOTSUP || exchanged == EINVAL) {
        fs::path aside = fresh;
        aside += ".old";
        if (::rename(index.c_str(), aside.c_str()) != 0) {
            if (errno != ENOENT) return fail(os_error_text(errno));
            if (::rename(fresh.c_str(), index.c_str()) != 0) return fail(os_error_text(errno));
        } else {
            if (::rename(fresh.c_str(), index.c_str()) != 0) {
                const int error = errno;
                ::rename(aside.c_str(), index.c_str());
                return fail(os_error_text(error));
            }
            if (::rename(aside.c_str(), fresh.c_str()) != 0) return fail(os_error_text(errno));
        }
    } else if (exchanged == ENOENT) {
        if (::rename(fresh.c_str(), index.c_str()) != 0) return fail(os_error_text(errno));
    } else if (exchanged != 0) {
        return fail(os_error_text(exchanged));
    }
    return sync_directory(index.parent_path());
}

Result<void> check_index_announcement(const FileStreamAnnounce& announce) {
    if (announce.feature_id != kGeonamesFeatureId) {
        return fail(std::string(kUnexpectedIndexFeatureId) + announce.feature_id);
    }
    if (announce.blob_id != kGeonamesIndexBlobId) {
        return fail(std::string(kUnexpectedIndexBlobId) + announce.blob_id);
    }
    return {};
}

Json index_entry(std::string_view blob_class, std::string_view blob_id, std::string_view sha256) {
    Json entry = admission_entry();
    entry["blob_class"] = blob_class;
    entry["blob_id"] = blob_id;
    entry["blob_sha256"] = sha256;
    return entry;
}

std::string_view blob_class_text(BlobClass blob_class) {
    return blob_class == BlobClass::feature ? kBlobClassFeature : kBlobClassBytes;
}

// The index entry is written before the blob is stored, from what the store will record: the
// announced blob id, the class and the body's digest. Should the store's record say otherwise (an
// id it already holds with another class), the pending entry is replaced by one made from the record.
Result<void> settle_index_entry(const fs::path& install_root, PendingInventory& pending, const Json& written,
                                const BlobRecord& record) {
    const Json recorded = index_entry(record.blob_class, record.blob_id, record.sha256);
    if (recorded == written) return pending.commit();
    TRY(pending.abort());
    if (auto again = record_inventory(install_root, recorded); !again) {
        return fail(manifest_failure(install_root, again.error()));
    }
    return {};
}

// Keeps nothing of a body but what the receiver already counts and hashes.
class DiscardedBody final : public StreamBodySink {
public:
    void write(std::span<const std::uint8_t>) override {}
};

}  // namespace

Result<BlobRecord> land_feature_index(const fs::path& install_root, const Persist& store,
                                      const FileStreamAnnounce& announce,
                                      std::span<const std::uint8_t> body) {
    TRY(check_index_announcement(announce));
    const BlobClass blob_class = TRY(blob_class_of(announce.blob_class));

    // The blob id is the fixed index id from here on, so every path below stays in the blob folder.
    const fs::path blobs = store.blobs_root();
    const FreshDirectory staging = TRY(new_staging_folder(store, announce.blob_id));
    struct Cleanup {
        const fs::path& folder;
        ~Cleanup() { remove_quietly(folder); }
    } cleanup{staging.path};
    // Flushed before the store links it and the log announces it.
    UniqueFd packed_fd =
        TRY(create_file_at(staging.fd.get(), std::string(kPackedBody).c_str(), kPrivateFileMode));
    TRY(write_all(packed_fd.get(), body));
    TRY(sys_fsync(packed_fd.get()));
    TRY(packed_fd.close());
    const fs::path packed = staging.path / kPackedBody;
    const Json entry = index_entry(blob_class_text(blob_class), announce.blob_id, sha256_hex(body));
    PendingInventory pending = TRY(begin_landing_entry(install_root, store, entry));
    auto record = store.put_blob_from_path(announce.blob_id, packed, blob_class);
    if (!record) return abandon<BlobRecord>(pending, record.error());

    auto index = create_directory_at(staging.fd.get(), std::string(kStagedIndex).c_str(), kPrivateDirMode);
    if (!index) return abandon<BlobRecord>(pending, index.error());
    const fs::path fresh = staging.path / kStagedIndex;
    if (auto unpacked = text_error(materialize_stream(announce, body, std::move(*index), fresh)); !unpacked) {
        return abandon<BlobRecord>(pending, unpacked.error());
    }
    if (auto swapped = swap_into_place(fresh, blobs / (announce.blob_id + std::string(kIndexFolderSuffix)));
        !swapped) {
        return abandon<BlobRecord>(pending, swapped.error());
    }
    TRY(settle_index_entry(install_root, pending, entry, *record));
    return std::move(*record);
}

IndexStaging::IndexStaging(std::shared_ptr<StagingSlots> slots) : slots_(std::move(slots)) {
    ++slots_->open_;
}

Result<std::unique_ptr<IndexStaging>> IndexStaging::create(std::shared_ptr<StagingSlots> slots,
                                                           const Persist& store,
                                                           const FileStreamAnnounce& announce) {
    if (slots->open_ >= slots->limits_.open) return fail(std::string(kTooManyStagings));
    std::unique_ptr<IndexStaging> staging(new IndexStaging(std::move(slots)));
    TRY(staging->prepare(store, announce));  // a failure removes what was made, and gives the slot back
    return staging;
}

Result<void> IndexStaging::prepare(const Persist& store, const FileStreamAnnounce& announce) {
    folder_ = TRY(new_staging_folder(store, announce.blob_id));
    packed_ = folder_->path / kPackedBody;
    packed_fd_ = TRY(create_file_at(folder_->fd.get(), std::string(kPackedBody).c_str(), kPrivateFileMode));
    flusher_.emplace(slots_->flusher_, packed_fd_.get(), kPackedFlushStep);
    UniqueFd index =
        TRY(create_directory_at(folder_->fd.get(), std::string(kStagedIndex).c_str(), kPrivateDirMode));
    index_ = folder_->path / kStagedIndex;
    unpacker_.emplace(std::move(index), index_, announce.total_bytes, BodyUnpacker::Flush::at_finish);
    TRY(text_error(unpacker_->open()));
    return {};
}

IndexStaging::~IndexStaging() {
    flusher_.reset();
    packed_fd_.reset();
    unpacker_.reset();
    if (folder_) {
        // Every descriptor of the staging is closed first: removing the folder takes a few, and a
        // staging given up for want of them must not leave its folder for want of them again.
        folder_->fd.reset();
        remove_quietly(folder_->path);
    }
    --slots_->open_;
}

void IndexStaging::write(std::span<const std::uint8_t> segment) {
    if (error_) return;
    for (std::span<const std::uint8_t> rest = segment; !rest.empty();) {
        const ssize_t n = ::write(packed_fd_.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = os_error_text(errno);
            return;
        }
        rest = rest.subspan(static_cast<std::size_t>(n));
    }
    written_ += segment.size();
    flusher_->written(written_);
    unpacker_->feed(segment);
}

Result<BlobRecord> IndexStaging::land(const fs::path& install_root, const Persist& store,
                                      const FileStreamAnnounce& announce, BlobClass blob_class) {
    if (error_) return fail(*error_);
    TRY(flusher_->stop());
    TRY(sys_fsync(packed_fd_.get()));
    packed_fd_.reset();
    TRY(sys_fsync(folder_->fd.get()));
    const Json entry = index_entry(blob_class_text(blob_class), announce.blob_id, announce.sha256);
    PendingInventory pending = TRY(begin_landing_entry(install_root, store, entry));
    // The receiver checked the digest of exactly the bytes written here against the announced one.
    auto record = store.put_hashed_blob_from_path(announce.blob_id, packed_, blob_class, announce.sha256);
    if (!record) return abandon<BlobRecord>(pending, record.error());
    if (auto finished = text_error(unpacker_->finish()); !finished) {
        return abandon<BlobRecord>(pending, finished.error());
    }
    if (auto checked = text_error(check_listed_files(announce, *unpacker_)); !checked) {
        return abandon<BlobRecord>(pending, checked.error());
    }
    if (auto swapped = swap_into_place(
            index_, store.blobs_root() / (announce.blob_id + std::string(kIndexFolderSuffix)));
        !swapped) {
        return abandon<BlobRecord>(pending, swapped.error());
    }
    TRY(settle_index_entry(install_root, pending, entry, *record));
    return std::move(*record);
}

Result<void> remove_leftover_staging(const Persist& store) {
    const fs::path blobs = store.blobs_root();
    if (!path_exists(blobs)) return {};
    const UniqueFd folder = TRY(sys_open(blobs.c_str(), O_RDONLY | O_DIRECTORY));
    // Landings of an earlier version staged in the blob folder itself. This version stages only in
    // the staging folder, which it makes right after this search: the blob folder is listed once,
    // at the first start without a staging folder, not at every start.
    if (!has_staging_folder(store)) {
        for (const std::string& name : TRY(list_directory_at(folder.get()))) {
            if (name.starts_with(kStagingPrefix)) TRY(remove_tree_at(folder.get(), name.c_str()));
        }
    }
    TRY(ensure_blob_staging(store.root()));
    const std::string staging_name(kBlobStagingFolder);
    const UniqueFd staging = TRY(open_directory_at(folder.get(), staging_name.c_str()));
    for (const std::string& name : TRY(list_directory_at(staging.get()))) {
        TRY(remove_tree_at(staging.get(), name.c_str()));
    }
    return {};
}

StreamSinkFactory index_stream_sinks(const Persist& store, StagingLimits limits) {
    auto slots = std::make_shared<StagingSlots>(limits);
    return [&store,
            slots](const FileStreamAnnounce& announce) -> p2p::P2PResult<std::unique_ptr<StreamBodySink>> {
        if (!check_index_announcement(announce) || !blob_class_of(announce.blob_class)) {
            return std::make_unique<DiscardedBody>();
        }
        if (announce.total_bytes <= slots->limits().in_memory_up_to) return nullptr;
        auto staging = IndexStaging::create(slots, store, announce);
        if (!staging) return std::unexpected(p2p::P2PError::other(std::move(staging).error()));
        return std::move(*staging);
    };
}

Result<BlobRecord> land_stream(const fs::path& install_root, const Persist& store, CompletedStream& stream) {
    auto* staging = dynamic_cast<IndexStaging*>(stream.sink.get());
    if (staging == nullptr) return land_feature_index(install_root, store, stream.announce, stream.body);
    // The same checks, in the same order, as a body in memory gets.
    TRY(check_index_announcement(stream.announce));
    const BlobClass blob_class = TRY(blob_class_of(stream.announce.blob_class));
    return staging->land(install_root, store, stream.announce, blob_class);
}

}  // namespace zvm::install
