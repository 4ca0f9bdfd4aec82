#include "os/zip_reader.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/record_read.hpp"

namespace zvm::os {
namespace {

using base::fail;
using base::Result;

// The archive as a whole.
constexpr std::string_view kNoEndRecord = "not a zip archive: no end of central directory record";
constexpr std::string_view kDamagedEndRecord = "damaged end of central directory record";
constexpr std::string_view kSeveralDisks = "archive split across several disks";
constexpr std::string_view kDamagedCentralDirectory = "damaged central directory";
constexpr std::string_view kBytesOutsideEntries = "archive holds bytes outside its entries";
constexpr std::string_view kChangedWhileRead = "archive changed while it was read";
constexpr std::string_view kNoDecompressor = "the decompressor could not be set up";
// One entry: each text is followed by the entry's name.
constexpr std::string_view kDamagedExtraField = "damaged extra field: ";
constexpr std::string_view kOutOfSequence = "entry out of sequence: ";
constexpr std::string_view kDamagedLocalHeader = "damaged local header: ";
constexpr std::string_view kLocalHeaderDiffers = "local header does not match the central directory: ";
constexpr std::string_view kDataPastEntries = "entry data runs into the central directory: ";
constexpr std::string_view kEncrypted = "encrypted entry: ";
constexpr std::string_view kMethodBefore = "compression method ";  // then the number
constexpr std::string_view kMethodAfter = " is not supported: ";
constexpr std::string_view kDamagedData = "damaged compressed data: ";
constexpr std::string_view kSizeDiffers = "unpacked size differs from the declared size: ";
constexpr std::string_view kCrcMismatch = "CRC-32 mismatch: ";
constexpr std::string_view kDamagedDescriptor = "damaged data descriptor: ";

// End of central directory record: signature, disk number (2), disk holding the directory (2),
// entries on this disk (2), entries (2), directory size (4), directory offset (4), comment length
// (2), comment.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
// Zip64 end of central directory locator: signature, disk holding the zip64 end record (4), its
// offset (8), number of disks (4).
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kZip64LocatorSize = 20;
// Zip64 end of central directory record: signature, size of the rest of the record (8), version
// made by (2), version needed (2), disk number (4), disk holding the directory (4), entries on this
// disk (8), entries (8), directory size (8), directory offset (8), extensible data.
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::size_t kZip64EndSize = 56;
// Central directory header: signature, version made by (2; its high byte the host), version needed
// (2), flags (2), method (2), time (2), date (2), CRC-32 (4), compressed size (4), size (4), name
// length (2), extra length (2), comment length (2), disk holding the entry (2), internal attributes
// (2), external attributes (4; the Unix mode in the high half), local header offset (4), then the
// name, the extra field and the comment.
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kCentralSize = 46;
// Local header: signature, version needed (2), flags (2), method (2), time (2), date (2), CRC-32 (4),
// compressed size (4), size (4), name length (2), extra length (2), then the name and the extra field.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kLocalSize = 30;
// Data descriptor: an optional signature, CRC-32 (4), compressed size and size (4 each, or 8 each
// when the local header has a zip64 extra field).
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// Extra field blocks: id (2), data length (2), data. The zip64 block holds, in this order, the size,
// the compressed size, the local header offset (8 each) and the disk (4), each only when the header
// has the field escaped.
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kEscaped16 = 0xFFFF;
constexpr std::uint32_t kEscaped32 = 0xFFFFFFFF;

constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagStrongEncryption = 1 << 6;
// The flags that change how an entry's data is read: a local header must agree on them.
constexpr std::uint16_t kDataFlags = kFlagEncrypted | kFlagDescriptor | kFlagStrongEncryption;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr unsigned kHostUnix = 3;
// Unix file types in the high half of the external attributes.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeFile = 0100000;
constexpr std::uint32_t kTypeFolder = 0040000;
constexpr std::uint32_t kTypeLink = 0120000;

constexpr std::size_t kChunk = std::size_t{64} << 10;
// Holds the largest central header (46 bytes, then up to 3 × 65,535) and local header.
constexpr std::size_t kWindow = std::size_t{256} << 10;

using Bytes = std::span<const std::uint8_t>;

std::uint16_t le16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t le32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
std::uint64_t le64(Bytes b, std::size_t at) {
    return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

// Whether [offset, offset + length) lies within [0, end), without overflow.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t end) {
    return offset <= end && length <= end - offset;
}

std::unexpected<std::string> fail_entry(std::string_view text, std::string_view name) {
    return fail(std::string(text) + std::string(name));
}

// The bytes of the archive, read at offsets.
class Source {
public:
    explicit Source(std::uint64_t size) : size_(size) {}
    virtual ~Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Fills `into` with the bytes at `offset`; the range lies within size().
    [[nodiscard]] virtual Result<void> read(std::uint64_t offset, std::span<std::uint8_t> into) const = 0;

private:
    const std::uint64_t size_;
};

class FileSource final : public Source {
public:
    FileSource(base::UniqueFd fd, std::uint64_t size) : Source(size), fd_(std::move(fd)) {}

