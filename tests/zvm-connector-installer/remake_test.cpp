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
#include "support/release_signing.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/release/release_signature.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using base::Json;

// ZVM_BUILD_ROOT comes in at compile time as the folder of the built programs. The local remake
// stages the programs beside the installer it was started from, so the last test compares the
// staged zvm-connector with the one in this folder.
const fs::path kBuildRoot = ZVM_BUILD_ROOT;
const fs::path kInstaller = kBuildRoot / "zvm-connector-installer";
// The path and archive name must be exactly what the installer asks for when no version is named,
// since the tests compare the request list as text. A named version changes the folder but not the
// archive name.
constexpr std::string_view kCurrent = "releases/platform/zvm-basic-connector-macos-arm64";
constexpr std::string_view kArtifact = "zvm-basic-connector-macos-arm64.zip";

// A stand-in staged installer: prints its arguments and working folder, and exits with `status`, or
// with `help_status` when asked for help (which remake runs, its output discarded, before the
// uninstall).
std::string stand_in_installer(int status = 0, int help_status = 0) {
    return "#!/bin/sh\necho \"stand-in installer $* in $(pwd)\"\n"
           "[ \"$1\" = help ] && exit " +
           std::to_string(help_status) + "\nexit " + std::to_string(status) + "\n";
}

// What uninstall prints on a machine it has cleared.
std::string uninstall_lines(const fs::path& home) {
    // Tests look for these three lines as one block, so their order and the absence of anything
    // between them are part of what is checked. The home must be the one the program ran under,
    // since the root line holds its full path.
    return "network=removed\nnetwork_name=test\nroot=" +
           (home / "Library/Application Support/Zorvanmire/test").string() + "\n";
}

// The value of the first line of `out` that starts with `key`, without its line feed.
std::string line_value(const std::string& out, std::string_view key) {
    // A key counts only at the start of a line: either at position 0, or right after a line feed,
    // which the increment then steps over. So "staging=" inside another line's value is not taken.
    std::size_t start = 0;
    if (out.rfind(key, 0) != 0) {
        start = out.find("\n" + std::string(key));
        // A missing key gives readable text instead of an exception, so the caller's next
        // comparison fails and shows which line was absent.
        if (start == std::string::npos) return "(no " + std::string(key) + " line)";
        ++start;
    }
    const std::size_t from = start + key.size();
    // If the last line has no line feed, find returns npos and the count becomes very large;
    // substr cuts it to what is left, so the value runs to the end of the text.
    return out.substr(from, out.find('\n', from) - from);
}

std::string upper_case(std::string_view text) {
    std::string out(text);
    // The inner cast is needed because toupper is undefined for negative values, which a plain
    // char can hold.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string error_line(std::string_view message) {
    // The installer's name and one line feed frame the message. Tests compare the whole of stderr
    // with this, so a second line or a missing line feed fails them too.
    return "zvm-connector-installer: " + std::string(message) + "\n";
}

// Each test gets its own home, fake site and work folder, and drives the installer only as a
// separate process. The usual path is: build an archive, publish it with a manifest carrying its
// digest, run remake, then read the output, the requests the site saw and the files left under the
// home. Tests about refusals first make a real installation and afterwards check that it survived.
// Settings reach the program through environment variables, so they must be in place before it is
// run.
class Remake : public testing::Test {
protected:
    // The host setting sends the installer's downloads to the fake site. The public key is cleared
    // so that one set in the developer's own environment cannot switch on signature checks in
    // tests that serve unsigned releases.
    Remake() { environment_.set("ZVM_RELEASE_SITE_HOST", cdn_.host()).unset("ZVM_RELEASE_PUBLIC_KEY"); }

    // This body runs before the members are destroyed, so the uninstall still sees the temporary
    // home. The result is dropped because many tests leave nothing installed.
    ~Remake() override {
        // Stops whatever Connector a test left running, by its install root.
        (void)test::run_program(kInstaller, {"uninstall"});
    }

    // A release archive of a bundle with the given programs; returns its bytes.
    std::string archive(const Json& entries) {
        // One path serves every archive of a test: the old file is removed first, and the bytes
        // are handed back, so a test can hold several archives at once although the file on disk
        // is only the latest.
        const fs::path zip = dir_ / "release.zip";
        fs::remove(zip);
        test::make_zip(zip, entries);
        return test::read_file_or_fail(zip);
    }

    // Serves a release with a stand-in installer; returns the archive's digest.
    std::string serve_stand_in_release(std::string_view release_path = kCurrent, int status = 0,
                                       std::string_view app = "Zorvanmire Connector.app") {
        // The status applies to the staged "install" only; help keeps exiting with 0. That lets a
        // release with status 1 pass the check before the uninstall and fail after it.
        const std::string bytes = archive(test::bundle_entries(app, stand_in_installer(status), "connector"));
        // The digest is taken from the very bytes that are served, so such a release passes the
        // download check.
        const std::string digest = base::sha256_hex(bytes);
        test::publish_release(cdn_, release_path, kArtifact, bytes,
                              test::release_manifest(kArtifact, digest));
        return digest;
    }

