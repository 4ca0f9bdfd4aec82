/*
 * Checks the hash-chained log from single lines up to files on disk. The first tests hold the
 * frame reader and writer against general JSON reference functions, so both must agree on what is
 * valid, on the bytes written and on the digest. The fixture's tests then append frames with a
 * fixed key and clock, edit the segment files by hand, and read or scan the log again. A frame
 * carries the digest of the frame before it, taken over its compact JSON form, so an edit shows up
 * at the next frame, or at decryption when it hits the last one.
 */
#include "zvm_install/persist/frames.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "support/file_size_limit.hpp"
#include "support/ltr_reference.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/persist/segments.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_fail;
using test::TempDir;
using test::utc_time;
using test::write_file_or_fail;

constexpr std::string_view kFounder = "0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
// Sixty-four hex digits, the length of a SHA-256 digest in hex. The tests that use it look at form
// and never compare it with the hash of a line.
constexpr std::string_view kDigest = "3f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8";

// Nests arrays: deep(2, true) gives [[]] and deep(2, false) gives the unclosed [[.
std::string deep(std::size_t depth, bool closed) {
    return std::string(depth, '[') + (closed ? std::string(depth, ']') : std::string());
}

// The compact form: no white space, members in the order the writer puts them. The rows below find
// pieces of this text by exact match, so a change here has to be carried into them.
const std::string kCanonical =
    std::string(R"({"schema":"zvm.persist.ltr-frame.v1","version":1,"sequence":7,)") +
    R"("previous_digest":")" + std::string(kDigest) +
    R"(","nonce_b64":"AAECAwQFBgcICQoL","ciphertext_b64":"c2VhbGVkIGJ5dGVz"})";

// Replaces the first occurrence of `from`.
std::string replaced(std::string line, std::string_view from, std::string_view to) {
    // The text `from` must occur in the line. If it does not, find returns npos and replace throws
    // std::out_of_range, so a row with a stale search text fails instead of testing an unchanged
    // line.
    line.replace(line.find(from), from.size(), to);
    return line;
}

std::string canonical_with(std::string_view from, std::string_view to) {
    return replaced(kCanonical, from, to);
}

// Puts the member first in the object: "z":0 gives {"z":0,"schema":... and so on. The first { of
// the line is the frame's own, which is why replacing the first match is enough.
std::string canonical_plus(std::string_view member) {
    return canonical_with("{", "{" + std::string(member) + ",");
}

TEST(FrameReader, AgreesWithTheGeneralReaderOnOddButValidLines) {
    // The numeric edges are the largest values that fit: 4294967295 is 2^32-1 for version and
    // 18446744073709551615 is 2^64-1 for sequence. In extra members, integers too big for 64 bits
    // and 1e-400, too small for a double, still pass. The nonce and ciphertext are plain text at
    // this stage, so values that are not Base64 are accepted too.
    const std::string valid[] = {
        kCanonical,
        // Other spacing, everywhere JSON allows it.
        " \t{ \"schema\" :\r\n\"zvm.persist.ltr-frame.v1\" , \"version\":1 ,\"sequence\" : "
        "7,\"previous_digest\":\"" +
            std::string(kDigest) +
            "\",\n\"nonce_b64\":\"AAECAwQFBgcICQoL\",\"ciphertext_b64\":\"c2VhbGVkIGJ5dGVz\" } \r",
        // Another member order.
        R"({"ciphertext_b64":"c2VhbGVkIGJ5dGVz","nonce_b64":"AAECAwQFBgcICQoL","previous_digest":")" +
            std::string(kDigest) + R"(","sequence":7,"version":1,"schema":"zvm.persist.ltr-frame.v1"})",
        // Extra members of every type.
        canonical_plus(R"("null":null,"t":true,"f":false,"n":-1.5e-10,"z":0,"neg":-0,"e":1E+2)"),
        canonical_plus(
            R"("big":123456789012345678901234567890,"tiny":1e-400,"negbig":-99999999999999999999)"),
        canonical_plus(R"("s":"with \" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00 escapes","empty":"")"),
        canonical_plus(R"("o":{"a":[1,{"b":[]},{}],"c":{"d":null}},"a":[],"oo":{})"),
        canonical_plus(R"("dup_inside":{"x":1,"x":2})"),  // only the frame's own members must be unique
        canonical_plus(R"("deep":)" + deep(255, true)),  // as deep as a line may nest (256 levels)
        canonical_plus(R"("Schema":"other case, other member")"),
        canonical_plus("\"raw\":\"\xc3\xa9 \xf0\x9f\x98\x80 \x7f\""),
        // Escaped names and values.
        canonical_with(R"("schema")", R"("\u0073chema")"),
        canonical_with(R"("nonce_b64":"AAECAwQFBgcICQoL")", R"("nonce_b64":"AAEC\/\u0041\"\\\n")"),
        canonical_with(R"("ciphertext_b64":"c2VhbGVkIGJ5dGVz")",
                       R"("ciphertext_b64":"\ud83d\ude00\u0000\u001f")"),
        canonical_with("\"sequence\":7", "\"sequence\":18446744073709551615"),
        canonical_with("\"sequence\":7", "\"sequence\":0"),
        canonical_with("\"version\":1", "\"version\":4294967295"),
        canonical_with("zvm.persist.ltr-frame.v1", "other schema"),  // judged later, not here
    };
    for (const std::string& line : valid) {
        const auto expected = test::reference_parse_ltr_frame(line);
        // The reference is asked first, so a row that is itself wrong is told apart from a reader
        // that disagrees.
        ASSERT_TRUE(expected) << "the reference must accept " << line;
        auto parsed = parse_ltr_frame(line);
        ASSERT_TRUE(parsed) << line;
        EXPECT_EQ(*parsed, *expected) << line;
        // The digest is taken from the parsed frame written out compactly, not from the line as
        // read. The rows that differ from kCanonical just in spacing, member order or extra
        // members therefore share its digest.
        EXPECT_EQ(*frame_digest(*parsed), sha256_hex(*test::reference_ltr_frame_json(*expected))) << line;
    }
}

