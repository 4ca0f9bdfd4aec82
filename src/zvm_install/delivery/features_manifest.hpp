// The features manifest, "features-manifest.json" in an install root: the participant's inventory of
// admitted features, one admission entry per admission, oldest first.
//
//   { "schema": "zvm.install.features-manifest.v1", "features": [ entry, ... ], other members... }
//
// Two byte forms exist and readers accept both: the empty manifest the installer writes (exactly
// kEmptyFeaturesManifest, "schema" first, a final line feed), and the rewritten manifest the
// Connector writes (pretty JSON, every object's members in ascending name order, so "features"
// before "schema", no final line feed). Members other than these two survive a rewrite; entries are
// appended unchanged and never deduplicated.
//
// A write that starts a manifest or changes its form (the installer's empty form, a manifest written
// by someone else) first replaces the file atomically with the rewritten form of the same document:
// a temporary file in the same folder, written entry by entry, flushed, renamed over the manifest;
// the file is 0600 before its name appears. Every entry is then inserted in place before the
// array's close (base/in_place_append.hpp), behind an undo record "features-manifest.json.undo"
// beside the manifest, so that an update costs its entry and the few lines after it, not the
// entries before it. A process that dies mid-update leaves the old manifest, the new one, or one
// that settling (settle_features_manifest, and every update before it reads the file) brings back
// to the old one byte for byte.
//
// An update does not read back what was written last. Within a process it keeps the file open, the
// place of the array's close and the file's stamp (identity, size, modification time) right after
// the write; and each update leaves that place and stamp in the undo record, so that the first
// update of the next process finds them there. While the file keeps that stamp, the next entry is
// inserted there. Otherwise (the file changed, or a record left by a crash) one pass reads the file
// in windows, checks it entry by entry and finds its form: memory stays that of one window and one
// entry, however many entries the manifest holds. What an update writes is byte for byte what a
// rewrite of the whole document gives. One manifest is kept, for the path updated last; updates
// within one process are serialised.
//
// An entry can be pending (begin_inventory): written, but standing or falling with a landing that
// is recorded elsewhere, in the store's log. It is committed when the landing is recorded, taken
// back when it fails; when a crash comes in between, the next start keeps it only if the log grew
// (settle_features_manifest with the log's frame count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "zvm_install/delivery/manifest_text.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

// The installer's empty manifest, 69 bytes.
inline constexpr std::string_view kEmptyFeaturesManifest =
    "{\n  \"schema\": \"zvm.install.features-manifest.v1\",\n  \"features\": []\n}\n";
static_assert(kEmptyFeaturesManifest.size() == 69);

// install root/features-manifest.json.
[[nodiscard]] std::filesystem::path features_manifest_path(const std::filesystem::path& install_root);

// Appends a copy of `entry` to the manifest's "features" and rewrites the file in the sorted form. No
// regular file at the path (nothing, or a folder) starts a new manifest. Errors, the file unchanged:
// the read error's text; kFeaturesManifestCorrupt (not JSON); kFeaturesManifestSchemaMismatch (not an
// object, or "schema" missing, not a string or another text); kFeaturesManifestArrayMissing
// ("features" missing or not an array); kFeaturesManifestValueTooLarge; the writer's text for a text
// that is not UTF-8; the write error's text (a folder at the path: "Is a directory"); the settling
// error's text.
[[nodiscard]] Result<void> record_inventory(const std::filesystem::path& install_root, const Json& entry);

// An entry written into the manifest that waits for its landing: commit() keeps it, abort() (or
// dropping the object) takes it back. Holds the manifest's lock until then: other updates of this
// process wait.
class PendingInventory {
public:
    struct State;
    explicit PendingInventory(std::unique_ptr<State> state);
    PendingInventory(PendingInventory&&) noexcept;
    PendingInventory& operator=(PendingInventory&&) noexcept;
    ~PendingInventory();

    // Keeps the entry. Fails only when nothing is pending (base::kNoInsertionPending: committed or
    // taken back already): what cannot be recorded now (the place for the next update) is found
    // again by the next update.
    [[nodiscard]] Result<void> commit();
    // Takes the entry back: the manifest is again as before begin_inventory, byte for byte.
    // Errors: base::kNoInsertionPending; the operating system's text, and the entry is then taken
    // back by the next update of this process, or by the next start if the log did not grow.
    [[nodiscard]] Result<void> abort();

private:
    std::unique_ptr<State> state_;
};

// Writes the entry as record_inventory does, pending: the undo record notes `log_frames`, the
// number of frames in the store's log before the landing, for settling after a crash. Errors: as
// record_inventory.
[[nodiscard]] Result<PendingInventory> begin_inventory(const std::filesystem::path& install_root,
                                                       const Json& entry,
                                                       std::optional<std::uint64_t> log_frames);

// Finishes what an update interrupted by a crash left: the manifest is again the one before that
// update or the one after it. A pending entry is kept when its landing reached the log (`log_frames`,
// the log's frame count now, is larger than the count noted with it) or when no count is given.
// Nothing to do when no update was interrupted. Errors: the operating system's text; the manifest is
// then settled by the next call or update.
[[nodiscard]] Result<void> settle_features_manifest(const std::filesystem::path& install_root,
                                                    std::optional<std::uint64_t> log_frames = std::nullopt);

// Writes kEmptyFeaturesManifest, replacing any manifest. Errors: the write error's text.
[[nodiscard]] Result<void> write_empty_features_status(const std::filesystem::path& install_root);

}  // namespace zvm::install
