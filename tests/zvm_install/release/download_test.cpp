// Bounded downloads from a real HTTPS server (tests/support/fake_cdn.py): bodies announced with
// their length and bodies sent in chunks without one, against small limits.
#include "zvm_install/release/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>

#include "base/sha256.hpp"
#include "support/fake_cdn.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kTooLarge = "the test's body is too large";

template <class T>
std::string error_of(const base::Result<T>& result) {
    return result ? "(succeeded)" : result.error();
}

class BoundedDownload : public testing::Test {
protected:
    std::string url(std::string_view path) const { return "https://" + cdn_.host() + std::string(path); }

    // Serves `length` zero bytes at `path`, announced or chunked.
    void serve_zeros(std::string_view path, std::uint64_t length, bool chunked) {
        cdn_.set_scenario({{"responses", {{std::string(path), {{"length", length}, {"chunked", chunked}}}}}});
    }

    test::FakeCdn cdn_;
    test::TempDir dir_;
};

TEST_F(BoundedDownload, ABodyUpToTheLimitIsReadWholeAndOneByteMoreIsRefused) {
    const std::string body(4096, 'm');
    cdn_.put_site_file("body.json", body);
    const auto whole = http_get_bytes(url("/body.json"), body.size(), kTooLarge);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->expose_text(), body);

    const auto announced = http_get_bytes(url("/body.json"), body.size() - 1, kTooLarge);
    EXPECT_EQ(error_of(announced), kTooLarge);

    for (const bool chunked : {false, true}) {
        serve_zeros("/zeros", 4097, chunked);
        EXPECT_EQ(error_of(http_get_bytes(url("/zeros"), 4096, kTooLarge)), kTooLarge) << chunked;
        serve_zeros("/zeros", 4096, chunked);
        const auto at_limit = http_get_bytes(url("/zeros"), 4096, kTooLarge);
        ASSERT_TRUE(at_limit) << at_limit.error();
        EXPECT_EQ(at_limit->size(), 4096u) << chunked;
    }
}

TEST_F(BoundedDownload, StatusesKeepTheirTexts) {
    cdn_.set_scenario({{"responses", {{"/moved", {{"status", 304}}}}}});
    EXPECT_EQ(error_of(http_get_bytes(url("/missing"), 10, kTooLarge)),
              "download failed: " + url("/missing") + ": status code 404");
    EXPECT_EQ(error_of(http_get_bytes(url("/moved"), 10, kTooLarge)), "download HTTP 304");
    // The body of a failure is not held to the limit: the status is what counts.
    cdn_.set_scenario({{"responses", {{"/gone", {{"status", 410}, {"body", std::string(100, 'x')}}}}}});
    EXPECT_EQ(error_of(http_get_bytes(url("/gone"), 10, kTooLarge)),
              "download failed: " + url("/gone") + ": status code 410");
}

TEST_F(BoundedDownload, AFileIsHashedAsItArrivesAndRemovedWhenRefused) {
    std::string archive(3 << 20, '\0');
    for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7 % 253);
    cdn_.put_site_file("release.zip", archive);
    const fs::path path = dir_ / "release.zip";

    const auto digest = http_get_file(url("/release.zip"), path, archive.size(), kTooLarge);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, base::sha256_hex(archive));
    EXPECT_EQ(test::read_file_or_fail(path), archive);
    EXPECT_EQ(test::mode_of(path), 0600u);

    // Refused: announced beyond the limit, sent in chunks beyond it, or not there at all.
    EXPECT_EQ(error_of(http_get_file(url("/release.zip"), path, archive.size() - 1, kTooLarge)), kTooLarge);
    EXPECT_FALSE(fs::exists(path));
    serve_zeros("/chunked.zip", (1 << 20) + 1, true);
    EXPECT_EQ(error_of(http_get_file(url("/chunked.zip"), path, 1 << 20, kTooLarge)), kTooLarge);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(error_of(http_get_file(url("/missing.zip"), path, 1 << 20, kTooLarge)),
              "download failed: " + url("/missing.zip") + ": status code 404");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(BoundedDownload, ALinkPlantedAtTheFileNameIsReplacedNotFollowed) {
    cdn_.put_site_file("release.zip", "the release");
    const fs::path outside = dir_ / "outside.txt";
    test::write_file_or_fail(outside, "not to be overwritten");
    const fs::path path = dir_ / "release.zip";
    fs::create_symlink(outside, path);

    const auto digest = http_get_file(url("/release.zip"), path, 1 << 20, kTooLarge);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(test::read_file_or_fail(outside), "not to be overwritten");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(test::read_file_or_fail(path), "the release");
}

TEST(DownloadDeadline, IsTheAllowanceAndTheLimitAtTheMinimumRate) {
    using Ms = std::chrono::milliseconds;
    const Ms most(std::numeric_limits<Ms::rep>::max());
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t max_bytes;
        DownloadPace pace;
        Ms deadline;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::uint64_t{64} << 10, kReleaseSitePace, 30250ms, "30250 ms"},
        {std::uint64_t{512} << 20, kReleaseSitePace, 2078s, "2078 s"},
        {0, kReleaseSitePace, 30s, "30 s"},
        {1, {0ms, 3}, 334ms, "334 ms"},               // a third of a second, rounded up
        {1000, {500ms, 0}, 1000500ms, "1000500 ms"},  // no rate is read as one byte a second
        {kAll, {0ms, 1}, most, std::to_string(most.count()) + " ms"},
        {1, {most, 1}, most, std::to_string(most.count()) + " ms"},
        {1000, {1s, kAll}, 1001ms, "1001 ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(download_deadline(c.max_bytes, c.pace), c.deadline) << c.max_bytes;
        EXPECT_EQ(download_too_slow("https://h/x", c.deadline),
                  "download did not finish within " + c.text + ": https://h/x");
    }
}

// A server that keeps a connection alive with a trickle is given up at the deadline; one that sends
// at the minimum rate is not, and the deadline follows from the limit, not from what arrives.
TEST_F(BoundedDownload, ABodyThatTricklesInIsGivenUpAtItsDeadline) {
    // 1000 bytes at 40 a second would take 25 s; a limit of 1000 bytes at 2000 a second after an
    // allowance of 0.3 s gives 0.8 s.
    const DownloadPace pace{300ms, 2000};
    const std::string slow = url("/slow");
    const std::string too_slow = "download did not finish within 800 ms: " + slow;
    const fs::path path = dir_ / "release.zip";
    const auto drip = [&](bool chunked) {
        cdn_.set_scenario(
            {{"responses", {{"/slow", {{"length", 1000}, {"chunked", chunked}, {"drip", 40}}}}}});
    };
    const auto started = std::chrono::steady_clock::now();
    drip(false);
    EXPECT_EQ(error_of(http_get_bytes(slow, 1000, kTooLarge, pace)), too_slow);
    drip(true);
    EXPECT_EQ(error_of(http_get_file(slow, path, 1000, kTooLarge, pace)), too_slow);
    EXPECT_FALSE(fs::exists(path));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 5s);

    cdn_.set_scenario({{"responses", {{"/steady", {{"length", 1000}, {"drip", 8000}}}}}});
    const auto steady = http_get_bytes(url("/steady"), 1000, kTooLarge, pace);
    ASSERT_TRUE(steady) << steady.error();
    EXPECT_EQ(steady->size(), 1000u);
}

}  // namespace
}  // namespace zvm::install