TEST(FrameReader, AgreesWithTheGeneralReaderOnInvalidLines) {
    // Many rows sit one step beyond a valid one. Version 4294967296 and sequence
    // 18446744073709551616 are one past their ranges, and -0 is refused as a sequence though it
    // passes as an extra member. A repeated name is refused at the top level even for an extra
    // member, while inside a nested object it is allowed. The single } of kCanonical is its end,
    // so replacing it with ,} makes a trailing comma.
    const std::string invalid[] = {
        "",
        "   ",
        "[]",
        "1",
        "\"frame\"",
        "null",
        "{}",
        kCanonical + "x",
        kCanonical + kCanonical,
        kCanonical.substr(0, kCanonical.size() - 1),  // cut short
        kCanonical.substr(0, 40),
        // A member missing, twice, or of another type.
        canonical_with(",\"version\":1", ""),
        canonical_with(R"(,"nonce_b64":"AAECAwQFBgcICQoL")", ""),
        canonical_plus(R"("version":1)"),
        canonical_plus(R"("\u0073chema":"zvm.persist.ltr-frame.v1")"),
        canonical_plus(R"("x":1,"x":1)"),
        canonical_with("\"version\":1", "\"version\":\"1\""),
        canonical_with("\"version\":1", "\"version\":1.0"),
        canonical_with("\"version\":1", "\"version\":1e0"),
        canonical_with("\"version\":1", "\"version\":-1"),
        canonical_with("\"version\":1", "\"version\":4294967296"),
        canonical_with("\"version\":1", "\"version\":true"),
        canonical_with("\"sequence\":7", "\"sequence\":18446744073709551616"),
        canonical_with("\"sequence\":7", "\"sequence\":-0"),
        canonical_with("\"sequence\":7", "\"sequence\":07"),
        canonical_with("\"sequence\":7", "\"sequence\":null"),
        canonical_with(R"("zvm.persist.ltr-frame.v1")", "null"),
        canonical_with(R"("AAECAwQFBgcICQoL")", "5"),
        canonical_with(R"("c2VhbGVkIGJ5dGVz")", R"(["c2VhbGVkIGJ5dGVz"])"),
        // Broken JSON in the frame's own members or in extra ones.
        canonical_with(",\"version\"", ",,\"version\""),
        canonical_with("}", ",}"),
        canonical_with("\"version\":", "\"version\""),
        canonical_with(R"("schema")", R"('schema')"),
        canonical_with("AAECAwQF", "AAEC\tAwQF"),  // raw control character
        canonical_with("AAECAwQF", "AAEC\\xAwQF"),
        canonical_with("AAECAwQF", "AAEC\\u12"),
        canonical_with("AAECAwQF", "\\ud800AAEC"),  // unpaired surrogates
        canonical_with("AAECAwQF", "\\udc00AAEC"),
        canonical_with("AAECAwQF", "\\ud800\\u0041"),
        canonical_plus(R"("n":01)"),
        canonical_plus(R"("n":1.)"),
        canonical_plus(R"("n":.5)"),
        canonical_plus(R"("n":+1)"),
        canonical_plus(R"("n":-)"),
        canonical_plus(R"("n":1e)"),
        canonical_plus(R"("n":1e400)"),  // overflows a double
        canonical_plus(R"("n":-1e400)"),
        canonical_plus(R"("n":NaN)"),
        canonical_plus(R"("n":tru)"),
        canonical_plus(R"("n":nul)"),
        canonical_plus(R"("n":[1,])"),
        canonical_plus(R"("n":{"a"})"),
        canonical_plus(R"("n":{"a":1,})"),
        canonical_plus(R"("n":{1:2})"),
        canonical_plus(R"("n":[}])"),
        canonical_plus(R"("n":"unterminated)"),
        canonical_plus(R"("deep":)" + deep(1000, false)),
        canonical_plus(R"("deep":)" + deep(100, true) + "]"),
    };
    for (const std::string& line : invalid) {
        EXPECT_FALSE(test::reference_parse_ltr_frame(line)) << "the reference must refuse " << line;
        auto parsed = parse_ltr_frame(line);
        // The check has to stop the test here, because the next line asks for an error that a
        // successful result does not have.
        ASSERT_FALSE(parsed) << line;
        EXPECT_EQ(parsed.error(), kCorruptLtrFrame);
    }
}

