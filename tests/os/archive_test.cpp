// Zip extraction on real files, with archives written by an independent zip writer (Python's
// zipfile, tests/support/make_zip.py) so that any name or link can be put in them.
#include "os/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kMakeZip = fs::path(ZVM_TEST_SOURCE_DIR) / "support" / "make_zip.py";
// Limits that no archive here comes near, unless a test says otherwise.
constexpr ExtractionLimits kRoomy{.max_total_bytes = std::uint64_t{1} << 30, .max_entries = 1000};

Json file(std::string name, std::string data, int mode = 0644) {
    return {{"name", std::move(name)}, {"kind", "file"}, {"data", std::move(data)}, {"mode", mode}};
}
Json folder(std::string name, int mode = 0755) {
    return {{"name", std::move(name)}, {"kind", "dir"}, {"mode", mode}};
}
Json link(std::string name, std::string target) {
    return {{"name", std::move(name)}, {"kind", "symlink"}, {"target", std::move(target)}};
}

class ZipExtraction : public testing::Test {
protected:
    // Writes the archive and extracts it into a fresh folder "out/extract" inside the test folder.
    ExtractOutcome extract(const Json& entries, const ExtractionLimits& limits = kRoomy) {
        const fs::path archive = dir_ / "archive.zip";
        const auto made =
            test::run_program("/usr/bin/python3", {kMakeZip.string(), archive.string(), entries.dump()});
        EXPECT_EQ(made.status, 0) << made.err;
        fs::remove_all(out_);
        fs::create_directories(into_);
        auto outcome = extract_zip(archive, into_, limits);
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome ? *outcome : ExtractOutcome{};
    }

    // Every path under the test folder outside the extraction folder, besides the archive.
    std::vector<std::string> strays() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            const fs::path relative = fs::relative(entry.path(), dir_.path());
            if (relative == "archive.zip" || relative == "out" || relative == "out/extract") continue;
            if (relative.string().rfind("out/extract/", 0) == 0) continue;
            found.push_back(relative.string());
        }
        return found;
    }

    test::TempDir dir_;
    const fs::path out_ = dir_ / "out";
    const fs::path into_ = out_ / "extract";
};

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
    EXPECT_EQ(test::mode_of(contents / "MacOS" / "setuid"), 0755u);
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
        EXPECT_FALSE(fs::exists(dir_ / "evil")) << c.what;
        EXPECT_FALSE(fs::exists(out_ / "evil")) << c.what;
    }
}

// Limits on what an archive unpacks to: entries of every kind count, and bytes count whether an
// entry declares them or only delivers them. Refused archives write nothing at all.
TEST_F(ZipExtraction, ArchivesBeyondTheLimitsAreRefusedBeforeAnythingIsWritten) {
    const Json zeros_600 = {{"name", "a"}, {"zeros", 600}};
    const Json zeros_601 = {{"name", "b"}, {"zeros", 601}};
    struct Case {
        const char* what;
        Json entries;
        ExtractionLimits limits;
        Extraction status;
    };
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
    };
    for (const Case& c : cases) {
        const ExtractOutcome outcome = extract(c.entries, c.limits);
        EXPECT_EQ(outcome.status, c.status) << c.what << ": " << outcome.reason;
        if (c.status == Extraction::extracted) continue;
        EXPECT_TRUE(fs::is_empty(into_)) << c.what;
        EXPECT_EQ(strays(), std::vector<std::string>{}) << c.what;
    }
}

// What macOS runs: ditto -x -k ARCHIVE FOLDER, each path one argument whatever it holds, and never
// an option.
TEST(DittoArguments, ExtractTheArchiveIntoTheFolder) {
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

TEST_F(ZipExtraction, WhatIsNotAZipFails) {
    test::write_file_or_fail(dir_ / "archive.zip", "this is not a zip archive");
    fs::create_directories(into_);
    const auto outcome = extract_zip(dir_ / "archive.zip", into_, kRoomy);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, Extraction::failed);

    const auto missing = extract_zip(dir_ / "no-such.zip", into_, kRoomy);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, Extraction::failed);

    const auto no_folder = extract_zip(dir_ / "archive.zip", dir_ / "no-such-folder", kRoomy);
    ASSERT_TRUE(no_folder) << no_folder.error();
    EXPECT_EQ(no_folder->status, Extraction::failed);
}

}  // namespace
}  // namespace zvm::os
