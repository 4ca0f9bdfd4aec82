// The LMDB index of a store's blob records: which record a lookup of a blob id finds, without a pass
// over the log.
//
// The log stays the authority; the index is derived state, like the secret index (lmdb_index.hpp):
// missing, damaged or behind the log, it is brought level from the log before it answers, and when
// that fails the answer comes from a pass over the log itself. It answers exactly what
// blob_records would: the last valid record (kind "persist-blob", a UUIDv7 blob id, class "bytes" or
// "feature") of each blob id, compared as text.
//
// On disk: persist root/blob-index (0700) holds one environment (files 0600, no named database, map
// size kBlobIndexMapSize) with two kinds of entries:
//
//   <blob id text>   the id's record, as its frame's payload carries it (compact JSON, events.hpp)
//   ~position        where in the log the index is level with it: frames, last digest, the file of
//                    the last frame relative to ltr/, the offset past its line, the files before it
//                    ({"frames":N,"last_digest":"...","file":"...","end":N,"prior_files":N})
//
// Each value is sealed with a key derived from the store key for this use alone (derive_key with
// kBlobIndexSchema) under the AAD kBlobIndexSchema, a zero byte, the founder id, a zero byte and the
// entry's key, and stored as the Base64 of its nonce (16 characters) followed by the Base64 of the
// sealed bytes. Nobody without the store key can make an entry or move one to another key or store.
//
// Level: the position is the log's head (same frame count and last digest). A lookup finds the
// index level, or brings it level by reading only the frames after its position (resume_ltr_log), or
// from frame 1 when the log does not hold that position (the entries are dropped first). An append of
// a blob record through the store updates the record and the position in one transaction when the
// index was level before it. Commits flush the data but not the meta page (MDB_NOMETASYNC): a
// system crash may undo the last one, which leaves the index behind, not damaged.
//
// What the map size bounds: an entry takes about 450 bytes (a 36-byte id, a sealed record of about
// 300 bytes with an install root's URL in it), and B-tree pages are filled half or more, so 1 GiB
// holds at least 1,000,000 blob ids (this system itself stores two: the geonames pack and its
// index). Beyond it an update fails with the LMDB text, and lookups fall back to the log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace zvm::install {

inline constexpr std::string_view kBlobIndexFolder = "blob-index";
inline constexpr std::string_view kBlobIndexSchema = "zvm.persist.blob-index.v1";
inline constexpr std::string_view kBlobIndexPositionKey = "~position";
inline constexpr std::size_t kBlobIndexMapSize = std::size_t{1} << 30;

// persist root/blob-index.
[[nodiscard]] std::filesystem::path blob_index_dir(const std::filesystem::path& persist_root);

}  // namespace zvm::install