TEST(FrameReader, RefusesNulBytesThatTheGeneralReaderTakesForTheEnd) {
    // The general reader stops at a NUL byte and ignores what follows; JSON allows none outside
    // strings (nor raw inside them), so such a line is corrupt: nothing can hide behind a NUL.
    using namespace std::string_literals;
    // The s suffix keeps the NUL: as a plain literal "\0" would convert to an empty string, and
    // the rows would test kCanonical unchanged or with nothing before it.
    for (const std::string& line : {kCanonical + "\0"s, kCanonical + "\0garbage"s, "\0"s + kCanonical}) {
        auto parsed = parse_ltr_frame(line);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), kCorruptLtrFrame);
    }
}

TEST(FrameWriter, WritesWhatTheGeneralWriterWrites) {
    std::string every_byte_below_0x20;
    for (char c = 0; c < 0x20; ++c) every_byte_below_0x20.push_back(c);
    // These texts cover the control characters, which must be escaped, and bytes that must stay as
    // they are, such as the slash, 0x7f and UTF-8 beyond ASCII. The last one starts with a long
    // run free of escapes, so a writer that copies in bigger steps must still stop at the first
    // byte that needs one.
    const std::string texts[] = {
        "",
        every_byte_below_0x20,
        "quote \" backslash \\ slash / del \x7f",
        "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
        std::string(kDigest),
        "a long run without anything to escape, longer than one word of eight bytes" + every_byte_below_0x20,
    };
    for (const std::string& text : texts) {
        // The same text fills the four string members, so the escaping is checked in each of them,
        // next to the largest version and sequence.
        const LtrFrame frame{text, 4294967295u, 18446744073709551615u, text, text, text};
        // The writer appends to what the string already holds. The prefix has seven characters,
        // which substr(7) below takes off again before reading back.
        std::string written = "prefix:";
        ASSERT_TRUE(append_ltr_frame_json(frame, written));
        EXPECT_EQ(written, "prefix:" + *test::reference_ltr_frame_json(frame));
        // What is written reads back to the same frame.
        EXPECT_EQ(*parse_ltr_frame(written.substr(7)), frame);
    }

    // The bad byte sits in the last member, when the others could already have been written. The
    // output must still be left as it was: a caller would otherwise keep half a line in its
    // buffer.
    const LtrFrame bad{std::string(kLtrFrameSchema), 1, 1, std::string(kDigest), "ok", "not \xff UTF-8"};
    std::string out = "unchanged";
    auto written = append_ltr_frame_json(bad, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), test::reference_ltr_frame_json(bad).error());
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(frame_digest(bad).error(), test::reference_ltr_frame_json(bad).error());
}

TEST(LtrAad, JoinsTheNineComponentsWithZeroBytes) {
    using namespace std::string_literals;
    // The sequence is written in decimal without padding, from one digit up to the twenty of
    // 2^64-1.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {1, "1"},
        {0, "0"},
        {42, "42"},
        {18446744073709551615u, "18446744073709551615"},
    };
    for (const auto& [sequence, decimal] : cases) {
        // Five fields and the four zero bytes between them make the nine components. The zero
        // bytes keep neighbours apart: without them sequence 4 before a digest starting with 23
        // would read the same as sequence 42 before one starting with 3.
        const std::string expected = "zvm.persist.ltr-frame.v1\0"s + std::string(kFounder) +
                                     "\0third-party-secrets\0"s + decimal + "\0"s + std::string(kDigest);
        const auto aad = ltr_aad(kFounder, kLtrLogLabel, sequence, kDigest);
        EXPECT_EQ(std::string(text_view(aad)), expected);
        // The buffer starts with 100 bytes of 0xAA, and the result for a one-digit sequence takes
        // 148. The call must therefore both overwrite the old bytes and set the size; anything
        // left over would change the data that the encryption authenticates.
        std::vector<std::uint8_t> reused(100, 0xAA);
        write_ltr_aad(reused, kFounder, kLtrLogLabel, sequence, kDigest);
        EXPECT_EQ(reused, aad);
    }
}

