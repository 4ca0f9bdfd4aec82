#include "zvm_install/delivery/features_manifest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fileio.hpp"
#include "base/in_place_append.hpp"

#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

Json geonames_entry() {
    Json e = Json::object();
    e["version"] = "v00001";
    e["schema"] = "zvm.bootstrap.feature-admit.v1";
    e["listed_blobs"] = Json::array();
    e["feature_id"] = "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0";
    e["feature"] = "geonames";
    e["blob_id"] = "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0";
    e["blob_class"] = "feature";
    return e;
}

constexpr std::string_view kOneEntry = R"({
  "features": [
    {
      "blob_class": "feature",
      "blob_id": "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0",
      "feature": "geonames",
      "feature_id": "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0",
      "listed_blobs": [],
      "schema": "zvm.bootstrap.feature-admit.v1",
      "version": "v00001"
    }
  ],
  "schema": "zvm.install.features-manifest.v1"
})";

TEST(FeaturesManifest, EmptyManifestIsTheInstallersSixtyNineBytes) {
    test::TempDir root;
    const test::ScopedUmask open_mask(0);
    test::write_file_or_fail(features_manifest_path(root.path()), "a much longer earlier manifest .........");
    ::chmod(features_manifest_path(root.path()).c_str(), 0666);
    ASSERT_TRUE(write_empty_features_status(root.path()));
    EXPECT_EQ(test::read_file_or_fail(root / "features-manifest.json"), kEmptyFeaturesManifest);
    EXPECT_EQ(test::mode_of(root / "features-manifest.json"), 0600u);
}

TEST(FeaturesManifest, FirstAdmissionRewritesInSortedFormWithoutFinalLineFeed) {
    for (const bool installer_wrote_it : {false, true}) {
        SCOPED_TRACE(installer_wrote_it);
        test::TempDir root;
        const test::ScopedUmask open_mask(0);
        if (installer_wrote_it) {
            ASSERT_TRUE(write_empty_features_status(root.path()));
        }
        ASSERT_TRUE(record_inventory(root.path(), geonames_entry()));
        EXPECT_EQ(test::read_file_or_fail(features_manifest_path(root.path())), kOneEntry);
        EXPECT_EQ(test::mode_of(features_manifest_path(root.path())), 0600u);
        // Nothing else is left behind but the record that guards the next update, which names the
        // place of the next entry and no insertion to undo.
        EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
        const fs::path undo = undo_record_path(features_manifest_path(root.path()));
        const auto point = base::recorded_insertion_point(features_manifest_path(root.path()));
        ASSERT_TRUE(point);
        EXPECT_EQ(point->prefix_size, kOneEntry.rfind("\n  ]"));
        EXPECT_EQ(test::mode_of(undo), 0600u);
        ASSERT_TRUE(settle_features_manifest(root.path()));
        EXPECT_EQ(test::read_file_or_fail(features_manifest_path(root.path())), kOneEntry);
    }
}

TEST(FeaturesManifest, EntriesAppendUnchangedAndOtherMembersSurvive) {
    test::TempDir root;
    test::write_file_or_fail(features_manifest_path(root.path()),
                             R"({"zzz": {"b": 1, "a": 2}, "features": [{"x": 1}], "aaa": true,)"
                             R"( "schema": "zvm.install.features-manifest.v1"})");
    Json other = Json::object();
    other["schema"] = "zvm.bootstrap.feature-admit.v1";
    other["nested"] = Json{{"z", 1}, {"a", Json::array({"k"})}};
    ASSERT_TRUE(record_inventory(root.path(), other));
    ASSERT_TRUE(record_inventory(root.path(), other));  // no deduplication
    const auto manifest = parse_json(test::read_file_or_fail(features_manifest_path(root.path())));
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["aaa"], true);
    EXPECT_EQ((*manifest)["zzz"]["a"], 2);
    ASSERT_EQ((*manifest)["features"].size(), 3u);
    EXPECT_EQ((*manifest)["features"][0], Json({{"x", 1}}));
    EXPECT_EQ((*manifest)["features"][1], (*manifest)["features"][2]);
    EXPECT_EQ((*manifest)["features"][2]["nested"]["a"][0], "k");
    // Every object at every depth is written in name order.
    const std::string text = test::read_file_or_fail(features_manifest_path(root.path()));
    EXPECT_LT(text.find("\"aaa\""), text.find("\"features\""));
    EXPECT_LT(text.find("\"features\""), text.find("\"schema\": \"zvm.install"));
    EXPECT_LT(text.find("\"a\": ["), text.find("\"z\": 1"));
}