    std::string site_url(std::string_view path) const {
        // The host is the same value the installer was given, so the result can be compared with
        // the addresses it prints.
        return "https://" + cdn_.host() + "/" + std::string(path);
    }

    std::vector<std::string> requested_paths() {
        // Gives each request as method and path, such as "GET /releases/...", in the order the
        // server hands them over. Tests that loop over cases call take_requests beforehand to drop
        // what earlier runs left, and then compare the list exactly, which also shows that nothing
        // more was fetched.
        std::vector<std::string> paths;
        for (const auto& request : cdn_.take_requests()) paths.push_back(request.method + " " + request.path);
        return paths;
    }

    fs::path staging_root() const { return home_.path() / "Library/Caches/Zorvanmire/remake"; }

    // An installation made by the real installer, with its Connector running; its install roots.
    std::vector<fs::path> install_running() {
        // The checks here are EXPECT because ASSERT needs a function that returns nothing. A
        // failed install therefore still returns, perhaps with no roots, and callers must stop on
        // HasFailure() before they index roots[0].
        const auto installed = test::run_program(kInstaller, {"install"});
        EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
        const auto roots = test::participant_roots(home_.path());
        EXPECT_EQ(roots.size(), 1u);
        // The emptiness test comes first so that a failed install is reported as a failure and
        // does not index an empty list.
        EXPECT_TRUE(!roots.empty() && test::connector_running(roots[0]));
        return roots;
    }

    // A remake that failed before its uninstall: nothing was removed and the Connector still runs.
    void expect_installation_untouched(const test::ProgramOutput& run, const std::vector<fs::path>& roots,
                                       std::string_view what) {
        // Needs a non-empty list of roots from before the run. Comparing the roots, and not just
        // their number, matters: a reinstall makes a new root, so an installation that was removed
        // and made again would still count as one but would not be equal.
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.out.find("network=removed"), std::string::npos) << what;
        EXPECT_EQ(test::participant_roots(home_.path()), roots) << what;
        EXPECT_TRUE(test::connector_running(roots[0])) << what;
    }

    test::ScopedHome home_;
    test::TempDir dir_;
    test::FakeCdn cdn_;
    test::ScopedEnvironment environment_;
};

// The full course of a successful download remake, with no earlier installation on the machine:
// the uninstall still prints its lines and the remake goes on.
TEST_F(Remake, FromTheSiteStagesChecksUninstallsAndRunsTheStagedInstaller) {
    const std::string digest = serve_stand_in_release();
    const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    // The staging line names the payload folder, so the folder made for this run is its parent,
    // and the shared staging root is one level above that.
    const fs::path payload = line_value(run.out, "staging=");
    EXPECT_EQ(payload.filename(), "payload") << run.out;
    const fs::path staged = payload.parent_path();
    EXPECT_EQ(staged.parent_path(), staging_root());
    const std::string folder = staged.filename().string();
    // The folder name is "zvm-info-" followed by the release path with its slashes turned into
    // hyphens: "releases/platform/x" gives "zvm-info-releases-platform-x-". A change to the
    // release path must be carried over here by hand.
    const std::string prefix = "zvm-info-releases-platform-zvm-basic-connector-macos-arm64-";
    EXPECT_EQ(folder.substr(0, prefix.size()), prefix);
    // Then the process id, a dot and 16 random hex digits: a name made new by this run.
    const std::string rest = folder.substr(prefix.size());
    const std::size_t dot = rest.find('.');
    ASSERT_NE(dot, std::string::npos) << folder;
    // Converting to a number and back shows that this part is a plain decimal number: "0123" would
    // come back as "123", and "12x" as "12", and neither would match.
    EXPECT_EQ(rest.substr(0, dot), std::to_string(std::stol(rest.substr(0, dot))));
    EXPECT_EQ(rest.size() - dot - 1, 16u) << folder;
    EXPECT_EQ(rest.find_first_not_of("0123456789abcdef", dot + 1), std::string::npos) << folder;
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
    // Exactly two requests, manifest first: the archive's name is only known once the manifest has
    // been read.
    EXPECT_EQ(requested_paths(),
              (std::vector<std::string>{"GET /" + std::string(kCurrent) + "/manifest.json",
                                        "GET /" + std::string(kCurrent) + "/" + std::string(kArtifact)}));

    // The archive, the extracted bundle and the staged programs stay.
    EXPECT_EQ(base::sha256_hex(test::read_file_or_fail(staged / kArtifact)), digest);
    EXPECT_TRUE(fs::is_directory(staged / "extract/Zorvanmire Connector.app/Contents/MacOS"));
    EXPECT_EQ(test::read_file_or_fail(payload / "zvm-connector"), "connector");
    EXPECT_EQ(test::mode_of(payload / "zvm-connector"), 0755u);
    EXPECT_EQ(test::mode_of(payload / "zvm-connector-installer"), 0755u);
    // The staging root is open to its owner only, while the programs inside carry 0755 so that
    // they can be run.
    EXPECT_EQ(test::mode_of(staging_root()), 0700u);
}