// A store's log on real files: appends through append_ltr_frame, edits by hand.
class LtrLogTest : public testing::Test {
protected:
    // The key is the same in each test, bytes 0x40 to 0x5f, so a test can decrypt what append has
    // sealed.
    LtrLogTest() {
        std::array<std::uint8_t, 32> raw{};
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0x40 + i);
        key_ = Key32(std::span<const std::uint8_t, 32>(raw));
    }

    // The fixture does not create this directory, so a test starts with a store that has no log at
    // all.
    fs::path root() const { return dir_ / "persist"; }
    // The date in the name follows from now_ and the counter from this being the day's first
    // segment. A test that moves now_ to another day has to look for another file.
    fs::path segment() const { return root() / "ltr" / "current" / "2026-03-09-00001.jsonl"; }

    Result<void> append(std::string_view payload) {
        return append_ltr_frame(root(), kFounder, key_, byte_view(payload), now_);
    }
    // Frame i of a new log carries {"event":i}. The function returns void because ASSERT_TRUE
    // needs that.
    void append_n(int n) {
        for (int i = 1; i <= n; ++i) ASSERT_TRUE(append("{\"event\":" + std::to_string(i) + "}"));
    }
    // Splits the segment at its line feeds and drops them. Meant for a segment that ends in a line
    // feed, as a finished append leaves it; `joined` puts the text together again.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = read_file_or_fail(segment());
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
    // Reads the log from its first frame. A failed ASSERT leaves just this helper, so a caller
    // looping over cases has to look at HasFailure itself.
    void expect_error(std::string_view expected) {
        auto frames = read_ltr_frames(root());
        ASSERT_FALSE(frames) << "expected " << expected;
        EXPECT_EQ(frames.error(), expected);
    }

    TempDir dir_;
    // Pins the zone to UTC, so that the day a time falls on does not depend on the machine's
    // setting.
    test::ScopedTimeZone zone_{"UTC0"};
    std::chrono::system_clock::time_point now_ = utc_time(2026, 3, 9, 12);
    Key32 key_;
};

TEST_F(LtrLogTest, AnEmptyStoreHasNoFramesAndStartsTheChainAtZero) {
    EXPECT_TRUE(read_ltr_frames(root())->empty());
    // A directory that exists but holds no .jsonl file counts as an empty log, just like a missing
    // one.
    fs::create_directories(root() / "ltr" / "current");
    write_file_or_fail(root() / "ltr" / "current" / "notes.txt", "not a log file");
    EXPECT_TRUE(read_ltr_frames(root())->empty());

    ASSERT_TRUE(append("{\"first\":true}"));
    ASSERT_TRUE(append("{\"second\":true}"));
    const auto frames = *read_ltr_frames(root());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].schema, kLtrFrameSchema);
    EXPECT_EQ(frames[0].version, 1u);
    EXPECT_EQ(frames[0].sequence, 1u);
    EXPECT_EQ(frames[0].previous_digest, kZeroDigest);
    EXPECT_EQ(frames[1].sequence, 2u);
    EXPECT_EQ(frames[1].previous_digest, sha256_hex(lines()[0]));  // the line as written, less its line feed

    // Each payload is sealed under its own place in the chain.
    for (const LtrFrame& f : frames) {
        // The additional data is rebuilt from the frame's own sequence and previous digest plus
        // the store's founder id. Decryption succeeds just when these match what was sealed, so a
        // frame cannot be opened under another founder id, as the last check shows.
        const auto aad = ltr_aad(kFounder, kLtrLogLabel, f.sequence, f.previous_digest);
        auto plain = decrypt(key_, aad, f.nonce_b64, f.ciphertext_b64);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->expose_text(), f.sequence == 1 ? "{\"first\":true}" : "{\"second\":true}");
        EXPECT_FALSE(decrypt(key_, ltr_aad("another founder", kLtrLogLabel, f.sequence, f.previous_digest),
                             f.nonce_b64, f.ciphertext_b64));
    }
}

