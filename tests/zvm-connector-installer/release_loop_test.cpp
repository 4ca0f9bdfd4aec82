// The release path end to end, with the real programs of this build: build-platform-zip.sh packages
// them, zvm-info-publish uploads the release and the site pages to the fake CDN (a real HTTPS server
// on 127.0.0.1), `remake from-zvm-info` downloads the release from it and installs, and zvm-peer
// reaches the Connector that install started; once more with a signed release and an installer
// that checks the signature. The published site is then checked in headless Chromium as a person
// would see it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "os/archive.hpp"
#include "os/http.hpp"
#include "support/environment.hpp"
#include "support/fake_cdn.hpp"
#include "support/fake_program.hpp"
#include "support/release_fixture.hpp"
#include "support/release_signing.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/release/remake.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kBuildRoot = ZVM_BUILD_ROOT;
const fs::path kSourceRoot = ZVM_SOURCE_DIR;
const fs::path kInstaller = kBuildRoot / "zvm-connector-installer";
constexpr std::string_view kZipRemote =
    "releases/platform/zvm-basic-connector-macos-arm64/zvm-basic-connector-macos-arm64.zip";

// A source tree holding what publishing reads: the site pages of this repository and a release
// packaged from this build by the packaging script.
class PublishedRelease : public testing::Test {
protected:
    PublishedRelease() {
        fs::create_directories(source_ / "packaging");
        fs::copy(kSourceRoot / "packaging" / "zvm-info", source_ / "packaging" / "zvm-info",
                 fs::copy_options::recursive);
        environment_.set("ZVM_DEV_SOURCE_DIR", source_.string())
            .set("ZVM_RELEASE_SITE_HOST", cdn_.host())
            .set("ZVM_BUNNY_API_HOST", cdn_.host())
            .set("ZVM_BUNNY_STORAGE_HOST", cdn_.host("storage.localhost"))
            .set("BUNNY_API_KEY", "loop-api-key")
            .unset("BUNNY_STORAGE_ZONE")
            .unset("BUNNY_STORAGE_PASSWORD")
            .unset("BUNNY_STORAGE_REGION")
            .unset("ZVM_CODESIGN_IDENTITY");
        // The pull zone's host name is the site's, without the test port.
        cdn_.set_scenario({{"pullzones", Json::array({{{"Id", 11u},
                                                       {"Name", "site"},
                                                       {"Hostnames", Json::array({{{"Value", "localhost"}}})},
                                                       {"StorageZoneId", 21u}}})},
                           {"storagezones", Json::array({{{"Id", 21u},
                                                          {"Name", "zvm-info"},
                                                          {"Password", "loop-zone-password"},
                                                          {"Region", "de"}}})}});
    }

    void package() {
        packaged_ = package_with(kBuildRoot);
        ASSERT_EQ(packaged_.status, 0) << packaged_.out << packaged_.err;
        manifest_ = test::read_file_or_fail(release_dir() / "manifest.json");
        zip_ = test::read_file_or_fail(release_dir() / "zvm-basic-connector-macos-arm64.zip");
    }

    void publish() {
        const auto published = test::run_program(kInstaller, {"zvm-info-publish"});
        ASSERT_EQ(published.status, 0) << published.out << published.err;
        ASSERT_NE(published.out.find("publish=ok\nmac=https://" + cdn_.host() + "/" +
                                     std::string(kZipRemote) + "\n"),
                  std::string::npos)
            << published.out;
    }

    test::ProgramOutput package_with(const fs::path& build) {
        return test::run_program(
            "/bin/bash", {(kSourceRoot / "packaging/macos/build-platform-zip.sh").string(), build.string(),
                          (source_ / "dist").string()});
    }