// The folder for a named version is not the current one with a suffix added: it starts with
// "basic-connector", without the "zvm-" in front. The archive inside it keeps its usual name.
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

// The bundle is found by its .app ending and contents, not by a fixed name. The manifest's digest
// may differ in letter case and have white space after it, yet still match.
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
    // The digest printed is the lower-case one computed from the download, not the manifest's
    // spelling of it.
    EXPECT_NE(run.out.find("sha256=" + base::sha256_hex(bytes) + "\n"), std::string::npos);
    EXPECT_NE(run.out.find("stand-in installer install in "), std::string::npos);
}

// Help succeeds here and only the install exits with 1, so the failure falls after the point of no
// return. Remake then reports its own error, exits with 1 and leaves out the closing
// "remake=done".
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

// One real installation serves all the cases. That works because each case must leave it as it
// was, so the same roots are the right expectation for the next one.
TEST_F(Remake, ErrorsBeforeTheUninstallLeaveTheInstallationRunning) {
    const auto roots = install_running();
    ASSERT_FALSE(HasFailure());

    const std::string manifest_url = site_url(std::string(kCurrent) + "/manifest.json");
    const std::string archive_url = site_url(std::string(kCurrent) + "/" + std::string(kArtifact));
    const std::string good =
        archive(test::bundle_entries("Zorvanmire Connector.app", stand_in_installer(), "c"));
    const std::string good_digest = base::sha256_hex(good);
    const std::string wrong_digest(64, 'a');
    // From here on each archive lacks one thing the installer needs: a bundle, one of the two
    // programs, or the Contents/MacOS folder. Their digests are given correctly in the manifests
    // below, so the run gets past the download check and stops at the missing part.
    const std::string no_app = archive(Json::array({{{"name", "readme.txt"}, {"data", "x"}}}));
    const std::string no_connector = archive(Json::array(
        {{{"name", "Other.app/Contents/MacOS/zvm-connector-installer"}, {"data", "x"}, {"mode", 0755}}}));
    const std::string no_installer = archive(
        Json::array({{{"name", "Other.app/Contents/MacOS/zvm-connector"}, {"data", "x"}, {"mode", 0755}}}));
    const std::string app_without_macos =
        archive(Json::array({{{"name", "A.app/Contents/Info.plist"}, {"data", "x"}}}));
    const std::string zip_slip = archive(Json::array({{{"name", "../../escaped"}, {"data", "x"}}}));
    const std::string not_a_zip = "this is not a zip archive";

    // The responses override what the site would answer for a path, so a file can be in storage
    // and still be answered with another status. The error is the message without the program's
    // name in front.
    struct Case {
        const char* what;
        std::string manifest;  // empty: none served
        std::string archive_bytes;
        Json responses;
        std::string error;
    };
    const auto manifest = [](std::string_view digest) { return test::release_manifest(kArtifact, digest); };
    const std::string host = cdn_.host();
    // The cases follow the order of the remake's own checks: fetching the manifest, reading it,
    // fetching the archive, its digest, unpacking, the bundle and then the two programs. The
    // digest "ab" in the hand-written manifests is never compared, since those runs stop earlier.
    // The schema case differs from the right one only in the capitals of "ZVM", which shows that
    // letter case counts there.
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
        // Storage and scenario are both reset for each case. Otherwise a manifest or an answer
        // left from the case before could serve this one, and "no manifest" would find one.
        fs::remove_all(cdn_.storage());
        if (!c.manifest.empty()) cdn_.put_site_file(std::string(kCurrent) + "/manifest.json", c.manifest);
        if (!c.archive_bytes.empty())
            cdn_.put_site_file(std::string(kCurrent) + "/" + std::string(kArtifact), c.archive_bytes);
        cdn_.set_scenario({{"responses", c.responses}});
        const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
        // For text that is not JSON the rest of the message is the parser's own wording, so only
        // the beginning is compared, and the length shows that some detail follows it. The other
        // cases compare the message in full.
        if (c.error == "release manifest: ") {
            EXPECT_EQ(run.err.rfind("zvm-connector-installer: release manifest: ", 0), 0u)
                << c.what << run.err;
            EXPECT_GT(run.err.size(),
                      std::string_view("zvm-connector-installer: release manifest: \n").size());
        } else {
            EXPECT_EQ(run.err, error_line(c.error)) << c.what;
        }
        expect_installation_untouched(run, roots, c.what);
        EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escaped")) << c.what;
        // A foreign schema must stop the run before the archive is asked for, so the manifest is
        // the only request.
        if (c.error == "release manifest schema is not this installer") {
            EXPECT_EQ(requested_paths(),
                      std::vector<std::string>{"GET /" + std::string(kCurrent) + "/manifest.json"});
        }
        (void)cdn_.take_requests();
    }

    // Without HOME, the download remake fails after reading and checking the manifest, before the
    // archive (which streams into the staging folder under HOME) is requested.
    serve_stand_in_release();
    cdn_.set_scenario(Json::object());
    {
        // The inner scope brings HOME back at the end of the block. The checks after it and the
        // fixture's uninstall need the home again.
        test::ScopedEnvironment no_home;
        no_home.unset("HOME");
        const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
        EXPECT_EQ(run.err, error_line("HOME is not set"));
        // The version line shows that the manifest was read and accepted; there is no "download="
        // line after it because the archive was never started.
        EXPECT_EQ(run.out, "manifest_version=0.1.0\n");
        EXPECT_EQ(requested_paths(), std::vector<std::string>{"GET /" + std::string(kCurrent) + "/manifest.json"});
    }
    EXPECT_TRUE(test::connector_running(roots[0]));

    // Nor does the local remake copy anything without HOME.
    {
        test::ScopedEnvironment no_home;
        no_home.unset("HOME");
        // Here even the "remake=local" line is absent: the missing home is found before the first
        // line is printed.
        const auto run = test::run_program(kInstaller, {"remake"});
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, error_line("HOME is not set"));
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_TRUE(test::connector_running(roots[0]));
}

