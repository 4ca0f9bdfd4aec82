// Persist: the handle of one long-term store.
//
// A store is a persist root on disk, read and written with a 32-byte store key and the founder id of
// its install identity:
//
//   <persist root>/                 0700
//     identity.json                 0600  the install identity sealed with the store key (identity.hpp)
//     ltr/current/*.jsonl           0600  the LTR log: the authority for everything else (frames.hpp)
//     ltr-checkpoint.json           0600  a verified place in the log, where a start resumes (checkpoint.hpp)
//     lmdb/                         0700  a disposable index of the log's secrets (lmdb_index.hpp)
//     blob-index/                   0700  a disposable index of the log's blob records (blob_index.hpp)
//   <parent of the persist root>/
//     blobs/                        0700  blob files announced by the log (blobs.hpp)
//     blobs/.staging/               0700  what is written before it is put in place
//
// Order of writes: a blob file is written before the frame that announces it; a secret's frame is
// appended and flushed before the index is rebuilt from the log. The handle keeps nothing on disk
// itself; it owns the key and an in-process cache of secrets it has learned, all wiped when it goes.
//
// The handle remembers where the log ends (the chain head of its last verified pass or append) and
// lets an append build on it while the log's folders and newest file are provably as they were then
// (frames.hpp); a second writer's append, a file added, removed or renamed, sends the next append
// through a full verified pass again. Reads always verify the whole log; verify_log, the start's pass,
// resumes from the log's checkpoint when the log still holds it (checkpoint.hpp).
//
// Thread safety: the log, index and blob operations may run from several threads; appends through
// one handle take turns (the chain head has its own lock), but the log assumes one writer at a time
// across handles and processes, and rebuilds must not overlap appends. The secret cache has its own
// lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/persist/events.hpp"
#include "zvm_install/persist/frames.hpp"

namespace zvm::install {

inline constexpr std::string_view kSecretCacheUnavailable = "secret cache is unavailable";

// Which class a blob record names.
enum class BlobClass { bytes, feature };
// Whether a blob file holds the bytes or a sealed envelope of them.
enum class BlobEncryption { plain, encrypted };

// Creates the layout above (persist root, ltr, ltr/current, lmdb, blobs beside the root), each
// folder 0700 whatever the file-creation mask, and moves blob files from a legacy blobs folder
// inside the persist root into the blobs folder beside it (a file whose name is taken there already
// is dropped with the legacy folder). Errors: the operating system's text.
[[nodiscard]] Result<void> ensure_layout(const std::filesystem::path& persist_root);

class Environment;  // lmdb_env.hpp

// Receives each event of a pass over the log (Persist::visit_payloads); it may take the event.
using LtrPayloadVisitor = std::function<void(LtrPayload& payload)>;

class Persist {
public:
    // The wall clock the log's segment names follow (local calendar day). Replaceable for tests.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Makes a new store at `persist_root`: the layout, identity.json sealed with `key` (replacing one
    // that is there), legacy log names migrated. The key is wiped on failure.
    // Errors: those of ensure_layout, write_identity and migrate_ltr_names.
    [[nodiscard]] static Result<Persist> create(std::filesystem::path persist_root, InstallIdentity identity,
                                                Key32 key);
    // Opens an existing store; reading identity.json proves the key. The key is wiped on failure.
    // Errors: those of ensure_layout and migrate_ltr_names; those of read_identity ("decryption
    // failed" for a wrong key, kIdentityCorrupt, the operating system's text).
    [[nodiscard]] static Result<Persist> open(std::filesystem::path persist_root, Key32 key);

    Persist(Persist&&) noexcept;
    Persist& operator=(Persist&&) noexcept;
    ~Persist();

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
    [[nodiscard]] const std::string& founder_id() const noexcept { return founder_id_; }
    [[nodiscard]] std::filesystem::path blobs_root() const;
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // Caches a secret for the life of the handle, replacing (and wiping) an earlier value of the label.
    // Errors: kSecretCacheUnavailable when an earlier holder of the cache lock failed while holding
    // it (the value is wiped then).
    [[nodiscard]] Result<void> remember(std::string label, SecretString value);

    // --- the LTR log (frames.hpp, events.hpp) ---

    // One verified pass over the log, each frame handed to `visit` once the chain has reached it;
    // memory stays that of one segment file whatever the length of the log. Returns the number of
    // frames. The visitor sees frames before the pass ends: only success means the log verified.
    // Errors: as read_ltr_frames.
    [[nodiscard]] Result<std::uint64_t> visit_frames(const LtrFrameVisitor& visit) const;
    // The pass alone: proves the chain and remembers its head for the next append. It begins at the
    // log's checkpoint when the log still holds that place (otherwise at frame 1), and leaves a
    // checkpoint where the log ends (a best effort). Errors: as read_ltr_frames.
    [[nodiscard]] Result<void> verify_log() const;
    // The number of frames in the log: from the head a pass or an append left, else from a pass.
    // Errors: as visit_frames.
    [[nodiscard]] Result<std::uint64_t> log_frames() const;
    // Every frame, chain verified. Errors: as read_ltr_frames.
    [[nodiscard]] Result<std::vector<LtrFrame>> read_frames() const;
    // Seals the event as the next frame and appends it to today's segment, flushed.
    // Errors: as serialize_ltr_payload and append_ltr_frame.
    [[nodiscard]] Result<void> append_ltr_payload(const SecretEvent& event) const;
    [[nodiscard]] Result<void> append_ltr_payload(const BlobRecord& record) const;
    // visit_frames with each frame's event decrypted and decoded, in log order. After the first frame
    // that fails to open, no more events are handed out, but the pass goes on: an error of the log
    // itself (a broken chain further on) wins over it, as if the whole log had been read first.
    // Errors: as visit_frames; "corrupt nonce", "corrupt ciphertext", "decryption failed" (a
    // tampered frame, another key or store); those of decode_ltr_payload.
    [[nodiscard]] Result<std::uint64_t> visit_payloads(const LtrPayloadVisitor& visit) const;
    // Every frame's event, in log order. Errors: as visit_payloads.
    [[nodiscard]] Result<std::vector<LtrPayload>> read_payloads() const;

