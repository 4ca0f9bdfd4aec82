// LTR frames: the lines of the log and the hash chain that binds them.
//
// One frame per line, compact JSON with the members in this order (the form this system writes):
//
//   {"schema":"zvm.persist.ltr-frame.v1","version":1,"sequence":N,"previous_digest":"<64 hex>",
//    "nonce_b64":"<Base64 of 12 bytes>","ciphertext_b64":"<Base64 of the sealed event>"}
//
// Chain rule: frames are numbered 1, 2, 3, ... without gaps, and each frame's previous_digest is the
// digest of the frame before it (64 '0' for frame 1). A frame's digest is SHA-256 of its compact
// serialisation above, computed from the parsed values and never from the raw line, so spacing,
// member order and extra members of a line do not change it. The payload is the compact JSON of one
// event (events.hpp) sealed with the store key under ltr_aad, which binds it to the store's founder
// id, its sequence and its predecessor.
//
// The log is the authority: every read verifies its chain from frame 1. An append verifies it too,
// unless the caller holds the head of an earlier verified pass or append and the log's end is
// provably as that left it (LtrChainHead, append_ltr_frame). A failed read never repairs, truncates or
// rewrites the log.
//
// An append is acknowledged only once its whole line and line feed are flushed, so a last line of
// the newest file without its line feed was never acknowledged (a crash or a full disk cut its write
// short): readers ignore it, and the next append first cuts it off. An append whose write fails
// truncates the file back to where it began. A damaged line anywhere else fails the read as ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileio.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/persist/segments.hpp"