TEST(FeaturesManifest, BadManifestsAreReportedAndLeftUntouched) {
    const std::vector<std::tuple<std::string, std::string, std::string_view>> rows = {
        {"truncated", std::string(kOneEntry.substr(0, 40)), kFeaturesManifestCorrupt},
        {"empty file", "", kFeaturesManifestCorrupt},
        {"not an object", "[]", kFeaturesManifestSchemaMismatch},
        {"no schema", R"({"features": []})", kFeaturesManifestSchemaMismatch},
        {"schema a number", R"({"schema": 1, "features": []})", kFeaturesManifestSchemaMismatch},
        {"other schema", R"({"schema": "zvm.install.features-manifest.v2", "features": []})",
         kFeaturesManifestSchemaMismatch},
        {"no features", R"({"schema": "zvm.install.features-manifest.v1"})", kFeaturesManifestArrayMissing},
        {"features an object", R"({"schema": "zvm.install.features-manifest.v1", "features": {}})",
         kFeaturesManifestArrayMissing},
    };
    for (const auto& [name, content, error] : rows) {
        SCOPED_TRACE(name);
        test::TempDir root;
        test::write_file_or_fail(features_manifest_path(root.path()), content);
        const auto r = record_inventory(root.path(), geonames_entry());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
        EXPECT_EQ(test::read_file_or_fail(features_manifest_path(root.path())), content);
    }
}

