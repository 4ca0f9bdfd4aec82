// Zip extraction on real files, with archives written by an independent zip writer (Python's
// zipfile, tests/support/make_zip.py) so that any name or link can be put in them.
#include "os/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kMakeZip = fs::path(ZVM_TEST_SOURCE_DIR) / "support" / "make_zip.py";
// Limits that no archive here comes near, unless a test says otherwise.
constexpr ExtractionLimits kRoomy{.max_total_bytes = std::uint64_t{1} << 30, .max_entries = 1000};

// Describes one file entry for the zip writer. The name goes through unchecked, so a test can ask
// for names that ordinary tools would not write.
Json file(std::string name, std::string data, int mode = 0644) {
    return {{"name", std::move(name)}, {"kind", "file"}, {"data", std::move(data)}, {"mode", mode}};
}
// The name is passed on as given, so callers add the trailing slash that marks a folder in a zip.
Json folder(std::string name, int mode = 0755) {
    return {{"name", std::move(name)}, {"kind", "dir"}, {"mode", mode}};
}
// The target is not resolved or checked here: it may be absolute, climb out of the folder or be
// far too long.
Json link(std::string name, std::string target) {
    return {{"name", std::move(name)}, {"kind", "symlink"}, {"target", std::move(target)}};
}

// Gives each test a temporary folder with the archive at its top and the extraction folder two
// levels down. A name that climbs one or two levels too far thus still lands inside the test
// folder, where strays() can find it: ../evil would end up in out, and a/b/../../../../evil beside
// the archive.
class ZipExtraction : public testing::Test {
protected:
    // Writes the archive and extracts it into a fresh folder "out/extract" inside the test folder.
    ExtractOutcome extract(const Json& entries, const ExtractionLimits& limits = kRoomy) {
        const fs::path archive = dir_ / "archive.zip";
        const auto made =
            test::run_program("/usr/bin/python3", {kMakeZip.string(), archive.string(), entries.dump()});
        // The ASSERT macros need a function that returns void, so a failure here is only recorded
        // and the function still runs on to return a value.
        EXPECT_EQ(made.status, 0) << made.err;
        // Removes out as a whole, not just the extraction folder, so that a table-driven test
        // starts each row without files left by the row before.
        fs::remove_all(out_);
        fs::create_directories(into_);
        auto outcome = extract_zip(archive, into_, limits);
        // The result has two levels: a false outcome means the call itself reported an error,
        // while a refused archive comes back as a value with a status and a reason.
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome ? *outcome : ExtractOutcome{};
    }

    // Every path under the test folder outside the extraction folder, besides the archive.
    std::vector<std::string> strays() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            // fs::relative resolves symbolic links on both sides, so an entry is named by where it
            // leads, and a temporary folder that is itself reached through a link still gives a
            // short relative path.
            const fs::path relative = fs::relative(entry.path(), dir_.path());
            if (relative == "archive.zip" || relative == "out" || relative == "out/extract") continue;
            // A match at position 0 means "starts with". The trailing slash matters: without it a
            // sibling such as out/extract-evil would be taken for extracted content and not be
            // reported.
            if (relative.string().rfind("out/extract/", 0) == 0) continue;
            found.push_back(relative.string());
        }
        return found;
    }

    // Must stay first: members are initialised in the order they are declared, and the two paths
    // below are built from this one.
    test::TempDir dir_;
    const fs::path out_ = dir_ / "out";
    const fs::path into_ = out_ / "extract";
};