// What the staging folder holds after a refused remake: its files' names, folders left out.
std::vector<std::string> staged_files(const fs::path& staging_root) {
    // With an error code given, a folder that does not exist yields an empty walk instead of an
    // exception. That is a normal case, because a run refused at the manifest may not have made a
    // staging folder. The order of the names is whatever the file system gives, so callers should
    // compare at most one.
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(staging_root, error)) {
        if (!entry.is_directory()) files.push_back(entry.path().filename().string());
    }
    return files;
}

// Each limit is tried just beyond its edge, and the manifest's limit also exactly at it, with an
// installation running that must survive every refusal.
TEST_F(Remake, DownloadsBeyondTheirLimitsAreRefusedBeforeTheUninstall) {
    const auto roots = install_running();
    ASSERT_FALSE(HasFailure());
    const std::string manifest_path = "/" + std::string(kCurrent) + "/manifest.json";
    const std::string archive_path = "/" + std::string(kCurrent) + "/" + std::string(kArtifact);
    const std::string good =
        archive(test::bundle_entries("Zorvanmire Connector.app", stand_in_installer(), "c"));
    const std::string wrong_digest(64, 'a');
    // A manifest of exactly 64 KiB, padded with white space; its digest is wrong on purpose, so the
    // remake stops at the next check.
    std::string padded = test::release_manifest(kArtifact, wrong_digest);
    // The limit is 64 * 1024 = 65536 bytes, and white space after a JSON value is still valid
    // JSON. The manifest must be shorter than that to begin with, or the subtraction would wrap
    // around to a huge count.
    padded.append(65536 - padded.size(), ' ');
    const std::string many_entries = archive(Json::array({{{"name", "e"}, {"data", ""}, {"copies", 100001}}}));
    // Sixteen bytes, then an entry declaring 4 GiB less two bytes (the most a zip header without
    // its 64-bit extension can declare) over ten bytes of data.
    const std::string declared_big =
        archive(Json::array({{{"name", "a"}, {"data", "sixteen bytes..."}},
                             {{"name", "b"}, {"zeros", 10}, {"declared_size", 4294967294u}}}));
    // These manifests carry the right digest, so the run passes the download check and reaches the
    // limits on what the archive holds.
    const auto manifest = [](const std::string& bytes) {
        return test::release_manifest(kArtifact, base::sha256_hex(bytes));
    };

    struct Case {
        const char* what;
        std::string manifest;  // empty: answered by `responses`
        std::string archive_bytes;
        Json responses;
        std::string error;
    };
    // One more space makes the manifest 65537 bytes and gets it refused; the chunked answer
    // announces no length, so there the limit has to act while reading. The archive's limit is 512
    // * 1048576 = 536870912 bytes, and one more is announced. In the 4 GiB case the second entry
    // alone stays two bytes under the limit, but 16 + 4294967294 = 4294967310 is 14 above
    // 4294967296, so the declared sizes must be added up.
    const std::vector<Case> cases = {
        {"a manifest of 64 KiB and a byte", padded + " ", good, Json::object(),
         "release manifest is larger than 64 KiB"},
        {"a manifest sent in chunks beyond 64 KiB", "", good,
         {{manifest_path, {{"length", 65537}, {"chunked", true}}}}, "release manifest is larger than 64 KiB"},
        {"a manifest of exactly 64 KiB", padded, good, Json::object(),
         "downloaded zip sha256 mismatch (got " + base::sha256_hex(good) + ", expected " + wrong_digest + ")"},
        {"an archive announced beyond 512 MiB", manifest(good), "",
         {{archive_path, {{"length", (std::uint64_t{512} << 20) + 1}}}}, "downloaded zip is larger than 512 MiB"},
        {"an archive of 100001 entries", manifest(many_entries), many_entries, Json::object(),
         "downloaded zip has more than 100000 entries"},
        {"entries declaring more than 4 GiB", manifest(declared_big), declared_big, Json::object(),
         "downloaded zip unpacks to more than 4 GiB"},
    };
    for (const Case& c : cases) {
        fs::remove_all(cdn_.storage());
        // The staging root is emptied as well, so the files listed after the run come from this
        // case alone.
        fs::remove_all(staging_root());
        if (!c.manifest.empty()) cdn_.put_site_file(std::string(kCurrent) + "/manifest.json", c.manifest);
        if (!c.archive_bytes.empty())
            cdn_.put_site_file(std::string(kCurrent) + "/" + std::string(kArtifact), c.archive_bytes);
        cdn_.set_scenario({{"responses", c.responses}});
        const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
        EXPECT_EQ(run.err, error_line(c.error)) << c.what;
        expect_installation_untouched(run, roots, c.what);
        // Neither a refused download nor anything of a refused archive's contents stays behind.
        const std::vector<std::string> kept = staged_files(staging_root());
        // The two limits on contents are checked after the digest has matched, so the archive
        // itself stays while nothing is unpacked from it. In the other cases the download was
        // refused or did not match, and no file may remain.
        if (c.error.find("entries") != std::string::npos || c.error.find("4 GiB") != std::string::npos) {
            EXPECT_EQ(kept, std::vector<std::string>{std::string(kArtifact)}) << c.what;
        } else {
            EXPECT_EQ(kept, std::vector<std::string>{}) << c.what;
        }
    }
}