    // remake from-zvm-info installs the published release, and zvm-peer reaches its Connector.
    void remake_and_reach(const Json& manifest) {
        const auto remade = test::run_program(kInstaller, {"remake", "from-zvm-info"});
        ASSERT_EQ(remade.status, 0) << remade.out << remade.err;
        EXPECT_EQ(remade.out.rfind("manifest_version=" + manifest.at("version").get<std::string>() + "\n", 0),
                  0u)
            << remade.out;
        EXPECT_NE(remade.out.find("sha256=" + base::sha256_hex(zip_) + "\n"), std::string::npos);
        EXPECT_EQ(remade.out.substr(remade.out.size() - 12), "remake=done\n");

        const auto roots = test::participant_roots(home_.path());
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_TRUE(test::connector_running(roots[0]));
        test::write_file_or_fail(dir_ / "payload.bin", "hello from the loop");
        const auto reached =
            test::run_program(kBuildRoot / "zvm-peer", {"--to", roots[0].string(), "raw", "--channel", "7",
                                                        "--payload", (dir_ / "payload.bin").string()});
        EXPECT_EQ(reached.status, 0) << reached.err;
        EXPECT_NE(reached.out.find("responder=" + roots[0].filename().string() + "\n"), std::string::npos)
            << reached.out;

        const auto uninstalled = test::run_program(kInstaller, {"uninstall"});
        EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
        EXPECT_FALSE(test::connector_running(roots[0]));
    }

    fs::path release_dir() const { return source_ / "dist/platform/zvm-basic-connector-macos-arm64"; }

    // A build folder whose two programs are stand-ins that do nothing.
    fs::path stand_in_build() {
        const fs::path build = dir_ / "build";
        fs::create_directories(build);
        test::write_script(build, "zvm-connector-installer", "exit 0");
        test::write_script(build, "zvm-connector", "exit 0");
        return build;
    }

    test::ScopedHome home_;
    test::TempDir dir_;
    const fs::path source_ = dir_ / "source";
    test::FakeCdn cdn_;
    test::ScopedEnvironment environment_;
    test::ProgramOutput packaged_;
    std::string manifest_;
    std::string zip_;
};

TEST_F(PublishedRelease, PackagedPublishedRemadeAndReached) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(package());
    // The manifest describes the archive.
    const Json manifest = Json::parse(manifest_);
    EXPECT_EQ(manifest.at("schema"), "zvm.platform.release.v1");
    EXPECT_EQ(manifest.at("artifact"), "zvm-basic-connector-macos-arm64.zip");
    EXPECT_EQ(manifest.at("sha256"), base::sha256_hex(zip_));
    EXPECT_FALSE(manifest.contains("signature"));  // no signing key, no signature
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_NO_FATAL_FAILURE(remake_and_reach(manifest));

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("loop_seconds", std::to_string(seconds));
    std::printf("release loop: package, publish, remake, reach and uninstall in %.1f s\n", seconds);
}

// --- signed releases ------------------------------------------------------------------------------

using test::kReleasePublicKeyHex;
using test::kReleaseSeedHex;

TEST_F(PublishedRelease, SignedPublishedVerifiedAndInstalled) {
    environment_.set("ZVM_RELEASE_SIGNING_KEY", kReleaseSeedHex).unset("ZVM_RELEASE_PUBLIC_KEY");
    ASSERT_NO_FATAL_FAILURE(package());
    EXPECT_NE(
        packaged_.out.find("\nsignature=written\npublic_key=" + std::string(kReleasePublicKeyHex) + "\n"),
        std::string::npos)
        << packaged_.out;
    EXPECT_EQ((packaged_.out + packaged_.err).find(kReleaseSeedHex), std::string::npos);
    const Json manifest = Json::parse(manifest_);
    ASSERT_TRUE(manifest.contains("signature")) << manifest_;
    EXPECT_EQ(manifest.at("sha256"), base::sha256_hex(zip_));

    environment_.unset("ZVM_RELEASE_SIGNING_KEY");
    ASSERT_NO_FATAL_FAILURE(publish());
    // Published unchanged, signature and all.
    EXPECT_EQ(test::read_file_or_fail(cdn_.storage() / "zvm-info" /
                                      "releases/platform/zvm-basic-connector-macos-arm64/manifest.json"),
              manifest_);

    // An installer that checks signatures with the maintainer's public key.
    environment_.set("ZVM_RELEASE_PUBLIC_KEY", kReleasePublicKeyHex);
    ASSERT_NO_FATAL_FAILURE(remake_and_reach(manifest));
}