// Resources has no folder entry of its own, so extraction has to create it for the files it holds.
// Both links stay inside the tree: Resources/up leads to ../Info.plist, which is
// Contents/Info.plist.
TEST_F(ZipExtraction, UnpacksFilesFoldersAndInsideLinksKeepingPermissionBits) {
    const ExtractOutcome outcome = extract(Json::array({
        folder("Zorvanmire Connector.app/"),
        folder("Zorvanmire Connector.app/Contents/"),
        folder("Zorvanmire Connector.app/Contents/MacOS/"),
        file("Zorvanmire Connector.app/Contents/MacOS/zvm-connector", "#!/bin/sh\necho connector\n", 0755),
        file("Zorvanmire Connector.app/Contents/Info.plist", "<plist/>\n", 0644),
        file("Zorvanmire Connector.app/Contents/Resources/readme.txt", "read me\n", 0600),
        link("Zorvanmire Connector.app/Contents/Current", "MacOS"),
        link("Zorvanmire Connector.app/Contents/Resources/up", "../Info.plist"),
        // Set-user-ID and sticky bits are dropped.
        file("Zorvanmire Connector.app/Contents/MacOS/setuid", "x", 04755),
    }));
    ASSERT_EQ(outcome.status, Extraction::extracted) << outcome.reason;
    EXPECT_EQ(outcome.reason, "");

    const fs::path contents = into_ / "Zorvanmire Connector.app" / "Contents";
    EXPECT_EQ(test::read_file_or_fail(contents / "MacOS" / "zvm-connector"), "#!/bin/sh\necho connector\n");
    EXPECT_EQ(test::mode_of(contents / "MacOS" / "zvm-connector"), 0755u);
    EXPECT_EQ(test::mode_of(contents / "Info.plist"), 0644u);
    EXPECT_EQ(test::mode_of(contents / "Resources" / "readme.txt"), 0600u);
    // Of the 04755 asked for, 04755 & 0777 = 0755 remains.
    EXPECT_EQ(test::mode_of(contents / "MacOS" / "setuid"), 0755u);
    // Reads the stored target itself, so a copy of the folder in the link's place would not pass.
    // The two checks after it then read files through the links.
    EXPECT_EQ(fs::read_symlink(contents / "Current"), "MacOS");
    EXPECT_EQ(test::read_file_or_fail(contents / "Current" / "zvm-connector"), "#!/bin/sh\necho connector\n");
    EXPECT_EQ(test::read_file_or_fail(contents / "Resources" / "up"), "<plist/>\n");
    EXPECT_TRUE(strays().empty());
}

TEST_F(ZipExtraction, ZipSlipArchivesAreRefusedAndWriteNothingOutside) {
    struct Case {
        const char* what;
        Json entries;
    };
    // Some rows climb by name alone; others have one entry make a link and a later one write
    // through it. In the row with here and out, the target here/.. looks harmless as text, since
    // the two parts cancel out, but on disk here is the extraction folder itself and .. is its
    // parent. The row with via never leaves the folder and is refused all the same: no file may be
    // written through an extracted link.
    const Case cases[] = {
        {"a name climbing out", Json::array({file("../evil", "x")})},
        {"a name climbing out from a folder", Json::array({file("app/../../evil", "x")})},
        {"a name climbing out deep", Json::array({file("a/b/../../../../evil", "x")})},
        {"an absolute name", Json::array({file((fs::path(dir_.path()) / "evil").string(), "x")})},
        {"a link to an absolute path",
         Json::array({link("app", dir_.path().string()), file("app/evil", "x")})},
        {"a link climbing out", Json::array({link("up", ".."), file("up/evil", "x")})},
        {"a link climbing out from a folder",
         Json::array({folder("a/"), link("a/up", "../.."), file("a/up/evil", "x")})},
        {"a link that descends then climbs",
         Json::array({link("here", "."), link("out", "here/.."), file("out/evil", "x")})},
        {"a file written through an inside link",
         Json::array({folder("real/"), link("via", "real"), file("via/evil", "x")})},
        {"an empty name", Json::array({file("", "x")})},
    };
    for (const Case& c : cases) {
        const ExtractOutcome outcome = extract(c.entries);
        EXPECT_EQ(outcome.status, Extraction::failed) << c.what;
        EXPECT_FALSE(outcome.reason.empty()) << c.what;
        EXPECT_EQ(strays(), std::vector<std::string>{}) << c.what;
        // The two places where climbing names would land: one level up is out, two levels up is
        // the test folder.
        EXPECT_FALSE(fs::exists(dir_ / "evil")) << c.what;
        EXPECT_FALSE(fs::exists(out_ / "evil")) << c.what;
    }
}

