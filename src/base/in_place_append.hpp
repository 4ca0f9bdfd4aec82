// Inserting bytes into a file at one point, in place, so that a crash at any moment leaves the file
// as it was before the insertion or after it, once it has been settled.
//
// The file is a prefix and a tail; an insertion makes it prefix + inserted + tail, and the point
// moves behind the inserted bytes. Rewriting the whole file through a temporary file costs the
// file's size on every insertion; this costs the inserted bytes and the tail. It writes, in order:
//   1. the undo record, the file's name with kUndoRecordEnding added: the file's inode, the prefix's
//      length, the tail, the length after the insertion and the digest of everything after the
//      prefix, with a digest of the record itself; flushed before the file is touched;
//   2. inserted + tail over the old tail (the file only grows); flushed;
//   3. the record cut to nothing, not flushed: a record that comes back after a crash describes an
//      insertion that completed, which settling recognises by the length and digest.
// Every reader of the file settles it first (settle_in_place_append): an insertion that a crash
// interrupted is undone (the tail written back behind the prefix, the file cut to its old length),
// one that completed is kept. A record for another inode (the file was replaced since) or one whose
// own digest fails (a crash while it was being written, before the file was touched) is dropped.
//
// An insertion can also be made in two steps, when it must stand or fall with something written
// elsewhere: insert_pending does 1 and 2 and leaves the record describing the insertion, with a note
// of the caller's; commit then does 3, abort undoes the insertion. A crash in between leaves a
// completed insertion with its note, and settling asks the caller whether to keep it.
//
// A commit may also leave, instead of an empty record, the point: the file's stamp right after the
// insertion and the offset of the next one. While the file keeps that stamp, a later process can go
// on inserting there without reading the file (recorded_insertion_point); a change that keeps the
// file's size and modification time is the blind spot every stamp has.
//
// One process inserts into a file at a time; readers that are not the writer must not settle a file
// while the writer works on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fileio.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"

namespace zvm::base {

inline constexpr std::string_view kUndoRecordEnding = ".undo";

// The undo record's path for the file at `path`.
[[nodiscard]] std::filesystem::path undo_record_path(const std::filesystem::path& path);

// Whether a completed insertion whose record carries `note` (one made by insert_pending, left by a
// crash before its commit or abort) is kept (true) or undone.
using KeepInsertion = std::function<bool(std::string_view note)>;

// Brings the file at `path` back to a completed state if its undo record describes an insertion
// that did not complete, and empties the record. A completed insertion with a note is kept when
// `keep` is empty or says so, otherwise undone. No record, an empty one, a recorded point, or
// something other than a regular file at its name: nothing to do. Errors: the operating system's
// text for a record or file that cannot be read or written back; the file is then left for the
// next settle.
[[nodiscard]] Result<void> settle_in_place_append(const std::filesystem::path& path,
                                                  const KeepInsertion& keep = {});

// Where a commit that recorded its point left the file: its stamp right after the insertion, and
// the offset of the next insertion.
struct InsertionPoint {
    FileStamp stamp;
    std::uint64_t prefix_size = 0;
};

// The point recorded beside the file at `path`, when the file there (not followed through a link)
// still has the recorded stamp: its bytes are then the ones the committing writer left. Nothing
// when there is no such record or the file changed since; failures to read count as nothing.
[[nodiscard]] std::optional<InsertionPoint> recorded_insertion_point(const std::filesystem::path& path);

// Empties the undo record of the file at `path`, durably, if it holds anything: to be called before
// the file is replaced as a whole, so that no record of the old file can be applied to the new one
// (a new file may get the old one's inode). Errors: the operating system's text.
[[nodiscard]] Result<void> discard_undo_record(const std::filesystem::path& path);

// The undo record an insertion of `inserted` at `prefix_size` into the file with inode `inode` and
// tail `tail` writes before it touches the file (the states a crash can leave are made of it), with
// the note of insert_pending.
[[nodiscard]] std::string undo_record_for(std::uint64_t inode, std::uint64_t prefix_size,
                                          std::string_view inserted, std::string_view tail,
                                          std::string_view note = {});

class InPlaceAppender {
public:
    // Opens the file at `path` for inserting at offset `prefix_size`, where `tail` must be the file's
    // bytes from there to its end. The file must still have the stamp `expected` (the one it had
    // when its bytes were read or written), and is opened without following a link; the undo record
    // is created (0600) if it is missing. Errors: the operating system's text; kNotRegularFile;
    // kFileChanged when the file no longer has the stamp.
    [[nodiscard]] static Result<InPlaceAppender> open(const std::filesystem::path& path,
                                                      const FileStamp& expected, std::uint64_t prefix_size,
                                                      std::string tail);

    // Inserts `inserted` at the point and moves the point behind it; returns the file's stamp
    // afterwards. A failed write is undone before the error is returned (what cannot be undone then is
    // undone by the next settle).
    [[nodiscard]] Result<FileStamp> insert(std::string_view inserted);

    // The first step of a two-step insertion: the record (with `note`) and the insertion written and
    // flushed; the record keeps describing it until commit or abort. A failed write is undone as by
    // insert. Only one insertion is pending at a time.
    [[nodiscard]] Result<void> insert_pending(std::string_view inserted, std::string_view note);
    // Whether a commit leaves the point beside the file or an empty record.
    enum class Point { forget, record };
    // Keeps the pending insertion: the point moves behind it, except for its last `to_tail` bytes,
    // which become the start of the tail (an insertion that also opened the place the next one goes
    // before); returns the file's stamp. The record is emptied or replaced by the point without a
    // flush: a crash may bring the undo record back, and settling then finds the insertion completed
    // (and asks about its note).
    [[nodiscard]] Result<FileStamp> commit(Point point = Point::forget, std::size_t to_tail = 0);
    // Whether the file is as the appender knows it: false once a failed insertion could not be
    // undone (settling then undoes it).
    [[nodiscard]] bool intact() const noexcept { return intact_; }
    // Undoes the pending insertion: the file is as before it, flushed, and the record emptied or
    // replaced by the point; returns the file's stamp. Errors: the operating system's text; the
    // record then still describes the insertion.
    [[nodiscard]] Result<FileStamp> abort(Point point = Point::forget);

private:
    InPlaceAppender(UniqueFd file, UniqueFd record, std::uint64_t inode, std::uint64_t prefix_size,
                    std::string tail);
    // The file's stamp, and the record emptied or replaced by the point.
    [[nodiscard]] Result<FileStamp> finish(Point point);

    UniqueFd file_;
    UniqueFd record_;
    std::uint64_t inode_ = 0;
    std::uint64_t prefix_size_ = 0;
    std::string tail_;
    bool record_empty_ = false;           // known to be empty; otherwise emptied before it is written
    std::optional<std::size_t> pending_;  // the size of the pending insertion
    bool intact_ = true;
    // Reused from insertion to insertion: what is written over the tail, and the record.
    std::string moved_;
    std::string record_bytes_;
};

inline constexpr std::string_view kFileChanged = "file changed since it was read";
inline constexpr std::string_view kNoInsertionPending = "no insertion is pending";

}  // namespace zvm::base