// What another local process can put at the manifest's path. A manifest nested too deep is corrupt
// (and stays as it is, to be reported again), a link to a file elsewhere is refused with the
// reader's reason, and a FIFO or a link to a device is no manifest: the update replaces it. No file
// outside the install root changes.
TEST(FeaturesManifest, PlantedManifestsAreReadSafely) {
    test::TempDir outside;
    const std::string outside_text = std::string(kEmptyFeaturesManifest);
    test::write_file_or_fail(outside / "manifest.json", outside_text);
    const std::string deep = R"({"schema": "zvm.install.features-manifest.v1", "features": [)" +
                             std::string(200000, '[') + std::string(200000, ']') + "]}";
    const struct {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string error;  // empty: the update succeeds
    } rows[] = {
        {"deep", [&](const fs::path& at) { test::write_file_or_fail(at, deep); },
         "features-manifest is corrupt"},
        {"link to a manifest", [&](const fs::path& at) { fs::create_symlink(outside / "manifest.json", at); },
         "Too many levels of symbolic links"},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, ""},
        {"link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir root;
        const fs::path path = features_manifest_path(root.path());
        row.plant(path);
        const auto r = record_inventory(root.path(), geonames_entry());
        if (row.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(test::read_file_or_fail(path), kOneEntry);
            EXPECT_EQ(test::mode_of(path), 0600u);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        // Left as it was.
        if (row.name == "deep") {
            EXPECT_EQ(test::read_file_or_fail(path), deep);
        }
    }
    EXPECT_EQ(test::read_file_or_fail(outside / "manifest.json"), outside_text);
}

TEST(FeaturesManifest, FolderAtThePathIsNoManifestAndTheWriteFails) {
    test::TempDir root;
    fs::create_directory(features_manifest_path(root.path()));
    const auto r = record_inventory(root.path(), geonames_entry());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(features_manifest_path(root.path())));
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

// Entries of every shape a writer treats differently: nesting, empty containers, escapes, text
// beyond ASCII, numbers.
std::vector<Json> varied_entries() {
    std::vector<Json> entries;
    entries.push_back(geonames_entry());
    entries.push_back(Json::object());
    Json nested = Json::object();
    nested["z"] = Json::array({Json::object(), Json::array(), Json{{"b", 1}, {"a", Json::array({1, 2})}}});
    nested["a"] = "quote \" backslash \\ line\nfeed tab\t \u0001 caf\u00e9 \u2603";
    nested["m"] = Json{{"  \"features\": [", "\n  ]"}};
    entries.push_back(nested);
    Json numbers = Json::object();
    numbers["n"] = Json::array({0, -1, 18446744073709551615ULL, 1.5, true, false, nullptr});
    entries.push_back(numbers);
    return entries;
}

// Whatever the manifest held before, each update leaves exactly the bytes that serialising the
// whole document, with the entry added, gives; the first update reads the file, later ones build on
// what the one before wrote.
TEST(FeaturesManifest, UpdatesGiveTheBytesOfAWholeRewrite) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> starts = {
        {"no file", std::nullopt},
        {"installer's", std::string(kEmptyFeaturesManifest)},
        {"rewritten", std::string(kOneEntry)},
        {"members around features",
         R"({"zzz": {"b": [], "a": {}}, "features": [{"x": [1, {"y": 2}]}], "aaa": "\n  ]",)"
         R"( "schema": "zvm.install.features-manifest.v1"})"},
        {"members around an empty features",
         R"({"schema": "zvm.install.features-manifest.v1", "b": 1, "features": [], "a": [[]]})"},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        test::TempDir root;
        const fs::path path = features_manifest_path(root.path());
        Json expected = Json{{"schema", kFeaturesManifestSchema}, {"features", Json::array()}};
        if (start) {
            test::write_file_or_fail(path, *start);
            expected = parse_json(*start).value();
        }
        for (int round = 0; round < 2; ++round) {
            for (const Json& entry : varied_entries()) {
                ASSERT_TRUE(record_inventory(root.path(), entry));
                expected["features"].push_back(entry);
                ASSERT_EQ(test::read_file_or_fail(path), dump_pretty_sorted(expected).value());
            }
        }
    }
}

// The manifest an update builds on is the file as it is: one changed, replaced or removed by
// someone else since this process wrote it is read again.
TEST(FeaturesManifest, AChangeByAnotherWriterIsReadAgain) {
    Json foreign = Json::object();
    foreign["written_by"] = "someone else";
    const std::string replaced =
        R"({"schema": "zvm.install.features-manifest.v1", "features": [{"z": 0}, {"z": 1}]})";
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::optional<std::string> base;  // what the next update builds on; nothing: it fails
        std::string_view error;
    };
    const std::vector<Row> rows = {
        {"replaced atomically",
         [&](const fs::path& path) { ASSERT_TRUE(write_atomic_private(path, replaced)); }, replaced, ""},
        {"rewritten in place", [&](const fs::path& path) { test::write_file_or_fail(path, replaced); },
         replaced, ""},
        {"removed", [](const fs::path& path) { fs::remove(path); }, std::nullopt, ""},
        {"corrupted in place", [](const fs::path& path) { test::write_file_or_fail(path, "{\"schema\": "); },
         std::nullopt, kFeaturesManifestCorrupt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir root;
        const fs::path path = features_manifest_path(root.path());
        ASSERT_TRUE(record_inventory(root.path(), geonames_entry()));
        row.change(path);
        const auto r = record_inventory(root.path(), foreign);
        if (!row.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), row.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        Json expected = row.base ? parse_json(*row.base).value()
                                 : Json{{"schema", kFeaturesManifestSchema}, {"features", Json::array()}};
        expected["features"].push_back(foreign);
        EXPECT_EQ(test::read_file_or_fail(path), dump_pretty_sorted(expected).value());
    }
}

