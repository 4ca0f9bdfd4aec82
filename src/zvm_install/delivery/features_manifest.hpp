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
// A write that starts a manifest or changes its form (the installer's empty form, the first entry,
// a manifest written by someone else) replaces the file atomically: a temporary file in the same
// folder, flushed, renamed over the manifest; the file is 0600 before its name appears. Every later
// entry is inserted in place before the array's close (base/in_place_append.hpp), behind an undo
// record "features-manifest.json.undo" beside the manifest, so that an update costs its entry and
// the few lines after it, not the entries before it. A process that dies mid-update leaves the old
// manifest, the new one, or one that settling (settle_features_manifest, and every update before it
// reads the file) brings back to the old one byte for byte.
//
// An update does not read back what the process wrote last: it keeps the file open, the place of the
// array's close and the file's stamp (identity, size, modification time) right after the write, and
// while the file keeps that stamp it inserts the next entry there. What it writes is byte for byte
// what a rewrite of the whole document gives. One manifest is kept, for the path updated last;
// updates within one process are serialised.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kFeaturesManifestSchema = "zvm.install.features-manifest.v1";
// The largest manifest read back: entries are a few hundred bytes each, so this holds tens of
// thousands of admissions, and a manifest rewritten on every admission should never grow near it.
inline constexpr std::size_t kFeaturesManifestSizeLimit = std::size_t{16} << 20;

inline constexpr std::string_view kFeaturesManifestCorrupt = "features-manifest is corrupt";
inline constexpr std::string_view kFeaturesManifestSchemaMismatch =
    "features-manifest schema is not this installer";
inline constexpr std::string_view kFeaturesManifestArrayMissing = "features-manifest features array missing";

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
// ("features" missing or not an array); the writer's text for a text that is not UTF-8; the write
// error's text (a folder at the path: "Is a directory"); the settling error's text.
[[nodiscard]] Result<void> record_inventory(const std::filesystem::path& install_root, const Json& entry);

// Finishes what an update interrupted by a crash left: the manifest is again the one before that
// update or the one after it. Nothing to do when no update was interrupted. Errors: the operating
// system's text; the manifest is then settled by the next call or update.
[[nodiscard]] Result<void> settle_features_manifest(const std::filesystem::path& install_root);

// Writes kEmptyFeaturesManifest, replacing any manifest. Errors: the write error's text.
[[nodiscard]] Result<void> write_empty_features_status(const std::filesystem::path& install_root);

}  // namespace zvm::install
