// zvm-info-publish, run as the real program against the fake CDN (a real HTTPS server on
// 127.0.0.1): the lines it prints, the requests it sends in order with their headers, the bytes it
// uploads, zone discovery and its fall-backs, the region rules, the purge, and each error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "base/sha256.hpp"
#include "support/environment.hpp"
#include "support/fake_cdn.hpp"
#include "support/fake_program.hpp"
#include "support/long_term_store.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kInstaller = fs::path(ZVM_BUILD_ROOT) / "zvm-connector-installer";
// This name is never connected to. It is compared with the host names of the pull zones and
// printed in the final mac= line, while the requests go to the fake CDN's own hosts.
constexpr std::string_view kSiteHost = "zvm-info.test";
constexpr std::string_view kZipRemote =
    "releases/platform/zvm-basic-connector-macos-arm64/zvm-basic-connector-macos-arm64.zip";
constexpr std::string_view kManifestRemote =
    "releases/platform/zvm-basic-connector-macos-arm64/manifest.json";

const std::string kIndex = "<!doctype html><title>index</title>\n";
const std::string kStyles = "body { color: black; }\n";
const std::string kPrivacy = "<!doctype html><title>privacy</title>\n";
// The explicit length keeps the zero byte inside the text, where a plain C string would end. It
// covers the whole literal with its closing zero byte, so it must change together with the
// literal. With the 100000 letters after it the zip has 100018 bytes, the size that the uploaded
// line shows.
const std::string kZip = std::string("PK\x03\x04 zip bytes \x00\xff", 18) + std::string(100000, 'z');
const std::string kManifest = R"({"schema":"zvm.platform.release.v1"})"
                              "\n";

// Searching backwards from position 0 can only match at the very start, so the rest of a long text
// is not scanned.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Builds the line that the installer prints after an upload has succeeded. A failed upload leaves
// no such line, which the tests for failures rely on.
std::string uploaded(std::string_view remote, std::size_t size) {
    return "uploaded=" + std::string(remote) + " bytes=" + std::to_string(size) + "\n";
}

// The order is part of the expectation: the site's pages first, then the zip, then the manifest.
// These constants are initialised from top to bottom, so this one must stay below the contents
// whose sizes it uses.
const std::string kAllUploads =
    uploaded("index.html", kIndex.size()) + uploaded("styles.css", kStyles.size()) +
    uploaded("privacy.html", kPrivacy.size()) + uploaded(kZipRemote, kZip.size()) +
    uploaded(kManifestRemote, kManifest.size());
const std::string kDone = "publish=ok\nmac=https://zvm-info.test/" + std::string(kZipRemote) + "\n";

// The id is unsigned on purpose, since the purge passes over a zone with a negative Id. Without a
// storage zone id the key is left out altogether instead of being set to null, which is how a pull
// zone with no storage zone looks to the installer.
Json pull_zone(unsigned id, std::string_view name, std::vector<std::string> hostnames,
               std::optional<unsigned> storage_zone_id) {
    Json zone = {{"Id", id}, {"Name", name}, {"Hostnames", Json::array()}};
    for (const std::string& host : hostnames) zone["Hostnames"].push_back({{"Value", host}});
    if (storage_zone_id) zone["StorageZoneId"] = *storage_zone_id;
    return zone;
}

// No region and an empty region are different inputs: the first leaves the key out, the second
// sends an empty text. Both have to lead to the storage host without a prefix.
Json storage_zone(unsigned id, std::string_view name, std::string_view password,
                  std::optional<std::string> region) {
    Json zone = {{"Id", id}, {"Name", name}, {"Password", password}};
    if (region) zone["Region"] = *region;
    return zone;
}

// The pull zone of the site stores into zone 7, "zvm-info" in region "DE".
Json standard_scenario() {
    // Each list starts with a zone that must not be chosen, so code that merely took the first
    // entry would fail. The right pull zone is found through cdn.ZVM-INFO.test, a subdomain of the
    // site written partly in capitals, and its StorageZoneId 7 leads to the storage zone. Region
    // "DE" is printed as "de".
    return {{"pullzones", Json::array({pull_zone(12, "unrelated", {"other.example"}, 3u),
                                       pull_zone(42, "site", {"cdn.ZVM-INFO.test"}, 7u)})},
            {"storagezones", Json::array({storage_zone(3, "other", "other-password", "ny"),
                                          storage_zone(7, "zvm-info", "zone-password", "DE")})}};
}

