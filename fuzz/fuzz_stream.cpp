// What a peer sends for a bootstrap file stream, outside the chunking: the announcement and the
// body. The first input byte picks which (even: announcement, odd: body); the rest is the input.
//
// Announcement: FileStreamAnnounce::from_control_payload never crashes, says no to anything that
// does not start with 0xFB, and what it accepts writes back to a payload that reads as the same
// announcement.
//
// Body: the next byte sets a piece size, the rest is the body, unpacked into a folder piece by piece
// as the Connector does while a stream arrives, and whole, and compared with a plain model of the
// record rules. Both ways end alike (the same files, or the same error); the files on disk hold the
// content the model expects (the last record of a name wins) and are 0600; each digest is that of
// its content; nothing is written outside the folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "check.hpp"
#include "zvm_install/delivery/bootstrap_stream.hpp"
#include "zvm_install/delivery/stream_body.hpp"

using namespace zvm::install;
namespace fs = std::filesystem;

namespace {

std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// What unpacking must give: the files by name (last content wins), or the error. A name that
// passes every check but cannot be a file ("." or too long) ends in an I/O error.
struct Expected {
    std::map<std::string, std::string> files;
    std::size_t records = 0;
    std::optional<std::string_view> wire_error;
    bool io_error = false;
};

Expected model(std::span<const std::uint8_t> body) {
    Expected e;
    std::size_t at = 0;
    const std::size_t n = body.size();
    while (at < n) {
        if (n - at < 4) return e.wire_error = kTruncatedNameLength, e;
        const std::uint64_t length = le(body.data() + at, 4);
        at += 4;
        if (length > n - at || n - at - length < 8) return e.wire_error = kTruncatedName, e;
        const std::string name(text_view(body.subspan(at, length)));
        if (!is_valid_utf8(name)) return e.wire_error = kNameNotUtf8, e;
        at += length;
        const std::uint64_t size = le(body.data() + at, 8);
        at += 8;
        if (size > n - at) return e.wire_error = kTruncatedBody, e;
        if (name.empty() || name == ".." ||
            name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            return e.wire_error = kUnsafeName, e;
        }
        if (name == "." || name.size() > 255) return e.io_error = true, e;
        e.files[name] = std::string(text_view(body.subspan(at, size)));
        ++e.records;
        at += size;
    }
    return e;
}

const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string path = (fs::temp_directory_path() / "zvm-fuzz-body-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(path.data()) != nullptr);
        return fs::path(path);
    }();
    return dir;
}

void check(const Expected& e, const zvm::p2p::P2PResult<std::vector<fs::path>>& result,
           const fs::path& folder, const BodyUnpacker* unpacker) {
    if (e.wire_error) {
        FUZZ_CHECK(!result && result.error().kind() == zvm::p2p::P2PError::Kind::WireFormat);
        FUZZ_CHECK(result.error().to_string() == "Wire format error: " + std::string(*e.wire_error));
        return;
    }
    if (e.io_error) {
        FUZZ_CHECK(!result && result.error().kind() == zvm::p2p::P2PError::Kind::Io);
        return;
    }
    FUZZ_CHECK(result.has_value() && result->size() == e.records);
    for (const auto& [name, content] : e.files) {
        const auto on_disk = read_file(folder / name);
        FUZZ_CHECK(on_disk.has_value() && *on_disk == content);
        struct stat st {};
        FUZZ_CHECK(::stat((folder / name).c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
        if (unpacker != nullptr) {
            const std::string* digest = unpacker->digest_of(name);
            FUZZ_CHECK(digest != nullptr && *digest == sha256_hex(content));
        }
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    FUZZ_CHECK(entries == e.files.size());
}

void check_announcement(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto announce = FileStreamAnnounce::from_control_payload(payload);
    if (size == 0 || data[0] != kFileStreamAnnounceMarker) {
        FUZZ_CHECK(!announce);
        return;
    }
    if (!announce) return;
    const auto written = announce->to_control_payload();
    FUZZ_CHECK(written.has_value());  // whatever parsed is valid UTF-8 and writes back
    FUZZ_CHECK((*written)[0] == kFileStreamAnnounceMarker);
    const auto again = FileStreamAnnounce::from_control_payload(*written);
    FUZZ_CHECK(again.has_value() && *again == *announce);
    FUZZ_CHECK(again->to_control_payload() == written);
}

void check_body(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t piece = 1 + data[0] % 64;
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    const Expected expected = model(body);
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);

    const fs::path pieces = scratch() / "pieces";
    BodyUnpacker unpacker(pieces, body.size(), BodyUnpacker::Flush::at_finish);
    FUZZ_CHECK(unpacker.open().has_value());
    for (std::size_t at = 0; at < body.size(); at += piece)
        unpacker.feed(body.subspan(at, std::min(piece, body.size() - at)));
    check(expected, unpacker.finish(), pieces, &unpacker);

    const fs::path whole = scratch() / "whole";
    check(expected, unpack_files(body, whole), whole, nullptr);
    // Nothing beside the two folders.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch())) ++entries;
    FUZZ_CHECK(entries == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        check_announcement(data + 1, size - 1);
    } else {
        check_body(data + 1, size - 1);
    }
    return 0;
}
