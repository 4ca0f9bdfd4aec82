// zvm-peer status and confirmed deliveries against real Connectors started by the real installer
// under a temporary HOME.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/line_log.hpp"
#include "support/child_process.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/delivery/peer_endpoint.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_p2p/udp_socket.hpp"

namespace zvm::peer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks what zvm-peer reports about real Connectors: the blocks printed by its status command,
// and the verdict a sender reads from the Connector's log after a delivery. The fixture installs
// two participants for each test, and its helpers send features and build the expected status text
// from the files in each root. Status tests stop Connectors, rewrite endpoint records and replace
// manifests to see each field change. Verdict tests send accepted and refused deliveries, then
// disturb the log itself by filling, moving and removing it.
const fs::path kBuildRoot = ZVM_BUILD_ROOT;
const fs::path kInstaller = kBuildRoot / "zvm-connector-installer";
const fs::path kPeer = kBuildRoot / "zvm-peer";
// kGeonames and kIndexBlob belong together, as the pack below names both. Each kOther id stands
// for a mismatch, and kOtherFeature also carries the plain admissions.
constexpr std::string_view kGeonames = "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0";
constexpr std::string_view kIndexBlob = "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8";
constexpr std::string_view kOtherFeature = "01a0b0d4-97d6-7083-bd74-000000000001";
constexpr std::string_view kOtherBlob = "01a0b0d4-97dc-74a1-8e12-000000000002";

// The "id" here equals kGeonames, and the same text sent under kOtherFeature is refused, so the
// frame's feature id and the payload have to agree.
const std::string kPack =
    R"({"actions": [{"name": "search", "id": 1}], "geonames_id": 6295630, "class": "feature",)"
    R"( "short_name": "geonames", "description": "Places of the world",)"
    R"( "features": ["01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"], "blob": "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8",)"
    R"( "schema": "zvm.feature.pack.v1", "id": "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0"})";
const std::string kAdmission = R"({"schema": "zvm.bootstrap.feature-admit.v1", "feature": "maps"})";

// The final newline adds no empty element, so "a\nb\n" gives {"a", "b"} and back() is the last
// line printed. Blank lines in between are kept. Empty text gives an empty vector, on which back()
// and front() must not be called.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The first time stamp of a log.
std::string start_stamp(const fs::path& root) {
    const std::string log = test::read_file_or_fail(root / "connector.log");
    // The prefix ends with one separator character, which the -1 leaves off. After a log has been
    // moved aside this would return the fresh file's first stamp, not the Connector's start.
    return log.substr(0, base::kTimestampPrefixSize - 1);
}

// Gives every test two installed participants with running Connectors under a temporary HOME, so
// one can be disturbed while the other stays as it was.
class PeerStatus : public testing::Test {
protected:
    // Runs before the members are destroyed, while the temporary HOME still holds the installation
    // whose Connectors have to be stopped.
    ~PeerStatus() override { (void)test::run_program(kInstaller, {"uninstall"}); }

    // install creates the first participant and add-participants one more. A failed ASSERT here
    // keeps the test body from running, so tests may index roots_[0] and roots_[1] without
    // checking.
    void SetUp() override {
        ASSERT_EQ(test::run_program(kInstaller, {"install"}).status, 0);
        ASSERT_EQ(test::run_program(kInstaller, {"add-participants", "1"}).status, 0);
        roots_ = test::participant_roots(home_.path());
        ASSERT_EQ(roots_.size(), 2u);
    }

    // A second call with the same name replaces the content. That suits feature(), which reuses
    // "payload" for every send, because run_program has returned before the next write.
    fs::path file(const std::string& name, const std::string& content) {
        const fs::path path = files_ / name;
        test::write_file_or_fail(path, content);
        return path;
    }