    Result<void> read(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        while (!into.empty()) {
            const std::size_t n = TRY(base::sys_pread(fd_.get(), into, offset));
            if (n == 0) return fail(std::string(kChangedWhileRead));  // shorter than it was opened
            into = into.subspan(n);
            offset += n;
        }
        return {};
    }

private:
    const base::UniqueFd fd_;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(Bytes bytes) : Source(bytes.size()), bytes_(bytes) {}

    Result<void> read(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        if (!into.empty()) std::memcpy(into.data(), bytes_.data() + offset, into.size());
        return {};
    }

private:
    const Bytes bytes_;
};

// A read-ahead buffer over the source, for the many small records read in file order.
class Window {
public:
    explicit Window(const Source& source) : source_(&source), buffer_(kWindow) {}

    // The `length` bytes (at most kWindow) at `offset`, a range within the source; valid until the
    // next call.
    [[nodiscard]] Result<Bytes> view(std::uint64_t offset, std::size_t length) {
        if (offset < start_ || offset - start_ > filled_ || length > filled_ - (offset - start_)) {
            filled_ = 0;
            const auto fill =
                static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, source_->size() - offset));
            TRY(source_->read(offset, std::span(buffer_).first(fill)));
            start_ = offset;
            filled_ = fill;
        }
        return Bytes(buffer_).subspan(static_cast<std::size_t>(offset - start_), length);
    }

private:
    const Source* source_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;  // buffer_[0, filled_) holds the source's bytes from start_
};

// Where the central directory lies, as the end records tell.
struct Directory {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // where the end records begin
    std::uint64_t entries = 0;
};

bool agrees(std::uint64_t field, std::uint64_t escaped, std::uint64_t value) {
    return field == escaped || field == value;
}

