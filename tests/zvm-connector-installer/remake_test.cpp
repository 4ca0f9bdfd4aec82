// remake and remake from-zvm-info, run as the real program under a temporary HOME, with releases
// served over HTTPS by the fake CDN. Output is read through a pipe, so the order of our lines
// against the staged installer's (which writes to the same pipe) is the order a file would get.
//
// Most releases here carry a stand-in installer (a script that reports how it was run), which keeps
// the error cases quick; the real programs are staged by the local remake and by the loop test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "support/environment.hpp"
#include "support/fake_cdn.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kBuildRoot = ZVM_BUILD_ROOT;
const fs::path kInstaller = kBuildRoot / "zvm-connector-installer";
constexpr std::string_view kCurrent = "releases/platform/zvm-basic-connector-macos-arm64";
constexpr std::string_view kArtifact = "zvm-basic-connector-macos-arm64.zip";

// A stand-in staged installer: prints its arguments and working folder, exits with `status`.
std::string stand_in_installer(int status = 0) {
    return "#!/bin/sh\necho \"stand-in installer $* in $(pwd)\"\nexit " + std::to_string(status) + "\n";
}

// What uninstall prints on a machine it has cleared.
std::string uninstall_lines(const fs::path& home) {
    return "network=removed\nnetwork_name=test\nroot=" +
           (home / "Library/Application Support/Zorvanmire/test").string() + "\n";
}

// The value of the first line of `out` that starts with `key`, without its line feed.
std::string line_value(const std::string& out, std::string_view key) {
    std::size_t start = 0;
    if (out.rfind(key, 0) != 0) {
        start = out.find("\n" + std::string(key));
        if (start == std::string::npos) return "(no " + std::string(key) + " line)";
        ++start;
    }
    const std::size_t from = start + key.size();
    return out.substr(from, out.find('\n', from) - from);
}

std::string error_line(std::string_view message) {
    return "zvm-connector-installer: " + std::string(message) + "\n";
}

class Remake : public testing::Test {
protected:
    Remake() { environment_.set("ZVM_RELEASE_SITE_HOST", cdn_.host()); }

    ~Remake() override {
        // Stops whatever Connector a test left running, by its install root.
        (void)test::run_program(kInstaller, {"uninstall"});
    }

    // A release archive of a bundle with the given programs; returns its bytes.
    std::string archive(const Json& entries) {
        const fs::path zip = dir_ / "release.zip";
        fs::remove(zip);
        test::make_zip(zip, entries);
        return test::read_file_or_fail(zip);
    }

    // Serves a release with a stand-in installer; returns the archive's digest.
    std::string serve_stand_in_release(std::string_view release_path = kCurrent, int status = 0,
                                       std::string_view app = "Zorvanmire Connector.app") {
        const std::string bytes = archive(test::bundle_entries(app, stand_in_installer(status), "connector"));
        const std::string digest = base::sha256_hex(bytes);
        test::publish_release(cdn_, release_path, kArtifact, bytes,
                              test::release_manifest(kArtifact, digest));
        return digest;
    }

    std::string site_url(std::string_view path) const {
        return "https://" + cdn_.host() + "/" + std::string(path);
    }

    std::vector<std::string> requested_paths() {
        std::vector<std::string> paths;
        for (const auto& request : cdn_.take_requests()) paths.push_back(request.method + " " + request.path);
        return paths;
    }

    fs::path staging_root() const { return home_.path() / "Library/Caches/Zorvanmire/remake"; }

    test::ScopedHome home_;
    test::TempDir dir_;
    test::FakeCdn cdn_;
    test::ScopedEnvironment environment_;
};

