// The log's checkpoint: a verified place in the log, kept beside it, so that a start verifies only
// the frames that came after it instead of the whole chain from frame 1.
//
// On disk: persist root/ltr-checkpoint.json (0600, replaced atomically), one compact envelope
//
//   {"version":1,"nonce_b64":"...","ciphertext_b64":"..."}
//
// sealing, under a key derived from the store key for this use alone (derive_key with
// kLtrCheckpointSchema) and the AAD kLtrCheckpointSchema, a zero byte and the founder id, the compact
//
//   {"schema":"zvm.persist.ltr-checkpoint.v1","frames":N,"last_digest":"<64 hex>",
//    "file":"current/2026-03-09-00001.jsonl","end":N,"prior_files":N,"prior_digest":"<64 hex>"}
//
// (LtrLogPosition: the frame count and last digest at that place, the file holding that frame
// relative to ltr/, the offset just past its line, and the count and digest of the files read
// before it.) Nobody without the store key can make one, or move one from another store.
//
// The log stays the authority. A checkpoint that is missing, damaged, sealed for another store or
// key, or a place the log no longer holds (an older file added, removed, renamed, replaced, resized
// or touched; the frame at its offset not the one it names) costs one whole pass, as without one;
// so does a failure to write one. What it skips at a start is the re-reading of frames that an
// earlier pass verified and whose files still have the names and stamps they had then; every read of
// the whole log (read_frames, visit_payloads) still verifies every frame.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/persist/frames.hpp"

namespace zvm::install {

inline constexpr std::string_view kLtrCheckpointFile = "ltr-checkpoint.json";
inline constexpr std::string_view kLtrCheckpointSchema = "zvm.persist.ltr-checkpoint.v1";

// persist root/ltr-checkpoint.json.
[[nodiscard]] std::filesystem::path ltr_checkpoint_path(const std::filesystem::path& persist_root);

// The position the checkpoint holds, or nothing when there is none or it does not open as this
// store's (any failure: missing, not a regular file, too long, not an envelope, sealed otherwise,
// not the record above, no prior digest).
[[nodiscard]] std::optional<LtrLogPosition> read_ltr_checkpoint(const std::filesystem::path& persist_root,
                                                                std::string_view founder_id,
                                                                const Key32& key);

// Replaces the checkpoint with `position`, which must carry its prior digest.
// Errors: those of encrypt; the operating system's text.
[[nodiscard]] Result<void> write_ltr_checkpoint(const std::filesystem::path& persist_root,
                                                std::string_view founder_id, const Key32& key,
                                                const LtrLogPosition& position);

}  // namespace zvm::install