// Limits on what an archive unpacks to: entries of every kind count, and bytes count whether an
// entry declares them or only delivers them. Refused archives write nothing at all.
TEST_F(ZipExtraction, ArchivesBeyondTheLimitsAreRefusedBeforeAnythingIsWritten) {
    // Sized against a limit of 1200: 600 + 600 meets it exactly and passes, while 600 + 601 = 1201
    // goes one byte over.
    const Json zeros_600 = {{"name", "a"}, {"zeros", 600}};
    const Json zeros_601 = {{"name", "b"}, {"zeros", 601}};
    struct Case {
        const char* what;
        Json entries;
        ExtractionLimits limits;
        Extraction status;
    };
    // The limits are given in the order bytes, entries. A declared size counts even over little
    // data: 2147483649 is one more than 1 << 31, and a declared 601 after an entry of 600 makes
    // 1201. The opposite lie, 10 declared over 1 << 20 zeros with a limit of 1 << 16, shows only
    // when the content is measured. With a good entry in front of it, that measuring has to be
    // done before the first entry is written.
    const Case cases[] = {
        {"entries at the limit", Json::array({folder("d/"), file("d/a", "a"), link("l", "d")}), {1 << 20, 3},
         Extraction::extracted},
        {"one entry more (a folder counts)", Json::array({folder("d/"), file("d/a", "a"), link("l", "d"), folder("e/")}),
         {1 << 20, 3}, Extraction::too_many_entries},
        {"many entries", Json::array({{{"name", "e"}, {"data", ""}, {"copies", 500}}}), {1 << 20, 499},
         Extraction::too_many_entries},
        {"bytes at the limit", Json::array({zeros_600, {{"name", "b"}, {"zeros", 600}}}), {1200, 10},
         Extraction::extracted},
        {"one byte more", Json::array({zeros_600, zeros_601}), {1200, 10}, Extraction::too_large},
        {"a declared size beyond the limit, over little data",
         Json::array({{{"name", "a"}, {"zeros", 10}, {"declared_size", 2147483649u}}}),
         {std::uint64_t{1} << 31, 10}, Extraction::too_large},
        {"a declared size beyond what the entries before leave",
         Json::array({zeros_600, {{"name", "b"}, {"zeros", 10}, {"declared_size", 601}}}), {1200, 10},
         Extraction::too_large},
        {"a small declared size over a large content",
         Json::array({{{"name", "a"}, {"zeros", 1 << 20}, {"declared_size", 10}}}), {1 << 16, 10},
         Extraction::too_large},
        {"a small declared size over a large content, after an entry within the limits",
         Json::array({file("first", "written first if nothing measured"),
                      {{"name", "b"}, {"zeros", 1 << 20}, {"declared_size", 10}}}),
         {1 << 16, 10}, Extraction::too_large},
        {"a small declared size over a large stored content",
         Json::array({folder("d/"),
                      {{"name", "d/b"}, {"zeros", 1 << 17}, {"method", "stored"}, {"declared_size", 10}}}),
         {1 << 16, 10}, Extraction::too_large},
    };
    for (const Case& c : cases) {
        const ExtractOutcome outcome = extract(c.entries, c.limits);
        EXPECT_EQ(outcome.status, c.status) << c.what << ": " << outcome.reason;
        // Accepted rows leave their files in the extraction folder, so the checks for emptiness
        // apply to refused ones only.
        if (c.status == Extraction::extracted) continue;
        EXPECT_TRUE(fs::is_empty(into_)) << c.what;
        EXPECT_EQ(strays(), std::vector<std::string>{}) << c.what;
    }
}

// What macOS runs: ditto -x -k ARCHIVE FOLDER, each path one argument whatever it holds, and never
// an option.
TEST(DittoArguments, ExtractTheArchiveIntoTheFolder) {
    // Each path stays one element, with its spaces unquoted. A relative path gets ./ in front,
    // even one without a dash, so -rf.zip becomes ./-rf.zip and cannot be read as an option; an
    // absolute path already starts with a slash and is left as it is.
    const std::pair<std::pair<fs::path, fs::path>, std::vector<std::string>> cases[] = {
        {{"/tmp/release.zip", "/tmp/stage"}, {"-x", "-k", "/tmp/release.zip", "/tmp/stage"}},
        {{"/Users/a b/Down loads/r.zip", "/Users/a b/stage dir"},
         {"-x", "-k", "/Users/a b/Down loads/r.zip", "/Users/a b/stage dir"}},
        {{"-rf.zip", "-v"}, {"-x", "-k", "./-rf.zip", "./-v"}},
        {{"stage/r.zip", "out"}, {"-x", "-k", "./stage/r.zip", "./out"}},
    };
    for (const auto& [paths, expected] : cases) {
        EXPECT_EQ(ditto_extract_arguments(paths.first, paths.second), expected);
    }
}