TEST_F(Remake, FromTheSiteStagesChecksUninstallsAndRunsTheStagedInstaller) {
    const std::string digest = serve_stand_in_release();
    const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    const fs::path payload = line_value(run.out, "staging=");
    EXPECT_EQ(payload.filename(), "payload") << run.out;
    const fs::path staged = payload.parent_path();
    EXPECT_EQ(staged.parent_path(), staging_root());
    const std::string folder = staged.filename().string();
    const std::string prefix = "zvm-info-releases-platform-zvm-basic-connector-macos-arm64-";
    EXPECT_EQ(folder.substr(0, prefix.size()), prefix);
    EXPECT_EQ(folder.substr(prefix.size()), std::to_string(std::stol(folder.substr(prefix.size()))));
    EXPECT_EQ(run.out,
              "manifest_version=0.1.0\n"
              "download=" +
                  site_url(std::string(kCurrent) + "/" + std::string(kArtifact)) +
                  "\n"
                  "sha256=" +
                  digest +
                  "\n"
                  "remake=from-zvm-info\n"
                  "release=releases/platform/zvm-basic-connector-macos-arm64\n"
                  "staging=" +
                  payload.string() + "\n" + uninstall_lines(home_.path()) + "stand-in installer install in " +
                  payload.string() +
                  "\n"
                  "remake=done\n");
    EXPECT_EQ(requested_paths(),
              (std::vector<std::string>{"GET /" + std::string(kCurrent) + "/manifest.json",
                                        "GET /" + std::string(kCurrent) + "/" + std::string(kArtifact)}));

    // The archive, the extracted bundle and the staged programs stay.
    EXPECT_EQ(base::sha256_hex(test::read_file_or_fail(staged / kArtifact)), digest);
    EXPECT_TRUE(fs::is_directory(staged / "extract/Zorvanmire Connector.app/Contents/MacOS"));
    EXPECT_EQ(test::read_file_or_fail(payload / "zvm-connector"), "connector");
    EXPECT_EQ(test::mode_of(payload / "zvm-connector"), 0755u);
    EXPECT_EQ(test::mode_of(payload / "zvm-connector-installer"), 0755u);
    EXPECT_EQ(test::mode_of(staging_root()), 0700u);
}

TEST_F(Remake, AVersionNamesItsOwnReleaseFolder) {
    const std::string digest = serve_stand_in_release("releases/platform/basic-connector-macos-arm64-1.2.3");
    const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info", "1.2.3"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("release=releases/platform/basic-connector-macos-arm64-1.2.3\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("/zvm-info-releases-platform-basic-connector-macos-arm64-1.2.3-"),
              std::string::npos);
    EXPECT_EQ(requested_paths(),
              (std::vector<std::string>{
                  "GET /releases/platform/basic-connector-macos-arm64-1.2.3/manifest.json",
                  "GET /releases/platform/basic-connector-macos-arm64-1.2.3/" + std::string(kArtifact)}));
}

TEST_F(Remake, AnyBundleNameServesAndTheManifestDigestIsReadLeniently) {
    const std::string bytes = archive(test::bundle_entries("Other.app", stand_in_installer(), "connector"));
    std::string upper = base::sha256_hex(bytes);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // No version, an upper-case digest with a line feed after it.
    test::publish_release(cdn_, kCurrent, kArtifact, bytes,
                          test::release_manifest(kArtifact, upper + "\n", ""));
    const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("download=", 0), 0u) << run.out;  // no manifest_version= line
    EXPECT_NE(run.out.find("sha256=" + base::sha256_hex(bytes) + "\n"), std::string::npos);
    EXPECT_NE(run.out.find("stand-in installer install in "), std::string::npos);
}

TEST_F(Remake, AFailedStagedInstallComesAfterTheUninstall) {
    serve_stand_in_release(kCurrent, 1);
    const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(run.err, error_line("staged install failed"));
    EXPECT_EQ(run.status, 1);
    const std::size_t uninstalled = run.out.find(uninstall_lines(home_.path()));
    const std::size_t ran = run.out.find("stand-in installer install in ");
    EXPECT_NE(uninstalled, std::string::npos);
    EXPECT_GT(ran, uninstalled);
    EXPECT_EQ(run.out.find("remake=done"), std::string::npos);
}