// A manifest's text could otherwise clear the screen or fake a line of the installer's output. The
// version here tries both, and the run must still succeed. The closing check counts back 13
// characters, the length of "remake=done" with a line feed on each side, and the first match must
// be there.
TEST_F(Remake, TheServersTextReachesTheTerminalEscaped) {
    const std::string bytes =
        archive(test::bundle_entries("Zorvanmire Connector.app", stand_in_installer(), "c"));
    test::publish_release(cdn_, kCurrent, kArtifact, bytes,
                          test::release_manifest(kArtifact, base::sha256_hex(bytes), "1.0\x1b[2J\nremake=done\\"));
    const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // Control characters become a backslash, x and two hex digits: escape gives \x1b and a line
    // feed \x0a. The backslash is written as \x5c, so text that merely looks like an escape cannot
    // be mistaken for a real one.
    EXPECT_EQ(run.out.rfind("manifest_version=1.0\\x1b[2J\\x0aremake=done\\x5c\ndownload=", 0), 0u) << run.out;
    // The only line that says "remake=done" is the last.
    EXPECT_EQ(run.out.find("\nremake=done"), run.out.size() - 13) << run.out;

    fs::remove_all(cdn_.storage());
    // The digest's text is escaped in the error as well. It is quoted as it stood in the manifest,
    // with the line ending still on it, even though white space there is ignored when digests are
    // compared.
    test::publish_release(cdn_, kCurrent, kArtifact, bytes, test::release_manifest(kArtifact, "\x1b[31mbad\r\n"));
    const auto mismatch = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(mismatch.err, error_line("downloaded zip sha256 mismatch (got " + base::sha256_hex(bytes) +
                                       ", expected \\x1b[31mbad\\x0d\\x0a)"));
    EXPECT_EQ(mismatch.status, 1);
}

// Before it uninstalls, remake runs the staged installer's help as a trial. The three cases are a
// file the system cannot start, a program that exits with an error and one ended by a signal; each
// has its own wording in the error.
TEST_F(Remake, AStagedInstallerThatDoesNotRunLeavesTheInstallationAsItWas) {
    const auto roots = install_running();
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* what;
        std::string installer;
        std::string error;
    };
    // The literal is split after "\x7f" because E is a hex digit: written together, the escape
    // would take it in and become too large for a char. In the last case $$ is the shell's own
    // process id, so the script kills itself.
    const std::vector<Case> cases = {
        {"a program for no processor", "\x7f" "ELF\x02\x01\x01 not a program for this machine",
         "staged installer does not run: Exec format error"},
        {"help that fails", stand_in_installer(0, 3), "staged installer does not run: exited with status 3"},
        {"help that dies", "#!/bin/sh\nkill -9 $$\n", "staged installer does not run: ended by signal 9"},
    };
    for (const Case& c : cases) {
        fs::remove_all(cdn_.storage());
        const std::string bytes = archive(test::bundle_entries("Zorvanmire Connector.app", c.installer, "c"));
        test::publish_release(cdn_, kCurrent, kArtifact, bytes, test::release_manifest(kArtifact, base::sha256_hex(bytes)));
        const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
        EXPECT_EQ(run.err, error_line(c.error)) << c.what;
        // The summary line is already out by the time of the trial run, so its presence shows that
        // staging was finished and that the trial was what stopped the remake.
        EXPECT_NE(run.out.find("remake=from-zvm-info\n"), std::string::npos) << c.what << run.out;
        EXPECT_EQ(run.out.find("stand-in installer"), std::string::npos) << c.what << run.out;
        expect_installation_untouched(run, roots, c.what);
    }
}

