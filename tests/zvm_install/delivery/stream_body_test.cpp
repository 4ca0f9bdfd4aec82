/*
 * Checks that a body of named file records unpacks to the same files or the same error whether it
 * is given whole to unpack_files or in pieces to a BodyUnpacker. For the pieces the order is open,
 * feed until the body is used up, then finish, which gives the file paths or the error. Further
 * tests pin two error texts and the private modes of what is written.
 */
#include "zvm_install/delivery/stream_body.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes record(std::string_view name, std::string_view content) {
    Bytes body;
    append_file_record(body, name, byte_view(content));
    return body;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A body as it arrives in pieces ends exactly as the whole body does: the same files, or the same
// error, for bodies that are fine and for every way a record can be wrong, whatever the piece size.
TEST(BodyUnpacker, PiecesEndAsTheWholeBody) {
    const std::string long_name(5000, 'n');
    Bytes long_name_not_utf8 = record(long_name, "x");
    // A record starts with a four-byte name length, so name byte i sits at 4 + i and 4999 is the
    // last one. 0xC3 opens a two-byte UTF-8 sequence whose second byte never comes.
    long_name_not_utf8[4 + 4999] = 0xC3;  // a sequence cut off by the end of the name
    Bytes long_name_with_slash = record(long_name, "x");
    // At offset 4504 the slash lies beyond the first piece of 4096 bytes, so the name looks fine
    // until the second piece arrives.
    long_name_with_slash[4 + 4500] = '/';
    Bytes content_cut_short = record("a", "xyz");
    // The record still announces three bytes of content but now carries two.
    content_cut_short.pop_back();
    struct Row {
        std::string name;
        Bytes body;
    };
    // The raw bytes are broken record heads: {1, 0} is half of a four-byte length, and {9, 0, 0,
    // 0, 'a', 'b'} announces a nine-byte name with two bytes left.
    const std::vector<Row> rows = {
        {"empty", {}},
        {"files", join({record("a", "first"), record("é€😀", std::string(3000, 'u')), record("e", "")})},
        {"same name twice", join({record("n", "first"), record("n", "second")})},
        {"short name length", join({record("a", "x"), Bytes{1, 0}})},
        {"name beyond the end", join({record("a", "x"), Bytes{9, 0, 0, 0, 'a', 'b'}})},
        {"not utf8", record("\xff", "x")},
        {"content beyond the end", content_cut_short},
        {"unsafe", join({record("ok", "x"), record("../up", "x")})},
        {"dot", record(".", "x")},
        {"long name", record(long_name, "x")},
        {"long name, not utf8 at its end", long_name_not_utf8},
        {"long name, a slash far in", long_name_with_slash},
    };
    for (const Row& row : rows) {
        // Pieces of 1 and 3 bytes cut through length fields and multi-byte characters; 4096 puts
        // several small records into one piece.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            SCOPED_TRACE(row.name + ", pieces of " + std::to_string(piece));
            test::TempDir dir;
            // The two ways write to separate folders, so neither can pass on files left by the
            // other.
            const auto whole = unpack_files(row.body, dir / "whole");
            BodyUnpacker unpacker(dir / "pieces", row.body.size(), BodyUnpacker::Flush::at_finish);
            ASSERT_TRUE(unpacker.open());
            for (std::size_t at = 0; at < row.body.size(); at += piece) {
                // Nothing is checked between pieces: an error met on the way has to be kept and
                // come out of finish.
                unpacker.feed(std::span(row.body).subspan(at, std::min(piece, row.body.size() - at)));
            }
            const auto pieces = unpacker.finish();
            ASSERT_EQ(whole.has_value(), pieces.has_value());
            if (!whole) {
                EXPECT_EQ(pieces.error(), whole.error());
                // A refused body has no file list, so reading whole below would be invalid.
                continue;
            }
            ASSERT_EQ(pieces->size(), whole->size());
            for (std::size_t i = 0; i < whole->size(); ++i) {
                EXPECT_EQ((*pieces)[i].filename(), (*whole)[i].filename());
                const std::string content = test::read_file_or_fail((*pieces)[i]);
                EXPECT_EQ(content, test::read_file_or_fail((*whole)[i]));
                // The digest is looked up by file name and must match what is on disk at the end;
                // for a name sent twice that is one file, so an outdated digest would fail.
                EXPECT_EQ(*unpacker.digest_of((*pieces)[i].filename().string()),
                          sha256_hex(test::read_file_or_fail((*pieces)[i])));
            }
        }
    }
}

TEST(BodyUnpacker, ErrorsAreThoseOfTheRecordRules) {
    test::TempDir dir;
    const auto unsafe = unpack_files(record("a/b", "x"), dir / "u");
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().to_string(), "Wire format error: unsafe file stream name");
    // The name breaks no record rule but exceeds what common file systems accept, often 255 bytes,
    // so the failure is an IO error and not a wire format one.
    const auto long_name = unpack_files(record(std::string(5000, 'n'), "x"), dir / "l");
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().to_string(), "IO error: File name too long");
}

// The files and their folder are private whatever the file-creation mask; a file written again
// under its old name keeps no wider mode.
TEST(BodyUnpacker, FilesArePrivate) {
    test::TempDir dir;
    // With the mask cleared, the folder made next is open to all, and so is the old file once its
    // permissions are widened. Unpacking must therefore narrow both, not merely create new files
    // privately.
    const mode_t mask = ::umask(0);
    fs::create_directories(dir / "out");
    test::write_file_or_fail(dir / "out" / "old", "before");
    fs::permissions(dir / "out" / "old", fs::perms::all);
    const auto written = unpack_files(join({record("old", "after"), record("new", "x")}), dir / "out");
    ::umask(mask);
    // The mask is restored before this line because a failed ASSERT returns and would leave it
    // cleared for later tests.
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(test::mode_of(dir / "out"), 0700u);
    EXPECT_EQ(test::mode_of(dir / "out" / "old"), 0600u);
    EXPECT_EQ(test::mode_of(dir / "out" / "new"), 0600u);
    EXPECT_EQ(test::read_file_or_fail(dir / "out" / "old"), "after");
}

}  // namespace
}  // namespace zvm::install