// Each test starts with a complete source folder, a fake CDN that knows the site and an API key in
// the environment, so a plain publish() succeeds. The storage variables are unset, which makes
// discovery the normal path. Tests that are not about discovery set the zone and its password to
// skip it.
class Publish : public testing::Test {
protected:
    Publish() {
        write(source_ / "packaging/zvm-info/index.html", kIndex);
        write(source_ / "packaging/zvm-info/styles.css", kStyles);
        write(source_ / "packaging/zvm-info/privacy.html", kPrivacy);
        write(dist_ / "zvm-basic-connector-macos-arm64.zip", kZip);
        write(dist_ / "manifest.json", kManifest);
        fs::create_directories(bin_);
        // The API and the storage are one server under two host names, and the request lines tell
        // them apart by that name. The three storage variables are removed explicitly, since
        // values from the developer's own shell would switch discovery off. The blanks and the
        // newline around the API key check that it is trimmed.
        environment_.set("ZVM_DEV_SOURCE_DIR", source_.string())
            .set("ZVM_RELEASE_SITE_HOST", kSiteHost)
            .set("ZVM_BUNNY_API_HOST", cdn_.host("localhost"))
            .set("ZVM_BUNNY_STORAGE_HOST", cdn_.host("storage.localhost"))
            .set("BUNNY_API_KEY", "  api-key-from-environment\n")
            .unset("BUNNY_STORAGE_ZONE")
            .unset("BUNNY_STORAGE_PASSWORD")
            .unset("BUNNY_STORAGE_REGION");
        cdn_.set_scenario(standard_scenario());
    }

    // The parent folders are made first, so a test can put back a file without caring whether its
    // folder is still there.
    static void write(const fs::path& path, std::string_view bytes) {
        fs::create_directories(path.parent_path());
        test::write_file_or_fail(path, bytes);
    }

    test::ProgramOutput publish(std::vector<std::string> args = {"zvm-info-publish"}) {
        return test::run_program(kInstaller, args);
    }

    // "METHOD HOST PATH" of every request, in order.
    std::vector<std::string> request_lines(const std::vector<test::CdnRequest>& requests) const {
        std::vector<std::string> lines;
        for (const auto& request : requests) lines.push_back(request.line());
        return lines;
    }

    // The expected form of a request line for an API call, to be compared with what
    // request_lines() returns.
    std::string api(std::string_view method, std::string_view path) const {
        return std::string(method) + " " + cdn_.host("localhost") + " " + std::string(path);
    }
    // A storage path starts with the zone's name, so the same file in zone "z" is sent to
    // /z/index.html. The region shows up in the host and not in the path.
    std::string upload(std::string_view remote, std::string_view zone = "zvm-info",
                       std::string_view storage_host = "storage.localhost") const {
        return "PUT " + cdn_.host(storage_host) + " /" + std::string(zone) + "/" + std::string(remote);
    }
    // The same files in the same order as in kAllUploads: a file added to publishing has to be
    // added in both places.
    std::vector<std::string> all_uploads(std::string_view zone = "zvm-info",
                                         std::string_view storage_host = "storage.localhost") const {
        return {upload("index.html", zone, storage_host), upload("styles.css", zone, storage_host),
                upload("privacy.html", zone, storage_host), upload(kZipRemote, zone, storage_host),
                upload(kManifestRemote, zone, storage_host)};
    }
    // The full address as it appears in the installer's error texts, with the scheme that the
    // request lines leave out.
    std::string api_url(std::string_view path) const {
        return "https://" + cdn_.host("localhost") + std::string(path);
    }

    static std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    test::ScopedHome home_;
    test::TempDir dir_;
    const fs::path source_ = dir_ / "source";
    // Built from source_, and so declared after it: members are initialised in the order of their
    // declaration, whatever order a constructor uses them in.
    const fs::path dist_ = source_ / "dist/platform/zvm-basic-connector-macos-arm64";
    const fs::path bin_ = dir_ / "bin";
    const fs::path calls_ = dir_ / "dialog-calls.txt";
    // Declared before environment_, and running before the constructor's body asks it for the host
    // names that the installer is to use.
    test::FakeCdn cdn_;
    test::ScopedEnvironment environment_;
    test::ScopedPath path_{bin_};
};