TEST_F(LtrLogTest, ScanningVisitsEachVerifiedFrameAndEndsAtTheTip) {
    auto empty = scan_ltr_log(root());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->frames, 0u);
    EXPECT_EQ(empty->last_digest, kZeroDigest);

    append_n(3);
    std::vector<std::uint64_t> seen;
    // The callback gets frames in chain order, and the tip returned afterwards holds the count and
    // the digest that the next frame must name.
    auto tip = scan_ltr_log(root(), [&](LtrFrame& frame) { seen.push_back(frame.sequence); });
    ASSERT_TRUE(tip);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(tip->frames, 3u);
    EXPECT_EQ(tip->last_digest, sha256_hex(lines()[2]));

    // Frames before a break are visited; the pass still fails.
    const std::vector<std::string> l = lines();
    // Frame 3 now follows frame 1 but names the digest of frame 2. Frame 1 has been handed to the
    // callback by then, so what a callback gathers counts only once the scan has succeeded.
    write_file_or_fail(segment(), joined({l[0], l[2]}));
    seen.clear();
    auto broken = scan_ltr_log(root(), [&](LtrFrame& frame) { seen.push_back(frame.sequence); });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), kLtrChainBroken);
    EXPECT_EQ(seen, std::vector<std::uint64_t>{1});
}

TEST_F(LtrLogTest, TamperingIsCaught) {
    append_n(4);
    const std::vector<std::string> original = lines();
    // Changes the first character of the member's value. After the name come a quote, a colon and
    // a quote, hence the 3. Swapping A and B guarantees a real change whatever stood there.
    auto edit_char = [](std::string line, std::string_view member) {
        const std::size_t at = line.find(member) + member.size() + 3;
        line[at] = line[at] == 'A' ? 'B' : 'A';  // still Base64
        return line;
    };
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string_view error;
    };
    // An edited nonce or ciphertext is caught by the frame after it, whose previous digest no
    // longer fits, so these rows edit a frame that has a successor. The unsupported rows change
    // frame 2 and end there, which shows that the frame itself is refused. The line cut at 50
    // bytes still gets a line feed from `joined`, which makes it a damaged line and not an
    // unfinished tail.
    std::vector<Case> cases = {
        {"middle line deleted", {original[0], original[1], original[3]}, kLtrChainBroken},
        {"first line deleted", {original[1], original[2], original[3]}, kLtrChainBroken},
        {"two lines swapped", {original[0], original[2], original[1], original[3]}, kLtrChainBroken},
        {"line repeated", {original[0], original[1], original[1], original[2]}, kLtrChainBroken},
        {"nonce edited",
         {original[0], edit_char(original[1], "nonce_b64"), original[2], original[3]},
         kLtrChainBroken},
        {"ciphertext edited",
         {original[0], original[1], edit_char(original[2], "ciphertext_b64"), original[3]},
         kLtrChainBroken},
        {"version 2",
         {original[0], replaced(original[1], "\"version\":1", "\"version\":2")},
         kUnsupportedLtrFrame},
        {"other schema",
         {original[0], replaced(original[1], "ltr-frame.v1", "ltr-frame.v2")},
         kUnsupportedLtrFrame},
        {"line of spaces", {original[0], "   ", original[1]}, kCorruptLtrFrame},
        {"member repeated", {original[0], replaced(original[1], "{", "{\"version\":1,")}, kCorruptLtrFrame},
        {"cut short by a failed write", {original[0], original[1].substr(0, 50)}, kCorruptLtrFrame},
    };
    for (const Case& c : cases) {
        write_file_or_fail(segment(), joined(c.lines));
        expect_error(c.error);
        // Names the case that failed, since expect_error knows only the error it looked for.
        if (HasFailure()) FAIL() << c.what;
    }

    // Editing the last frame's sealed payload leaves the chain intact: only decryption notices.
    write_file_or_fail(
        segment(), joined({original[0], original[1], original[2], edit_char(original[3], "ciphertext_b64")}));
    const auto frames = read_ltr_frames(root());
    ASSERT_TRUE(frames);
    const LtrFrame& last = frames->back();
    // No later frame vouches for the last one, so its payload is guarded by the authenticated
    // decryption alone. A reader that needs the content must decrypt it and cannot rest on the
    // chain check.
    auto opened = decrypt(key_, ltr_aad(kFounder, kLtrLogLabel, last.sequence, last.previous_digest),
                          last.nonce_b64, last.ciphertext_b64);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kDecryptionFailed);

    // A failed read never rewrites the log; a failed append writes nothing.
    write_file_or_fail(segment(), joined({original[0], original[2]}));
    // An append verifies the log before it writes, so a broken chain is never extended.
    EXPECT_EQ(append("{}").error(), kLtrChainBroken);
    EXPECT_EQ(read_file_or_fail(segment()), joined({original[0], original[2]}));
}

TEST_F(LtrLogTest, VersionTwoIsUnsupportedEvenWithAnIntactChain) {
    // A hand-made frame 1 with version 2 and a correct previous digest.
    const LtrFrame frame{std::string(kLtrFrameSchema), 2,     1, std::string(kZeroDigest),
                         "AAECAwQFBgcICQoL",           "AAAA"};
    std::string line;
    // The writer puts down whatever version the frame holds; refusing version 2 is left to the
    // reading of the log.
    ASSERT_TRUE(append_ltr_frame_json(frame, line));
    fs::create_directories(segment().parent_path());
    write_file_or_fail(segment(), line + "\n");
    expect_error(kUnsupportedLtrFrame);
}