namespace zvm::install {

inline constexpr std::string_view kCorruptLtrFrame = "corrupt LTR frame";
inline constexpr std::string_view kUnsupportedLtrFrame = "unsupported LTR frame";
inline constexpr std::string_view kLtrChainBroken = "LTR chain is broken";
inline constexpr std::string_view kLtrSequenceOverflow = "LTR sequence overflow";

inline constexpr std::string_view kLtrFrameSchema = "zvm.persist.ltr-frame.v1";
inline constexpr std::uint32_t kLtrFrameVersion = 1;
// The log label bound into every frame's AAD, whatever event the frame carries.
inline constexpr std::string_view kLtrLogLabel = "third-party-secrets";
// The previous_digest of frame 1: 64 '0'.
inline constexpr std::string_view kZeroDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct LtrFrame {
    std::string schema;
    std::uint32_t version = 0;
    std::uint64_t sequence = 0;
    std::string previous_digest;
    std::string nonce_b64;
    std::string ciphertext_b64;

    friend bool operator==(const LtrFrame&, const LtrFrame&) = default;
};

// Appends the frame's compact JSON (no line feed) to `out`.
// Errors: the JSON writer's text when a member is not valid UTF-8 (`out` is then unchanged).
[[nodiscard]] Result<void> append_ltr_frame_json(const LtrFrame& frame, std::string& out);

// SHA-256 of the compact JSON, as 64 lower-case hexadecimal digits. Errors: as append_ltr_frame_json.
[[nodiscard]] Result<std::string> frame_digest(const LtrFrame& frame);

// The AAD of a frame's payload: schema, founder id, log label, sequence in decimal and previous
// digest, each followed by a zero byte but the last.
[[nodiscard]] std::vector<std::uint8_t> ltr_aad(std::string_view founder_id, std::string_view log_label,
                                                std::uint64_t sequence, std::string_view previous_digest);
// The same written over `out` (its storage is reused).
void write_ltr_aad(std::vector<std::uint8_t>& out, std::string_view founder_id, std::string_view log_label,
                   std::uint64_t sequence, std::string_view previous_digest);

// Reads one line as a frame: a JSON object (white space anywhere JSON allows it, members in any
// order, other members of any type ignored) with each of the six members exactly once and of its
// type: schema, previous_digest, nonce_b64 and ciphertext_b64 strings, version an unsigned 32-bit and
// sequence an unsigned 64-bit integer (digits only: no sign, fraction or exponent). No member name
// may appear twice. Schema and version values are not judged here.
// Errors: kCorruptLtrFrame.
[[nodiscard]] Result<LtrFrame> parse_ltr_frame(std::string_view line);

// Every frame of the log below persist root/ltr, in log order, with the chain verified.
//
// Runs migrate_ltr_names, collects every *.jsonl below ltr/ and orders the files: two dated segment
// names by date and counter (in whatever folder they lie), any other pair by path, component by
// component. The files are read one at a time; lines are split at line feeds, one carriage return
// before a line feed is dropped, and empty lines are skipped (a line of spaces is not empty). What
// follows the last line feed of the newest file (the last in that order) is ignored.
// Errors (no frames are returned with any of them): those of migrate_ltr_names; the operating
// system's text for a file that cannot be read, or EILSEQ's text for one that is not UTF-8;
// kCorruptLtrFrame; kUnsupportedLtrFrame (schema or version); kLtrChainBroken (sequence or
// previous_digest not the expected one); kLtrSequenceOverflow.
[[nodiscard]] Result<std::vector<LtrFrame>> read_ltr_frames(const std::filesystem::path& persist_root);

// One file of the log: its path, the value of its name when that is a dated segment name, and its
// stamp when it was listed or read.
struct LtrLogFile {
    std::filesystem::path path;
    std::optional<LtrSegmentName> dated;
    FileStamp stamp;
};

// Where the log ends, as a verified pass or an append left it: the frame count, the last frame's
// digest, and every file of the log in reading order with its stamp at that moment. While every
// file still has its stamp (same identity, size and modification time), the head is the log's: an
// append may build on it without reading the log again.
struct LtrChainHead {
    std::uint64_t frames = 0;              // the number of frames
    std::string last_digest{kZeroDigest};  // the digest of the last frame; kZeroDigest for none
    std::vector<LtrLogFile> files;         // the log's files in reading order
    // The bytes of the newest file up to and including its last line feed; anything beyond is an
    // unfinished line, not part of the log, and the next append cuts it off.
    std::uint64_t newest_whole_bytes = 0;
    // Every folder of the log (ltr/ and each folder below it) with its stamp, taken before it was
    // listed. While each keeps its stamp, no entry was added, removed or renamed in any of them, so
    // the log still has exactly the files above (and none with a legacy name): an append need not
    // walk the folders again. Empty when a change might not show in some folder's stamp yet
    // (stamp_settled), and after an append that began a new file.
    std::vector<StampedPath> folders;
    // The segment folder's tip as the walk found it, moved on by every append since: where the next
    // append goes follows from it (next_segment_path) without listing the folder again.
    std::optional<SegmentFolderTip> segment_tip;
    // Where the last frame lies: the index in `files` of the file holding it and the offset just past
    // its line (both 0 without frames).
    std::size_t last_frame_file = 0;
    std::uint64_t last_frame_end = 0;
};

// A verified place in the log from which a later pass can go on without reading what lies before it.
struct LtrLogPosition {
    std::uint64_t frames = 0;       // the frames up to and including the one here
    std::string last_digest;        // that frame's digest
    std::string file;               // the file holding it, as a path relative to the log folder (ltr/)
    std::uint64_t end = 0;          // the offset just past that frame's line feed in the file
    std::uint64_t prior_files = 0;  // how many files of the log are read before that one
    // prior_files_digest of those files, or empty when the pass need not check them.
    std::string prior_digest;