TEST_F(Publish, DiscoversTheZoneUploadsEveryFileInOrderAndPurges) {
    const auto run = publish();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "pullzone_id=42\nstorage_zone=zvm-info\nstorage_region=de\n" + kAllUploads +
                           "purged_pullzone=42\n" + kDone);
    EXPECT_EQ(run.status, 0);

    // Taking the requests also empties the record, so the next take returns only what later runs
    // have sent.
    const auto requests = cdn_.take_requests();
    // Nine requests: two to discover the zone, five uploads, then the pull zone list once more and
    // the purge. The purge looks up its pull zone itself instead of using the one that discovery
    // found.
    EXPECT_EQ(request_lines(requests),
              joined(joined({api("GET", "/pullzone"), api("GET", "/storagezone")}, all_uploads()),
                     {api("GET", "/pullzone"), api("POST", "/pullzone/42/purgeCache")}));
    const std::vector<std::string> content_types = {"text/html; charset=utf-8", "text/css; charset=utf-8",
                                                    "text/html; charset=utf-8", "application/zip",
                                                    "application/json"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        if (request.method == "PUT") {
            // The storage takes the password of the zone, while the API takes the account's key,
            // here already without its blanks. Mixing up the two would show in this header.
            EXPECT_EQ(request.header("AccessKey"), "zone-password") << request.line();
            // Two requests come before the uploads, so the upload at index i has the type at i -
            // 2: the zip at index 5 gets entry 3, application/zip.
            EXPECT_EQ(request.header("Content-Type"), content_types[i - 2]) << request.line();
            EXPECT_EQ(request.header("Accept"), "*/*") << request.line();
        } else {
            EXPECT_EQ(request.header("AccessKey"), "api-key-from-environment") << request.line();
            EXPECT_EQ(request.header("Accept"), "application/json") << request.line();
            // The API calls have no body to describe, and that includes the POST for the purge.
            EXPECT_EQ(request.header("Content-Type"), "(absent)") << request.line();
        }
    }
    // The bytes arrive unchanged.
    const fs::path zone = cdn_.storage() / "zvm-info";
    EXPECT_EQ(test::read_file_or_fail(zone / "index.html"), kIndex);
    EXPECT_EQ(test::read_file_or_fail(zone / "styles.css"), kStyles);
    EXPECT_EQ(test::read_file_or_fail(zone / "privacy.html"), kPrivacy);
    EXPECT_EQ(test::read_file_or_fail(zone / kZipRemote), kZip);
    EXPECT_EQ(test::read_file_or_fail(zone / kManifestRemote), kManifest);
    // Index 5 is the zip: two discovery requests and three pages come before it. Its digest is
    // taken from the request itself, next to the comparison of the stored file above.
    EXPECT_EQ(requests[5].body_sha256, base::sha256_hex(kZip));

    // The VERSION argument changes nothing.
    const auto with_version = publish({"zvm-info-publish", "9.9.9"});
    EXPECT_EQ(with_version.out, run.out);
    EXPECT_EQ(request_lines(cdn_.take_requests()), request_lines(requests));
}