// --- signed releases ------------------------------------------------------------------------------

using test::kOtherReleaseSeedHex;
using test::kReleasePublicKeyHex;
using test::kReleaseSeedHex;
using test::release_signing_key;

// A manifest for the archive, signed by `key` over what it says.
Json signed_manifest(std::string_view artifact, std::string_view sha256, std::string_view version,
                     const release_signature::SigningKey& key) {
    // The signature covers the artifact, the digest and the version, so a change to one of them
    // afterwards makes it invalid. An empty version leaves the member out of the manifest and is
    // signed as empty text.
    Json manifest = Json::parse(test::release_manifest(artifact, sha256, version));
    manifest["signature"] = key.sign(release_signature::message(artifact, sha256, version));
    return manifest;
}

// The refusals change one thing at a time in a correctly signed manifest, and all must end in the
// same message. The good release comes last because it does remove the installation that the
// refusals are checked against.
TEST_F(Remake, ABuildWithAReleaseKeyRunsOnlyWhatItsMaintainerSigned) {
    const auto roots = install_running();
    ASSERT_FALSE(HasFailure());
    // Set only after the installation was made; from here on each run of the installer in this
    // test sees the key.
    environment_.set("ZVM_RELEASE_PUBLIC_KEY", kReleasePublicKeyHex);

    const auto key = release_signing_key(kReleaseSeedHex);
    const std::string good =
        archive(test::bundle_entries("Zorvanmire Connector.app", stand_in_installer(), "c"));
    const std::string good_digest = base::sha256_hex(good);
    // Only the Connector's content differs from the good archive, which is enough to change the
    // digest. The installer in it would run and pass the help check, so the signature alone stands
    // between this archive and an install.
    const std::string evil =
        archive(test::bundle_entries("Zorvanmire Connector.app", stand_in_installer(), "evil connector"));
    const std::string evil_digest = base::sha256_hex(evil);
    const Json signed_good = signed_manifest(kArtifact, good_digest, "0.1.0", key);

    // The artifact defaults to the usual name. The renaming case sets it, so that the archive is
    // really served under the new name and a failed download cannot be the reason for the refusal.
    struct Case {
        const char* what;
        Json manifest;
        std::string archive_bytes;
        std::string artifact = std::string(kArtifact);
    };
    // Each block below alters its own copy of the signed manifest, so no change leaks into the
    // next case.
    std::vector<Case> cases;
    {
        Json m = signed_good;
        m["sha256"] = evil_digest;
        cases.push_back({"the archive and its sha256 replaced together", m, evil});
    }
    {
        Json m = signed_good;
        m["version"] = "0.1.1";
        cases.push_back({"the version changed", m, good});
    }
    {
        Json m = signed_good;
        m.erase("version");
        cases.push_back({"the version removed", m, good});
    }
    {
        Json m = signed_good;
        m.erase("signature");
        cases.push_back({"the signature removed", m, good});
    }
    // This signature is correct for what the manifest says, and only the key is the wrong one. It
    // shows that a valid signature is not enough; it must belong to the configured key.
    cases.push_back(
        {"a signature by another key",
         signed_manifest(kArtifact, evil_digest, "0.1.0", release_signing_key(kOtherReleaseSeedHex)), evil});
    {
        Json m = signed_good;
        m["signature"] = "this is not Base64!";
        cases.push_back({"a signature that is not Base64", m, good});
    }
    {
        // A number in place of text gets the same message as a bad signature, not a complaint
        // about the member's type.
        Json m = signed_good;
        m["signature"] = 7;
        cases.push_back({"a signature that is not text", m, good});
    }
    {
        Json m = signed_good;
        m["artifact"] = "other.zip";
        cases.push_back({"the artifact renamed", m, good, "other.zip"});
    }
    for (const Case& c : cases) {
        fs::remove_all(cdn_.storage());
        // The manifest is written out afresh with indentation. That does not disturb the
        // signature, which covers three values and not the manifest's bytes.
        test::publish_release(cdn_, kCurrent, c.artifact, c.archive_bytes, c.manifest.dump(2));
        (void)cdn_.take_requests();
        const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
        EXPECT_EQ(run.err, error_line("release manifest signature is not valid")) << c.what;
        // Checked before the version is reported and before the archive is fetched.
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(requested_paths(),
                  std::vector<std::string>{"GET /" + std::string(kCurrent) + "/manifest.json"})
            << c.what;
        expect_installation_untouched(run, roots, c.what);
    }

    // A key that is not one stops the remake before anything is fetched.
    environment_.set("ZVM_RELEASE_PUBLIC_KEY", std::string(kReleasePublicKeyHex.substr(2)));
    // Leaving out the first two characters makes a key of 62 hex digits where 64 are needed. The
    // list of requests is empty, so not even the manifest is fetched under a key that cannot be
    // used.
    const auto bad_key = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(bad_key.err, error_line("ZVM_RELEASE_PUBLIC_KEY is not 64 hex characters"));
    EXPECT_TRUE(requested_paths().empty());
    expect_installation_untouched(bad_key, roots, "a bad public key");

    // The signed release itself installs, and the check adds no line to the output.
    environment_.set("ZVM_RELEASE_PUBLIC_KEY", upper_case(kReleasePublicKeyHex));
    fs::remove_all(cdn_.storage());
    test::publish_release(cdn_, kCurrent, kArtifact, good, signed_good.dump(2));
    // The key was given in capitals for this run, so its letter case must not matter.
    const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // The folder's name contains random digits, so it is taken from the output and then used in
    // the expected text, where it has to appear in two places.
    const std::string payload = line_value(run.out, "staging=");
    EXPECT_EQ(
        run.out,
        "manifest_version=0.1.0\ndownload=" + site_url(std::string(kCurrent) + "/" + std::string(kArtifact)) +
            "\nsha256=" + good_digest + "\nremake=from-zvm-info\nrelease=" + std::string(kCurrent) +
            "\nstaging=" + payload + "\n" + uninstall_lines(home_.path()) + "stand-in installer install in " +
            payload + "\nremake=done\n");
}