// Updates of two participants in turn each build on their own manifest.
TEST(FeaturesManifest, UpdatesOfTwoManifestsInTurnKeepEachWhole) {
    test::TempDir first, second;
    Json expected = Json{{"schema", kFeaturesManifestSchema}, {"features", Json::array()}};
    for (int i = 0; i < 3; ++i) {
        Json entry = Json{{"i", i}};
        ASSERT_TRUE(record_inventory(first.path(), entry));
        ASSERT_TRUE(record_inventory(second.path(), entry));
        expected["features"].push_back(entry);
    }
    for (const test::TempDir* root : {&first, &second}) {
        EXPECT_EQ(test::read_file_or_fail(features_manifest_path(root->path())),
                  dump_pretty_sorted(expected).value());
    }
}

// A process killed at any moment of an update leaves a manifest that, once settled (as the next
// update or the next Connector does first), is in the rewritten form and holds every entry of some
// completed update: the old one or the new one.
TEST(FeaturesManifest, SurvivesAKillDuringAnUpdate) {
    test::TempDir root;
    const fs::path path = features_manifest_path(root.path());
    ASSERT_TRUE(write_empty_features_status(root.path()));
    Json big = geonames_entry();
    // Long enough that a kill lands inside the write (four pages), short enough that the hundreds of
    // updates the rounds complete stay far below the manifest's size limit.
    big["padding"] = std::string(16 * 1024, 'p');
    // Every completed update makes the file longer.
    const auto manifest_size = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : off_t{0};
    };
    std::size_t entries = 0;
    int interrupted = 0;  // rounds whose kill came between an update's undo record and its end
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                if (!record_inventory(root.path(), big)) ::_exit(3);
            }
        }
        // Once the writer has completed an update it is busy with the next one; the kill lands at a
        // point of it that moves from round to round. Waiting for that first update, rather than a
        // fixed time, keeps the test meaningful on a slow or loaded machine.
        const off_t before = manifest_size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (manifest_size() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100 + 130 * round));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

        std::error_code no_record;
        if (fs::file_size(undo_record_path(path), no_record) > 0 && !no_record) ++interrupted;
        const auto settled = settle_features_manifest(root.path());
        ASSERT_TRUE(settled) << settled.error();
        const std::string bytes = test::read_file_or_fail(path);
        const auto manifest = parse_json(bytes);
        ASSERT_TRUE(manifest) << "round " << round << ": " << manifest.error();
        ASSERT_TRUE((*manifest)["features"].is_array());
        EXPECT_EQ(bytes, dump_pretty_sorted(*manifest).value()) << "round " << round;
        EXPECT_GE((*manifest)["features"].size(), entries);
        entries = (*manifest)["features"].size();
        // The next update goes on from whatever the killed one left.
        ASSERT_TRUE(record_inventory(root.path(), geonames_entry()));
        ++entries;
    }
    EXPECT_GT(entries, 40u);
    EXPECT_GT(interrupted, 0);
    const std::string bytes = test::read_file_or_fail(path);
    EXPECT_EQ(parse_json(bytes).value()["features"].size(), entries);
}

