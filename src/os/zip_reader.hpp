// Reading a zip archive entry by entry, for checking it before it is extracted: its names, kinds and
// link targets, and every byte its entries unpack to.
//
// A zip archive, as read here (all numbers little-endian):
//
//   [local header, data, data descriptor?]...  central directory  [zip64 end record, locator]  end record
//
// The end of central directory record (22 bytes and a comment of up to 65,535) closes the file; it
// locates the central directory, unless its fields are escaped (0xFFFF / 0xFFFFFFFF) and the zip64
// end record (found through the locator just before the end record) holds their 64-bit values. The
// central directory holds one header per entry: name, method, CRC-32, sizes, where the entry's local
// header is, and the "version made by" host and external attributes that give a Unix mode. A size
// or offset escaped there is in the entry's zip64 extra field (id 1). The local header repeats the
// name and, unless flag bit 3 defers them to a data descriptor after the data, the CRC-32 and sizes.
//
// The central directory is the authority, and what the rest of the file says must agree with it, so
// that a reader that trusts the local headers (one that streams the file) sees the same entries:
// every local header repeats its entry's name, method and the flags that change how its data is
// read, and its CRC-32 and sizes (which it may leave zero when a data descriptor after the data
// repeats them instead); the entries follow one another from the start of the file with no gap, in
// the order of the central directory, and the last one ends where the central directory begins,
// which ends where the end records begin. What the end record does not escape, it says as the zip64
// end record does. An archive split across disks, an encrypted entry and a compression method other
// than stored (0) and deflate (8) are refused. Every offset and length is checked against the file
// before it is read: a damaged archive is an error, never a read outside the file.
//
// Errors are fixed texts, those about one entry ending with its name, or the operating system's text
// for opening or reading the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "os/extraction_rules.hpp"

namespace zvm::os {

struct ZipEntry {
    std::string name;  // as the central directory has it: bytes, not necessarily UTF-8
    // From the Unix mode when the "version made by" host is Unix (3) and the mode has a file type;
    // otherwise a folder when the name ends with "/", else a file.
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0;  // the unpacked size the entry declares
};

class ZipReader {
public:
    // The archive at `path`, opened without following a final link and without waiting; it must be
    // a regular file. Errors: as base::open_record; the end records' texts.
    [[nodiscard]] static base::Result<ZipReader> open(const std::filesystem::path& path);
    // An archive held in memory by the caller, who keeps `bytes` alive while the reader reads.
    [[nodiscard]] static base::Result<ZipReader> over(std::span<const std::uint8_t> bytes);

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    // The next entry, in the order of the central directory, once its local header is found to agree
    // with it; nullopt after the last one, once the directory is found whole. What is left unread of
    // the entry before is read first (its size and CRC-32 are checked all the same).
    [[nodiscard]] base::Result<std::optional<ZipEntry>> next_entry();

    // The next bytes that the current entry unpacks to, valid until the next call; empty after the
    // last, once the unpacked size equals the declared size and the CRC-32 matches. Each call unpacks
    // at most 64 KiB, so a caller counting the bytes can stop an entry that declares less than it
    // holds.
    [[nodiscard]] base::Result<std::span<const std::uint8_t>> read_data();

private:
    struct State;
    explicit ZipReader(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace zvm::os