// The layouts other zip writers use: zip64 records, data descriptors, stored entries.
TEST_F(ZipExtraction, ZipsInEveryLayoutAreExtracted) {
    // The same five entries go into every layout, so a difference in the result can come only from
    // the layout. The text after the 3000 equal letters shows that the compressed file is unpacked
    // to its last byte.
    const Json entries = Json::array({
        folder("app/"),
        file("app/deflated", std::string(3000, 'z') + "end", 0755),
        {{"name", "app/stored"}, {"data", "kept as is"}, {"method", "stored"}, {"mode", 0600}},
        file("app/empty", ""),
        link("app/current", "stored"),
    });
    // The zip writer takes either a bare list of entries or an object that holds the list under
    // "entries" beside options for the whole archive.
    const std::pair<const char*, Json> layouts[] = {
        {"plain", entries},
        {"zip64", {{"entries", entries}, {"zip64", true}}},
        {"data descriptors", {{"entries", entries}, {"data_descriptors", true}}},
        {"zip64 and data descriptors", {{"entries", entries}, {"zip64", true}, {"data_descriptors", true}}},
    };
    for (const auto& [what, request] : layouts) {
        // The folder is made anew for each layout, so the checks below cannot pass on files from
        // the one before.
        const ExtractOutcome outcome = extract(request);
        ASSERT_EQ(outcome.status, Extraction::extracted) << what << ": " << outcome.reason;
        EXPECT_EQ(test::read_file_or_fail(into_ / "app/deflated"), std::string(3000, 'z') + "end") << what;
        EXPECT_EQ(test::mode_of(into_ / "app/deflated"), 0755u) << what;
        EXPECT_EQ(test::read_file_or_fail(into_ / "app/stored"), "kept as is") << what;
        EXPECT_EQ(test::mode_of(into_ / "app/stored"), 0600u) << what;
        EXPECT_EQ(test::read_file_or_fail(into_ / "app/empty"), "") << what;
        EXPECT_EQ(fs::read_symlink(into_ / "app/current"), "stored") << what;
    }
}

// Offsets in an archive written by make_zip.py, found by the records' signatures (the test archives
// hold no such bytes elsewhere), and fields written into it.
std::size_t end_record(const std::string& zip) {
    // Searched from the back, because the end record is the last one in a zip. Callers use the
    // result as an offset without a check, so the archive must still hold the signature.
    return zip.rfind("PK\x05\x06");
}
// The first central header is also where the central directory begins, and the row with hidden
// bytes uses it as that.
std::size_t first_central_header(const std::string& zip) {
    return zip.find("PK\x01\x02");
}
void put(std::string& zip, std::size_t at, std::uint64_t value, int width) {
    // Zip fields are little-endian: the value 3 with a width of 2 is written as the bytes 03 00.
    // Bytes are overwritten in place, so the archive keeps its length, and at + width must not
    // pass its end.
    for (int i = 0; i < width; ++i) zip[at + i] = static_cast<char>(value >> (8 * i));
}
std::uint64_t get(const std::string& zip, std::size_t at, int width) {
    std::uint64_t value = 0;
    // Goes from the highest byte down: for the bytes 2C 01 it takes 0x01 first and ends with
    // 0x012C, which is 300. Without the cast to an unsigned byte, a char above 0x7F could be
    // negative and would set all the higher bits.
    for (int i = width; i-- > 0;) value = value << 8 | static_cast<std::uint8_t>(zip[at + i]);
    return value;
}