Result<Directory> find_directory(const Source& source) {
    const std::uint64_t size = source.size();
    if (size < kEndSize) return fail(std::string(kNoEndRecord));
    const auto tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxCommentSize));
    const std::uint64_t tail_offset = size - tail_size;
    std::vector<std::uint8_t> tail(tail_size);
    TRY(source.read(tail_offset, tail));

    // The end record is the last one whose comment runs exactly to the end of the file.
    std::size_t at = tail_size - kEndSize + 1;
    for (;;) {
        if (at == 0) return fail(std::string(kNoEndRecord));
        --at;
        if (le32(tail, at) == kEndSignature && at + kEndSize + le16(tail, at + 20) == tail_size) break;
    }
    const Bytes end_record = Bytes(tail).subspan(at, kEndSize);
    const std::uint64_t end_offset = tail_offset + at;
    const std::uint16_t disk = le16(end_record, 4);
    const std::uint16_t directory_disk = le16(end_record, 6);
    const std::uint16_t disk_entries = le16(end_record, 8);
    const std::uint16_t entries = le16(end_record, 10);
    const std::uint32_t directory_size = le32(end_record, 12);
    const std::uint32_t directory_offset = le32(end_record, 16);

    std::uint8_t locator[kZip64LocatorSize] = {};
    if (end_offset >= kZip64LocatorSize) TRY(source.read(end_offset - kZip64LocatorSize, locator));
    if (le32(locator, 0) != kZip64LocatorSignature) {
        if (disk != 0 || directory_disk != 0 || disk_entries != entries)
            return fail(std::string(kSeveralDisks));
        if (!within(directory_offset, directory_size, end_offset) ||
            directory_offset + directory_size != end_offset)
            return fail(std::string(kDamagedEndRecord));
        return Directory{directory_offset, end_offset, entries};
    }

    const std::uint64_t locator_offset = end_offset - kZip64LocatorSize;
    const std::uint64_t record_offset = le64(locator, 8);
    if (le32(locator, 4) != 0 || le32(locator, 16) > 1) return fail(std::string(kSeveralDisks));
    if (le32(locator, 16) == 0) return fail(std::string(kDamagedEndRecord));  // there is one disk
    // The record, its extensible data included, ends where the locator begins.
    if (!within(record_offset, kZip64EndSize, locator_offset)) return fail(std::string(kDamagedEndRecord));
    std::uint8_t record[kZip64EndSize];
    TRY(source.read(record_offset, record));
    if (le32(record, 0) != kZip64EndSignature || le64(record, 4) != locator_offset - record_offset - 12)
        return fail(std::string(kDamagedEndRecord));
    const std::uint64_t entries64 = le64(record, 32);
    const std::uint64_t directory_size64 = le64(record, 40);
    const std::uint64_t directory_offset64 = le64(record, 48);
    if (le32(record, 16) != 0 || le32(record, 20) != 0 || le64(record, 24) != entries64 ||
        !agrees(disk, kEscaped16, 0) || !agrees(directory_disk, kEscaped16, 0))
        return fail(std::string(kSeveralDisks));
    // What the end record does not escape, it must say alike.
    if (!agrees(disk_entries, kEscaped16, entries64) || !agrees(entries, kEscaped16, entries64) ||
        !agrees(directory_size, kEscaped32, directory_size64) ||
        !agrees(directory_offset, kEscaped32, directory_offset64))
        return fail(std::string(kDamagedEndRecord));
    if (!within(directory_offset64, directory_size64, record_offset) ||
        directory_offset64 + directory_size64 != record_offset)
        return fail(std::string(kDamagedEndRecord));
    return Directory{directory_offset64, record_offset, entries64};
}

// The data of the first extra field block `id`, or nullopt. A block running past the field, wherever
// it is, is an error; fewer than four bytes left at its end are padding.
Result<std::optional<Bytes>> find_extra(Bytes extra, std::uint16_t id, std::string_view name) {
    std::optional<Bytes> found;
    while (extra.size() >= 4) {
        const std::uint16_t block = le16(extra, 0);
        const std::size_t length = le16(extra, 2);
        if (length > extra.size() - 4) return fail_entry(kDamagedExtraField, name);
        if (block == id && !found) found = extra.subspan(4, length);
        extra = extra.subspan(4 + length);
    }
    return found;
}

// Reads the escaped fields of a header from its zip64 extra field, in order.
class Zip64Fields {
public:
    Zip64Fields(std::optional<Bytes> data, std::string_view name) : data_(data), name_(name) {}

    [[nodiscard]] Result<void> take_if(bool escaped, std::uint64_t& field, std::size_t width) {
        if (!escaped) return {};
        if (!data_ || data_->size() - used_ < width) return fail_entry(kDamagedExtraField, name_);
        field = width == 8 ? le64(*data_, used_) : le32(*data_, used_);
        used_ += width;
        return {};
    }

private:
    std::optional<Bytes> data_;
    std::string_view name_;
    std::size_t used_ = 0;
};

EntryKind kind_of(std::uint16_t made_by, std::uint32_t external_attributes, std::string_view name) {
    if (made_by >> 8 == kHostUnix) {
        switch ((external_attributes >> 16) & kTypeMask) {
            case kTypeFile:
                return EntryKind::file;
            case kTypeFolder:
                return EntryKind::folder;
            case kTypeLink:
                return EntryKind::link;
            case 0:
                break;  // no type given: as on other hosts
            default:
                return EntryKind::other;
        }
    }
    return name.ends_with('/') ? EntryKind::folder : EntryKind::file;
}