// A staging site with a port, served by a pull zone whose host name carries that port too: the zone
// is found by its host name (not by the name match of another zone) and is the one purged.
TEST_F(Publish, APortOnTheSiteAndOnThePullZoneHostNamesIsNoPartOfTheMatch) {
    environment_.set("ZVM_RELEASE_SITE_HOST", "zvm-info.test:8443");
    Json scenario = standard_scenario();
    // Zone 12 has the site's name and a host with the same port, but the wrong host name. If names
    // were tried first, or ports compared alone, it would be chosen and the files would go to
    // storage zone 3.
    scenario["pullzones"] = Json::array({pull_zone(12, "zvm-info", {"other.example:8443"}, 3u),
                                         pull_zone(42, "site", {"CDN.Zvm-Info.test:8443"}, 7u)});
    cdn_.set_scenario(scenario);
    const auto run = publish();
    EXPECT_EQ(run.err, "");
    // The port is ignored for the match only: the printed address keeps :8443.
    EXPECT_EQ(run.out, "pullzone_id=42\nstorage_zone=zvm-info\nstorage_region=de\n" + kAllUploads +
                           "purged_pullzone=42\npublish=ok\nmac=https://zvm-info.test:8443/" +
                           std::string(kZipRemote) + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(cdn_.take_requests().back().line(), api("POST", "/pullzone/42/purgeCache"));
    // Storage zone 3 is called "other", so a folder of that name would mean that the wrong pull
    // zone had been followed.
    EXPECT_FALSE(fs::exists(cdn_.storage() / "other"));
}

TEST_F(Publish, StorageCredentialsFromTheEnvironmentSkipDiscovery) {
    // The values are padded with blanks and a tab, and the region is in capitals. The expected
    // results are env-zone, env-password and ny.
    environment_.set("BUNNY_STORAGE_ZONE", " env-zone ")
        .set("BUNNY_STORAGE_PASSWORD", "\tenv-password ")
        .set("BUNNY_STORAGE_REGION", " NY ");
    const auto run = publish();
    EXPECT_EQ(run.err, "");
    // There is no pullzone_id line, because that line belongs to discovery.
    EXPECT_EQ(run.out,
              "storage_zone=env-zone\nstorage_region=ny\n" + kAllUploads + "purged_pullzone=42\n" + kDone);
    const auto requests = cdn_.take_requests();
    // The region becomes a prefix of the storage host, so NY gives ny.storage.localhost. The pull
    // zone list is still fetched, but only after the uploads and only for the purge.
    EXPECT_EQ(request_lines(requests),
              joined(all_uploads("env-zone", "ny.storage.localhost"),
                     {api("GET", "/pullzone"), api("POST", "/pullzone/42/purgeCache")}));
    EXPECT_EQ(requests[0].header("AccessKey"), "env-password");

    // Without a region, the default region (no prefix).
    environment_.unset("BUNNY_STORAGE_REGION");
    EXPECT_TRUE(starts_with(publish().out, "storage_zone=env-zone\nstorage_region=default\nuploaded="));
    // Without discovery the first request is already an upload, and its host has no region prefix.
    EXPECT_EQ(cdn_.take_requests()[0].line(), upload("index.html", "env-zone"));
}

TEST_F(Publish, AZoneWithoutItsPasswordIsDiscovered) {
    // The null pointer stands for a variable that is unset and the blanks for one that is set but
    // empty. The cast gives both entries the same type, which the braced list needs.
    for (const char* password : {static_cast<const char*>(nullptr), "   "}) {
        // A zone without a password is not used in part: the name env-zone is dropped too, and
        // both values come from discovery.
        environment_.set("BUNNY_STORAGE_ZONE", "env-zone");
        if (password == nullptr) {
            environment_.unset("BUNNY_STORAGE_PASSWORD");
        } else {
            environment_.set("BUNNY_STORAGE_PASSWORD", password);
        }
        const auto run = publish();
        EXPECT_TRUE(starts_with(run.out, "pullzone_id=42\nstorage_zone=zvm-info\nstorage_region=de\n"))
            << run.out;
        EXPECT_EQ(run.status, 0) << run.err;
        (void)cdn_.take_requests();
    }
}

TEST_F(Publish, RegionsFromTheApi) {
    // "DE" and an empty region use the plain storage host. The other regions become a prefix in
    // lower case, so "UK" gives uk.storage.localhost. The blanks in " de " must not turn it into
    // an unknown region.
    const std::pair<const char*, std::string> cases[] = {
        {"DE", "storage.localhost"},    {" de ", "storage.localhost"}, {"ny", "ny.storage.localhost"},
        {"UK", "uk.storage.localhost"}, {"", "storage.localhost"},
    };
    for (const auto& [region, host] : cases) {
        Json scenario = standard_scenario();
        // Entry 1 is storage zone 7, the one that the site's pull zone points to.
        scenario["storagezones"][1]["Region"] = region;
        cdn_.set_scenario(scenario);
        const auto run = publish();
        EXPECT_EQ(run.status, 0) << region << run.err;
        const auto requests = cdn_.take_requests();
        // This stops the test before the line below reads requests[2], the first upload after the
        // two discovery requests.
        ASSERT_GT(requests.size(), 2u);
        EXPECT_EQ(requests[2].line(), upload("index.html", "zvm-info", host)) << region;
    }
    // No Region at all: the default.
    Json scenario = standard_scenario();
    // Removing the key is not the same as an empty text: here the printed region is "default".
    scenario["storagezones"][1].erase("Region");
    cdn_.set_scenario(scenario);
    EXPECT_TRUE(
        starts_with(publish().out, "pullzone_id=42\nstorage_zone=zvm-info\nstorage_region=default\n"));
}

// When no pull zone leads to a usable storage zone, one is chosen from the storage zone list. The
// start of the output shows both steps: pullzone_id appears only if a pull zone matched, and
// storage_zone names the zone that was finally taken.
TEST_F(Publish, DiscoveryFallsBackToTheStorageZoneList) {
    struct Case {
        const char* what;
        Json pullzones;
        int pullzones_status;
        Json storagezones;
        std::string out_start;
    };
    // Neither name has anything to do with the site, so the order decides and Alpha is taken. Beta
    // has a region, so picking it by mistake would show in two lines.
    const Json alpha_beta = Json::array(
        {storage_zone(1, "Alpha", "alpha-pw", std::nullopt), storage_zone(2, "Beta", "beta-pw", "ny")});
    // A pull zone that does not match is not followed, even if its StorageZoneId exists: zone 5
    // "other" points to Beta, yet Alpha is used. A matching one is still printed when its storage
    // zone is of no use. The last row shows that a missing Id does not hinder discovery: it prints
    // 0, and StorageZoneId 2 still leads to Beta.
    const Case cases[] = {
        {"no pull zone matches: the first storage zone",
         Json::array({pull_zone(5, "other", {"x.example"}, 2u)}), 200, alpha_beta,
         "storage_zone=Alpha\nstorage_region=default\n"},
        {"a name match without StorageZoneId", Json::array({pull_zone(5, "ZVMINFO", {}, std::nullopt)}), 200,
         alpha_beta, "pullzone_id=5\nstorage_zone=Alpha\nstorage_region=default\n"},
        {"a StorageZoneId no storage zone has", Json::array({pull_zone(5, "zvm-info", {}, 99u)}), 200,
         alpha_beta, "pullzone_id=5\nstorage_zone=Alpha\nstorage_region=default\n"},
        {"the pull zone list fails", Json::array(), 500, alpha_beta,
         "storage_zone=Alpha\nstorage_region=default\n"},
        {"the pull zone list is no list", Json::object({{"Id", 5u}}), 200, alpha_beta,
         "storage_zone=Alpha\nstorage_region=default\n"},
        {"a zone named for the site is preferred", Json::array(), 200,
         Json::array(
             {storage_zone(1, "Alpha", "a", std::nullopt), storage_zone(2, "my-INFO-zone", "b", "ny")}),
         "storage_zone=my-INFO-zone\nstorage_region=ny\n"},
        {"the matched storage zone lacks a password", Json::array({pull_zone(5, "zvm-info", {}, 1u)}), 200,
         Json::array({{{"Id", 1u}, {"Name", "Alpha"}}, storage_zone(2, "zvm", "zvm-pw", std::nullopt)}),
         "pullzone_id=5\nstorage_zone=zvm\nstorage_region=default\n"},
        {"a pull zone without an Id prints 0", Json::array({{{"Name", "zvm-info"}, {"StorageZoneId", 2u}}}),
         200, alpha_beta, "pullzone_id=0\nstorage_zone=Beta\nstorage_region=ny\n"},
    };
    for (const Case& c : cases) {
        // The status is set for the pull zone list alone, so with 500 the storage zone list can
        // still be read and the uploads still happen.
        cdn_.set_scenario({{"pullzones", c.pullzones},
                           {"pullzones_status", c.pullzones_status},
                           {"storagezones", c.storagezones}});
        const auto run = publish();
        EXPECT_TRUE(starts_with(run.out, c.out_start)) << c.what << "\n" << run.out << run.err;
        // A pull zone list that fails fails the purge too, after the uploads.
        EXPECT_EQ(run.status, c.pullzones_status == 200 ? 0 : 1) << c.what << run.err;
        (void)cdn_.take_requests();
    }
}

// With no pull zones to go by, discovery depends on the storage zone list alone, and a fault there
// ends the run. The name is checked before the password, and a list that is no array is told apart
// from an empty one.
TEST_F(Publish, FallBackErrors) {
    struct Case {
        Json storagezones;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {Json::object(), 200, "Bunny storage zone list is invalid"},
        {Json::array(), 200, "no Bunny storage zones found"},
        {Json::array(), 503,
         "Bunny API /storagezone failed: " + api_url("/storagezone") + ": status code 503"},
        {Json::array({{{"Password", "x"}}}), 200, "storage zone name missing"},
        {Json::array({{{"Name", "zvm"}}}), 200, "storage zone password missing"},
    };
    for (const Case& c : cases) {
        cdn_.set_scenario({{"pullzones", Json::array()},
                           {"storagezones", c.storagezones},
                           {"storagezones_status", c.status}});
        const auto run = publish();
        // Nothing is printed until a zone with its password has been settled, so a failed
        // discovery leaves standard output empty.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "zvm-connector-installer: " + c.error + "\n");
        EXPECT_EQ(run.status, 1);
        // Nothing was uploaded.
        for (const auto& request : cdn_.take_requests()) EXPECT_EQ(request.method, "GET") << request.line();
    }

    // An answer that is not JSON.
    cdn_.set_scenario({{"responses", {{"/storagezone", {{"status", 200}, {"body", "not json"}}}}},
                       {"pullzones", Json::array()}});
    const auto run = publish();
    // Only the beginning is compared, because what follows is the JSON parser's own wording.
    const std::string prefix = "zvm-connector-installer: Bunny API /storagezone JSON failed: ";
    EXPECT_EQ(run.err.substr(0, prefix.size()), prefix);
    // The extra 1 stands for the final newline: at least one more character has to be there, so
    // the parser's reason cannot be empty.
    EXPECT_GT(run.err.size(), prefix.size() + 1);
    EXPECT_EQ(run.status, 1);
}

TEST_F(Publish, OptionalFilesAreSkippedWhenAbsent) {
    // Fixed credentials keep the discovery requests out of the expected lists, which then hold
    // only uploads and the purge.
    environment_.set("BUNNY_STORAGE_ZONE", "z").set("BUNNY_STORAGE_PASSWORD", "p");
    fs::remove(source_ / "packaging/zvm-info/styles.css");
    fs::remove(source_ / "packaging/zvm-info/privacy.html");
    auto run = publish();
    EXPECT_EQ(run.out, "storage_zone=z\nstorage_region=default\n" + uploaded("index.html", kIndex.size()) +
                           uploaded(kZipRemote, kZip.size()) + uploaded(kManifestRemote, kManifest.size()) +
                           "purged_pullzone=42\n" + kDone);
    // An absent file causes no request at all, and the files after it are still sent in their
    // usual order.
    EXPECT_EQ(request_lines(cdn_.take_requests()),
              joined({upload("index.html", "z"), upload(kZipRemote, "z"), upload(kManifestRemote, "z")},
                     {api("GET", "/pullzone"), api("POST", "/pullzone/42/purgeCache")}));

    // The manifest is optional as well. Only the zip and index.html have to exist, as
    // MissingInputsFailBeforeAnyCredentialIsAskedFor shows.
    fs::remove(dist_ / "manifest.json");
    fs::create_directories(source_ / "packaging/zvm-info/styles.css");  // a folder is not a file
    run = publish();
    EXPECT_EQ(run.out, "storage_zone=z\nstorage_region=default\n" + uploaded("index.html", kIndex.size()) +
                           uploaded(kZipRemote, kZip.size()) + "purged_pullzone=42\n" + kDone);
    EXPECT_EQ(run.status, 0);
}

TEST_F(Publish, AFailedUploadEndsPublishingAndKeepsEarlierUploads) {
    environment_.set("BUNNY_STORAGE_ZONE", "z").set("BUNNY_STORAGE_PASSWORD", "p");
    const std::string zip_path = "/z/" + std::string(kZipRemote);
    const std::string zip_url = "https://" + cdn_.host("storage.localhost") + zip_path;
    // For 500 and 401 the error has the full address and the status code. A 302 is not an upload
    // either: no further request follows it, and it is reported as HTTP 302 without the address.
    const std::pair<int, std::string> cases[] = {
        {500, "upload failed " + std::string(kZipRemote) + ": " + zip_url + ": status code 500"},
        {401, "upload failed " + std::string(kZipRemote) + ": " + zip_url + ": status code 401"},
        {302, "upload failed " + std::string(kZipRemote) + ": HTTP 302"},
    };
    for (const auto& [status, error] : cases) {
        Json scenario = standard_scenario();
        // The answer is replaced for the zip's path only, so the three pages before it are stored
        // normally.
        scenario["responses"] = {{zip_path, {{"status", status}}}};
        cdn_.set_scenario(scenario);
        const auto run = publish();
        EXPECT_EQ(run.out,
                  "storage_zone=z\nstorage_region=default\n" + uploaded("index.html", kIndex.size()) +
                      uploaded("styles.css", kStyles.size()) + uploaded("privacy.html", kPrivacy.size()));
        EXPECT_EQ(run.err, "zvm-connector-installer: " + error + "\n");
        EXPECT_EQ(run.status, 1);
        // Publishing stops at the zip: the manifest is not sent, so it cannot describe a zip that
        // never arrived, and nothing is purged. What was uploaded before stays in place, as the
        // next check shows.
        EXPECT_EQ(request_lines(cdn_.take_requests()),
                  (std::vector<std::string>{upload("index.html", "z"), upload("styles.css", "z"),
                                            upload("privacy.html", "z"), upload(kZipRemote, "z")}));
        EXPECT_EQ(test::read_file_or_fail(cdn_.storage() / "z" / "index.html"), kIndex);
    }

    // A storage host that does not answer.
    environment_.set("ZVM_BUNNY_STORAGE_HOST", "storage.localhost:1");
    const auto run = publish();
    // The rest of the message depends on the system and on timing, so only the fixed beginning is
    // compared.
    const std::string prefix = "zvm-connector-installer: upload failed index.html: Failed to connect to ";
    EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
    EXPECT_EQ(run.status, 1);
}

TEST_F(Publish, ThePurge) {
    environment_.set("BUNNY_STORAGE_ZONE", "z").set("BUNNY_STORAGE_PASSWORD", "p");
    const std::string uploads_out = "storage_zone=z\nstorage_region=default\n" + kAllUploads;

    // A failed purge request still counts.
    Json scenario = standard_scenario();
    // The uploads have already been made at this point, so a purge that the server refuses changes
    // neither the output nor the exit status.
    scenario["purge_status"] = 500;
    cdn_.set_scenario(scenario);
    auto run = publish();
    EXPECT_EQ(run.out, uploads_out + "purged_pullzone=42\n" + kDone);
    EXPECT_EQ(run.status, 0);
    (void)cdn_.take_requests();

    // Only a host match counts (a name match does not), and a match without an unsigned Id is passed.
    scenario = standard_scenario();
    // Zone 1 matches by name only, which is enough for discovery but not here. The second zone has
    // the right host but Id -3, so the search goes on instead of ending there. Zone 9 matches
    // despite its capitals and is the one purged.
    scenario["pullzones"] =
        Json::array({pull_zone(1, "zvm-info", {}, 7u),
                     {{"Id", -3}, {"Hostnames", Json::array({{{"Value", "zvm-info.test"}}})}},
                     pull_zone(9, "x", {"ZVM-INFO.TEST"}, 7u)});
    cdn_.set_scenario(scenario);
    run = publish();
    EXPECT_EQ(run.out, uploads_out + "purged_pullzone=9\n" + kDone);
    EXPECT_EQ(cdn_.take_requests().back().line(), api("POST", "/pullzone/9/purgeCache"));

    // No pull zone serves the site, or the list is no list: no purge, no line.
    for (const Json& pullzones :
         {Json(Json::array({pull_zone(1, "zvm-info", {}, 7u)})), Json(Json::object())}) {
        // An empty object in place of the list is treated like a list without a match: publishing
        // still ends with publish=ok.
        scenario["pullzones"] = pullzones;
        cdn_.set_scenario(scenario);
        run = publish();
        EXPECT_EQ(run.out, uploads_out + kDone);
        // The last request is the look at the list, so no purge was sent after it.
        EXPECT_EQ(cdn_.take_requests().back().line(), api("GET", "/pullzone"));
    }

    // The pull zone list failing ends publishing.
    scenario["pullzones_status"] = 403;
    cdn_.set_scenario(scenario);
    run = publish();
    // The uploads are complete and reported, but publish=ok is missing: a list that cannot be
    // fetched is an error, unlike a list without a match or a refused purge.
    EXPECT_EQ(run.out, uploads_out);
    EXPECT_EQ(run.err, "zvm-connector-installer: Bunny API /pullzone failed: " + api_url("/pullzone") +
                           ": status code 403\n");
    EXPECT_EQ(run.status, 1);
}

TEST_F(Publish, MissingInputsFailBeforeAnyCredentialIsAskedFor) {
    // Without the key in the environment, asking for it would open the dialog, so the count of
    // zero below shows that the local files are checked first.
    environment_.unset("BUNNY_API_KEY");
    test::fake_phrase_dialog(bin_, calls_);
    // Both required files are gone, and the zip is the one reported. Once the zip is back, the
    // second run reaches the check of index.html.
    fs::remove(dist_ / "zvm-basic-connector-macos-arm64.zip");
    fs::remove(source_ / "packaging/zvm-info/index.html");
    auto run = publish();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zvm-connector-installer: missing staged zip at " +
                           (dist_ / "zvm-basic-connector-macos-arm64.zip").string() +
                           "; run packaging/macos/build-platform-zip.sh\n");
    EXPECT_EQ(run.status, 1);

    write(dist_ / "zvm-basic-connector-macos-arm64.zip", kZip);
    run = publish();
    EXPECT_EQ(run.err, "zvm-connector-installer: packaging/zvm-info/index.html is missing\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 0);
    // The record was not emptied in between, so this covers both runs.
    EXPECT_TRUE(cdn_.take_requests().empty());
}

TEST_F(Publish, WithoutAnApiKeyInTheEnvironmentTheLongTermStoreHasIt) {
    test::make_long_term_store(test::founder_long_term_root(home_.path()),
                               {{"bunny.api_key", "api-key-from-store"}, {"other", "x"}});
    test::fake_phrase_dialog(bin_, calls_);
    environment_.set("BUNNY_API_KEY", " \t ");  // blank counts as unset
    const auto run = publish();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // One call, although the run makes four API requests: the key is looked up once and then kept.
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 1);
    // Uploads are left out, because they carry the storage zone's password and not the API key.
    for (const auto& request : cdn_.take_requests()) {
        if (request.method != "PUT") {
            EXPECT_EQ(request.header("AccessKey"), "api-key-from-store") << request.line();
        }
    }
}