// Archives damaged or lying in every way the reader tells apart, each refused with its own text
// before anything is written.
TEST_F(ZipExtraction, DamagedArchivesAreRefusedWithTheirReasonAndWriteNothing) {
    // Entry a comes first, so its local header starts at offset 0 and the rows can use fixed
    // offsets into it: 6 for the flags, 8 for the method, 22 for the unpacked size and 30 for the
    // name. The name is one byte long, so the data starts at 31. Renaming or reordering the
    // entries breaks those rows.
    const Json two = Json::array({file("a", "hello hello hello"), file("b", "second")});
    // Adds options for the whole archive around the same two entries.
    const auto with = [&](Json options) {
        options["entries"] = two;
        return options;
    };
    // Changes fields of entry a only; b stays intact, so the reason has to name a.
    const auto one_with = [](Json fields) {
        Json entry = file("a", "hello hello hello");
        entry.update(fields);
        return Json::array({entry, file("b", "second")});
    };
    // Each archive is first written from request and then handed to damage as bytes. Lies that the
    // zip writer can tell itself, such as declared_size, are put in the request, with none as the
    // damage.
    struct Case {
        const char* what;
        Json request;
        std::function<void(std::string&)> damage;  // applied to the archive's bytes
        std::string reason;
    };
    const auto none = [](std::string&) {};
    const std::string not_a_zip = "not a zip archive: no end of central directory record";
    const std::string damaged_end = "damaged end of central directory record";
    const std::string damaged_directory = "damaged central directory";
    const std::string local_differs = "local header does not match the central directory: a";
    // In the end record, offset 4 holds the disk number, 8 and 10 the entry counts, 12 the
    // directory's size and 16 its offset. In the last zip64 row, 46 + 1 is the fixed part of a
    // central header plus the one-byte name, so the write replaces the id of the extra field, and
    // the sizes it carries can no longer be found.
    const Case cases[] = {
        {"an empty file", two, [](std::string& zip) { zip.clear(); }, not_a_zip},
        {"a file cut inside its central directory", two,
         [](std::string& zip) { zip.resize(first_central_header(zip) + 10); }, not_a_zip},
        {"a file cut inside its end record", two, [](std::string& zip) { zip.pop_back(); }, not_a_zip},
        {"the directory's offset past the end", two,
         [](std::string& zip) { put(zip, end_record(zip) + 16, zip.size(), 4); }, damaged_end},
        {"the directory's size past the end", two,
         [](std::string& zip) { put(zip, end_record(zip) + 12, 0x7FFFFFFF, 4); }, damaged_end},
        {"the directory ending before the end record", two,
         [](std::string& zip) { put(zip, end_record(zip) + 12, get(zip, end_record(zip) + 12, 4) - 1, 4); },
         damaged_end},
        {"a central header running past the directory", two,
         [](std::string& zip) {
             // Starting 4 bytes on skips the first header's own signature, so this finds the
             // second header. It is the last one, and the 40 bytes it then claims reach past the
             // end of the directory.
             const std::size_t second = zip.find("PK\x01\x02", first_central_header(zip) + 4);
             put(zip, second + 30, 40, 2);  // its extra field's length
         },
         damaged_directory},
        {"a central header without its signature", two,
         [](std::string& zip) { zip[first_central_header(zip) + 2] = 'X'; }, damaged_directory},
        {"fewer entries declared than the directory holds", two,
         [](std::string& zip) {
             // Both counts, for this disk and for the whole archive, are changed alike. They still
             // agree with each other, and only the directory, which holds two entries, contradicts
             // them.
             put(zip, end_record(zip) + 8, 1, 2);
             put(zip, end_record(zip) + 10, 1, 2);
         },
         damaged_directory},
        {"more entries declared than the directory holds", two,
         [](std::string& zip) {
             // Again both counts alike, now with a third entry that the directory does not have.
             put(zip, end_record(zip) + 8, 3, 2);
             put(zip, end_record(zip) + 10, 3, 2);
         },
         damaged_directory},
        {"an archive split across disks", two, [](std::string& zip) { put(zip, end_record(zip) + 4, 1, 2); },
         "archive split across several disks"},
        {"a local header offset pointing into the first entry", two,
         [](std::string& zip) { put(zip, first_central_header(zip) + 42, 1, 4); },
         "entry out of sequence: a"},
        {"bytes hidden between the entries and the directory", two,
         [](std::string& zip) {
             const std::string hidden = "PK\x03\x04, a local header that no central header lists";
             const std::size_t directory = first_central_header(zip);
             zip.insert(directory, hidden);
             // The directory has moved back by the length of the inserted bytes, so its offset is
             // corrected to match. The archive is then well formed but for the gap, which gets its
             // own reason.
             put(zip, end_record(zip) + 16, directory + hidden.size(), 4);
         },
         "archive holds bytes outside its entries"},
        {"a local header naming another entry", two, [](std::string& zip) { zip[30] = 'x'; }, local_differs},
        {"a local header declaring another size", two, [](std::string& zip) { put(zip, 22, 5, 4); },
         local_differs},
        {"a local header declaring another method", two, [](std::string& zip) { put(zip, 8, 0, 2); },
         local_differs},
        {"an unsupported compression method", one_with({{"declared_method", 12}}), none,
         "compression method 12 is not supported: a"},
        {"an encrypted entry", two,
         [](std::string& zip) {
             // The encryption flag is set in the local and the central header alike; set in one
             // only, the two would differ, and the row would no longer be about encryption alone.
             put(zip, 6, 1, 2);
             put(zip, first_central_header(zip) + 8, 1, 2);
         },
         "encrypted entry: a"},
        {"damaged compressed data", two,
         [](std::string& zip) {
             // The length comes from the central header, so that exactly the compressed bytes of a
             // are replaced and all later offsets stay right. A deflate stream starting with 0xFF
             // announces the reserved block type 3, so it is invalid from its first byte.
             const std::size_t compressed = get(zip, first_central_header(zip) + 20, 4);
             zip.replace(31, compressed, compressed, '\xff');
         },
         "damaged compressed data: a"},
        {"a CRC-32 that does not match", one_with({{"declared_crc", 1234}}), none, "CRC-32 mismatch: a"},
        {"a declared size above the data, within the limits", one_with({{"declared_size", 100}}), none,
         "unpacked size differs from the declared size: a"},
        {"a declared size below the data, within the limits", one_with({{"declared_size", 5}}), none,
         "unpacked size differs from the declared size: a"},
        {"a data descriptor that disagrees", with({{"data_descriptors", true}}),
         [](std::string& zip) {
             // The first descriptor in the file belongs to entry a. Its CRC-32 follows the four
             // signature bytes, and flipping one bit there is sure to change it.
             const std::size_t descriptor = zip.find("PK\x07\x08");
             zip[descriptor + 4] = static_cast<char>(zip[descriptor + 4] ^ 1);
         },
         "damaged data descriptor: a"},
        {"a zip64 locator pointing elsewhere", with({{"zip64", true}}),
         [](std::string& zip) { put(zip, zip.rfind("PK\x06\x07") + 8, 0, 8); }, damaged_end},
        {"an end record disagreeing with the zip64 end record", with({{"zip64", true}}),
         [](std::string& zip) { put(zip, end_record(zip) + 10, 3, 2); }, damaged_end},
        {"sizes escaped without a zip64 extra field", with({{"zip64", true}}),
         [](std::string& zip) { put(zip, first_central_header(zip) + 46 + 1, 0x7A7A, 2); },
         "damaged extra field: a"},
        {"a link target beyond 4096 bytes", Json::array({link("l", std::string(4097, 'a'))}), none,
         "link target longer than 4096 bytes: l"},
    };
    for (const Case& c : cases) {
        const fs::path archive = dir_ / "archive.zip";
        // The fixture's extract() is not used here, because the bytes have to be changed between
        // writing the archive and unpacking it.
        test::make_zip(archive, c.request);
        std::string zip = test::read_file_or_fail(archive);
        c.damage(zip);
        test::write_file_or_fail(archive, zip);
        fs::remove_all(out_);
        fs::create_directories(into_);
        const auto outcome = extract_zip(archive, into_, kRoomy);
        // Stops the test here rather than reading through an empty outcome below.
        ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
        EXPECT_EQ(outcome->status, Extraction::failed) << c.what;
        // Comparing the whole text shows that the intended check refused the archive and not some
        // other one that also happened to fail.
        EXPECT_EQ(outcome->reason, c.reason) << c.what;
        EXPECT_TRUE(fs::is_empty(into_)) << c.what;
        EXPECT_EQ(strays(), std::vector<std::string>{}) << c.what;
    }
}