    test::ProgramOutput feature(const std::string& to, std::string_view feature_id,
                                const std::string& payload, std::vector<std::string> options = {}) {
        std::vector<std::string> args{"--to", to};
        // Options such as --no-wait or --wait-ms go before the command word, where the usage text
        // places them.
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string& a :
             {std::string("feature"), std::string("--feature-id"), std::string(feature_id),
              std::string("--payload"), file("payload", payload).string()})
            args.push_back(a);
        return test::run_program(kPeer, args);
    }

    static std::string endpoint_of(const fs::path& root) {
        const auto record = install::read_endpoint(root);
        // The placeholder matches no real endpoint, so a missing record shows up as a readable
        // mismatch instead of a crash.
        return record ? "127.0.0.1:" + std::to_string(record->port) : "(no record)";
    }

    // The block `zvm-peer status` prints for a root.
    static std::string block(const fs::path& root, std::string_view connector, const std::string& endpoint,
                             std::string_view answers, const std::string& last_error, int admissions,
                             int blobs) {
        // Field order and the empty line at the end are part of the expected output. The start
        // stamp is read from the root's log on each call, so that log must exist even when the
        // Connector is stopped.
        return "participant=" + root.filename().string() + "\nroot=" + root.string() +
               "\nconnector=" + std::string(connector) + "\nendpoint=" + endpoint +
               "\nanswers=" + std::string(answers) + "\nstarted=" + start_stamp(root) +
               "\nlast_error=" + last_error + "\nadmissions=" + std::to_string(admissions) +
               "\nblobs=" + std::to_string(blobs) + "\n\n";
    }

    test::ScopedHome home_;
    test::TempDir files_;
    // Status output is expected to list the participants in this same order.
    std::vector<fs::path> roots_;
};

// Takes the first participant through four states, namely running, stopped, a dead port on record
// and another participant's port on record, while the second stays untouched as the control. Each
// state builds on the one before it.
TEST_F(PeerStatus, ShowsRunningStoppedAndStaleRecordsAndAnswersOnlyForItsOwnParticipant) {
    const fs::path& first = roots_[0];
    const fs::path& second = roots_[1];
    const std::string second_endpoint = endpoint_of(second);

    // Both run.
    const auto running = test::run_program(kPeer, {"status"});
    EXPECT_EQ(running.status, 0) << running.err;
    EXPECT_EQ(running.err, "");
    // No test step has started the platform service, so it reads as stopped although both
    // Connectors run.
    EXPECT_EQ(running.out, block(first, "running", endpoint_of(first), "yes", "none", 0, 0) +
                               block(second, "running", second_endpoint, "yes", "none", 0, 0) +
                               "platform_service=stopped\n");
    const auto one = test::run_program(kPeer, {"status", second.string()});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out,
              block(second, "running", second_endpoint, "yes", "none", 0, 0) + "platform_service=stopped\n");

    // Stopped: the record goes with it.
    install::stop_install_connector(first);
    const auto stopped = test::run_program(kPeer, {"status"});
    // One silent Connector is enough for status 1, even though the other still answers.
    EXPECT_EQ(stopped.status, 1);
    // The endpoint becomes "none" because the record is gone, while the start stamp is still
    // shown, since it comes from the log.
    EXPECT_EQ(stopped.out, block(first, "stopped", "none", "no", "none", 0, 0) +
                               block(second, "running", second_endpoint, "yes", "none", 0, 0) +
                               "platform_service=stopped\n");

    // A stale record naming a port nothing holds.
    std::uint16_t dead = 0;
    {
        // Binding to port 0 and closing the socket at the end of the block yields a port number
        // that was free a moment ago.
        auto socket = p2p::UdpSocket::bind(p2p::SocketAddress::v4({127, 0, 0, 1}, 0));
        ASSERT_TRUE(socket);
        dead = socket->local_addr()->port();
    }
    ASSERT_TRUE(
        install::write_endpoint(first, *p2p::SocketAddress::parse("127.0.0.1:" + std::to_string(dead))));
    const auto stale = test::run_program(kPeer, {"status", first.string()});
    EXPECT_EQ(stale.status, 1);
    // The recorded endpoint is printed although nothing runs there, so endpoint reflects the
    // record, while connector and answers are found out separately.
    EXPECT_EQ(stale.out, block(first, "stopped", "127.0.0.1:" + std::to_string(dead), "no", "none", 0, 0) +
                             "platform_service=stopped\n");

    // A record naming the port another participant's Connector holds: it answers, but not as this one.
    ASSERT_TRUE(install::write_endpoint(first, *p2p::SocketAddress::parse(second_endpoint)));
    const auto squatted = test::run_program(kPeer, {"status", first.string()});
    EXPECT_EQ(squatted.status, 1);
    // Something does listen at this address, yet answers stays "no": a reply counts only if it
    // comes from the participant that the root belongs to.
    EXPECT_EQ(squatted.out,
              block(first, "stopped", second_endpoint, "no", "none", 0, 0) + "platform_service=stopped\n");

    // A root that is not there.
    const auto missing = test::run_program(kPeer, {"status", (files_ / "nowhere").string()});
    EXPECT_EQ(missing.status, 1);
    // With no block on standard output, a script reading key=value lines gets nothing to misread.
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "zvm-peer: " + (files_ / "nowhere").string() +
                  ": No such file or directory: not an install root (zvm-peer status lists those "
                  "of this HOME)\n");
}

