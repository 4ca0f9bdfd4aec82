/*
 * Checks that bring_to_rewritten_form leaves a manifest file in the one sorted, indented form that
 * base::dump_pretty_sorted gives, and reports where the next feature entry belongs. Each row
 * writes a manifest into its own temporary folder, makes the call, then compares the returned
 * offset, tail and stamp with the file now on disk. The first test is about when the file may stay
 * untouched, the second about the position reported for differently shaped manifests.
 */
#include "zvm_install/delivery/manifest_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// The frame is itself in the rewritten form: names sorted, two-space steps, no final line feed.
// Only the entry can therefore make a row differ. It starts at depth four, so its members need six
// spaces and its closing brace four.
std::string manifest_with(std::string_view entry) {
    return "{\n  \"features\": [\n    " + std::string(entry) +
           "\n  ],\n  \"schema\": \"zvm.install.features-manifest.v1\"\n}";
}

// A manifest whose bytes are the rewritten form is left as it is, file and all; any other is
// replaced by the rewritten form of its document. Entries in the writer's form and entries that
// differ from it in one token or one space, with what the general writer makes of each.
TEST(ManifestText, OnlyAManifestInTheWritersExactFormIsLeftAsItIs) {
    // The false rows are still valid JSON, but their text is not what the writer would print.
    // 18446744073709551615 is the largest unsigned 64-bit value and stays; one more no longer fits
    // an integer, so its text changes.
    const struct {
        std::string name;
        std::string entry;
        bool writers_form;
    } rows[] = {
        {"the writer's",
         "{\n      \"a\": 1,\n      \"b\": [\n        true,\n        null,\n        -12\n      ]\n    }",
         true},
        {"empty containers", "{\n      \"a\": {},\n      \"b\": [],\n      \"c\": \"\"\n    }", true},
        {"text beyond ASCII and DEL", "{\n      \"caf\u00e9\": \"\u2603 \x7f\"\n    }", true},
        {"a fraction", "{\n      \"a\": 1.5\n    }", true},
        {"a whole fraction", "{\n      \"a\": 1.0\n    }", true},
        {"the largest integer", "{\n      \"a\": 18446744073709551615\n    }", true},
        {"an escaped control, line feed and quote", "{\n      \"a\": \"\\u001f\\n\\\"\"\n    }", true},
        {"an escape in a name", "{\n      \"a\\\"b\": 1\n    }", true},
        {"an exponent", "{\n      \"a\": 1e2\n    }", false},
        {"minus zero", "{\n      \"a\": -0\n    }", false},
        {"past the largest integer", "{\n      \"a\": 18446744073709551616\n    }", false},
        {"an escaped slash", "{\n      \"a\": \"x\\/y\"\n    }", false},
        {"an escaped letter beyond ASCII", "{\n      \"a\": \"caf\\u00e9\"\n    }", false},
        {"an escaped control in capitals", "{\n      \"a\": \"\\u001F\"\n    }", false},
        {"names out of order", "{\n      \"b\": 1,\n      \"a\": 2\n    }", false},
        {"a name twice", "{\n      \"a\": 1,\n      \"a\": 2\n    }", false},
        {"one space short", "{\n     \"a\": 1\n    }", false},
        {"a space before a comma", "{\n      \"a\": 1 ,\n      \"b\": 2\n    }", false},
        {"compact", "{\"a\": [1, 2]}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir root;
        const fs::path path = root / "features-manifest.json";
        const std::string start = manifest_with(row.entry);
        test::write_file_or_fail(path, start);
        // Taken before the call, since an equal stamp afterwards is how the test tells an
        // untouched file from one replaced by the same bytes.
        const FileStamp before = file_stamp(path).value();
        const auto placed = bring_to_rewritten_form(path);
        ASSERT_TRUE(placed) << placed.error();
        const std::string now = test::read_file_or_fail(path);
        // The expected text comes from the starting document, not from the result. For a row
        // marked true it also proves the row, because the untouched file must equal the writer's
        // output.
        EXPECT_EQ(now, base::dump_pretty_sorted(base::parse_json(start).value()).value());
        EXPECT_EQ(file_stamp(path).value() == before, row.writers_form);
        // The stamp handed back must describe the file as it is after the call, even when it was
        // replaced.
        EXPECT_EQ(placed->stamp, file_stamp(path).value());
        EXPECT_FALSE(placed->features_empty);
        // The offset is that of the line feed before the closing bracket, just after the last
        // entry. Arrays inside an entry close at a deeper indent, so this pattern does not match
        // them.
        EXPECT_EQ(placed->features_end, now.rfind("\n  ]"));
        EXPECT_EQ(placed->tail, now.substr(placed->features_end));
    }
}

// Where an entry goes in a manifest of each shape, and what follows it.
TEST(ManifestText, TheEntryGoesBeforeTheArraysClose) {
    // An empty array prints as [] on one line, so its tail starts at the bracket itself; a filled
    // one starts at the line feed before it. Members are sorted first, which is why zz ends up in
    // the tail although it was written before features.
    const struct {
        std::string name;
        std::optional<std::string> start;  // nothing: no file
        std::string tail;
        bool features_empty;
    } rows[] = {
        {"no file", std::nullopt, "],\n  \"schema\": \"zvm.install.features-manifest.v1\"\n}", true},
        {"installer's", "{\n  \"schema\": \"zvm.install.features-manifest.v1\",\n  \"features\": []\n}\n",
         "],\n  \"schema\": \"zvm.install.features-manifest.v1\"\n}", true},
        {"members after features",
         R"({"zz": [1], "features": [{"x": 1}], "schema": "zvm.install.features-manifest.v1"})",
         "\n  ],\n  \"schema\": \"zvm.install.features-manifest.v1\",\n  \"zz\": [\n    1\n  ]\n}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir root;
        const fs::path path = root / "features-manifest.json";
        if (row.start) test::write_file_or_fail(path, *row.start);
        const auto placed = bring_to_rewritten_form(path);
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_EQ(placed->features_empty, row.features_empty);
        EXPECT_EQ(placed->tail, row.tail);
        // This read also covers the row without a file: the call must have created the manifest.
        const std::string now = test::read_file_or_fail(path);
        EXPECT_EQ(now.substr(placed->features_end), row.tail);
        EXPECT_EQ(test::mode_of(path), 0600u);
    }
}

}  // namespace
}  // namespace zvm::install