    // --- the LMDB secret index (lmdb_index.hpp) ---

    // Rebuilds the index from the log: the sorted distinct labels of its secrets.
    [[nodiscard]] Result<std::vector<std::string>> rebuild_lmdb() const;
    // One secret from the index, without touching the log.
    [[nodiscard]] Result<SecretString> read_lmdb_secret(std::string_view label) const;
    // The index's labels, every entry opened and checked on the way.
    [[nodiscard]] Result<std::vector<std::string>> lmdb_labels() const;
    // The labels of the store's secrets, rebuilding the index when it is missing or fails its check.
    [[nodiscard]] Result<std::vector<std::string>> secret_labels() const;
    // A secret by label: from the cache, else from the index (built first when missing), then cached.
    [[nodiscard]] Result<SecretString> get_secret(std::string_view label);
    // The Connector's Noise static key, or nothing when the store has none.
    [[nodiscard]] Result<std::optional<Key32>> read_connector_noise() const;
    // Writes the Connector's Noise static key as frame 1 of the log.
    [[nodiscard]] Result<void> write_connector_noise(const Key32& noise_key);

    // --- blobs (blobs.hpp) ---

    // Stores bytes held in memory under a blob id, then announces them in the log.
    [[nodiscard]] Result<BlobRecord> put_blob_with_id(std::string_view blob_id,
                                                      std::span<const std::uint8_t> bytes,
                                                      BlobClass blob_class, BlobEncryption encryption) const;
    // Stores a file by hard link (a copy across file systems); an id already recorded with the same
    // digest is only restored when its file is gone, and gets no new frame.
    [[nodiscard]] Result<BlobRecord> put_blob_from_path(std::string_view blob_id,
                                                        const std::filesystem::path& source,
                                                        BlobClass blob_class) const;
    // put_blob_from_path for a file the caller hashed as it wrote it: `digest` (64 lower-case hex
    // digits) is taken as the file's SHA-256 instead of reading the file again.
    [[nodiscard]] Result<BlobRecord> put_hashed_blob_from_path(std::string_view blob_id,
                                                               const std::filesystem::path& source,
                                                               BlobClass blob_class,
                                                               std::string_view digest) const;
    // The valid blob records of the log, the last one per blob id, ordered by blob id text.
    [[nodiscard]] Result<std::vector<BlobRecord>> blob_records() const;
    // The record blob_records lists for `blob_id` (compared as text), or nothing when it lists none:
    // from the blob index (blob_index.hpp), else from a pass over the log.
    // Errors: those of blob_records, when the index cannot answer.
    [[nodiscard]] Result<std::optional<BlobRecord>> find_blob_record(std::string_view blob_id) const;

private:
    struct SecretCache;
    struct HeadCache;

    Persist(std::filesystem::path root, std::string founder_id, Key32 key);
    [[nodiscard]] Result<void> append_payload_bytes(const SecretBytes& payload) const;
    // Appends a blob's record (append_ltr_payload) and brings the blob index up with it.
    [[nodiscard]] Result<void> append_blob_record(const BlobRecord& record) const;

    // The chain head's lock, and the head it guards (HeadCache).
    [[nodiscard]] std::mutex& head_lock() const;
    [[nodiscard]] std::optional<LtrChainHead>& head_record() const;
    // With the chain head's lock held:
    // the append of append_payload_bytes, which also moves the checkpoint on;
    [[nodiscard]] Result<void> append_locked(const SecretBytes& payload, LtrAppendedFrame* appended) const;
    // the pass of verify_log;
    [[nodiscard]] Result<void> verify_log_locked() const;
    // the blob index's answer for `blob_id` (blob_index.hpp), the index brought level first;
    [[nodiscard]] Result<std::optional<BlobRecord>> indexed_blob_record(std::string_view blob_id) const;
    // the blob index moved on past the frame just appended for `record` (`payload`), when it was
    // level before it; a best effort.
    void index_appended_blob(const BlobRecord& record, const SecretBytes& payload,
                             const LtrAppendedFrame& appended) const;
    // the blob index brought level with the log from `from` (its position, when it has one).
    [[nodiscard]] Result<void> catch_up_blob_index(const Environment& env,
                                                   const std::optional<LtrLogPosition>& from) const;
    [[nodiscard]] Result<std::optional<SecretString>> cached_secret(std::string_view label);
    void keep_head(LtrChainHead head) const;
    // The common end of the put_*blob_from_path calls: `source` linked (or copied) to `path`, the
    // blob's file, and announced with `digest` unless the log already records it.
    [[nodiscard]] Result<BlobRecord> link_blob_file(std::string_view blob_id,
                                                    const std::filesystem::path& source,
                                                    const std::filesystem::path& path, BlobClass blob_class,
                                                    std::string_view digest) const;

    std::filesystem::path root_;
    std::string founder_id_;
    Key32 key_;
    std::unique_ptr<SecretCache> cache_;
    std::unique_ptr<HeadCache> head_;
    Clock clock_;
};

}  // namespace zvm::install