// Sends two deliveries that land and then one that is refused. The refusal must come last, because
// the test takes the log's last line as the expected last_error.
TEST_F(PeerStatus, CountsWhatLandedShowsTheLastRefusalAndThePlatformService) {
    const fs::path& root = roots_[1];
    ASSERT_EQ(feature(root.string(), kGeonames, kPack).status, 0);
    ASSERT_EQ(feature(root.string(), kOtherFeature, kAdmission).status, 0);
    ASSERT_EQ(feature(root.string(), kGeonames, R"({"hello":1})").status, 1);
    // Each send by root has waited for its verdict in this log, so the lines are already there and
    // no polling is needed.
    const std::vector<std::string> log = lines_of(test::read_file_or_fail(root / "connector.log"));
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back().substr(base::kTimestampPrefixSize),
              "zvm-connector: feature: feature pack could not be parsed");

    // As launchd runs it: the first participant's installer copy with "platform-service".
    test::ChildProcess service({(roots_[0] / "runtime/zvm-connector-installer").string(), "platform-service"},
                               test::ChildProcess::ErrorOutput::capture);
    ASSERT_TRUE(service.started());
    // Status must not run before the service has announced itself, or platform_service could still
    // read "stopped".
    ASSERT_EQ(service.receive(30s), "monitor=running");
    const auto shown = test::run_program(kPeer, {"status", root.string()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The pack and the admission are entries; the pack is a blob.
    EXPECT_EQ(shown.out, block(root, "running", endpoint_of(root), "yes", log.back(), 2, 1) +
                             "platform_service=running\n");
    service.kill();
}

// Ten participants: every Connector is asked at once, so the whole status takes about one
// handshake's time, not ten.
// Admissions are counted from the manifest in pieces, whatever its form or size: nested values,
// strings holding the array's punctuation, an escaped name and another member's array are not
// entries; a manifest that is not whole gives no count.
TEST_F(PeerStatus, CountsTheAdmissionsOfAManifestInAnyForm) {
    const fs::path& root = roots_[0];
    // With the Connector stopped, nothing else writes the manifest while the cases replace it.
    // Status then exits with 1, so only the admissions line is checked.
    install::stop_install_connector(root);
    struct Case {
        std::string manifest;
        std::string admissions;
    };
    // 3 << 20 is 3,145,728 characters, so the case with two such entries makes a manifest of more
    // than 6 MB.
    const std::string big_entry = "{\"note\":\"" + std::string(3u << 20, 'x') + "\"}";
    const Case cases[] = {
        {R"({"schema":"zvm.install.features-manifest.v1","features":[]})", "0"},
        {R"({"features":[{"a":[1,2,{"b":"],["}]},"x,y",[3,4]],"schema":"s"})", "3"},
        {"{\n  \"other\": [1, 2, 3],\n  \"feat\\u0075re\": [1],\n  \"features\": [ 7 , {\"k\": \"\\\"]\"} "
         "]\n}",
         "2"},
        {R"({"features":["]",{"features":[1,2]}], "tail": {"features": [1]}})", "2"},
        {"{\"features\":[" + big_entry + "," + big_entry + "]}", "2"},
        {R"({"features":[{"a":1},)", "unknown"},
        {R"({"schema":"s"})", "unknown"},
    };
    for (const Case& c : cases) {
        // The trace is cut at 80 characters so that the multi-megabyte case does not flood the
        // log.
        SCOPED_TRACE(c.manifest.substr(0, 80));
        test::write_file_or_fail(root / "features-manifest.json", c.manifest);
        const auto status = test::run_program(kPeer, {"status", root.string()});
        // The newlines on both sides pin the whole line: an expected 2 cannot match admissions=20.
        EXPECT_NE(status.out.find("\nadmissions=" + c.admissions + "\n"), std::string::npos) << status.out;
    }
}