TEST_F(PublishedRelease, ThePackagingScriptHandsTheKeyOnThroughTheEnvironmentOnly) {
    // A build whose zvm-release-sign records how it was run.
    const fs::path build = stand_in_build();
    const fs::path record = dir_ / "record";
    test::write_script(
        build, "zvm-release-sign",
        "{ echo \"$#\"; printf '%s\\n' \"$@\"; echo \"key=${ZVM_RELEASE_SIGNING_KEY}\"; } >> '" +
            record.string() + "'\necho signature=written");

    for (const char* unsigned_key : {"", " \t"}) {
        environment_.set("ZVM_RELEASE_SIGNING_KEY", unsigned_key);
        const auto packaged = package_with(build);
        EXPECT_EQ(packaged.status, 0) << packaged.err;
        EXPECT_FALSE(fs::exists(record)) << "signed with a blank key";
    }
    environment_.unset("ZVM_RELEASE_SIGNING_KEY");
    EXPECT_EQ(package_with(build).status, 0);
    EXPECT_FALSE(fs::exists(record));

    environment_.set("ZVM_RELEASE_SIGNING_KEY", kReleaseSeedHex);
    const auto packaged = package_with(build);
    EXPECT_EQ(packaged.status, 0) << packaged.err;
    EXPECT_EQ(test::read_file_or_fail(record), "1\n" + (release_dir() / "manifest.json").string() +
                                                   "\nkey=" + std::string(kReleaseSeedHex) + "\n");
    EXPECT_EQ(packaged.out.substr(packaged.out.size() - 18), "signature=written\n");
    EXPECT_EQ((packaged.out + packaged.err).find(kReleaseSeedHex), std::string::npos);

    // A build without the signing program cannot sign: the script says so instead of shipping an
    // unsigned release.
    fs::remove(build / "zvm-release-sign");
    const auto missing = package_with(build);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "build-platform-zip.sh: " + (build / "zvm-release-sign").string() +
                               " is missing; build it to sign the release\n");
}

