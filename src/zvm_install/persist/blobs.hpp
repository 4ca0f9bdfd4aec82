// The blob store: files in the blobs folder beside the persist root, one per blob id (a UUIDv7,
// used as the file name exactly as the caller wrote it), each announced by a BlobRecord frame in
// the log. The log is the authority on which blobs exist and what they must contain.
//
//   plain blob      the bytes themselves, 0600 (for put_blob_from_path, a hard link to the source)
//   encrypted blob  {"version":1,"nonce_b64":"...","ciphertext_b64":"..."}, 0600: the bytes sealed with
//                   the store key under blob_file_aad(blob id)
//
// A blob's life: file written (or linked), then its record appended. Records are never removed; a
// later record of the same id supersedes the earlier one. Files are deleted only to replace one whose
// content does not match what is stored under its name. put_blob_with_id writes the new bytes under a
// fresh name in the staging folder, flushed, appends their record, and only then renames them over
// the blob's file: a crash, a failed write or a failed append leaves the bytes the latest record
// announced where they were (a failure of the rename itself leaves the record ahead of the file, and
// the same delivery sent again puts the file right). A blob from a path that is recorded already is
// checked: a file holding other bytes than its record's is replaced by the delivered one.
//
// Staging: blobs/.staging/ (0700) holds what is written before it is put in place (temporary files,
// the staging folders of streams), so that clearing what a crash left there never lists the blobs
// themselves. Blob ids are UUIDs, so no blob is named like it.
//
// The operations are methods of Persist (persist.hpp); their errors:
//   put_blob_with_id     kBlobBytesRequired, kBlobIdNotV7, "blob path must be relative", the
//                        operating system's text, those of encrypt and append_ltr_payload
//   put_blob_from_path   kBlobFileMissing, kBlobIdNotV7, "blob path must be relative",
//                        kBlobBytesMismatch, the operating system's text, those of blob_records and
//                        append_ltr_payload
//   blob_records         those of read_payloads
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kBlobIdNotV7 = "blob id must be a UUIDv7";
inline constexpr std::string_view kBlobBytesRequired = "blob bytes are required";
inline constexpr std::string_view kBlobFileMissing = "blob file is missing";
inline constexpr std::string_view kBlobBytesMismatch = "blob bytes do not match LTR identity";

// A UUID of version 7 in any text form Uuid::parse accepts. Errors: kBlobIdNotV7.
[[nodiscard]] Result<Uuid> parse_blob_id(std::string_view text);

// "file://" and the absolute path as it is (a relative path joined to the current folder first), not
// percent-encoded. Errors: the operating system's text when the current folder cannot be read.
[[nodiscard]] Result<std::string> local_file_url(const std::filesystem::path& path);

// "persist-blob", a zero byte, the blob id text.
[[nodiscard]] std::vector<std::uint8_t> blob_file_aad(std::string_view blob_id);

// The staging folder's name in the blob folder.
inline constexpr std::string_view kBlobStagingFolder = ".staging";

// blobs_root(persist_root) / kBlobStagingFolder.
[[nodiscard]] std::filesystem::path blob_staging_root(const std::filesystem::path& persist_root);

// The staging folder, made (0700) with the blob folder when missing; an entry of its name that is not
// a folder (a link planted there) is removed first, never followed. Errors: the operating system's text.
[[nodiscard]] Result<std::filesystem::path> ensure_blob_staging(const std::filesystem::path& persist_root);

// link(2) as link_or_copy_file calls it; replaceable to test the copy across file systems.
using HardLinkFunction = int (*)(const char* existing, const char* new_path);

// Places `source` at `target` with a hard link, or with a copy (0600, flushed) when the two lie on
// different file systems, then sets `target` to 0600 (with a link, the mode of the shared file).
// Creates the target's folder (0700). A target that is the source itself (same device and inode)
// is left as it is; any other file at the target is deleted first.
// Errors: the operating system's text (a partial copy is removed).
[[nodiscard]] Result<void> link_or_copy_file(const std::filesystem::path& source,
                                             const std::filesystem::path& target,
                                             HardLinkFunction hard_link = nullptr);

}  // namespace zvm::install