TEST_F(LtrLogTest, LineFormAndExtraMembersDoNotChangeTheChain) {
    append_n(3);
    std::vector<std::string> edited = lines();
    // Frame 2 rewritten with other spacing, member order and an extra member: frame 3 still follows.
    const LtrFrame second = *parse_ltr_frame(edited[1]);
    // Parsed, this line gives the same frame 2. Its compact form, and with it the digest that
    // frame 3 names, stays the same although hardly a byte of the line does.
    edited[1] = " { \"extra\" : [1, {\"x\": null}], \"ciphertext_b64\" : \"" + second.ciphertext_b64 +
                "\", \"nonce_b64\":\"" + second.nonce_b64 + "\", \"previous_digest\":\"" +
                second.previous_digest +
                "\",\"sequence\":2,\"version\":1,\"schema\":\"zvm.persist.ltr-frame.v1\"}\t";
    // Blank lines and CRLF line ends are accepted.
    write_file_or_fail(segment(), "\n" + edited[0] + "\r\n\r\n" + edited[1] + "\n\n" + edited[2] + "\r\n");
    auto frames = read_ltr_frames(root());
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ(frames->size(), 3u);
    EXPECT_EQ((*frames)[1], second);
    // The new frame must link to the end of the edited log, and the count of 4 shows that the
    // chain holds across the edits.
    ASSERT_TRUE(append("{\"event\":4}"));
    EXPECT_EQ(read_ltr_frames(root())->size(), 4u);
}

// A line that is almost the compact form (its members alone and in order) but for one detail is
// still hashed as its compact form: the next frame follows it.
TEST_F(LtrLogTest, LinesNearlyInCompactFormAreHashedInCompactForm) {
    append_n(3);
    const std::vector<std::string> original = lines();
    const std::string& second = original[1];
    // Works on frame 2's line and hides the function of the same name above. A search text that is
    // missing is reported by name before replace throws.
    auto replaced = [&](std::string_view what, std::string_view with) {
        std::string line = second;
        const std::size_t at = line.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        return line.replace(at, what.size(), with);
    };
    const std::string variants[] = {
        replaced(R"("sequence":)", R"("sequence": )"),          // white space after a colon
        replaced(R"("version")", R"("vers\u0069on")"),          // an escaped member name
        replaced(R"("schema":"zvm)", R"("schema":"\u007avm)"),  // an escaped character in a value
        replaced("ltr-frame", R"(ltr\u002dframe)"),             // another, further on
        second.substr(0, second.size() - 1) + " }",             // white space before the end
    };
    for (const std::string& line : variants) {
        // The variant stands in the middle, because it takes frame 3's previous digest to show
        // what frame 2 was hashed as.
        write_file_or_fail(segment(), original[0] + "\n" + line + "\n" + original[2] + "\n");
        auto frames = read_ltr_frames(root());
        ASSERT_TRUE(frames) << line << " " << frames.error();
        EXPECT_EQ(frames->size(), 3u) << line;
    }
}

