/*
 * Runs tables of entry names, link targets and sizes through the extraction rules and compares
 * each verdict with the expected one. The two name checks depend on their arguments alone, while
 * an ExtractionRules object keeps state: an entry is admitted first, and the link targets and
 * sizes given after it are judged and reported against that entry. Byte and entry totals run on
 * from one entry to the next, so each count starts from a new object. A refusal carries a status
 * and a text.
 */
#include "os/extraction_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zvm::os {
namespace {

using namespace std::string_view_literals;

// The check goes by whole path components: "..a" and "a/..." are ordinary names, but a component
// that is exactly ".." refuses the name even where it would not leave the folder, as in "a/../b".
// Names for the folder itself, such as "." and "./", are refused too.
TEST(IsInsideName, RelativeNamesWithoutClimbingOrNul) {
    // The sv suffix keeps bytes after a NUL in the view. Without it "a\0" would shrink to "a",
    // which is a valid name.
    const std::pair<std::string_view, bool> cases[] = {
        {"a", true},
        {"a/", true},
        {"a/b/c", true},
        {"./a", true},
        {"a//b", true},
        {"..a", true},
        {"a..", true},
        {"a/...", true},
        {"", false},
        {".", false},
        {"./", false},
        {"/", false},
        {"/a", false},
        {"..", false},
        {"../a", false},
        {"a/..", false},
        {"a/../b", false},
        {"a/b/..", false},
        // Cut at its NUL byte, as C strings are, this name is "..".
        {"..\0x"sv, false},
        {"a\0"sv, false},
    };
    for (const auto& [name, inside] : cases) {
        EXPECT_EQ(is_inside_name(name), inside) << '"' << name << '"';
    }
}

// A target is followed from the folder that holds the link, so the depth of the entry sets how far
// it may climb. "d/e/l" lies two folders down: "../../a" ends at the top and passes, "../../../a"
// goes one higher and fails. The leading "." of "./d/l" adds no depth.
TEST(IsInsideLink, TargetsClimbingNoHigherThanTheFolder) {
    const struct {
        std::string_view entry;
        std::string_view target;
        bool inside;
    } cases[] = {
        {"l", "a", true},
        {"l", "a/b", true},
        {"l", ".", true},
        {"l", "..", false},
        {"l", "../a", false},
        {"d/l", "..", true},
        {"d/l", "../a", true},
        {"d/l", "../..", false},
        {"./d/l", "../..", false},
        {"d/e/l", "../../a", true},
        {"d/e/l", "../../../a", false},
        {"d/l", "a/..", false},   // descends, then climbs: "a" may itself be a link
        {"d/l", "./../a", true},  // "." is no step down
        {"l", "", false},
        {"l", "/etc", false},
        {"d/l", "a\0/../../.."sv, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_inside_link(c.entry, c.target), c.inside) << c.entry << " -> " << c.target;
    }
}

// The first refusal of each kind, with its status and its whole text.
TEST(ExtractionRules, RefusesNamesKindsAndLinksWithTheirTexts) {
    const struct {
        std::string_view name;
        EntryKind kind;
        std::string_view link_target;  // admitted when not empty
        Extraction status;
        std::string reason;
    } cases[] = {
        {"a", EntryKind::file, "", Extraction::extracted, ""},
        {"../a", EntryKind::file, "", Extraction::failed, "entry outside the folder: ../a"},
        {"/a", EntryKind::folder, "", Extraction::failed, "entry outside the folder: /a"},
        {"fifo", EntryKind::other, "", Extraction::failed, "entry that is not a file, folder or link: fifo"},
        {"l", EntryKind::link, "..", Extraction::failed, "link leading outside the folder: l"},
        {"d/l", EntryKind::link, "..", Extraction::extracted, ""},
    };
    for (const auto& c : cases) {
        // New rules for each case, so no earlier entry counts towards the limits or lends its name
        // to a message.
        ExtractionRules rules({.max_total_bytes = 10, .max_entries = 10});
        Admission admitted = rules.admit_entry(c.name, c.kind);
        // The link target is passed without the entry's name, because the rules remember the entry
        // just admitted. That is why ".." fails for "l" and passes for "d/l".
        if (admitted && !c.link_target.empty()) admitted = rules.admit_link_target(c.link_target);
        // An admission becomes an outcome with an empty reason, so the same two comparisons serve
        // admitted and refused cases.
        const ExtractOutcome outcome =
            admitted ? ExtractOutcome{Extraction::extracted, {}} : admitted.error();
        EXPECT_EQ(outcome.status, c.status) << c.name;
        EXPECT_EQ(outcome.reason, c.reason) << c.name;
    }

    ExtractionRules rules({.max_total_bytes = 10, .max_entries = 10});
    ASSERT_TRUE(rules.admit_entry("h", EntryKind::file));
    EXPECT_TRUE(rules.admit_hard_link_target("a/b"));
    const Admission hard = rules.admit_hard_link_target("../b");
    ASSERT_FALSE(hard);
    // The text names the entry being unpacked, "h", and not the target that was refused.
    EXPECT_EQ(hard.error().reason, "hard link to outside the folder: h");
}

// Folders, files and links count alike. The byte limit of zero refuses none of them, since no size
// is declared or unpacked here.
TEST(ExtractionRules, CountsEveryEntryUpToTheLimit) {
    ExtractionRules rules({.max_total_bytes = 0, .max_entries = 3});
    EXPECT_TRUE(rules.admit_entry("d/", EntryKind::folder));
    EXPECT_TRUE(rules.admit_entry("d/a", EntryKind::file));
    EXPECT_TRUE(rules.admit_entry("l", EntryKind::link));
    const Admission fourth = rules.admit_entry("e", EntryKind::file);
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().status, Extraction::too_many_entries);
    EXPECT_EQ(fourth.error().reason, "too many entries");
}

