/*
 * Checks which signed release version may be installed. is_older compares dotted numbers, and
 * check applies one of two rules: a requested version must equal the signed one as text, and with
 * no request the signed version must not be older than the installer. Signed versions are escaped
 * before they appear in an error.
 */
#include "zvm_install/release/release_version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zvm::install::release_version {
namespace {

std::string outcome_of(const std::optional<std::string>& signed_version, const std::optional<std::string>& requested,
                       std::string_view installer = "0.1.0") {
    const auto checked = check(signed_version, requested, installer);
    return checked ? "ok" : checked.error();
}

TEST(ReleaseVersion, DottedNumbersCompareComponentByComponent) {
    struct Row {
        const char* version;
        const char* than;
        bool older;
    };
    // Components compare as numbers, so 0.9.9 is older than 0.10.0, and missing ones count as
    // zero, so 0.1 equals 0.1.0. The largest 64-bit value, 18446744073709551615, still parses; one
    // more overflows and counts as older.
    const Row rows[] = {
        {"0.0.9", "0.1.0", true},   {"0.1.0", "0.1.0", false}, {"0.1", "0.1.0", false},
        {"0.1.0.0", "0.1", false},  {"0.9.9", "0.10.0", true}, {"0.10.0", "0.9.9", false},
        {"1", "0.99.99", false},    {"0.1.0", "0.1.1", true},  {"007.1", "7.0.9", false},
        // Not dotted numbers: cannot be shown to be as new, so older.
        {"", "0.1.0", true},        {"0.2.0-beta", "0.1.0", true}, {"v0.2.0", "0.1.0", true},
        {"0..2", "0.1.0", true},    {"0.2.", "0.1.0", true},   {".2", "0.1.0", true},
        {"0.2.0\n", "0.1.0", true}, {"18446744073709551616", "0.1.0", true},
        {"18446744073709551615", "0.1.0", false},
    };
    for (const Row& row : rows) EXPECT_EQ(is_older(row.version, row.than), row.older) << row.version << " " << row.than;
}

TEST(ReleaseVersion, ANamedVersionMustBeTheSignedOneElseItMustNotBeOlderThanTheInstaller) {
    EXPECT_EQ(outcome_of("1.2.3", "1.2.3"), "ok");
    EXPECT_EQ(outcome_of("0.0.1", "0.0.1"), "ok");  // naming an older release installs it
    EXPECT_EQ(outcome_of("1.2.2", "1.2.3"), "release manifest version 1.2.2 is not the requested 1.2.3");
    // Equal as numbers but not as text, so it is refused.
    EXPECT_EQ(outcome_of("1.2.3.0", "1.2.3"), "release manifest version 1.2.3.0 is not the requested 1.2.3");
    // A missing signed version prints as empty text, which leaves two spaces in a row.
    EXPECT_EQ(outcome_of(std::nullopt, "1.2.3"), "release manifest version  is not the requested 1.2.3");

    EXPECT_EQ(outcome_of("0.1.0", std::nullopt), "ok");
    EXPECT_EQ(outcome_of("0.2.0", std::nullopt), "ok");
    EXPECT_EQ(outcome_of("0.0.9", std::nullopt),
              "release version 0.0.9 is older than this installer (0.1.0); name the version to install it");
    EXPECT_EQ(outcome_of(std::nullopt, std::nullopt),
              "release version  is older than this installer (0.1.0); name the version to install it");
    EXPECT_EQ(outcome_of("1.0", std::nullopt, "1.0.1"),
              "release version 1.0 is older than this installer (1.0.1); name the version to install it");
}

TEST(ReleaseVersion, TheSignedVersionIsEscapedInTheTexts) {
    EXPECT_EQ(outcome_of("0.0.1\nremake=done\x1b[2J", std::nullopt),
              "release version 0.0.1\\x0aremake=done\\x1b[2J is older than this installer (0.1.0); name the "
              "version to install it");
    // The backslash is escaped too, as \x5c, so a version that literally contains "\x0d" cannot be
    // mistaken for an escaped carriage return.
    EXPECT_EQ(outcome_of("1.2.3\r\\", "1.2.3"), "release manifest version 1.2.3\\x0d\\x5c is not the requested 1.2.3");
}

}  // namespace
}  // namespace zvm::install::release_version