// The signature here is not even Base64, which would be refused under a key. Without one the
// release installs as if the member were not there.
TEST_F(Remake, WithoutAReleaseKeyASignatureIsNotLookedAt) {
    environment_.unset("ZVM_RELEASE_PUBLIC_KEY");
    const std::string bytes =
        archive(test::bundle_entries("Zorvanmire Connector.app", stand_in_installer(), "c"));
    Json manifest = Json::parse(test::release_manifest(kArtifact, base::sha256_hex(bytes)));
    manifest["signature"] = "not checked";
    test::publish_release(cdn_, kCurrent, kArtifact, bytes, manifest.dump(2));
    const auto run = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("manifest_version=0.1.0\ndownload=", 0), 0u) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - 12), "remake=done\n");
}

// A signature does not say which release is wanted: with a key, the signed version must be the one
// named, or, with none named, not older than this installer (0.1.0, the project's version).
TEST_F(Remake, WithAReleaseKeyAnOlderOrAnotherVersionIsRefusedBeforeTheArchive) {
    const auto roots = install_running();
    ASSERT_FALSE(HasFailure());
    environment_.set("ZVM_RELEASE_PUBLIC_KEY", kReleasePublicKeyHex);
    const auto key = release_signing_key(kReleaseSeedHex);
    const std::string bytes =
        archive(test::bundle_entries("Zorvanmire Connector.app", stand_in_installer(), "c"));
    const std::string digest = base::sha256_hex(bytes);
    // This is the folder the installer asks for when 1.2.3 is named. The cases put releases of
    // other versions there, as a site could do with properly signed ones.
    const std::string named = "releases/platform/basic-connector-macos-arm64-1.2.3";

    // The arguments are those after "from-zvm-info". The release path must be the one these
    // arguments lead to, or the run would end in a failed download instead of the version check.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string release_path;
        std::string signed_version;  // empty: the manifest has none
        std::string error;
    };
    // With no version named, 0.0.9 is below the installer's 0.1.0, and a missing version counts as
    // older too, which leaves a gap in the message where it would stand. With 1.2.3 named the
    // versions must be the same: 0.1.0 would pass as a current release but is refused under that
    // path. The version's text is escaped in this message as well.
    const std::vector<Case> cases = {
        {"an older current release", {}, std::string(kCurrent), "0.0.9",
         "release version 0.0.9 is older than this installer (0.1.0); name the version to install it"},
        {"a current release without a version", {}, std::string(kCurrent), "",
         "release version  is older than this installer (0.1.0); name the version to install it"},
        {"an older current release with a terminal escape", {}, std::string(kCurrent), "0.0.9\n\x1b[2J",
         "release version 0.0.9\\x0a\\x1b[2J is older than this installer (0.1.0); name the version to install "
         "it"},
        {"another version under the named path", {"1.2.3"}, named, "1.2.2",
         "release manifest version 1.2.2 is not the requested 1.2.3"},
        {"the current release under the named path", {"1.2.3"}, named, "0.1.0",
         "release manifest version 0.1.0 is not the requested 1.2.3"},
    };
    for (const Case& c : cases) {
        fs::remove_all(cdn_.storage());
        // These manifests are signed with the right key, so the version is the only reason left
        // for a refusal.
        test::publish_release(cdn_, c.release_path, kArtifact, bytes,
                              signed_manifest(kArtifact, digest, c.signed_version, key).dump(2));
        (void)cdn_.take_requests();
        std::vector<std::string> args = {"remake", "from-zvm-info"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = test::run_program(kInstaller, args);
        EXPECT_EQ(run.err, error_line(c.error)) << c.what;
        // The version is checked before it is reported, so a refused release prints no
        // "manifest_version=" line.
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(requested_paths(), std::vector<std::string>{"GET /" + c.release_path + "/manifest.json"}) << c.what;
        expect_installation_untouched(run, roots, c.what);
    }

    // What is named is installed, an older release included; a newer current release too.
    struct Accepted {
        std::vector<std::string> args;
        std::string release_path;
        std::string signed_version;
    };
    // Naming 0.0.9 lets it in although it is older than the installer. The version 0.10 has only
    // two parts but counts as newer than 0.1.0, because 10 is above 1 in the second part.
    const std::vector<Accepted> accepted = {
        {{"0.0.9"}, "releases/platform/basic-connector-macos-arm64-0.0.9", "0.0.9"},
        {{}, std::string(kCurrent), "0.2.0"},
        {{}, std::string(kCurrent), "0.10"},
    };
    for (const Accepted& a : accepted) {
        fs::remove_all(cdn_.storage());
        test::publish_release(cdn_, a.release_path, kArtifact, bytes,
                              signed_manifest(kArtifact, digest, a.signed_version, key).dump(2));
        std::vector<std::string> args = {"remake", "from-zvm-info"};
        args.insert(args.end(), a.args.begin(), a.args.end());
        const auto run = test::run_program(kInstaller, args);
        EXPECT_EQ(run.err, "") << a.signed_version;
        EXPECT_EQ(run.status, 0) << a.signed_version;
        EXPECT_EQ(run.out.rfind("manifest_version=" + a.signed_version + "\n", 0), 0u) << run.out;
    }

    // Without a key, an older release is installed as before.
    environment_.unset("ZVM_RELEASE_PUBLIC_KEY");
    fs::remove_all(cdn_.storage());
    test::publish_release(cdn_, kCurrent, kArtifact, bytes, test::release_manifest(kArtifact, digest, "0.0.9"));
    const auto unchecked = test::run_program(kInstaller, {"remake", "from-zvm-info"});
    EXPECT_EQ(unchecked.err, "");
    EXPECT_EQ(unchecked.status, 0);
    EXPECT_EQ(unchecked.out.rfind("manifest_version=0.0.9\n", 0), 0u) << unchecked.out;
}