// Each step gets one stage further or fails in another way: no store, a store without the entry, a
// wrong phrase and a canceled dialog. Each has its own message, so a user can tell a missing key
// from a mistyped phrase.
TEST_F(Publish, LongTermStoreErrorsAreReportedAsTheyAre) {
    environment_.unset("BUNNY_API_KEY");
    const fs::path root = test::founder_long_term_root(home_.path());
    test::fake_phrase_dialog(bin_, calls_);
    auto run = publish();
    EXPECT_EQ(run.err, "zvm-connector-installer: long-term persist is not installed\n");

    test::make_long_term_store(root, {{"other", "x"}});
    run = publish();
    EXPECT_EQ(run.err, "zvm-connector-installer: bunny.api_key is missing from long-term persist\n");

    // Only the last letter is wrong: the same words with "lantern" open the store.
    test::fake_phrase_dialog(bin_, calls_, "amber harbor lanterns");
    run = publish();
    EXPECT_EQ(run.err, "zvm-connector-installer: long-term persist could not be unlocked\n");

    // This takes the place of the dialog and fails as osascript does when the user presses Cancel.
    // Error number -128 stands for that.
    test::write_script(bin_, "osascript", "echo 'User canceled. (-128)' >&2; exit 1");
    run = publish();
    EXPECT_EQ(run.err, "zvm-connector-installer: long-term phrase was canceled\n");
    EXPECT_EQ(run.out, "");
    // The requests were not taken between the runs, so this shows that none of the four reached
    // the network.
    EXPECT_TRUE(cdn_.take_requests().empty());
}