// Each entry counts its declared size, and its unpacked bytes as far as they go beyond it; the
// total may reach the limit, not pass it.
TEST(ExtractionRules, CountsDeclaredAndUnpackedBytesAgainstTheLimit) {
    struct Step {
        std::string_view entry;  // a new entry when not empty
        std::uint64_t declared;  // admitted first when not zero
        std::uint64_t unpacked;  // then admitted in one block
    };
    const struct {
        const char* what;
        // An entry adds the larger of its two sizes. With a limit of 100, 60 and then 40 fit
        // exactly, while 60 and then 41 make 101. An entry of 90 declared and 10 unpacked still
        // adds 90, so 11 more bytes in the next one are refused.
        std::vector<Step> steps;
        std::string refused_at;  // empty: every step admitted
    } cases[] = {
        {"declared, then as much unpacked", {{"a", 100, 100}}, ""},
        {"declared exactly what is left", {{"a", 60, 60}, {"b", 40, 40}}, ""},
        {"declared a byte more than is left", {{"a", 60, 60}, {"b", 41, 0}}, "b"},
        {"declared little, unpacked up to the limit", {{"a", 1, 100}}, ""},
        {"declared little, unpacked beyond the limit", {{"a", 1, 101}}, "a"},
        {"unpacked less than declared still counts the declaration", {{"a", 90, 10}, {"b", 0, 11}}, "b"},
        {"nothing declared, unpacked beyond what is left", {{"a", 0, 50}, {"b", 0, 51}}, "b"},
        {"a declaration near the 64-bit limit", {{"a", UINT64_MAX, 0}}, "a"},
        {"unpacked near the 64-bit limit", {{"a", 0, UINT64_MAX}}, "a"},
    };
    for (const auto& c : cases) {
        ExtractionRules rules({.max_total_bytes = 100, .max_entries = 10});
        std::string refused_at;
        for (const Step& step : c.steps) {
            ASSERT_TRUE(rules.admit_entry(step.entry, EntryKind::file)) << c.what;
            Admission admitted = rules.admit_declared_size(step.declared);
            // Unpacked bytes are tried only after the declaration passed, so the error checked
            // below is the first refusal of the step.
            if (admitted && step.unpacked != 0) admitted = rules.admit_unpacked(step.unpacked);
            if (!admitted) {
                EXPECT_EQ(admitted.error().status, Extraction::too_large) << c.what;
                EXPECT_EQ(admitted.error().reason,
                          "entries unpack beyond the limit at " + std::string(step.entry))
                    << c.what;
                refused_at = step.entry;
                // Later steps are not run after a refusal, so refused_at keeps the entry that
                // caused it.
                break;
            }
        }
        EXPECT_EQ(refused_at, c.refused_at) << c.what;
    }
}

// Unpacked bytes arriving in many blocks count once each, never twice against the declaration.
TEST(ExtractionRules, CountsUnpackedBlocksOnce) {
    ExtractionRules rules({.max_total_bytes = 100, .max_entries = 10});
    ASSERT_TRUE(rules.admit_entry("a", EntryKind::file));
    ASSERT_TRUE(rules.admit_declared_size(30));
    // The first three blocks use up the 30 declared bytes and add nothing. The other seven add 70,
    // which brings the total to exactly 100. Counting blocks on top of the declaration would give
    // 130 and refuse one early.
    for (int block = 0; block < 10; ++block) ASSERT_TRUE(rules.admit_unpacked(10)) << block;
    // This byte would make the total 101.
    EXPECT_FALSE(rules.admit_unpacked(1));
}

}  // namespace
}  // namespace zvm::os