// An update that a crash interrupted halfway through its write is undone by the next update, which
// then builds on the manifest as it was.
TEST(FeaturesManifest, AnInterruptedUpdateIsUndoneBeforeTheNextOne) {
    test::TempDir root;
    const fs::path path = features_manifest_path(root.path());
    ASSERT_TRUE(record_inventory(root.path(), geonames_entry()));
    const std::string whole = test::read_file_or_fail(path);
    const std::size_t close = whole.rfind("\n  ]");
    const std::string inserted = ",\n    {\n      \"half\": ";
    // As a crash halfway through the write over the tail leaves it, in another process's stead.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    test::write_file_or_fail(undo_record_path(path), undo_record_for(st.st_ino, close, inserted,
                                                                     std::string_view(whole).substr(close)));
    {
        test::TempDir elsewhere;  // the process forgets this manifest: the next update reads it
        ASSERT_TRUE(record_inventory(elsewhere.path(), geonames_entry()));
    }
    test::write_file_or_fail(path, whole.substr(0, close) + inserted);  // in place: same inode

    Json next = Json{{"after", "crash"}};
    ASSERT_TRUE(record_inventory(root.path(), next));
    Json expected = parse_json(whole).value();
    expected["features"].push_back(next);
    EXPECT_EQ(test::read_file_or_fail(path), dump_pretty_sorted(expected).value());
}

// An entry that waits for its landing is written like any other; taken back, the manifest is the
// document it was, in the rewritten form; kept, the bytes of a whole rewrite with the entry. A
// process that dies with an entry pending leaves it to the next start, which keeps it only if the
// store's log grew past the count noted with it.
TEST(FeaturesManifest, APendingEntryStandsOnlyIfItsLandingReachedTheLog) {
    const Json entry = Json{{"landing", "pending"}};
    const std::vector<std::pair<std::string, std::string>> starts = {
        {"installer's", std::string(kEmptyFeaturesManifest)},
        {"rewritten", std::string(kOneEntry)},
    };
    constexpr std::uint64_t kFramesBefore = 5;
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        const Json document = parse_json(start).value();
        Json with_entry = document;
        with_entry["features"].push_back(entry);
        const std::string before = dump_pretty_sorted(document).value();
        const std::string after = dump_pretty_sorted(with_entry).value();
        struct Ending {
            std::string name;
            std::function<void(PendingInventory&)> end;  // in the process that wrote the entry
            std::optional<std::uint64_t> frames_at_start;
            std::string expected;
        };
        const std::vector<Ending> endings = {
            {"committed", [](PendingInventory& p) { ASSERT_TRUE(p.commit()); }, std::nullopt, after},
            {"taken back", [](PendingInventory& p) { ASSERT_TRUE(p.abort()); }, std::nullopt, before},
            {"crash, log as before", [](PendingInventory&) { ::_exit(0); }, kFramesBefore, before},
            {"crash, log grew", [](PendingInventory&) { ::_exit(0); }, kFramesBefore + 1, after},
            {"crash, no count", [](PendingInventory&) { ::_exit(0); }, std::nullopt, after},
        };
        for (const Ending& ending : endings) {
            SCOPED_TRACE(ending.name);
            test::TempDir root;
            const fs::path path = features_manifest_path(root.path());
            test::write_file_or_fail(path, start);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto pending = begin_inventory(root.path(), entry, kFramesBefore);
                if (!pending) ::_exit(2);
                ending.end(*pending);
                ::_exit(testing::Test::HasFailure() ? 3 : 0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_TRUE(settle_features_manifest(root.path(), ending.frames_at_start));
            EXPECT_EQ(test::read_file_or_fail(path), ending.expected);
            // The next update builds on what settling left.
            ASSERT_TRUE(record_inventory(root.path(), geonames_entry()));
            Json next = parse_json(ending.expected).value();
            next["features"].push_back(geonames_entry());
            EXPECT_EQ(test::read_file_or_fail(path), dump_pretty_sorted(next).value());
        }
    }
}