// The phrase typed on a terminal: the installer runs with its standard input and error on a
// pseudo-terminal and no osascript to be found.
TEST_F(Publish, ThePhraseCanBeTypedOnATerminal) {
    test::make_long_term_store(test::founder_long_term_root(home_.path()),
                               {{"bunny.api_key", "typed-store-key"}});
    environment_.unset("BUNNY_API_KEY");
    // Only bin_ is searched, and no osascript was put there, so the installer has to ask on the
    // terminal even on a machine that has the real one.
    test::ScopedPath no_dialog(bin_, test::ScopedPath::Mode::only);

    // O_NOCTTY keeps the terminal from becoming the test program's own, and O_CLOEXEC keeps this
    // end out of the installer.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a buffer that a later call may overwrite, so the name is copied, and that
    // happens before the fork.
    const std::string slave_name = ::ptsname(master);
    int out_pipe[2];
    // Both ends close on exec, but the copy that dup2 makes for standard output does not. The
    // installer thus holds the write end only as its standard output, and the pipe ends when it
    // exits.
    ASSERT_TRUE(zvm::base::make_close_on_exec_pipe(out_pipe));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // setsid gives the child a session without a terminal, so the one opened next can become its
    // controlling terminal. Standard output goes to the pipe instead, which keeps the prompt and
    // the results apart. If the program cannot be started, _exit ends the child at once, without
    // running the test program's exit handlers a second time.
    if (child == 0) {
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::execl(kInstaller.c_str(), kInstaller.c_str(), "zvm-info-publish", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out_pipe[1]);

    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The phrase is typed only after the prompt has appeared, as a person would do it. The
    // deadline keeps the test from hanging if the prompt never comes.
    while (screen.find("long-term phrase: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        // Waiting at most one second at a time lets the loop look at the deadline again, even when
        // nothing is printed.
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // The prompt may arrive in pieces, so they are collected and the whole text is searched
        // each time.
        if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_NE(screen.find("long-term phrase: "), std::string::npos) << screen;
    // The capitals and the doubled blank are deliberate: the store must open all the same. The
    // newline ends the input line on the terminal.
    const std::string typed = "Amber  Harbor LANTERN\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    std::string out;
    char buffer[4096];
    ssize_t n;
    // The parent has closed its own write end, so this loop ends when the installer is done. It
    // comes before waitpid because an installer blocked on a full pipe would never exit.
    while ((n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out_pipe[0]);
    ::close(master);

    // WEXITSTATUS means something only after a normal exit, so that is tested first; a child ended
    // by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, "pullzone_id=42\nstorage_zone=zvm-info\nstorage_region=de\n" + kAllUploads +
                       "purged_pullzone=42\n" + kDone);
    // The key can only have come from the store, which proves that the typed phrase opened it.
    for (const auto& request : cdn_.take_requests()) {
        if (request.method != "PUT") {
            EXPECT_EQ(request.header("AccessKey"), "typed-store-key");
        }
    }
}

}  // namespace
}  // namespace zvm::install