    friend bool operator==(const LtrLogPosition&, const LtrLogPosition&) = default;
};

// Whether position_of also takes the digest of the files read before the position's file.
enum class PriorFiles { unchecked, digested };

// Where `head` ends, which must hold at least one frame.
[[nodiscard]] LtrLogPosition position_of(const std::filesystem::path& persist_root, const LtrChainHead& head,
                                         PriorFiles prior);

// SHA-256 over the first `count` of `files` (the log in reading order): each one's path relative to the
// log folder, inode, size and modification time. Any file of them added, removed, renamed, replaced,
// resized or written since gives another digest.
[[nodiscard]] std::string prior_files_digest(const std::filesystem::path& persist_root,
                                             const std::vector<LtrLogFile>& files, std::size_t count);

// How resume_ltr_log read the log.
enum class LtrResume { from_position, whole_log };

// Whether the log is still the one `head` describes, told without walking its folders: every folder
// keeps its stamp (so the log has the same files) and so does the newest file. What an append under
// that head relies on (append_ltr_frame).
[[nodiscard]] bool ltr_head_holds(const LtrChainHead& head);

// Receives each frame of a pass once its place in the chain is verified; it may take the frame's
// contents.
using LtrFrameVisitor = std::function<void(LtrFrame& frame)>;

// The verified pass of read_ltr_frames, each frame handed to `visit` instead of being kept: memory
// stays that of one file and one frame, whatever the length of the log. The visitor sees every
// frame before the pass ends, so frames it was given do not mean the pass succeeded.
// Errors: as read_ltr_frames.
[[nodiscard]] Result<LtrChainHead> scan_ltr_log(const std::filesystem::path& persist_root,
                                                const LtrFrameVisitor& visit = {});

// scan_ltr_log from `from` instead of from frame 1, where the log still holds that place: as many files
// are read before its file as it says (and, when it has a prior digest, those files give it), and its
// file holds, ending at its offset, a line whose frame has its sequence and digest. Then only the
// frames after it are read, verified and handed to `visit`, and the head returned is the one a whole
// pass would give. A position the log does not hold (stale, from another log, the log changed before
// it) sends the pass through the whole log instead, as scan_ltr_log. `how`, when given, is set to
// which it was before the first frame is visited.
// Errors: as read_ltr_frames.
[[nodiscard]] Result<LtrChainHead> resume_ltr_log(const std::filesystem::path& persist_root,
                                                  const LtrLogPosition& from,
                                                  const LtrFrameVisitor& visit = {},
                                                  LtrResume* how = nullptr);

// Appends the frame's compact JSON and a line feed in one write (creating the parent folder 0700
// and the file 0600 as needed, tightening an existing file to 0600), then fsyncs; a write or flush
// that fails cuts the file back to where it ended (append_private_line).
// Errors: the JSON writer's text; the operating system's text.
[[nodiscard]] Result<void> append_private_json_line(const std::filesystem::path& path, const LtrFrame& frame);

// The frame an append wrote: its sequence, the digest it names before it, and its own.
struct LtrAppendedFrame {
    std::uint64_t sequence = 0;
    std::string previous_digest;
    std::string digest;
};

// Seals `payload` as the next frame of the log and appends it to today's segment (local day of
// `now`; the newest segment's day while that is later), flushed before success.
//
// `head` is the caller's record of where the log ends. When it holds a head and every file of the
// log still has the stamp it records, the log is not read again; otherwise the whole log is read and
// verified first (and on any failure there nothing is written). While the head's folders keep their
// stamps too, the folders are not walked and no names migrated: only the folders and the newest file
// are stamped again (a file changed in place that is not the newest is left to the next read), and
// the segment follows from the head's segment-folder tip, so no folder is listed. An unfinished last
// line of the newest file is cut off before the frame is added. On success `head` holds the log's new
// head (nothing when the frame went to a file that is not the last in reading order), and `appended`,
// when given, the frame written; on failure `head` holds nothing. Errors: those of read_ltr_frames,
// encrypt, next_segment_path, truncate_file and append_private_line.
[[nodiscard]] Result<void> append_ltr_frame(const std::filesystem::path& persist_root,
                                            std::string_view founder_id, const Key32& key,
                                            std::span<const std::uint8_t> payload,
                                            std::chrono::system_clock::time_point now,
                                            std::optional<LtrChainHead>& head,
                                            LtrAppendedFrame* appended = nullptr);
// The same without a head of the caller's: the whole log is read and verified first.
[[nodiscard]] Result<void> append_ltr_frame(const std::filesystem::path& persist_root,
                                            std::string_view founder_id, const Key32& key,
                                            std::span<const std::uint8_t> payload,
                                            std::chrono::system_clock::time_point now);

}  // namespace zvm::install