// The first update of a process goes on from the place and stamp the last update left in the undo
// record, without reading the manifest: a change that keeps the file's size and modification time
// goes unseen (the blind spot every stamp has), one that does not sends the update through a pass
// over the whole file.
TEST(FeaturesManifest, TheNextProcessGoesOnFromTheRecordedPoint) {
    for (const bool keep_stamp : {true, false}) {
        SCOPED_TRACE(keep_stamp);
        test::TempDir root;
        const fs::path path = features_manifest_path(root.path());
        ASSERT_TRUE(record_inventory(root.path(), geonames_entry()));
        ASSERT_TRUE(record_inventory(root.path(), geonames_entry()));
        {
            test::TempDir elsewhere;  // the process forgets this manifest, as a new one knows nothing
            ASSERT_TRUE(record_inventory(elsewhere.path(), geonames_entry()));
        }
        const FileStamp stamp = file_stamp(path).value();
        std::string bytes = test::read_file_or_fail(path);
        bytes[0] = 'X';  // no longer JSON, same size, same file
        {
            const UniqueFd fd(::open(path.c_str(), O_WRONLY));
            ASSERT_EQ(::pwrite(fd.get(), bytes.data(), 1, 0), 1);
        }
        if (keep_stamp) {
            const timespec times[2] = {{0, UTIME_OMIT},
                                       {static_cast<time_t>(stamp.modified_ns / 1'000'000'000),
                                        static_cast<long>(stamp.modified_ns % 1'000'000'000)}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        const auto r = record_inventory(root.path(), Json{{"n", 3}});
        if (keep_stamp) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(test::read_file_or_fail(path).starts_with("X\n  \"features\": ["));
            EXPECT_TRUE(
                test::read_file_or_fail(path).ends_with("\"n\": 3\n    }\n  ],\n  \"schema\": "
                                                        "\"zvm.install.features-manifest.v1\"\n}"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), kFeaturesManifestCorrupt);
            EXPECT_EQ(test::read_file_or_fail(path), bytes);
        }
    }
}

// A manifest has no size limit: one past what one read used to take (16 MiB) is updated to the bytes
// of a whole rewrite.
TEST(FeaturesManifest, AManifestPastSixteenMiBIsUpdated) {
    // Written out here rather than through the JSON writer, which would take longer than the update.
    std::string rewritten = "{\n  \"features\": [";
    for (int i = 0; i < 17; ++i) {
        rewritten += i == 0 ? "\n" : ",\n";
        rewritten += "    {\n      \"i\": " + std::to_string(i) + ",\n      \"padding\": \"" +
                     std::string(std::size_t{1} << 20, 'p') + "\"\n    }";
    }
    rewritten += "\n  ],\n  \"schema\": \"zvm.install.features-manifest.v1\"\n}";
    // The entry goes before the array's close, as kOneEntry's does.
    const std::size_t close = rewritten.rfind("\n  ]");
    const std::size_t element = kOneEntry.find("\n    {");
    const std::string expected = rewritten.substr(0, close) + "," +
                                 std::string(kOneEntry.substr(element, kOneEntry.rfind("\n  ]") - element)) +
                                 rewritten.substr(close);
    test::TempDir root;
    const fs::path path = features_manifest_path(root.path());
    test::write_file_or_fail(path, rewritten);
    ASSERT_GT(fs::file_size(path), std::uintmax_t{16} << 20);
    ASSERT_TRUE(record_inventory(root.path(), geonames_entry()));
    EXPECT_EQ(test::read_file_or_fail(path), expected);
}

// One value larger than a manifest's reader takes whole (only a planted file holds one) is refused
// with its text, and the file stays as it is.
TEST(FeaturesManifest, AValueBeyondTheLimitIsRefused) {
    test::TempDir root;
    const fs::path path = features_manifest_path(root.path());
    const std::string planted = R"({"schema": "zvm.install.features-manifest.v1", "features": [], "x": ")" +
                                std::string(kFeaturesManifestValueLimit, 'x') + "\"}";
    test::write_file_or_fail(path, planted);
    const auto r = record_inventory(root.path(), geonames_entry());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "features-manifest holds a value larger than 67108864 bytes");
    EXPECT_EQ(fs::file_size(path), planted.size());
}

}  // namespace
}  // namespace zvm::install