// zlib's raw inflate, set up once and reset for each entry.
class Inflater {
public:
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }

    [[nodiscard]] Result<void> reset() {
        if (ready_) {
            if (inflateReset(&stream_) != Z_OK) return fail(std::string(kNoDecompressor));
        } else {
            stream_ = z_stream{};
            if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return fail(std::string(kNoDecompressor));
            ready_ = true;
        }
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        return {};
    }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ready_ = false;
};

// The entry being read: what its central header says, and how far its data has been read.
struct CurrentEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    bool zip64_descriptor = false;  // its local header has a zip64 extra field: 8-byte sizes
    std::uint64_t data_offset = 0;

    std::uint64_t compressed_read = 0;
    std::uint64_t unpacked = 0;
    std::uint32_t running_crc = 0;
    bool stream_ended = false;  // deflate: the stream's last block is unpacked
    bool finished = false;      // size, CRC-32 and descriptor checked
};

}  // namespace

struct ZipReader::State {
    State(std::unique_ptr<Source> source_, const Directory& directory_)
        : source(std::move(source_)), directory(directory_), central(*source), local(*source) {}

    [[nodiscard]] Result<std::optional<ZipEntry>> next_entry();
    [[nodiscard]] Result<Bytes> read_data();

    [[nodiscard]] Result<void> read_local_header(std::uint64_t offset);
    [[nodiscard]] Result<Bytes> read_stored();
    [[nodiscard]] Result<Bytes> read_deflated();
    [[nodiscard]] Result<void> finish_entry();
    [[nodiscard]] Result<std::uint64_t> end_of_descriptor(std::uint64_t offset) const;

    const std::unique_ptr<Source> source;
    const Directory directory;
    Window central;                          // reads the central directory
    Window local;                            // reads local headers and data descriptors
    std::uint64_t cursor = directory.start;  // the next central header
    std::uint64_t entries_read = 0;
    std::uint64_t next_local = 0;  // where the next entry must begin: where the one before ends
    std::optional<CurrentEntry> current;
    Inflater inflater;
    std::vector<std::uint8_t> input = std::vector<std::uint8_t>(kChunk);
    std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kChunk);
};

Result<std::optional<ZipEntry>> ZipReader::State::next_entry() {
    if (current && !current->finished) {
        while (!TRY(read_data()).empty()) {
        }
    }
    current.reset();
    if (cursor == directory.end) {
        if (entries_read != directory.entries) return fail(std::string(kDamagedCentralDirectory));
        if (next_local != directory.start) return fail(std::string(kBytesOutsideEntries));
        return std::optional<ZipEntry>();
    }
    if (entries_read == directory.entries || !within(cursor, kCentralSize, directory.end))
        return fail(std::string(kDamagedCentralDirectory));
    const Bytes header = TRY(central.view(cursor, kCentralSize));
    if (le32(header, 0) != kCentralSignature) return fail(std::string(kDamagedCentralDirectory));
    CurrentEntry entry;
    const std::uint16_t made_by = le16(header, 4);
    entry.flags = le16(header, 8);
    entry.method = le16(header, 10);
    entry.crc = le32(header, 16);
    entry.compressed_size = le32(header, 20);
    entry.size = le32(header, 24);
    const std::size_t name_length = le16(header, 28);
    const std::size_t extra_length = le16(header, 30);
    const std::size_t comment_length = le16(header, 32);
    std::uint64_t disk = le16(header, 34);
    const std::uint32_t external_attributes = le32(header, 38);
    std::uint64_t local_offset = le32(header, 42);
    const std::uint64_t record_size = kCentralSize + name_length + extra_length + comment_length;
    if (!within(cursor, record_size, directory.end)) return fail(std::string(kDamagedCentralDirectory));
    const Bytes variable = TRY(central.view(cursor + kCentralSize, name_length + extra_length));
    const Bytes name = variable.first(name_length);
    entry.name.assign(name.begin(), name.end());
    cursor += record_size;
    ++entries_read;

    const std::optional<Bytes> zip64 =
        TRY(find_extra(variable.subspan(name_length), kZip64ExtraId, entry.name));
    Zip64Fields fields(zip64, entry.name);
    TRY(fields.take_if(entry.size == kEscaped32, entry.size, 8));
    TRY(fields.take_if(entry.compressed_size == kEscaped32, entry.compressed_size, 8));
    TRY(fields.take_if(local_offset == kEscaped32, local_offset, 8));
    TRY(fields.take_if(disk == kEscaped16, disk, 4));
    if (disk != 0) return fail(std::string(kSeveralDisks));
    if ((entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0)
        return fail_entry(kEncrypted, entry.name);
    if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
        return fail(std::string(kMethodBefore) + std::to_string(entry.method) + std::string(kMethodAfter) +
                    entry.name);
    }
    if (local_offset != next_local) return fail_entry(kOutOfSequence, entry.name);

    ZipEntry found{entry.name, kind_of(made_by, external_attributes, entry.name), entry.size};
    current = std::move(entry);
    TRY(read_local_header(local_offset));
    if (current->method == kMethodDeflate) TRY(inflater.reset());
    return std::optional<ZipEntry>(std::move(found));
}