TEST_F(ZipExtraction, AnArchiveReachedThroughALinkIsRefused) {
    // The archive behind the link is a good one, so the link is the only thing left to refuse.
    test::make_zip(dir_ / "real.zip", Json::array({file("a", "x")}));
    fs::create_symlink(dir_ / "real.zip", dir_ / "archive.zip");
    fs::create_directories(into_);
    const auto outcome = extract_zip(dir_ / "archive.zip", into_, kRoomy);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, Extraction::failed);
    // The system's own text for a link that may not be followed, passed on as the reason.
    EXPECT_EQ(outcome->reason, "Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_empty(into_));
}

TEST_F(ZipExtraction, WhatIsNotAZipFails) {
    test::write_file_or_fail(dir_ / "archive.zip", "this is not a zip archive");
    fs::create_directories(into_);
    const auto outcome = extract_zip(dir_ / "archive.zip", into_, kRoomy);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, Extraction::failed);

    // A path with no file behind it is reported like a bad archive: the call returns a value whose
    // status is failed, not an error.
    const auto missing = extract_zip(dir_ / "no-such.zip", into_, kRoomy);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, Extraction::failed);

    const auto no_folder = extract_zip(dir_ / "archive.zip", dir_ / "no-such-folder", kRoomy);
    ASSERT_TRUE(no_folder) << no_folder.error();
    EXPECT_EQ(no_folder->status, Extraction::failed);
}

}  // namespace
}  // namespace zvm::os