// The eight added here join the two from SetUp, which makes ten.
TEST_F(PeerStatus, TenParticipantsAnswerInOnePass) {
    ASSERT_EQ(test::run_program(kInstaller, {"add-participants", "8"}).status, 0);
    const auto roots = test::participant_roots(home_.path());
    ASSERT_EQ(roots.size(), 10u);
    const auto started = std::chrono::steady_clock::now();
    const auto shown = test::run_program(kPeer, {"status"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(shown.status, 0) << shown.out;
    std::size_t answering = 0;
    // The comparison adds 1 for a matching line and 0 for any other.
    for (const std::string& line : lines_of(shown.out)) answering += line == "answers=yes";
    EXPECT_EQ(answering, 10u);
    // Not a limit (the machines are shared): recorded for whoever reads the log.
    RecordProperty("status_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Reuses the two-participant setup unchanged and only gives the verdict tests a suite name of
// their own.
class PeerVerdict : public PeerStatus {};

TEST_F(PeerVerdict, FeatureFramesAreReportedLandedOrRefusedWithTheConnectorsText) {
    const std::string root = roots_[0].string();
    struct Row {
        const char* name;
        std::string_view feature_id;
        std::string payload;
        std::string refusal;  // empty: landed
    };
    // All rows go to the same Connector, whose log keeps the earlier outcomes. The refusals after
    // the first two landings thus also show that a sender does not take an older line for its own
    // verdict.
    const Row rows[] = {
        {"a geonames pack", kGeonames, kPack, ""},
        {"an admission", kOtherFeature, kAdmission, ""},
        {"not a pack", kGeonames, R"({"hello":1})", "feature pack could not be parsed"},
        {"a pack under another feature id", kOtherFeature, kPack, "bootstrap feature schema mismatch"},
        {"no JSON", kOtherFeature, "hello", "bootstrap feature payload is not json"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto sent = feature(root, row.feature_id, row.payload);
        const std::vector<std::string> out = lines_of(sent.out);
        ASSERT_FALSE(out.empty());
        // The endpoint line is printed before the outcome is known, so it appears for refused
        // deliveries too.
        EXPECT_EQ(out.front(), "endpoint=" + endpoint_of(roots_[0]));
        if (row.refusal.empty()) {
            EXPECT_EQ(sent.status, 0) << sent.err;
            EXPECT_EQ(sent.err, "");
            EXPECT_EQ(out.back(), "verdict=landed");
        } else {
            EXPECT_EQ(sent.status, 1);
            EXPECT_EQ(sent.err, "zvm-peer: refused: " + row.refusal + "\n");
            // rfind with position 0 tests for a prefix. On a refusal the output stops at the
            // timing line, and no verdict line follows it.
            EXPECT_EQ(out.back().rfind("elapsed_ms=", 0), 0u) << out.back();
        }
    }
    // Repeated frames: every one must land.
    const auto repeated =
        test::run_program(kPeer, {"--to", root, "feature", "--feature-id", std::string(kOtherFeature),
                                  "--payload", file("admission", kAdmission).string(), "--repeat", "3"});
    EXPECT_EQ(repeated.status, 0) << repeated.err;
    EXPECT_EQ(lines_of(repeated.out).back(), "verdict=landed");

    // By address there is no log to read; --no-wait asks for no verdict at all.
    const auto by_address = feature(endpoint_of(roots_[0]), kOtherFeature, kAdmission);
    EXPECT_EQ(by_address.status, 0) << by_address.err;
    // Without a root the sender can only tell that its datagrams went out, which counts as success
    // with an unknown verdict.
    EXPECT_EQ(lines_of(by_address.out).back(), "verdict=unknown");
    // This payload was refused with status 1 above. With --no-wait the same send exits with 0, so
    // that status says nothing about landing.
    const auto no_wait = feature(root, kGeonames, R"({"hello":1})", {"--no-wait"});
    EXPECT_EQ(no_wait.status, 0) << no_wait.err;
    EXPECT_EQ(lines_of(no_wait.out).back().rfind("elapsed_ms=", 0), 0u);
}

TEST_F(PeerVerdict, StreamsAreMatchedByFeatureBlobAndDigest) {
    const std::string root = roots_[0].string();
    const fs::path data = file("data.mdb", std::string(50'000, 'd'));
    // All three calls stream the same file, so the digest is identical and only the ids differ. A
    // sender that matched by digest alone could mistake the first landing for the later verdicts.
    const auto stream = [&](std::string_view feature_id, std::string_view blob_id) {
        return test::run_program(kPeer, {"--to", root, "stream", "--feature-id", std::string(feature_id),
                                         "--blob-id", std::string(blob_id), data.string()});
    };
    const auto landed = stream(kGeonames, kIndexBlob);
    EXPECT_EQ(landed.status, 0) << landed.err;
    EXPECT_EQ(lines_of(landed.out).back(), "verdict=landed");
    // The right feature with a wrong blob, then the right blob with a wrong feature: each refusal
    // names the id that did not fit.
    const auto wrong_blob = stream(kGeonames, kOtherBlob);
    EXPECT_EQ(wrong_blob.status, 1);
    EXPECT_EQ(wrong_blob.err,
              "zvm-peer: refused: unexpected blob_id for geonames index: " + std::string(kOtherBlob) + "\n");
    const auto wrong_feature = stream(kOtherFeature, kIndexBlob);
    EXPECT_EQ(wrong_feature.status, 1);
    EXPECT_EQ(wrong_feature.err, "zvm-peer: refused: unexpected feature_id for index stream: " +
                                     std::string(kOtherFeature) + "\n");
}

// A log the next lines would take past its limit: the Connector moves it to connector.log.1 and
// goes on in a fresh file that carries its start time, and the sender follows it there.
TEST_F(PeerVerdict, AFullLogMovesAsideAndTheVerdictIsFoundInTheFreshOne) {
    const fs::path& root = roots_[0];
    // Must be read before the send, because afterwards connector.log starts with the fresh file's
    // own stamp.
    const std::string stamp = start_stamp(root);
    const std::string before = test::read_file_or_fail(root / "connector.log");
    // Leaves the log 59 bytes short of the limit: a 100-byte log gets limit - 160 letters and a
    // newline, which makes limit - 59. The subtraction is unsigned, so the log has to be at least
    // 60 bytes below the limit beforehand.
    const std::string padding = std::string(base::kLineLogLimit - before.size() - 60, 'p') + "\n";
    test::write_file_or_fail(root / "connector.log", before + padding);
    const auto sent = feature(root.string(), kOtherFeature, kAdmission);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(lines_of(sent.out).back(), "verdict=landed");
    // The old file is moved whole, with no line of the new delivery added to it.
    EXPECT_EQ(test::read_file_or_fail(root / "connector.log.1"), before + padding);
    const std::vector<std::string> fresh = lines_of(test::read_file_or_fail(root / "connector.log"));
    // Exactly three lines: the carried-over start time, the received frame and the admission that
    // the verdict rests on.
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_EQ(fresh[0].substr(base::kTimestampPrefixSize), "log_continued=" + stamp);
    EXPECT_TRUE(
        fresh[1].substr(base::kTimestampPrefixSize).starts_with("frame=" + std::string(kOtherFeature) + " "));
    EXPECT_EQ(fresh[2].substr(base::kTimestampPrefixSize), "feature_admitted=maps");
    // The status still shows when the Connector started.
    const auto shown = test::run_program(kPeer, {"status", root.string()});
    // The expected stamp is the one saved before the move. block() would take the fresh file's
    // first stamp here, so the line is searched for directly.
    EXPECT_NE(shown.out.find("\nstarted=" + stamp + "\n"), std::string::npos) << shown.out;
}

// The Connector writes on, but not where the sender looks: the wait ends with its own text.
TEST_F(PeerVerdict, NoVerdictInTimeIsAnErrorOfItsOwn) {
    const fs::path& root = roots_[0];
    // A file already open for writing follows its rename, so the Connector's lines go to
    // elsewhere.log while the sender watches the new file.
    fs::rename(root / "connector.log", files_ / "elsewhere.log");
    // The empty file is needed: with no log at all the sender does not wait, as the last step
    // shows.
    test::write_file_or_fail(root / "connector.log", "");
    // 300 ms replaces the default wait of 10 seconds and also appears in the expected message.
    const auto sent = feature(root.string(), kOtherFeature, kAdmission, {"--wait-ms", "300"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.err,
              "zvm-peer: no verdict in " + (root / "connector.log").string() +
                  " within 300 ms: the Connector may have lost the datagrams or stopped; see zvm-peer "
                  "status " +
                  root.string() + "\n");
    // Without a log to read there is no verdict to wait for.
    fs::remove(root / "connector.log");
    const auto unwatched = feature(root.string(), kOtherFeature, kAdmission);
    // A missing log is not an error: the send succeeds as it does by address, with the verdict
    // unknown.
    EXPECT_EQ(unwatched.status, 0) << unwatched.err;
    EXPECT_EQ(lines_of(unwatched.out).back(), "verdict=unknown");
}

}  // namespace
}  // namespace zvm::peer