Result<void> ZipReader::State::read_local_header(std::uint64_t offset) {
    CurrentEntry& entry = *current;
    if (!within(offset, kLocalSize, directory.start)) return fail_entry(kDamagedLocalHeader, entry.name);
    const Bytes header = TRY(local.view(offset, kLocalSize));
    if (le32(header, 0) != kLocalSignature) return fail_entry(kDamagedLocalHeader, entry.name);
    const std::uint16_t flags = le16(header, 6);
    const std::uint16_t method = le16(header, 8);
    const std::uint32_t crc = le32(header, 14);
    std::uint64_t compressed_size = le32(header, 18);
    std::uint64_t size = le32(header, 22);
    const std::size_t name_length = le16(header, 26);
    const std::size_t extra_length = le16(header, 28);
    const std::uint64_t header_size = kLocalSize + name_length + extra_length;
    if (!within(offset, header_size, directory.start)) return fail_entry(kDamagedLocalHeader, entry.name);
    const Bytes variable = TRY(local.view(offset + kLocalSize, name_length + extra_length));
    const Bytes name = variable.first(name_length);
    if (!std::equal(name.begin(), name.end(), entry.name.begin(), entry.name.end()) ||
        method != entry.method || ((flags ^ entry.flags) & kDataFlags) != 0)
        return fail_entry(kLocalHeaderDiffers, entry.name);

    const std::optional<Bytes> zip64 =
        TRY(find_extra(variable.subspan(name_length), kZip64ExtraId, entry.name));
    entry.zip64_descriptor = zip64.has_value();
    Zip64Fields fields(zip64, entry.name);
    TRY(fields.take_if(size == kEscaped32, size, 8));
    TRY(fields.take_if(compressed_size == kEscaped32, compressed_size, 8));
    // With a data descriptor, the local header may leave the CRC-32 and sizes zero; what it does say
    // must agree all the same, since some readers take it.
    const bool deferred = (flags & kFlagDescriptor) != 0;
    const auto repeats = [deferred](std::uint64_t local_value, std::uint64_t central_value) {
        return local_value == central_value || (deferred && local_value == 0);
    };
    if (!repeats(crc, entry.crc) || !repeats(compressed_size, entry.compressed_size) ||
        !repeats(size, entry.size))
        return fail_entry(kLocalHeaderDiffers, entry.name);
    entry.data_offset = offset + header_size;
    if (!within(entry.data_offset, entry.compressed_size, directory.start))
        return fail_entry(kDataPastEntries, entry.name);
    return {};
}

Result<Bytes> ZipReader::State::read_data() {
    if (!current || current->finished) return Bytes();
    const Bytes chunk = TRY(current->method == kMethodStored ? read_stored() : read_deflated());
    if (!chunk.empty()) {
        CurrentEntry& entry = *current;
        entry.unpacked += chunk.size();
        entry.running_crc = static_cast<std::uint32_t>(
            crc32(entry.running_crc, chunk.data(), static_cast<uInt>(chunk.size())));
        return chunk;
    }
    TRY(finish_entry());
    return Bytes();
}