// Where codesign is found, the programs and then the bundle are signed with the hardened runtime and
// an identifier each: ad hoc without an identity, with the named identity and a secure timestamp otherwise; a failed
// signature stops the packaging. The archive is named after the architecture built, and the bundle's
// minimum system version is the build's deployment target.
TEST_F(PublishedRelease, ThePackagingScriptSignsTheCodeAndNamesTheArchitecture) {
    const fs::path build = stand_in_build();
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path record = dir_ / "codesign-record";
    // Records each call: the options, then the signed path's last component (the path must exist).
    test::write_script(bin, "codesign",
                       "n=0; options=''\n"
                       "for a in \"$@\"; do\n"
                       "  n=$((n + 1))\n"
                       "  if [ \"$n\" -lt \"$#\" ]; then options=\"$options${options:+ }$a\"; else last=$a; fi\n"
                       "done\n"
                       "[ -e \"$last\" ] || exit 3\n"
                       "echo \"$options | ${last##*/}\" >> '" + record.string() + "'\n"
                       "exit ${CODESIGN_STATUS:-0}");
    const test::ScopedPath path(bin);

    struct Case {
        std::string identity;
        std::string options;
    };
    const Case cases[] = {
        {"", "--force --options runtime --sign -"},
        {"Developer ID Application: Example (TEAM123456)",
         "--force --options runtime --timestamp --sign Developer ID Application: Example (TEAM123456)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        fs::remove(record);
        environment_.set("ZVM_CODESIGN_IDENTITY", c.identity);
        const auto packaged = package_with(build);
        ASSERT_EQ(packaged.status, 0) << packaged.err;
        // Both installer copies (the bundle's executable and the one install copies) carry the
        // bundle's identifier, so that they share one designated requirement.
        EXPECT_EQ(test::read_file_or_fail(record),
                  c.options + " --identifier com.zorvanmire.connector | zvm-connector-installer\n" + c.options +
                      " --identifier com.zorvanmire.zvm-connector | zvm-connector\n" + c.options +
                      " --identifier com.zorvanmire.connector | Zorvanmire Connector.app\n");
    }

    environment_.set("CODESIGN_STATUS", "1");
    const auto refused = package_with(build);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "build-platform-zip.sh: codesign failed for Zorvanmire Connector.app/Contents/"
                           "MacOS/zvm-connector-installer\n");
    environment_.unset("CODESIGN_STATUS");

    // The build's architecture and deployment target.
    test::write_file_or_fail(build / "CMakeCache.txt",
                             "CMAKE_OSX_ARCHITECTURES:STRING=x86_64\nCMAKE_OSX_DEPLOYMENT_TARGET:STRING=12.0\n");
    ASSERT_EQ(package_with(build).status, 0);
    const fs::path x86 = source_ / "dist/platform/zvm-basic-connector-macos-x86_64";
    EXPECT_EQ(Json::parse(test::read_file_or_fail(x86 / "manifest.json")).at("artifact"),
              "zvm-basic-connector-macos-x86_64.zip");
    const fs::path unpacked = dir_ / "unpacked";
    fs::create_directories(unpacked);
    const auto extracted = os::extract_zip(x86 / "zvm-basic-connector-macos-x86_64.zip", unpacked,
                                           {kMaxUnpackedBytes, kMaxArchiveEntries});
    ASSERT_TRUE(extracted && extracted->status == os::Extraction::extracted);
    EXPECT_NE(test::read_file_or_fail(unpacked / "Zorvanmire Connector.app/Contents/Info.plist")
                  .find("<key>LSMinimumSystemVersion</key>\n  <string>12.0</string>"),
              std::string::npos);
    test::write_file_or_fail(build / "CMakeCache.txt", "CMAKE_OSX_ARCHITECTURES:STRING=arm64;x86_64\n");
    ASSERT_EQ(package_with(build).status, 0);
    EXPECT_TRUE(fs::exists(source_ / "dist/platform/zvm-basic-connector-macos-universal/"
                                     "zvm-basic-connector-macos-universal.zip"));
}

// A named identity cannot be honoured without codesign: the packaging fails rather than ship
// unsigned code.
TEST_F(PublishedRelease, ThePackagingScriptRefusesAnIdentityWithoutCodesign) {
    if (test::run_program("/bin/sh", {"-c", "command -v codesign"}).status == 0)
        GTEST_SKIP() << "this machine has a codesign program";
    const fs::path build = stand_in_build();
    environment_.set("ZVM_CODESIGN_IDENTITY", "Developer ID Application: Example (TEAM123456)");
    const auto packaged = package_with(build);
    EXPECT_EQ(packaged.status, 1);
    EXPECT_EQ(packaged.err, "build-platform-zip.sh: codesign is missing; it signs the programs\n");
    EXPECT_FALSE(fs::exists(release_dir()));
}

// --- the release site in a browser ----------------------------------------------------------------

const fs::path kChromium = "/usr/bin/chromium";
// One page load, dump or screenshot takes a few seconds; a browser still running after this is stuck
// (a page it chose to download rather than show kept it waiting forever).
constexpr auto kChromiumLimit = std::chrono::seconds(60);

