/*
 * Checks how the installer turns its command line into a request. The parse helper feeds words and
 * an executable name to parse_request, and is<T> asks which kind of request came out. Three
 * outcomes are kept apart: a recognised request, an Invalid request for words that do not fit, and
 * an error for a count that cannot be read. The executable name matters only when there are no
 * words.
 */
#include "zvm_install/installer/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/installer_usage.hpp"

namespace zvm::install::cli {
namespace {

// The default name is not the bundle's, so an empty argument list is Invalid unless a test passes
// another name.
Result<Request> parse(std::vector<std::string_view> args,
                      std::optional<std::string_view> exe = "zvm-connector-installer") {
    return parse_request(args, exe);
}

// An error result gives false for every T, so is<Invalid> also shows that parsing did not end in
// an error.
template <class T>
bool is(const Result<Request>& r) {
    return r && std::holds_alternative<T>(*r);
}

TEST(Usage, IsTheEighteenLinesOfTheHelpText) {
    EXPECT_EQ(kUsage, test::kInstallerUsage);
    // Counting newlines gives 18 only if the last line ends with one too.
    EXPECT_EQ(std::count(test::kInstallerUsage.begin(), test::kInstallerUsage.end(), '\n'), 18);
}

TEST(ParseCount, AcceptsPlainDecimalsWithOneOptionalPlus) {
    // Leading zeros do not count towards overflow: the long run of them still gives 12. The
    // largest value accepted is 4294967295, which is 2^32 - 1.
    const std::pair<std::string_view, std::uint32_t> good[] = {
        {"0", 0},
        {"+0", 0},
        {"1", 1},
        {"+3", 3},
        {"007", 7},
        {"000000000000000000012", 12},
        {"4294967295", 4294967295u},
        {"+4294967295", 4294967295u},
    };
    for (const auto& [text, value] : good) {
        auto count = parse_count(text);
        ASSERT_TRUE(count) << text;
        EXPECT_EQ(*count, value) << text;
    }
    // A minus sign is refused even for "-0". One number is just past 32 bits and the next exceeds
    // 64 bits as well, so overflow has to be caught in a wider type too.
    for (std::string_view text :
         {"", "+", "-", "-1", "-0", "++3", "+-3", "4294967296", "99999999999999999999", "3x", "x3", " 3",
          "3 ", "3.0", "1e3", "0x10", "\xd9\xa3" /* Arabic-Indic 3 */}) {
        auto count = parse_count(text);
        ASSERT_FALSE(count) << text;
        EXPECT_EQ(count.error(), kCountNotPositiveInteger) << text;
    }
}

TEST(ParseRequest, WordsMatchExactlyByPosition) {
    EXPECT_TRUE(is<Help>(parse({"help"})));
    EXPECT_TRUE(is<Help>(parse({"--help"})));
    EXPECT_TRUE(is<Help>(parse({"-h"})));
    EXPECT_TRUE(is<Install>(parse({"install"})));
    EXPECT_TRUE(is<Install>(parse({"platform-install"})));
    EXPECT_TRUE(is<Uninstall>(parse({"uninstall"})));
    EXPECT_TRUE(is<Uninstall>(parse({"platform-uninstall"})));
    EXPECT_TRUE(is<RunService>(parse({"platform-service"})));
    EXPECT_TRUE(is<RemakeLocal>(parse({"remake"})));
    EXPECT_TRUE(is<Publish>(parse({"zvm-info-publish"})));
    // Publishing takes one optional further word of any content; a second one makes the request
    // invalid.
    EXPECT_TRUE(is<Publish>(parse({"zvm-info-publish", "anything at all"})));

    auto latest = parse({"remake", "from-zvm-info"});
    ASSERT_TRUE(is<RemakeFromZvmInfo>(latest));
    EXPECT_EQ(std::get<RemakeFromZvmInfo>(*latest).version, std::nullopt);
    auto pinned = parse({"remake", "from-zvm-info", "1.2.3"});
    ASSERT_TRUE(is<RemakeFromZvmInfo>(pinned));
    EXPECT_EQ(std::get<RemakeFromZvmInfo>(*pinned).version, "1.2.3");
    auto notarize = parse({"macos-notarize", "/tmp/release.zip"});
    ASSERT_TRUE(is<Notarize>(notarize));
    EXPECT_EQ(std::get<Notarize>(*notarize).zip, "/tmp/release.zip");
    auto add = parse({"add-participants", "+3"});
    ASSERT_TRUE(is<AddParticipants>(add));
    EXPECT_EQ(std::get<AddParticipants>(*add).count, 3u);
    EXPECT_EQ(std::get<AddParticipants>(*parse({"add-participants", "0"})).count, 0u);
}

TEST(ParseRequest, EverythingElseIsInvalid) {
    // Words that are not UTF-8 are invalid even where free text is allowed: "\xc0\xaf" is an
    // overlong form of "/", and "\xed\xa0\x80" encodes a surrogate. The count "3\xff" gives
    // Invalid and not a count error, so the encoding is judged before the count is parsed.
    const std::vector<std::vector<std::string_view>> invalid = {
        {},
        {"INSTALL"},
        {"Install"},
        {"Help"},
        {"HELP"},
        {"--HELP"},
        {"-H"},
        {"instal"},
        {"installx"},
        {""},
        {"help", "x"},
        {"install", "x"},
        {"uninstall", "x"},
        {"platform-service", "x"},
        {"-h", "install"},
        {"add-participants"},
        {"macos-notarize"},
        {"remake", "x"},
        {"remake", "From-Zvm-Info"},
        {"remake", "from-zvm-info", "1", "2"},
        {"zvm-info-publish", "1", "2"},
        {"x", "install"},
        {"install", "install", "install", "install"},
        {"install\xff"},
        {"\xff"},
        {"add-participants", "3\xff"},
        {"macos-notarize", "\xc0\xaf.zip"},
        {"remake", "from-zvm-info", "\xed\xa0\x80"},
    };
    for (const auto& args : invalid) {
        auto request = parse(args);
        EXPECT_TRUE(is<Invalid>(request)) << testing::PrintToString(args);
    }
}

TEST(ParseRequest, BadCountIsAnErrorNotAnInvalidRequest) {
    // The command word and the number of words are right here, so the failure is reported as an
    // error that names the count.
    for (std::string_view count : {"-1", "4294967296", "3x", "", "+"}) {
        auto request = parse({"add-participants", count});
        ASSERT_FALSE(request) << count;
        EXPECT_EQ(request.error(), kCountNotPositiveInteger);
    }
}

TEST(ParseRequest, BundleNameWithoutArgumentsMeansInstall) {
    EXPECT_TRUE(is<Install>(parse({}, "Zorvanmire Connector")));
    // The name must match exactly: another case, an ".app" ending, a trailing space, no name or
    // invalid bytes do not mean install.
    for (std::optional<std::string_view> name :
         {std::optional<std::string_view>("zvm-connector-installer"),
          std::optional<std::string_view>("zorvanmire connector"),
          std::optional<std::string_view>("Zorvanmire Connector.app"),
          std::optional<std::string_view>("Zorvanmire Connector "), std::optional<std::string_view>(),
          std::optional<std::string_view>("Zorvanmire\xff")}) {
        EXPECT_TRUE(is<Invalid>(parse({}, name)));
    }
    // With arguments the name plays no part.
    EXPECT_TRUE(is<Help>(parse({"help"}, "Zorvanmire Connector")));
    EXPECT_TRUE(is<Invalid>(parse({"bogus"}, "Zorvanmire Connector")));
}

TEST(RunningExecutableName, IsThisTestProgram) {
    // The expected name is that of the test binary, so renaming the build target means changing it
    // here.
    EXPECT_EQ(running_executable_name(), "zvm_unit_tests");
}

}  // namespace
}  // namespace zvm::install::cli