Result<Bytes> ZipReader::State::read_stored() {
    CurrentEntry& entry = *current;
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(kChunk, entry.compressed_size - entry.compressed_read));
    const std::span<std::uint8_t> chunk = std::span(output).first(n);
    TRY(source->read(entry.data_offset + entry.compressed_read, chunk));
    entry.compressed_read += n;
    return Bytes(chunk);
}

Result<Bytes> ZipReader::State::read_deflated() {
    CurrentEntry& entry = *current;
    z_stream& stream = inflater.stream();
    while (!entry.stream_ended) {
        if (stream.avail_in == 0 && entry.compressed_read < entry.compressed_size) {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(kChunk, entry.compressed_size - entry.compressed_read));
            TRY(source->read(entry.data_offset + entry.compressed_read, std::span(input).first(n)));
            entry.compressed_read += n;
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(n);
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        const int status = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR: no progress, the data having ended before the stream did.
        if (status != Z_OK && status != Z_STREAM_END) return fail_entry(kDamagedData, entry.name);
        if (status == Z_STREAM_END) {
            // The stream must end exactly where the entry's compressed size says.
            if (stream.avail_in != 0 || entry.compressed_read != entry.compressed_size)
                return fail_entry(kDamagedData, entry.name);
            entry.stream_ended = true;
        }
        const std::size_t produced = output.size() - stream.avail_out;
        if (produced > 0) return Bytes(output).first(produced);
    }
    return Bytes();
}

Result<void> ZipReader::State::finish_entry() {
    CurrentEntry& entry = *current;
    if (entry.unpacked != entry.size) return fail_entry(kSizeDiffers, entry.name);
    if (entry.running_crc != entry.crc) return fail_entry(kCrcMismatch, entry.name);
    const std::uint64_t data_end = entry.data_offset + entry.compressed_size;
    next_local = (entry.flags & kFlagDescriptor) != 0 ? TRY(end_of_descriptor(data_end)) : data_end;
    entry.finished = true;
    return {};
}

// The data descriptor at `offset` must repeat the central header's CRC-32 and sizes; where it ends.
Result<std::uint64_t> ZipReader::State::end_of_descriptor(std::uint64_t offset) const {
    const CurrentEntry& entry = *current;
    const std::size_t width = entry.zip64_descriptor ? 8 : 4;
    const std::uint64_t room = directory.start - offset;
    for (const std::size_t skip : {std::size_t{4}, std::size_t{0}}) {  // with its signature, then without
        const std::size_t length = skip + 4 + 2 * width;
        if (room < length) continue;
        std::uint8_t bytes[24];
        const std::span<std::uint8_t> descriptor = std::span(bytes).first(length);
        TRY(source->read(offset, descriptor));
        const auto field = [&](std::size_t at) -> std::uint64_t {
            return width == 8 ? le64(descriptor, at) : le32(descriptor, at);
        };
        if (skip != 0 && le32(descriptor, 0) != kDescriptorSignature) continue;
        if (le32(descriptor, skip) == entry.crc && field(skip + 4) == entry.compressed_size &&
            field(skip + 4 + width) == entry.size)
            return offset + length;
    }
    return fail_entry(kDamagedDescriptor, entry.name);
}

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
    base::UniqueFd fd = TRY(base::open_record(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::fail_errno();
    auto source = std::make_unique<FileSource>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
    const Directory directory = TRY(find_directory(*source));
    return ZipReader(std::make_unique<State>(std::move(source), directory));
}

Result<ZipReader> ZipReader::over(std::span<const std::uint8_t> bytes) {
    auto source = std::make_unique<MemorySource>(bytes);
    const Directory directory = TRY(find_directory(*source));
    return ZipReader(std::make_unique<State>(std::move(source), directory));
}

Result<std::optional<ZipEntry>> ZipReader::next_entry() {
    return state_->next_entry();
}

Result<std::span<const std::uint8_t>> ZipReader::read_data() {
    return state_->read_data();
}

}  // namespace zvm::os