// The only remake here that runs the real staged installer through to the end, so it can check
// that a working Connector comes out of it.
TEST_F(Remake, LocalStagesTheProgramsBesideTheInstallerAndReinstalls) {
    const auto installed = test::run_program(kInstaller, {"install"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const auto before = test::participant_roots(home_.path());
    ASSERT_EQ(before.size(), 1u);

    const auto run = test::run_program(kInstaller, {"remake"});
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.status, 0) << run.out;
    // A local remake reads no manifest and downloads nothing, so its output starts at the
    // "remake=" line. Its staging line names the run's folder itself, with no payload folder
    // inside.
    ASSERT_EQ(run.out.rfind("remake=local\nstaging=", 0), 0u) << run.out;
    const fs::path staged_folder = line_value(run.out, "staging=");
    EXPECT_EQ(staged_folder.filename().string().rfind("local-", 0), 0u);
    // The length of the first two lines together, with the folder's name filled in. The
    // uninstall's block must start exactly there, which leaves no room for other output before it.
    const std::size_t head_size =
        std::string("remake=local\nstaging=\n").size() + staged_folder.string().size();
    EXPECT_EQ(staged_folder.parent_path(), staging_root());
    // The staged Connector must be a byte-for-byte copy of the built one.
    EXPECT_EQ(test::read_file_or_fail(staged_folder / "zvm-connector"),
              test::read_file_or_fail(kBuildRoot / "zvm-connector"));
    EXPECT_EQ(test::mode_of(staged_folder / "zvm-connector-installer"), 0755u);

    // Our lines, then uninstall's, then the staged installer's, then ours again: in that order
    // through the pipe.
    const std::size_t uninstalled = run.out.find(uninstall_lines(home_.path()));
    ASSERT_NE(uninstalled, std::string::npos) << run.out;
    EXPECT_EQ(uninstalled, head_size);
    EXPECT_EQ(run.out.substr(run.out.size() - 12), "remake=done\n");
    // Our last line, "remake=done" with its line feed, is 12 characters long. Output longer than
    // everything up to the end of the uninstall's block plus those 12 means that the staged
    // installer printed something in between.
    EXPECT_GT(run.out.size(),
              uninstalled + uninstall_lines(home_.path()).size() + 12);  // install spoke between

    // A new participant replaced the old one, and its Connector runs.
    const auto after = test::participant_roots(home_.path());
    ASSERT_EQ(after.size(), 1u);
    // A different root shows a true reinstall: the old one was not simply left in place or taken
    // up again.
    EXPECT_NE(after[0], before[0]);
    EXPECT_TRUE(test::connector_running(after[0]));
    EXPECT_FALSE(test::connector_running(before[0]));
}

}  // namespace
}  // namespace zvm::install