TEST_F(LtrLogTest, AnUnfinishedLastLineOfTheNewestFileIsNotPartOfTheLog) {
    append_n(2);
    const std::vector<std::string> original = lines();
    const std::string whole = joined({original[0], original[1]});
    struct Case {
        const char* what;
        std::string tail;  // what a third append left behind when its write was cut short
    };
    // The second row repeats frame 2 in full: were it read as part of the log, its sequence would
    // break the chain, so success proves it was left out. The bytes e2 82 begin a three-byte
    // character, and such a tail must not turn into a read error.
    const Case cases[] = {
        {"half a frame", original[1].substr(0, 70)},
        {"a whole frame without its line feed", original[1]},
        {"a carriage return", "\r"},
        {"a character cut in two", "{\"schema\":\"\xE2\x82"},
        {"an opening brace", "{"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file_or_fail(segment(), whole + c.tail);
        auto frames = read_ltr_frames(root());
        ASSERT_TRUE(frames) << frames.error();
        EXPECT_EQ(frames->size(), 2u);
        auto tip = scan_ltr_log(root());
        ASSERT_TRUE(tip) << tip.error();
        EXPECT_EQ(tip->frames, 2u);
        EXPECT_EQ(tip->last_digest, sha256_hex(original[1]));
        // This counts the newest file's bytes up to and including its last line feed, which leaves
        // out the tail.
        EXPECT_EQ(tip->newest_whole_bytes, whole.size());
        EXPECT_EQ(read_file_or_fail(segment()), whole + c.tail);  // reading cuts nothing

        // The next append cuts the unfinished line off and takes its place in the chain.
        ASSERT_TRUE(append("{\"event\":3}"));
        const std::vector<std::string> now = lines();
        ASSERT_EQ(now.size(), 3u);
        EXPECT_EQ(joined({now[0], now[1]}), whole);
        EXPECT_EQ(parse_ltr_frame(now[2])->sequence, 3u);
        EXPECT_EQ(read_ltr_frames(root())->size(), 3u);
    }

    // Lines that end in a line feed are judged as ever, however the file ends.
    write_file_or_fail(segment(), joined({original[0], original[1].substr(0, 70)}) + original[1]);
    // The cut line here ends in a line feed, so it is judged and found corrupt, even though an
    // unfinished line follows it.
    expect_error(kCorruptLtrFrame);
    // One carriage return goes with the line feed as a CRLF end. The other stays behind as the
    // whole content of the line, which is not blank and not JSON. After a complete frame, as in
    // the next file, the same leftover is white space that JSON allows.
    write_file_or_fail(segment(), original[0] + "\n\r\r\n" + original[1]);  // a line holding one CR
    expect_error(kCorruptLtrFrame);
    write_file_or_fail(segment(),
                       original[0] + "\n" + original[1] + "\r\r\n");  // one CR dropped, one is space
    EXPECT_EQ(read_ltr_frames(root())->size(), 2u);
}

TEST_F(LtrLogTest, OnlyTheNewestFileMayEndInAnUnfinishedLine) {
    append_n(3);
    const std::vector<std::string> l = lines();
    const fs::path older = root() / "ltr" / "current" / "2026-03-08-00001.jsonl";
    // The last line of an older file counts without its line feed, as it always did.
    write_file_or_fail(older, l[0]);
    // The chain runs on across files: the first frame here names the digest of the older file's
    // one line, so that line has to count for this read to succeed.
    write_file_or_fail(segment(), joined({l[1], l[2]}));
    EXPECT_EQ(read_ltr_frames(root())->size(), 3u);
    // Cut short there, it is a damaged line like any other: reads and appends fail, nothing is cut.
    write_file_or_fail(older, l[0].substr(0, 60));
    expect_error(kCorruptLtrFrame);
    EXPECT_EQ(append("{}").error(), kCorruptLtrFrame);
    // Both files keep their bytes after the failed append. Cutting a tail is reserved for the
    // newest file, as frames after an older one depend on what it holds.
    EXPECT_EQ(read_file_or_fail(older), l[0].substr(0, 60));
    EXPECT_EQ(read_file_or_fail(segment()), joined({l[1], l[2]}));
}

TEST_F(LtrLogTest, AnAppendWhoseWriteFailsLeavesTheFileAsItWas) {
    append_n(2);
    const std::string before = read_file_or_fail(segment());
    {
        // Room for part of the next line only: the write stops midway, as on a full disk.
        test::FileSizeLimit limit(before.size() + 40);
        // The 40 bytes that fit are fewer than a frame needs, since the previous digest alone
        // takes 64. The size limit ends with this block, so the append further down has room
        // again.
        auto appended = append("{\"event\":3}");
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), "File too large");
    }
    // The part that did get written must be gone again, not just ignored by the next read.
    EXPECT_EQ(read_file_or_fail(segment()), before);
    ASSERT_TRUE(append("{\"event\":3}"));
    EXPECT_EQ(read_ltr_frames(root())->size(), 3u);
}