// Runs headless Chromium (no sandbox: the tests may run as root) with its profile in the test's HOME,
// and keeps what it printed in `out`. A run that outlives kChromiumLimit is killed with all of its
// helper processes and fails the test.
void chromium(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> all = {"--headless=new",    "--no-sandbox",   "--disable-gpu",
                                    "--hide-scrollbars", "--no-first-run", "--virtual-time-budget=5000"};
    all.insert(all.end(), args.begin(), args.end());
    const auto run = test::run_program_bounded(kChromium, all, kChromiumLimit);
    ASSERT_FALSE(run.timed_out) << "chromium did not finish within " << kChromiumLimit.count()
                                << " s and was killed with its helper processes; its standard error:\n"
                                << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    if (out != nullptr) *out = run.out;
}

// The text after the first `before` (after `anchor`, when given) up to the next `after`.
std::string text_between(const std::string& text, std::string_view before, std::string_view after,
                         std::string_view anchor = "") {
    std::size_t at = text.find(anchor);
    if (at != std::string::npos) at = text.find(before, at);
    if (at == std::string::npos) return "(no " + std::string(before) + ")";
    at += before.size();
    return text.substr(at, text.find(after, at) - at);
}

TEST_F(PublishedRelease, TheSiteShowsTheReleaseAndLinksToTheArchive) {
    if (!fs::exists(kChromium))
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    ASSERT_NO_FATAL_FAILURE(package());
    ASSERT_NO_FATAL_FAILURE(publish());
    const Json manifest = Json::parse(manifest_);
    // The browser reads the site as published, over the server's plain listener (it has no way to
    // trust the test authority).
    const std::string site = "http://127.0.0.1:" + std::to_string(cdn_.http_port()) + "/";

    std::string dom;
    ASSERT_NO_FATAL_FAILURE(chromium({"--dump-dom", site}, &dom));
    EXPECT_EQ(text_between(dom, R"(id="release-version">)", "<"), manifest.at("version").get<std::string>());
    EXPECT_EQ(text_between(dom, R"(id="release-sha256">)", "<"), manifest.at("sha256").get<std::string>());
    EXPECT_NE(dom.find(R"(id="release-fallback" hidden)"), std::string::npos);

    // The download link, relative to the page, is the archive.
    const std::string href = text_between(dom, R"(href=")", "\"", R"(id="download")");
    EXPECT_EQ(href, kZipRemote);
    os::http::Request request;
    request.url = "https://" + cdn_.host() + "/" + href;
    const auto download = os::http::send(request);
    ASSERT_TRUE(download) << download.error();
    EXPECT_EQ(base::sha256_hex(download->body.expose()), base::sha256_hex(zip_));

    // What a person sees, on a phone and on a desktop.
    for (const auto& [name, size] : {std::pair{"phone", "390,844"}, std::pair{"desktop", "1280,900"}}) {
        const fs::path shot = kBuildRoot / ("release-site-" + std::string(name) + ".png");
        fs::remove(shot);
        ASSERT_NO_FATAL_FAILURE(
            chromium({"--window-size=" + std::string(size), "--screenshot=" + shot.string(), site}));
        EXPECT_GT(fs::file_size(shot), 10000u) << shot;
    }

    // Without the manifest, the page says so plainly and keeps its download link.
    fs::remove(cdn_.storage() / "zvm-info" /
               "releases/platform/zvm-basic-connector-macos-arm64/manifest.json");
    std::string fallback;
    ASSERT_NO_FATAL_FAILURE(chromium({"--dump-dom", site}, &fallback));
    EXPECT_NE(fallback.find(R"(id="release" hidden)"), std::string::npos) << fallback;
    EXPECT_EQ(fallback.find(R"(id="release-fallback" hidden)"), std::string::npos);
    EXPECT_EQ(text_between(fallback, R"(href=")", "\"", R"(id="download")"), kZipRemote);
    ASSERT_NO_FATAL_FAILURE(
        chromium({"--window-size=390,844",
                  "--screenshot=" + (kBuildRoot / "release-site-fallback.png").string(), site}));
}

}  // namespace
}  // namespace zvm::install