TEST_F(Remake, ErrorsBeforeTheUninstallLeaveTheInstallationRunning) {
    // An installation made by the real installer, with its Connector running.
    const auto installed = test::run_program(kInstaller, {"install"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const auto roots = test::participant_roots(home_.path());
    ASSERT_EQ(roots.size(), 1u);
    ASSERT_TRUE(test::connector_running(roots[0]));

    const std::string manifest_url = site_url(std::string(kCurrent) + "/manifest.json");
    const std::string archive_url = site_url(std::string(kCurrent) + "/" + std::string(kArtifact));
    const std::string good =
        archive(test::bundle_entries("Zorvanmire Connector.app", stand_in_installer(), "c"));
    const std::string good_digest = base::sha256_hex(good);
    const std::string wrong_digest(64, 'a');
    const std::string no_app = archive(Json::array({{{"name", "readme.txt"}, {"data", "x"}}}));
    const std::string no_connector = archive(Json::array(
        {{{"name", "Other.app/Contents/MacOS/zvm-connector-installer"}, {"data", "x"}, {"mode", 0755}}}));
    const std::string no_installer = archive(
        Json::array({{{"name", "Other.app/Contents/MacOS/zvm-connector"}, {"data", "x"}, {"mode", 0755}}}));
    const std::string app_without_macos =
        archive(Json::array({{{"name", "A.app/Contents/Info.plist"}, {"data", "x"}}}));
    const std::string zip_slip = archive(Json::array({{{"name", "../../escaped"}, {"data", "x"}}}));
    const std::string not_a_zip = "this is not a zip archive";

    struct Case {
        const char* what;
        std::string manifest;  // empty: none served
        std::string archive_bytes;
        Json responses;
        std::string error;
    };
    const auto manifest = [](std::string_view digest) { return test::release_manifest(kArtifact, digest); };
    const std::string host = cdn_.host();
    const std::vector<Case> cases = {
        {"no manifest", "", good, Json::object(), "download failed: " + manifest_url + ": status code 404"},
        {"a manifest that is not JSON", "{", good, Json::object(), "release manifest: "},
        {"a manifest without sha256", R"({"schema":"zvm.platform.release.v1","artifact":"a.zip"})", good,
         Json::object(), "release manifest: missing member \"sha256\""},
        {"another schema", R"({"schema":"ZVM.platform.release.v1","artifact":"a.zip","sha256":"ab"})", good,
         Json::object(), "release manifest schema is not this installer"},
        {"an artifact naming another folder",
         R"({"schema":"zvm.platform.release.v1","artifact":"../../x.zip","sha256":"ab"})", good,
         Json::object(), "release manifest: member \"artifact\" is not a file name"},
        {"a missing archive", manifest(good_digest), "", Json::object(),
         "download failed: " + archive_url + ": status code 404"},
        {"an archive answered 304", manifest(good_digest), good,
         Json{{"/" + std::string(kCurrent) + "/" + std::string(kArtifact), {{"status", 304}}}},
         "download HTTP 304"},
        {"a digest mismatch", manifest(wrong_digest), good, Json::object(),
         "downloaded zip sha256 mismatch (got " + good_digest + ", expected " + wrong_digest + ")"},
        {"not a zip", manifest(base::sha256_hex(not_a_zip)), not_a_zip, Json::object(),
         "failed to extract " + host + " zip"},
        {"a zip-slip archive", manifest(base::sha256_hex(zip_slip)), zip_slip, Json::object(),
         "failed to extract " + host + " zip"},
        {"no bundle", manifest(base::sha256_hex(no_app)), no_app, Json::object(),
         "downloaded zip has no Zorvanmire Connector.app"},
        {"a bundle without Contents/MacOS", manifest(base::sha256_hex(app_without_macos)), app_without_macos,
         Json::object(), "downloaded zip has no Zorvanmire Connector.app"},
        {"no installer", manifest(base::sha256_hex(no_installer)), no_installer, Json::object(),
         "downloaded package is missing zvm-connector-installer"},
        {"no Connector", manifest(base::sha256_hex(no_connector)), no_connector, Json::object(),
         "downloaded package is missing zvm-connector"},
    };
    for (const Case& c : cases) {
        fs::remove_all(cdn_.storage());
        if (!c.manifest.empty()) cdn_.put_site_file(std::string(kCurrent) + "/manifest.json", c.manifest);
        if (!c.archive_bytes.empty())
            cdn_.put_site_file(std::string(kCurrent) + "/" + std::string(kArtifact), c.archive_bytes);
        cdn_.set_scenario({{"responses", c.responses}});
        const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
        if (c.error == "release manifest: ") {
            EXPECT_EQ(run.err.rfind("zvm-connector-installer: release manifest: ", 0), 0u)
                << c.what << run.err;
            EXPECT_GT(run.err.size(),
                      std::string_view("zvm-connector-installer: release manifest: \n").size());
        } else {
            EXPECT_EQ(run.err, error_line(c.error)) << c.what;
        }
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out.find("network=removed"), std::string::npos) << c.what;
        EXPECT_EQ(test::participant_roots(home_.path()), roots) << c.what;
        EXPECT_TRUE(test::connector_running(roots[0])) << c.what;
        EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escaped")) << c.what;
        if (c.error == "release manifest schema is not this installer") {
            EXPECT_EQ(requested_paths(),
                      std::vector<std::string>{"GET /" + std::string(kCurrent) + "/manifest.json"});
        }
        (void)cdn_.take_requests();
    }

    // Without HOME, the download remake fails only after downloading and checking.
    const std::string served_digest = serve_stand_in_release();
    cdn_.set_scenario(Json::object());
    {
        test::ScopedEnvironment no_home;
        no_home.unset("HOME");
        const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
        EXPECT_EQ(run.err, error_line("HOME is not set"));
        EXPECT_EQ(run.out,
                  "manifest_version=0.1.0\ndownload=" + archive_url + "\nsha256=" + served_digest + "\n");
        EXPECT_EQ(requested_paths().size(), 2u);
    }
    EXPECT_TRUE(test::connector_running(roots[0]));

    // Nor does the local remake copy anything without HOME.
    {
        test::ScopedEnvironment no_home;
        no_home.unset("HOME");
        const auto run = test::run_program(kInstaller, {"remake"});
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, error_line("HOME is not set"));
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_TRUE(test::connector_running(roots[0]));
}

TEST_F(Remake, LocalStagesTheProgramsBesideTheInstallerAndReinstalls) {
    const auto installed = test::run_program(kInstaller, {"install"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const auto before = test::participant_roots(home_.path());
    ASSERT_EQ(before.size(), 1u);

    const auto run = test::run_program(kInstaller, {"remake"});
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_EQ(run.out.rfind("remake=local\nstaging=", 0), 0u) << run.out;
    const fs::path staged_folder = line_value(run.out, "staging=");
    EXPECT_EQ(staged_folder.filename().string().rfind("local-", 0), 0u);
    const std::size_t head_size = std::string("remake=local\nstaging=\n").size() + staged_folder.string().size();
    EXPECT_EQ(staged_folder.parent_path(), staging_root());
    EXPECT_EQ(test::read_file_or_fail(staged_folder / "zvm-connector"),
              test::read_file_or_fail(kBuildRoot / "zvm-connector"));
    EXPECT_EQ(test::mode_of(staged_folder / "zvm-connector-installer"), 0755u);

    // Our lines, then uninstall's, then the staged installer's, then ours again: in that order
    // through the pipe.
    const std::size_t uninstalled = run.out.find(uninstall_lines(home_.path()));
    ASSERT_NE(uninstalled, std::string::npos) << run.out;
    EXPECT_EQ(uninstalled, head_size);
    EXPECT_EQ(run.out.substr(run.out.size() - 12), "remake=done\n");
    EXPECT_GT(run.out.size(),
              uninstalled + uninstall_lines(home_.path()).size() + 12);  // install spoke between

    // A new participant replaced the old one, and its Connector runs.
    const auto after = test::participant_roots(home_.path());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
    EXPECT_TRUE(test::connector_running(after[0]));
    EXPECT_FALSE(test::connector_running(before[0]));
}

}  // namespace
}  // namespace zvm::install