TEST_F(LtrLogTest, FilesAreReadInSegmentOrderWhereverTheyLie) {
    append_n(4);
    const std::vector<std::string> l = lines();
    const fs::path ltr = root() / "ltr";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<std::size_t>>> files;  // path under ltr/, frame lines
    };
    // The numbers pick frames by index, so {2, 3} means frames 3 and 4. A wrong file order puts a
    // later frame first and breaks the chain, which makes a successful read the proof of the
    // order. In the first row + sorts before 0 as text, while as counters 2 comes before 10.
    const Case cases[] = {
        {"counters, not names: +0010 sorts before 00002 as text",
         {{"current/2026-01-02-00002.jsonl", {0, 1}}, {"current/2026-01-02-+0010.jsonl", {2, 3}}}},
        {"counter 00002 before 00010",
         {{"current/2026-01-02-00010.jsonl", {2, 3}}, {"current/2026-01-02-00002.jsonl", {0, 1}}}},
        {"dates, whatever the folder",
         {{"zz/2026-01-01-00009.jsonl", {0}},
          {"current/2026-01-02-00001.jsonl", {1, 2}},
          {"a/b/2026-01-03-00001.JSONL", {}},
          {"2027-01-01-00001.jsonl", {3}}}},
        {"undated files by path",
         {{"aaa.jsonl", {0}}, {"current/2026-01-02-00001.jsonl", {1, 2}}, {"zzz.jsonl", {3}}}},
        {"days in calendar order across months and years",
         {{"current/2025-12-31-00001.jsonl", {0}},
          {"current/2026-01-01-00001.jsonl", {1}},
          {"current/2026-02-01-00001.jsonl", {2}},
          {"current/2026-10-01-00001.jsonl", {3}}}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty folder, since a file left from the case before would join
        // the chain.
        fs::remove_all(ltr);
        for (const auto& [name, indices] : c.files) {
            std::vector<std::string> picked;
            for (const std::size_t i : indices) picked.push_back(l[i]);
            fs::create_directories((ltr / name).parent_path());
            write_file_or_fail(ltr / name, joined(picked));
        }
        auto frames = read_ltr_frames(root());
        ASSERT_TRUE(frames) << c.what << ": " << frames.error();
        EXPECT_EQ(frames->size(), 4u) << c.what;
    }

    // A jsonl file with an undated name takes part in the chain: out of place, it breaks it.
    fs::remove_all(ltr);
    fs::create_directories(ltr / "current");
    write_file_or_fail(ltr / "current" / "2026-01-02-00001.jsonl", joined({l[0], l[1]}));
    // By path aaa.jsonl comes before current/, so frame 3 would open the log where frame 1 is
    // expected.
    write_file_or_fail(ltr / "aaa.jsonl", joined({l[2], l[3]}));
    expect_error(kLtrChainBroken);
}

TEST_F(LtrLogTest, LegacyFilesAreMigratedBeforeTheyAreRead) {
    append_n(3);
    const std::vector<std::string> l = lines();
    fs::remove(segment());
    // Two older layouts are laid out here: a folder per year, month and day, and a name with a
    // time in it. Both must end up as dated segments with counter 00001, and the emptied year
    // folder must go.
    const fs::path legacy = root() / "ltr" / "current" / "2026" / "01" / "02" / "third-party-secrets-1.jsonl";
    fs::create_directories(legacy.parent_path());
    write_file_or_fail(legacy, joined({l[0], l[1]}));
    write_file_or_fail(root() / "ltr" / "current" / "2026-01-03 - 10.30 - JSONL.jsonl", joined({l[2]}));
    // Reading is what sets off the migration, so a read can rename files and remove folders.
    auto frames = read_ltr_frames(root());
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ(frames->size(), 3u);
    EXPECT_TRUE(fs::exists(root() / "ltr" / "current" / "2026-01-02-00001.jsonl"));
    EXPECT_TRUE(fs::exists(root() / "ltr" / "current" / "2026-01-03-00001.jsonl"));
    EXPECT_FALSE(fs::exists(root() / "ltr" / "current" / "2026"));
}

TEST_F(LtrLogTest, ReadErrorsEndTheReadWithTheirText) {
    append_n(1);
    const std::string line = lines()[0];
    write_file_or_fail(segment(), line + "\n" + "\xff\n");
    // The byte 0xff is not valid UTF-8, and in a finished line that ends the read with the
    // system's error text instead of kCorruptLtrFrame. An unfinished tail is treated differently,
    // as the test with the character cut in two shows.
    expect_error("Invalid or incomplete multibyte or wide character");

    // A later append goes on in today's segment whatever day the earlier segments have.
    write_file_or_fail(segment(), line + "\n");
    // One second past midnight is the 10th in the pinned zone. The new segment must still link to
    // the last frame of the day before.
    now_ = utc_time(2026, 3, 10, 0, 0, 1);
    ASSERT_TRUE(append("{\"event\":2}"));
    EXPECT_TRUE(fs::exists(root() / "ltr" / "current" / "2026-03-10-00001.jsonl"));
    EXPECT_EQ(read_ltr_frames(root())->size(), 2u);
}

TEST_F(LtrLogTest, AppendsRollOverToTheNextSegmentOfTheDay) {
    append_n(1);
    const fs::path next = root() / "ltr" / "current" / "2026-03-09-00002.jsonl";
    std::string padded = read_file_or_fail(segment());
    // The file now has exactly the limit's size, so reaching the limit is enough to roll over. The
    // reader skips blank lines, which leaves the chain intact.
    padded.resize(kSegmentRollOverSize, '\n');  // blank lines fill the segment to its limit
    write_file_or_fail(segment(), padded);
    ASSERT_TRUE(append("{\"event\":2}"));
    EXPECT_TRUE(fs::exists(next));
    // The unchanged size shows that the new frame went wholly into the second file and was not
    // split between the two.
    EXPECT_EQ(fs::file_size(segment()), kSegmentRollOverSize);
    EXPECT_EQ(read_ltr_frames(root())->size(), 2u);
}

}  // namespace
}  // namespace zvm::install
