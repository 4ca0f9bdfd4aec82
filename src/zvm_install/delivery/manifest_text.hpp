// The text of the features manifest (features_manifest.hpp gives its format): one pass over a
// manifest file that checks it as the general JSON reader would and tells whether its bytes are
// the rewritten form, and the rewrite of a manifest in another form into that form. The file is
// read in windows of 1 MiB and written entry by entry, so memory stays that of one window and one
// value (an entry, or a member beside "features"), however many entries the manifest holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fileio.hpp"
#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kFeaturesManifestSchema = "zvm.install.features-manifest.v1";
// The largest single value read from a manifest (an entry, or a member beside "features"): an entry
// is made of one datagram's admission, at most a few hundred KiB even when written out nested, so
// this only keeps a planted file from being read whole. The manifest itself has no limit.
inline constexpr std::size_t kFeaturesManifestValueLimit = std::size_t{64} << 20;

inline constexpr std::string_view kFeaturesManifestCorrupt = "features-manifest is corrupt";
inline constexpr std::string_view kFeaturesManifestSchemaMismatch =
    "features-manifest schema is not this installer";
inline constexpr std::string_view kFeaturesManifestArrayMissing = "features-manifest features array missing";
inline constexpr std::string_view kFeaturesManifestValueTooLarge =
    "features-manifest holds a value larger than 67108864 bytes";

// In the rewritten form every structural line feed is followed by the indentation of its level (two
// spaces a level) and no string holds a raw line feed, so the array's close is this text, at the
// end of the top-level "features" member; an entry is indented by kEntryIndent.
inline constexpr std::string_view kFeaturesClose = "\n  ]";
inline constexpr std::string_view kEntryIndent = "    ";

// Appends `text` as it stands at `indent` inside a rewritten document: every line after the first
// moved in.
void append_indented(std::string& out, std::string_view text, std::string_view indent);

// A manifest in the rewritten form, ready for an entry: the file's stamp, where the entry goes (the
// "]" of an empty array, the kFeaturesClose of a filled one) and the bytes from there to the end.
struct RewrittenManifest {
    FileStamp stamp;
    std::uint64_t features_end = 0;
    bool features_empty = true;
    std::string tail;
};

// The manifest at `path` in the rewritten form: the file as it is when its bytes already are that
// form, otherwise replaced atomically (a temporary file in the same folder, 0600, flushed, renamed
// over it, its undo record emptied first) by the rewritten form of its document; a new manifest
// when no regular file is there. Errors, the file unchanged: the read error's text;
// kFeaturesManifestCorrupt; kFeaturesManifestSchemaMismatch; kFeaturesManifestArrayMissing;
// kFeaturesManifestValueTooLarge; the write error's text.
[[nodiscard]] Result<RewrittenManifest> bring_to_rewritten_form(const std::filesystem::path& path);

// Reads `size` bytes at `offset` of the manifest open at `fd` into `out`. Errors: the read's text;
// kFeaturesManifestCorrupt for a file shorter than that.
[[nodiscard]] Result<void> read_manifest_bytes(int fd, std::uint64_t offset, std::uint64_t size,
                                               std::string& out);

}  // namespace zvm::install
