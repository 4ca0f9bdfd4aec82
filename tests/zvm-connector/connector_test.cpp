// The real zvm-connector on a store made through the library under a temporary HOME, given its keys
// on standard input and driven over UDP by the real zvm-peer, by raw datagrams, and by a peer whose
// Noise implementation nobody here wrote (tests/interop/connector_peer.py, dissononce). Every
// Connector a test starts is stopped by its own pid when the test ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/line_log.hpp"
#include "base/uuid.hpp"
#include "support/child_process.hpp"
#include "support/p2p.hpp"
#include "support/proc.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal.hpp"
#include "zvm-connector/output.hpp"
#include "zvm-connector/serve.hpp"
#include "zvm-connector/startup.hpp"
#include "zvm_install/delivery/bootstrap_stream.hpp"
#include "zvm_install/delivery/feature_admission.hpp"
#include "zvm_install/delivery/feature_pack.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/delivery/key_handover.hpp"
#include "zvm_install/delivery/peer_endpoint.hpp"
#include "zvm_install/delivery/peer_static_key.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/connector_log.hpp"
#include "zvm_install/persist/blobs.hpp"
#include "zvm_install/persist/persist.hpp"
#include "zvm_p2p/chunking.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/initiator.hpp"
#include "zvm_p2p/protocol.hpp"
#include "zvm_p2p/receive_thread.hpp"
#include "zvm_p2p/udp_socket.hpp"
#include "zvm_p2p/zvmfeature_frame.hpp"

namespace zvm::connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using install::Json;
using install::Key32;

const fs::path kConnector = fs::path(ZVM_BUILD_ROOT) / "zvm-connector";
const fs::path kPeer = fs::path(ZVM_BUILD_ROOT) / "zvm-peer";
const std::string kDissononcePeer = std::string(ZVM_TEST_DATA_DIR) + "/../interop/connector_peer.py";

// Under the sanitizers a landing of a few files takes a moment; nothing here should take long.
constexpr auto kWait = 30s;

std::string error_line(std::string_view text) {
    return std::string(kErrorPrefix) + std::string(text);
}
std::string error_line(std::string_view context, std::string_view text) {
    return std::string(kErrorPrefix) + std::string(context) + ": " + std::string(text);
}
std::string wire_text(std::string_view text) {
    return p2p::P2PError::wire_format(p2p::FixedText::from_static(text)).to_string();
}

// A participant install root with a store, as the installer leaves it.
struct Participant {
    fs::path root;
    std::string founder_id;
    Key32 noise_key;
    Key32 wrap_key;

    static Participant create() {
        Participant p;
        auto identity = install::InstallIdentity::create("tester");
        EXPECT_TRUE(identity);
        p.founder_id = identity->founder_id;
        p.root = *install::participants_root() / p.founder_id;
        p.noise_key = *install::random_bytes();
        p.wrap_key = *install::random_bytes();
        auto store = install::Persist::create(install::persist_root(p.root), *identity, p.wrap_key.clone());
        EXPECT_TRUE(store) << store.error();
        EXPECT_TRUE(store->write_connector_noise(p.noise_key));
        EXPECT_TRUE(install::write_empty_features_status(p.root));
        return p;
    }

    [[nodiscard]] std::string handover() const {
        return std::string(install::key_handover_text(noise_key, wrap_key).expose());
    }

    [[nodiscard]] install::Persist open_store() const {
        auto store = install::Persist::open(install::persist_root(root), wrap_key.clone());
        EXPECT_TRUE(store) << store.error();
        return std::move(*store);
    }

    [[nodiscard]] Json manifest() const {
        auto parsed = install::parse_json(test::read_file_or_fail(install::features_manifest_path(root)));
        EXPECT_TRUE(parsed);
        return parsed ? *parsed : Json();
    }
};

// A running Connector; killed by its pid when dropped.
class Connector {
public:
    // Starts the Connector with `args`, writes `stdin_text` and closes its input. With
    // `descriptor_limit`, the Connector may hold at most that many descriptors (through the shell's
    // ulimit, which then runs it in its own place).
    Connector(const std::vector<std::string>& args, const std::string& stdin_text,
              std::optional<int> descriptor_limit = std::nullopt)
        : process_(arguments(args, descriptor_limit), test::ChildProcess::ErrorOutput::capture) {
        EXPECT_TRUE(process_.started());
        process_.write(stdin_text);
        process_.close_input();
    }

    // Reads the four start lines and returns the endpoint they name.
    p2p::SocketAddress expect_started(const fs::path& root) {
        const auto first = line();
        // The record exists before the first start line is printed.
        EXPECT_TRUE(fs::exists(install::peer_endpoint_path(root)));
        EXPECT_EQ(first, kStartedLine);
        EXPECT_EQ(line(), kTransportLine);
        EXPECT_EQ(line(), std::string(kRootKey) + "=" + root.string());
        const std::string endpoint = line().value_or("");
        const std::string prefix = std::string(kEndpointKey) + "=";
        EXPECT_TRUE(endpoint.starts_with(prefix)) << endpoint;
        const auto address =
            p2p::SocketAddress::parse(endpoint.substr(std::min(endpoint.size(), prefix.size())));
        EXPECT_TRUE(address) << endpoint;
        return address.value_or(p2p::SocketAddress());
    }

    std::optional<std::string> line(std::chrono::milliseconds timeout = kWait) {
        return process_.receive(timeout);
    }
    std::optional<std::string> error(std::chrono::milliseconds timeout = kWait) {
        return process_.receive_error(timeout);
    }
    int wait() { return process_.wait(); }
    bool running() { return !process_.exited(); }
    [[nodiscard]] pid_t pid() const { return process_.pid(); }

private:
    static std::vector<std::string> arguments(const std::vector<std::string>& args,
                                              std::optional<int> descriptor_limit) {
        std::vector<std::string> all;
        if (descriptor_limit) {
            all = {"/bin/sh", "-c",
                   "ulimit -n " + std::to_string(*descriptor_limit) + " && exec \"$0\" \"$@\""};
        }
        all.push_back(kConnector.string());
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    test::ChildProcess process_;
};

// Writes `text` to a file in `dir` and returns its path.
fs::path file_with(const test::TempDir& dir, const std::string& name, std::string_view text) {
    const fs::path path = dir / name;
    test::write_file_or_fail(path, text);
    return path;
}

std::string geonames_pack(std::string_view id = install::kGeonamesFeatureId) {
    return std::string(R"({"actions": [{"name": "search", "id": 1}], "geonames_id": 6295630, "x-note": 1,)") +
           R"( "class": "feature", "short_name": "geonames", "description": "Places of the world",)" +
           R"( "features": ["01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"], "blob": "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8",)" +
           R"( "schema": "zvm.feature.pack.v1", "id": ")" + std::string(id) + "\"}";
}

// Paced well below what a sanitizer build of the Connector takes on a busy machine: a datagram that
// overflows its socket buffer is lost, and with it the stream.
std::vector<std::string> peer_args(const fs::path& root) {
    return {"--to", root.string(), "--window", "8", "--pause-us", "2000"};
}

// The landing reports are written just after the status lines are printed.
std::string report_of(const fs::path& path, std::string_view not_this = {}) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            std::string text = test::read_file_or_fail(path);
            if (text != not_this) return text;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no report at " << path;
    return {};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs zvm-peer to completion and checks that it succeeded.
test::ProgramOutput run_peer(const std::vector<std::string>& args) {
    auto out = test::run_program(kPeer, args);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.err.empty()) << out.err;
    return out;
}

class ConnectorTest : public testing::Test {
protected:
    // A new peer's geonames pack is stored, with no error line: the Connector still serves.
    void expect_still_serving(const Participant& p, Connector& connector) {
        run_peer(concat(peer_args(p.root),
                        {"feature", "--feature-id", std::string(install::kGeonamesFeatureId), "--payload",
                         file_with(files_, "pack.json", geonames_pack()).string()}));
        EXPECT_EQ(connector.line(),
                  std::string(install::kFeaturePackStored) + "=" + std::string(install::kGeonamesFeatureId));
        EXPECT_EQ(connector.error(1s), std::nullopt);
        EXPECT_TRUE(connector.running());
    }

    test::ScopedHome home_;
    test::TempDir files_;
};

// --- Start-up -------------------------------------------------------------------------------------

TEST_F(ConnectorTest, StartsAndPublishesItsEndpoint) {
    const Participant p = Participant::create();
    // A stale, longer record of an earlier run.
    test::write_file_or_fail(install::peer_endpoint_path(p.root), std::string(300, ' '));
    Connector connector({"--root", p.root.string()}, p.handover());
    const p2p::SocketAddress endpoint = connector.expect_started(p.root);
    EXPECT_EQ(endpoint.to_string().substr(0, 10), "127.0.0.1:");
    EXPECT_EQ(test::read_file_or_fail(install::peer_endpoint_path(p.root)),
              install::peer_endpoint_text(endpoint.port()));
    EXPECT_EQ(test::mode_of(install::peer_endpoint_path(p.root)), 0600u);
    // Beside it, the static key it proves in every handshake.
    const auto identity = p2p::SessionIdentity::from_unsealed_private_key(p.noise_key.clone());
    ASSERT_TRUE(identity);
    EXPECT_EQ(test::read_file_or_fail(install::peer_static_key_path(p.root)),
              install::peer_static_key_text(identity->public_key()));
    EXPECT_EQ(test::mode_of(install::peer_static_key_path(p.root)), 0600u);

    // The port written is the one it receives on: a peer shakes hands through the record.
    const auto out = run_peer(concat(peer_args(p.root), {"raw", "--channel", "9", "--payload",
                                                         file_with(files_, "p", "ignored").string()}));
    EXPECT_NE(out.out.find("responder=" + p.founder_id + "\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("endpoint=" + endpoint.to_string() + "\n"), std::string::npos) << out.out;
    EXPECT_TRUE(connector.running());
}

TEST_F(ConnectorTest, WithoutArgumentsTheOldestParticipantIsServed) {
    const Participant first = Participant::create();
    const Participant second = Participant::create();
    ASSERT_LT(first.root.filename(), second.root.filename());
    Connector connector({}, first.handover());
    connector.expect_started(first.root);
    EXPECT_FALSE(fs::exists(install::peer_endpoint_path(second.root)));
}

TEST_F(ConnectorTest, StartUpFailuresPrintOneLineAndExitOne) {
    const Participant p = Participant::create();
    const std::string root = p.root.string();
    const std::string noise = install::hex_encode(p.noise_key.expose());
    const std::string wrap = install::hex_encode(p.wrap_key.expose());
    const std::string upper_noise = [&] {
        std::string s = noise;
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    const Key32 other = *install::random_bytes();
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string error;
    };
    const fs::path bare = home_.path() / "bare-root";
    fs::create_directories(bare);
    const std::vector<Row> rows = {
        {"one argument", {"--root"}, p.handover(), error_line("usage: zvm-connector [--root PATH]")},
        {"joined option", {"--root=" + root}, p.handover(), error_line("usage: zvm-connector [--root PATH]")},
        {"other option", {"--path", root}, p.handover(), error_line("usage: zvm-connector [--root PATH]")},
        {"three arguments",
         {"--root", root, "x"},
         p.handover(),
         error_line("usage: zvm-connector [--root PATH]")},
        {"not ready", {"--root", bare.string()}, p.handover(), error_line(kNotReady)},
        {"no input", {"--root", root}, "", error_line(install::kNoiseKeyMissing)},
        {"one line", {"--root", root}, noise + "\n", error_line(install::kWrapKeyMissing)},
        {"short keys",
         {"--root", root},
         noise.substr(2) + "\n" + wrap.substr(2) + "\n",
         error_line(install::kNoiseKeyLength)},
        {"short wrap key",
         {"--root", root},
         noise + "\n" + wrap.substr(2) + "\n",
         error_line(install::kWrapKeyLength)},
        {"bad hex after a short key",
         {"--root", root},
         noise.substr(2) + "\nzz\n",
         error_line(install::kHexNonHexCharacter)},
        {"odd hex", {"--root", root}, noise + "0\n" + wrap + "\n", error_line(install::kHexLengthNotEven)},
        {"wrong wrap key",
         {"--root", root},
         noise + "\n" + install::hex_encode(other.expose()) + "\n",
         error_line(install::kDecryptionFailed)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove(install::peer_endpoint_path(p.root), ec);
        Connector connector(row.args, row.input);
        EXPECT_EQ(connector.error(), row.error);
        EXPECT_EQ(connector.wait(), 1);
        EXPECT_EQ(connector.line(1s), std::nullopt);  // no start line
        EXPECT_FALSE(fs::exists(install::peer_endpoint_path(p.root)));
        EXPECT_FALSE(fs::exists(install::peer_endpoint_path(bare)));
    }
    // Accepted: upper-case digits, surrounding spaces, carriage returns.
    Connector tolerant({"--root", root}, "  " + upper_noise + " \r\n" + wrap + "\r\n");
    tolerant.expect_started(p.root);
}

// Standard error on a regular file is the Connector's log: its start lines come first, every line
// carries the time, and a file that is not the root's connector.log (so never moved aside) is kept
// within the limit: a line that would pass it is dropped whole.
TEST_F(ConnectorTest, StandardErrorOnAFileIsAStampedBoundedLog) {
    const fs::path bare = home_.path() / "bare-root";
    fs::create_directories(bare);
    struct Row {
        std::string name;
        std::size_t before;
        bool written;
    };
    const std::vector<Row> rows = {
        {"room to spare", 100, true},
        {"no room for the start lines", install::kConnectorLogLimit - 40, false},
        {"already full", install::kConnectorLogLimit, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path log = home_.path() / "connector.log";
        const std::string earlier(row.before, 'x');
        test::write_file_or_fail(log, earlier);
        // Appended to, as a shell would.
        const auto out = test::run_program("/bin/sh", {"-c", "exec \"$0\" --root \"$1\" 2>>\"$2\"",
                                                       kConnector.string(), bare.string(), log.string()});
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.out, "");
        const std::string content = test::read_file_or_fail(log);
        EXPECT_LE(content.size(), install::kConnectorLogLimit);
        ASSERT_TRUE(content.starts_with(earlier));
        if (!row.written) {
            EXPECT_EQ(content, earlier);
            continue;
        }
        std::vector<std::string> texts;
        std::istringstream lines(content.substr(earlier.size()));
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(base::starts_with_timestamp(line)) << line;
            texts.push_back(line.substr(base::kTimestampPrefixSize));
        }
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[0], "starting=connector");
        EXPECT_TRUE(texts[1].starts_with("pid=")) << texts[1];
        EXPECT_EQ(texts[2], error_line(kNotReady));
    }
}

TEST_F(ConnectorTest, StartUpFailuresOfTheCalledParts) {
    // No participants at all.
    {
        Connector connector({}, "");
        EXPECT_EQ(connector.error(), error_line(install::kNoParticipants));
        EXPECT_EQ(connector.wait(), 1);
    }
    // A store whose founder id is not a UUIDv7 cannot name a participant.
    {
        const auto root = *install::participants_root() / "v4-founder";
        const install::InstallIdentity identity{"tester", "0190a0b0-97d6-4083-bd74-ab53fb6f92a0"};
        const Key32 wrap = *install::random_bytes(), noise = *install::random_bytes();
        ASSERT_TRUE(install::Persist::create(install::persist_root(root), identity, wrap.clone()));
        Connector connector({"--root", root.string()},
                            std::string(install::key_handover_text(noise, wrap).expose()));
        EXPECT_EQ(connector.error(), error_line(p2p::P2PError::invalid_participant_id().to_string()));
        EXPECT_EQ(connector.wait(), 1);
    }
    // The endpoint record cannot be written.
    {
        const Participant p = Participant::create();
        fs::create_directories(install::peer_endpoint_path(p.root));
        Connector connector({"--root", p.root.string()}, p.handover());
        EXPECT_EQ(connector.error(), error_line("Is a directory"));
        EXPECT_EQ(connector.wait(), 1);
        EXPECT_EQ(connector.line(1s), std::nullopt);
    }
}

TEST_F(ConnectorTest, ASecondConnectorOnTheSameStoreEndsBeforeItBinds) {
    const Participant p = Participant::create();
    Connector first({"--root", p.root.string()}, p.handover());
    first.expect_started(p.root);
    const std::string record = test::read_file_or_fail(install::peer_endpoint_path(p.root));

    // The same store under another spelling of its root: no command line tells the two apart.
    Connector second({"--root", p.root.string() + "/"}, p.handover());
    EXPECT_EQ(second.error(), "zvm-connector: store is in use by another Connector");
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.line(1s), std::nullopt);
    EXPECT_EQ(test::read_file_or_fail(install::peer_endpoint_path(p.root)), record);
    EXPECT_EQ(test::mode_of(install::persist_root(p.root) / "connector.lock"), 0600u);

    // The first serves on, and once it has gone the store is free again.
    EXPECT_TRUE(first.running());
    ::kill(first.pid(), SIGKILL);
    first.wait();
    Connector third({"--root", p.root.string()}, p.handover());
    third.expect_started(p.root);
}

// --- Feature frames -------------------------------------------------------------------------------

TEST_F(ConnectorTest, GeonamesPackIsStoredAndRecordedEveryTime) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    const fs::path pack = file_with(files_, "pack.json", geonames_pack());

    const auto out = run_peer(
        concat(peer_args(p.root), {"feature", "--feature-id", std::string(install::kGeonamesFeatureId),
                                   "--payload", pack.string(), "--repeat", "2"}));
    EXPECT_NE(out.out.find("sent=feature\n"), std::string::npos) << out.out;
    const std::string stored =
        std::string(install::kFeaturePackStored) + "=" + std::string(install::kGeonamesFeatureId);
    EXPECT_EQ(connector.line(), stored);
    EXPECT_EQ(connector.line(), stored);

    // The canonical pack is the blob, a plain feature blob announced in the log.
    const auto canonical = install::FeaturePack::decode(install::byte_view(geonames_pack()))->encode();
    const fs::path blob = p.root / "blobs" / std::string(install::kGeonamesFeatureId);
    EXPECT_EQ(test::read_file_or_fail(blob), *canonical);
    EXPECT_EQ(test::mode_of(blob), 0600u);
    const auto records = p.open_store().blob_records();
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].blob_id, install::kGeonamesFeatureId);
    EXPECT_EQ((*records)[0].blob_class, "feature");
    EXPECT_FALSE((*records)[0].encrypted);
    EXPECT_EQ((*records)[0].sha256, install::sha256_hex(*canonical));

    const Json manifest = p.manifest();
    ASSERT_EQ(manifest["features"].size(), 2u);
    const Json expected = {{"blob_class", "feature"},
                           {"blob_id", install::kGeonamesFeatureId},
                           {"feature", "geonames"},
                           {"feature_id", install::kGeonamesFeatureId},
                           {"listed_blobs", Json::array({"01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"})},
                           {"schema", "zvm.bootstrap.feature-admit.v1"},
                           {"version", "v00001"}};
    EXPECT_EQ(manifest["features"][0], expected);
    EXPECT_EQ(manifest["features"][1], expected);
    EXPECT_FALSE(test::read_file_or_fail(install::features_manifest_path(p.root)).ends_with("\n"));
}

// A pack whose entry the manifest cannot take (a folder stands at its name) is refused with the
// reason, naming the manifest, before anything is stored; once the manifest is back the same pack
// lands in all three places.
TEST_F(ConnectorTest, APackTheManifestCannotTakeIsNotStored) {
    const Participant p = Participant::create();
    const fs::path manifest = install::features_manifest_path(p.root);
    fs::remove(manifest);
    fs::create_directory(manifest);
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    run_peer(
        concat(peer_args(p.root), {"feature", "--feature-id", std::string(install::kGeonamesFeatureId),
                                   "--payload", file_with(files_, "pack.json", geonames_pack()).string()}));
    EXPECT_EQ(connector.error(), error_line(kFeatureContext, manifest.string() + ": Is a directory"));
    EXPECT_FALSE(fs::exists(p.root / "blobs" / std::string(install::kGeonamesFeatureId)));
    EXPECT_EQ(p.open_store().blob_records().value().size(), 0u);

    fs::remove(manifest);
    ASSERT_TRUE(install::write_empty_features_status(p.root));
    expect_still_serving(p, connector);
    EXPECT_EQ(p.open_store().blob_records().value().size(), 1u);
    EXPECT_EQ(p.manifest()["features"].size(), 1u);
}

// An entry that a Connector wrote and was waiting on when it died stays after the next start only
// if its landing reached the log.
TEST_F(ConnectorTest, AtStartAPendingEntryStaysOnlyIfTheLogGrew) {
    for (const bool log_grew : {false, true}) {
        SCOPED_TRACE(log_grew);
        const Participant p = Participant::create();
        const std::uint64_t frames = p.open_store().log_frames().value();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Dies with the entry pending, as a Connector killed between its manifest and its log.
            auto pending = install::begin_inventory(p.root, Json{{"landing", "cut short"}}, frames);
            ::_exit(pending ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(p.manifest()["features"].size(), 1u);
        if (log_grew) {
            install::BlobRecord record;
            record.blob_id = "01a0b0d4-97dc-74a1-8e12-000000000001";
            record.blob_class = "bytes";
            record.url = "file:///nowhere";
            record.sha256 = install::sha256_hex(record.blob_id);
            ASSERT_TRUE(p.open_store().append_ltr_payload(record));
        }
        Connector connector({"--root", p.root.string()}, p.handover());
        connector.expect_started(p.root);
        EXPECT_EQ(p.manifest()["features"].size(), log_grew ? 1u : 0u);
        expect_still_serving(p, connector);
        EXPECT_EQ(p.manifest()["features"].size(), log_grew ? 2u : 1u);
    }
}

TEST_F(ConnectorTest, OtherAdmissionsAreRecordedWhole) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    const std::string other_feature = "01a0b0d4-97d6-7083-bd74-000000000001";
    const fs::path named = file_with(
        files_, "named.json", R"({"schema": "zvm.bootstrap.feature-admit.v1", "feature": "maps", "z": [1]})");
    const fs::path unnamed =
        file_with(files_, "unnamed.json", R"({"schema": "zvm.bootstrap.feature-admit.v1"})");
    for (const fs::path& payload : {named, unnamed}) {
        run_peer(concat(peer_args(p.root), {"feature", "--feature-id", other_feature, "--payload",
                                            payload.string(), "--header-value", "7"}));
    }
    EXPECT_EQ(connector.line(), std::string(install::kFeatureAdmitted) + "=maps");
    EXPECT_EQ(connector.line(),
              std::string(install::kFeatureAdmitted) + "=" + std::string(install::kUnknownFeature));
    const Json manifest = p.manifest();
    ASSERT_EQ(manifest["features"].size(), 2u);
    EXPECT_EQ(
        manifest["features"][0],
        Json({{"feature", "maps"}, {"schema", "zvm.bootstrap.feature-admit.v1"}, {"z", Json::array({1})}}));
    EXPECT_EQ(manifest["features"][1], Json({{"schema", "zvm.bootstrap.feature-admit.v1"}}));
}

// --- File streams ---------------------------------------------------------------------------------

struct StreamFiles {
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::vector<std::string> args;                           // zvm-peer stream arguments for them
};

StreamFiles several_files(const test::TempDir& dir) {
    StreamFiles s;
    for (int i = 0; i < 5; ++i) {
        std::string content(static_cast<std::size_t>(1000 + 7919 * i * i), '\0');
        for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((j * (i + 3)) % 253);
        const std::string name = "part-" + std::to_string(i) + ".bin";
        s.files.push_back({name, content});
        s.args.push_back(file_with(dir, name, content).string());
    }
    s.files.push_back({"empty", ""});
    s.args.push_back(file_with(dir, "empty", "").string());
    return s;
}

std::vector<std::string> stream_args(const fs::path& root, std::string_view blob_id,
                                     const std::vector<std::string>& files,
                                     const std::string& segment_size = "20000") {
    return concat(
        concat(peer_args(root), {"stream", "--feature-id", std::string(install::kGeonamesFeatureId),
                                 "--blob-id", std::string(blob_id), "--segment-size", segment_size}),
        files);
}

std::string body_of(const StreamFiles& s) {
    std::vector<std::uint8_t> body;
    for (const auto& [name, content] : s.files)
        install::append_file_record(body, name, install::byte_view(content));
    return std::string(install::text_view(body));
}

TEST_F(ConnectorTest, BootstrapStreamIsLandedAsABlobAndUnpacked) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    const StreamFiles s = several_files(files_);
    const std::string body = body_of(s);
    const std::string digest = install::sha256_hex(body);

    const auto out = run_peer(stream_args(p.root, install::kGeonamesIndexBlobId, s.args));
    EXPECT_NE(out.out.find("sha256=" + digest + "\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("files=6\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("segments=" + std::to_string((body.size() + 19999) / 20000) + "\n"),
              std::string::npos);
    EXPECT_EQ(connector.line(),
              std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
    EXPECT_EQ(connector.line(), std::string(kBlobSha256) + "=" + digest);
    EXPECT_EQ(connector.line(), std::string(kFeatureId) + "=" + std::string(install::kGeonamesFeatureId));

    const fs::path blobs = p.root / "blobs";
    const fs::path blob = blobs / std::string(install::kGeonamesIndexBlobId);
    EXPECT_EQ(test::read_file_or_fail(blob), body);
    EXPECT_EQ(test::mode_of(blob), 0600u);
    EXPECT_FALSE(fs::exists(blobs / (".incoming-" + std::string(install::kGeonamesIndexBlobId))));
    const fs::path index = blobs / (std::string(install::kGeonamesIndexBlobId) + ".lmdb");
    // Private like every other file of the store, whatever the file-creation mask.
    EXPECT_EQ(test::mode_of(index), 0700u);
    for (const auto& [name, content] : s.files) {
        EXPECT_EQ(*install::sha256_file(index / name), install::sha256_hex(content)) << name;
        EXPECT_EQ(test::mode_of(index / name), 0600u) << name;
    }
    // Nothing staged is left beside it, or in the staging folder.
    for (const auto& entry : fs::directory_iterator(blobs)) {
        if (entry.path().filename() == ".staging") continue;
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    EXPECT_TRUE(fs::is_empty(blobs / ".staging"));
    EXPECT_EQ(report_of(p.root / "blob-landed.txt"),
              "feature_id=" + std::string(install::kGeonamesFeatureId) +
                  "\nblob_id=" + std::string(install::kGeonamesIndexBlobId) + "\nsha256=" + digest +
                  "\nbytes=" + std::to_string(body.size()) + "\nclass=bytes\n");
    EXPECT_FALSE(fs::exists(p.root / "blob-land-error.txt"));

    const auto records = p.open_store().blob_records();
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].blob_id, install::kGeonamesIndexBlobId);
    EXPECT_EQ((*records)[0].blob_class, "bytes");
    EXPECT_EQ((*records)[0].sha256, digest);
    const Json manifest = p.manifest();
    ASSERT_EQ(manifest["features"].size(), 1u);
    EXPECT_EQ(manifest["features"][0], Json({{"blob_class", "bytes"},
                                             {"blob_id", install::kGeonamesIndexBlobId},
                                             {"blob_sha256", digest},
                                             {"feature", "geonames"},
                                             {"feature_id", install::kGeonamesFeatureId},
                                             {"schema", "zvm.bootstrap.feature-admit.v1"},
                                             {"version", "v00001"}}));
}

// The announcement is one data packet: a file list too long for it is cut, the rest of the files
// travel unlisted and land all the same, covered by the body digest.
// Someone watching zvm-peer on a terminal sees the stream's progress there, rewritten in place:
// bytes sent of the whole body and the rate, ending at the whole body on a line of its own. With
// standard error on a pipe nothing is written there, and standard output is the same either way.
TEST_F(ConnectorTest, AStreamShowsItsProgressOnATerminalOnly) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    std::string content(3'000'000, '\0');
    for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((j * 7) % 251);
    const std::vector<std::string> args = stream_args(
        p.root, install::kGeonamesIndexBlobId, {file_with(files_, "big.bin", content).string()}, "65536");
    // Each run lands the stream: three status lines.
    const auto expect_landed = [&] {
        EXPECT_EQ(connector.line(),
                  std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
        EXPECT_TRUE(connector.line());
        EXPECT_EQ(connector.line(), std::string(kFeatureId) + "=" + std::string(install::kGeonamesFeatureId));
    };
    const auto report_lines = [](const std::string& out) {
        std::string kept;  // all but what differs from run to run: the peer's own id, its session, the time
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const std::string key = line.substr(0, line.find('='));
            if (key != "participant" && key != "session_id" && key != "elapsed_ms") kept += line + "\n";
        }
        return kept;
    };

    const auto piped = test::run_program(kPeer, args);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    expect_landed();

    const auto watched = test::run_program_on_terminal(kPeer, args, kWait);
    ASSERT_FALSE(watched.timed_out) << watched.screen;
    ASSERT_EQ(watched.program.status, 0) << watched.screen;
    EXPECT_EQ(report_lines(watched.program.out), report_lines(piped.out));
    const std::size_t bytes_at = piped.out.find("\nbytes=");
    ASSERT_NE(bytes_at, std::string::npos) << piped.out;
    const std::string total =
        piped.out.substr(bytes_at + 7, piped.out.find('\n', bytes_at + 1) - bytes_at - 7);
    // Each update starts with a carriage return and names the bytes sent so far and the rate:
    // "stream: SENT/TOTAL bytes, R.R MB/s". The line ends with the whole body sent.
    ASSERT_TRUE(watched.screen.starts_with("\r")) << watched.screen;
    ASSERT_TRUE(watched.screen.ends_with(" MB/s\r\n")) << watched.screen;
    const auto is_number = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::vector<std::uint64_t> sent;
    std::istringstream updates(watched.screen.substr(1, watched.screen.size() - 3));
    for (std::string update; std::getline(updates, update, '\r');) {
        SCOPED_TRACE(update);
        const std::string prefix = "stream: ";
        const std::size_t slash = update.find('/');
        const std::size_t bytes = update.find(" bytes, ");
        const std::size_t point = update.rfind('.');
        ASSERT_TRUE(update.starts_with(prefix) && slash != std::string::npos && bytes != std::string::npos &&
                    point != std::string::npos && update.ends_with(" MB/s"));
        ASSERT_TRUE(is_number(update.substr(prefix.size(), slash - prefix.size())));
        EXPECT_EQ(update.substr(slash + 1, bytes - slash - 1), total);
        EXPECT_TRUE(is_number(update.substr(bytes + 8, point - bytes - 8)));
        EXPECT_EQ(update.size() - point, 7u);  // one decimal: ".R MB/s"
        EXPECT_TRUE(is_number(update.substr(point + 1, 1)));
        sent.push_back(std::stoull(update.substr(prefix.size(), slash - prefix.size())));
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end())) << watched.screen;
    EXPECT_EQ(sent.back(), std::stoull(total));
    expect_landed();
}

TEST_F(ConnectorTest, StreamWithMoreFilesThanOneAnnouncementCanList) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "a-file-with-a-rather-long-name-" + std::to_string(i) + ".bin";
        files.push_back(
            file_with(files_, name, std::string(100 + i, static_cast<char>('a' + i % 26))).string());
    }
    const auto out = run_peer(stream_args(p.root, install::kGeonamesIndexBlobId, files));
    EXPECT_NE(out.out.find("files=40\n"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("listed_files=40\n"), std::string::npos) << out.out;
    EXPECT_EQ(connector.line(),
              std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
    const fs::path index = p.root / "blobs" / (std::string(install::kGeonamesIndexBlobId) + ".lmdb");
    for (const std::string& file : files) {
        EXPECT_EQ(test::read_file_or_fail(index / fs::path(file).filename()), test::read_file_or_fail(file));
    }
}

// A landing that fails after a success leaves the success report in place beside the error report.
TEST_F(ConnectorTest, FailedLandingKeepsTheLastSuccessReport) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    const StreamFiles s = several_files(files_);
    run_peer(stream_args(p.root, install::kGeonamesIndexBlobId, s.args));
    ASSERT_EQ(connector.line(),
              std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
    ASSERT_TRUE(connector.line());
    ASSERT_TRUE(connector.line());
    const std::string landed = report_of(p.root / "blob-landed.txt");

    const std::string other_blob = "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e9";
    run_peer(stream_args(p.root, other_blob, s.args));
    const std::string blob_error = std::string(install::kUnexpectedIndexBlobId) + other_blob;
    EXPECT_EQ(connector.error(), error_line(kBlobContext, blob_error));
    EXPECT_EQ(report_of(p.root / "blob-land-error.txt"), blob_error + "\n");
    EXPECT_EQ(test::read_file_or_fail(p.root / "blob-landed.txt"), landed);

    // A later success replaces its report and leaves the error report alone.
    run_peer(stream_args(p.root, install::kGeonamesIndexBlobId, s.args));
    ASSERT_EQ(connector.line(),
              std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
    EXPECT_EQ(test::read_file_or_fail(p.root / "blob-land-error.txt"), blob_error + "\n");
    EXPECT_EQ(p.manifest()["features"].size(), 2u);
}

// Identifiers from a peer are quoted in error lines and the error report; a line feed in one must
// not start a line of its own that could pass for a status or error line.
TEST_F(ConnectorTest, PeerTextCannotForgeALine) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    const StreamFiles s = several_files(files_);
    // A backslash of its own must not pass for the start of an escape either.
    const std::string forged =
        "x\nblob_received=" + std::string(install::kGeonamesIndexBlobId) + "\r\x7f\\x0a";
    run_peer(stream_args(p.root, forged, s.args));
    const std::string shown = std::string(install::kUnexpectedIndexBlobId) +
                              "x\\x0ablob_received=" + std::string(install::kGeonamesIndexBlobId) +
                              "\\x0d\\x7f\\x5cx0a";
    EXPECT_EQ(connector.error(), error_line(kBlobContext, shown));
    EXPECT_EQ(report_of(p.root / "blob-land-error.txt"), shown + "\n");
    EXPECT_EQ(connector.error(1s), std::nullopt);
    EXPECT_EQ(connector.line(1s), std::nullopt);
}

// Each rejected message prints its error line, and the Connector goes on to serve the next one.
TEST_F(ConnectorTest, RejectedMessagesAreReportedAndServingGoesOn) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    const p2p::SocketAddress endpoint = connector.expect_started(p.root);
    const StreamFiles s = several_files(files_);

    // A geonames pack naming another id.
    const std::string other_id = "01a0b0d4-97d6-7083-bd74-ab53fb6f92a1";
    run_peer(concat(peer_args(p.root),
                    {"feature", "--feature-id", std::string(install::kGeonamesFeatureId), "--payload",
                     file_with(files_, "other.json", geonames_pack(other_id)).string()}));
    EXPECT_EQ(connector.error(), error_line(kFeatureContext, install::kGeonamesPackIdMismatch));

    // An admission that is not JSON, and one with another schema.
    const std::string other_feature = "01a0b0d4-97d6-7083-bd74-000000000002";
    run_peer(concat(peer_args(p.root), {"feature", "--feature-id", other_feature, "--payload",
                                        file_with(files_, "not-json", "{oops").string()}));
    EXPECT_EQ(connector.error(), error_line(kFeatureContext, install::kFeaturePayloadNotJson));
    run_peer(concat(peer_args(p.root), {"feature", "--feature-id", other_feature, "--payload",
                                        file_with(files_, "pack-as-admission", geonames_pack()).string()}));
    EXPECT_EQ(connector.error(), error_line(kFeatureContext, install::kFeatureSchemaMismatch));

    // A stream for another blob id.
    const std::string other_blob = "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e9";
    run_peer(stream_args(p.root, other_blob, s.args));
    const std::string blob_error = std::string(install::kUnexpectedIndexBlobId) + other_blob;
    EXPECT_EQ(connector.error(), error_line(kBlobContext, blob_error));
    EXPECT_EQ(report_of(p.root / "blob-land-error.txt"), blob_error + "\n");

    // An unsafe file name: the body is stored, nothing escapes the index folder.
    const fs::path a = file_with(files_, "a", "first");
    run_peer(stream_args(p.root, install::kGeonamesIndexBlobId, {"--file-as", "../escape", a.string()}));
    EXPECT_EQ(connector.error(), error_line(kBlobContext, wire_text(install::kUnsafeName)));
    EXPECT_EQ(report_of(p.root / "blob-land-error.txt", blob_error + "\n"),
              wire_text(install::kUnsafeName) + "\n");
    EXPECT_FALSE(fs::exists(p.root / "blobs" / "escape"));
    EXPECT_FALSE(fs::exists(p.root / "blob-landed.txt"));

    // A chunk-channel payload that is not a chunk.
    run_peer(concat(peer_args(p.root),
                    {"raw", "--channel", "1", "--payload", file_with(files_, "short", "12345").string()}));
    EXPECT_EQ(connector.error(), error_line(kStreamContext, wire_text(p2p::TEXT_CHUNK_TOO_SMALL)));

    // A datagram that is not a packet at all.
    auto socket = p2p::UdpSocket::connect(endpoint);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->send(nullptr, install::byte_view("junk")));
    EXPECT_EQ(connector.error(), error_line(kRecvContext, wire_text(p2p::TEXT_HEADER_TOO_SHORT)));

    expect_still_serving(p, connector);
    // Only the good pack was recorded.
    EXPECT_EQ(p.manifest()["features"].size(), 1u);
}

// What another local process can plant in an install root: links at the report files and at the
// names their temporary files used to have, a staging folder of the name landing used to pick with
// an "index" link in it, and a features manifest nested 200,000 levels deep. Nothing outside the
// install root changes, each delivery succeeds or fails with its text, and serving goes on.
TEST_F(ConnectorTest, PlantedLinksAndDeepJsonRedirectNothingAndServingGoesOn) {
    const Participant p = Participant::create();
    test::TempDir outside;
    test::write_file_or_fail(outside / "bashrc", "mine");
    fs::create_directories(outside / "ssh");
    for (const char* name : {"blob-land-error.txt", "blob-land-error.txt.tmp", "blob-landed.txt.tmp",
                             "features-manifest.json.tmp"}) {
        fs::create_symlink(outside / "bashrc", p.root / name);
    }
    // A leftover of a crash, with a link inside: removed at start, without following the link.
    const fs::path blobs = p.root / "blobs";
    fs::create_directories(blobs / ".incoming-left");
    fs::create_symlink(outside / "ssh", blobs / ".incoming-left" / "index");
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    EXPECT_FALSE(fs::exists(blobs / ".incoming-left"));
    for (int n = 0; n < 4; ++n) {
        const fs::path planted = blobs / (".incoming-" + std::string(install::kGeonamesIndexBlobId) + "." +
                                          std::to_string(connector.pid()) + "." + std::to_string(n));
        fs::create_directories(planted);
        fs::create_symlink(outside / "ssh", planted / "index");
    }

    const std::string other_blob = "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e9";
    const StreamFiles s = several_files(files_);
    run_peer(stream_args(p.root, other_blob, s.args));
    const std::string blob_error = std::string(install::kUnexpectedIndexBlobId) + other_blob;
    EXPECT_EQ(connector.error(), error_line(kBlobContext, blob_error));
    EXPECT_EQ(report_of(p.root / "blob-land-error.txt", "mine"), blob_error + "\n");
    EXPECT_FALSE(fs::is_symlink(p.root / "blob-land-error.txt"));

    run_peer(stream_args(p.root, install::kGeonamesIndexBlobId, s.args));
    ASSERT_EQ(connector.line(),
              std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
    ASSERT_TRUE(connector.line());  // the digest and size lines of the landing
    ASSERT_TRUE(connector.line());
    EXPECT_TRUE(fs::is_regular_file(blobs / (std::string(install::kGeonamesIndexBlobId) + ".lmdb") /
                                    s.files.front().first));
    EXPECT_EQ(test::read_file_or_fail(outside / "bashrc"), "mine");
    EXPECT_TRUE(fs::is_empty(outside / "ssh"));

    // A manifest too deep to read is reported as corrupt, naming it, again on the next admission,
    // and the Connector serves on.
    const fs::path manifest = install::features_manifest_path(p.root);
    const std::string deep = R"({"schema": "zvm.install.features-manifest.v1", "features": [)" +
                             std::string(200000, '[') + std::string(200000, ']') + "]}";
    test::write_file_or_fail(manifest, deep);
    const std::string other_feature = "01a0b0d4-97d6-7083-bd74-000000000001";
    const fs::path admission = file_with(
        files_, "admission.json", R"({"schema": "zvm.bootstrap.feature-admit.v1", "feature": "maps"})");
    for (int round = 0; round < 2; ++round) {
        run_peer(concat(peer_args(p.root),
                        {"feature", "--feature-id", other_feature, "--payload", admission.string()}));
        EXPECT_EQ(connector.error(),
                  error_line(kFeatureContext,
                             manifest.string() + ": " + std::string(install::kFeaturesManifestCorrupt)));
    }
    EXPECT_EQ(test::read_file_or_fail(manifest), deep);
    EXPECT_TRUE(connector.running());
    test::write_file_or_fail(manifest, install::kEmptyFeaturesManifest);
    expect_still_serving(p, connector);
}

TEST_F(ConnectorTest, DigestMismatchLeavesTheBlobStoredWithoutAnEntry) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    // The same name twice: the second file overwrites the first, whose listed digest then fails.
    const fs::path a = file_with(files_, "a", "first"), b = file_with(files_, "b", "second");
    run_peer(stream_args(p.root, install::kGeonamesIndexBlobId,
                         {"--file-as", "same", a.string(), "--file-as", "same", b.string()}));
    EXPECT_EQ(connector.error(), error_line(kBlobContext, wire_text(install::kEntrySha256Mismatch)));
    EXPECT_EQ(report_of(p.root / "blob-land-error.txt"), wire_text(install::kEntrySha256Mismatch) + "\n");
    const auto records = p.open_store().blob_records();
    ASSERT_TRUE(records) << records.error();
    EXPECT_EQ(records->size(), 1u);
    EXPECT_EQ(p.manifest()["features"].size(), 0u);
    EXPECT_TRUE(connector.running());
}

// --- Several peers, hostile peers ------------------------------------------------------------------

// Two real zvm-peer processes stream the index at the same time. Both number their segment frames
// from 1 and cut the same body at different sizes, so a receiver shared between them would reset
// one stream with the other's announcement and mix chunks under the same frame ids.
TEST_F(ConnectorTest, TwoPeersDeliverStreamsAtTheSameTime) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    std::vector<std::string> files;
    std::string body_text;
    for (int i = 0; i < 3; ++i) {
        std::string content(400'000, '\0');
        for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((j * (i + 5)) % 241);
        files.push_back(file_with(files_, "part-" + std::to_string(i), content).string());
    }
    const auto peer_command = [&](const std::string& segment_size) {
        std::vector<std::string> command{kPeer.string()};
        for (std::string& word : stream_args(p.root, install::kGeonamesIndexBlobId, files, segment_size)) {
            command.push_back(std::move(word));
        }
        return command;
    };
    test::ChildProcess first(peer_command("65536"));
    test::ChildProcess second(peer_command("100000"));
    ASSERT_TRUE(first.started() && second.started());
    // Both have connected before either is done sending (each takes a good part of a second).
    const auto responder_of = [](test::ChildProcess& peer) {
        std::optional<std::string> line;
        while ((line = peer.receive(kWait)) && !line->starts_with("responder=")) {
        }
        return line;
    };
    ASSERT_TRUE(responder_of(first));
    ASSERT_TRUE(responder_of(second));
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    for (int landing = 0; landing < 2; ++landing) {
        SCOPED_TRACE(landing);
        EXPECT_EQ(connector.line(),
                  std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
        EXPECT_TRUE(connector.line());
        EXPECT_EQ(connector.line(), std::string(kFeatureId) + "=" + std::string(install::kGeonamesFeatureId));
    }
    EXPECT_EQ(connector.error(1s), std::nullopt);
    EXPECT_EQ(p.manifest()["features"].size(), 2u);
}

// Thirty real zvm-peer processes stream 1 MiB each at once: sessions handshaking while others
// already stream, and 30 MiB (23,500 chunks) arriving faster than the Connector lands them, so a
// backlog of thousands of datagrams forms and later handshakes come behind it. Paced as the other
// tests pace (on a busy machine thirty senders at full rate outrun the one thread that drains the
// socket, and the socket drops what they outrun it by). Every stream lands, within the reassembly
// ceiling, and no line says otherwise.
TEST_F(ConnectorTest, ThirtyConcurrentStreamsAllLand) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    constexpr int kPeers = 30;
    std::string content(1 << 20, '\0');
    for (std::size_t j = 0; j < content.size(); ++j)
        content[j] = static_cast<char>((j * 13 + j / 4093) % 251);
    const std::string file = file_with(files_, "index.bin", content).string();
    std::vector<std::unique_ptr<test::ChildProcess>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{
            kPeer.string(), "--to", p.root.string(), "--window", "8", "--pause-us", "2000", "stream",
            "--feature-id", std::string(install::kGeonamesFeatureId), "--blob-id",
            std::string(install::kGeonamesIndexBlobId), file}));
        ASSERT_TRUE(peers.back()->started());
    }
    for (auto& peer : peers) EXPECT_EQ(peer->wait(), 0);

    const std::string received =
        std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId);
    int landed = 0;
    for (std::optional<std::string> line; landed < kPeers && (line = connector.line(kWait));) {
        if (*line == received) ++landed;
    }
    EXPECT_EQ(landed, kPeers);
    EXPECT_EQ(connector.error(1s), std::nullopt);
    EXPECT_EQ(p.manifest()["features"].size(), static_cast<std::size_t>(landed));
}

// The threads of a running process (/proc/PID/status).
long threads_of(pid_t pid) {
    std::istringstream status(test::read_file_or_fail("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    }
    return -1;
}

// The staging folders in the blob folder.
std::size_t staging_folders(const fs::path& root) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry :
         fs::directory_iterator(install::blob_staging_root(install::persist_root(root)), ec)) {
        if (entry.path().filename().string().starts_with(install::kStagingPrefix)) ++count;
    }
    return count;
}

// A peer of its own that announces an index stream of `total_bytes` in one segment (with a digest
// nothing matches) and opens frame 1 of its body, which never ends (0xFFFF chunks): what it sends
// next is held until its session ends. Empty, with the failure recorded, when it gets no further.
std::optional<p2p::Initiator> open_endless_index_stream(const p2p::SocketAddress& endpoint,
                                                        std::uint64_t total_bytes) {
    const auto identity = p2p::SessionIdentity::from_unsealed_private_key(*install::random_bytes());
    if (!identity) {
        ADD_FAILURE() << identity.error();
        return std::nullopt;
    }
    auto peer = p2p::Initiator::connect(endpoint, *identity, test::random_participant());
    if (!peer) {
        ADD_FAILURE() << peer.error();
        return std::nullopt;
    }
    install::FileStreamAnnounce announce;
    announce.schema = std::string(install::kFileStreamSchema);
    announce.feature_id = std::string(install::kGeonamesFeatureId);
    announce.blob_id = std::string(install::kGeonamesIndexBlobId);
    announce.blob_class = "bytes";
    announce.sha256 = std::string(64, '0');
    announce.total_bytes = total_bytes;
    announce.segment_count = 1;
    const p2p::FrameMetadata metadata{.frame_id = 1, .total_chunks = 0xFFFF, .total_size = 0xFFFFFFFF};
    const auto announced = peer->send(0, 0, *announce.to_control_payload());
    const auto opened = announced ? peer->send(0, 1, metadata.to_control_payload()) : announced;
    if (!opened) {
        ADD_FAILURE() << opened.error();
        return std::nullopt;
    }
    return std::move(*peer);
}

// A hundred and twenty peers each announce a 64 MiB index stream, send a chunk of it and fall
// silent (one datagram a session would keep them for three minutes), to a Connector held to 256
// descriptors, macOS's default for a LaunchAgent. Sixteen streams are staged; every announcement
// beyond them is refused with a line naming its session and blob; no thread is made per stream; and
// meanwhile a genuine peer's stream lands and a pack is stored, with descriptors to spare.
TEST_F(ConnectorTest, HalfSentStreamsAreBoundedUnderALowDescriptorLimit) {
    ZVM_SKIP_WITHOUT_PROC("the Connector's threads");
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover(), 256);
    const p2p::SocketAddress endpoint = connector.expect_started(p.root);
    const std::string limits =
        test::read_file_or_fail("/proc/" + std::to_string(connector.pid()) + "/limits");
    ASSERT_NE(limits.find("Max open files            256"), std::string::npos) << limits;
    constexpr int kPeers = 120;
    constexpr int kStaged = 16;
    const std::vector<std::uint8_t> chunk_payload(p2p::MAX_CHUNK_SIZE, 0x5A);
    std::vector<p2p::Initiator> silent;
    for (int i = 0; i < kPeers; ++i) {
        auto peer = open_endless_index_stream(endpoint, std::uint64_t{64} << 20);
        ASSERT_TRUE(peer);
        std::vector<std::uint8_t> record;
        p2p::write_chunk_record(1, 0, 0xFFFF, chunk_payload, record);
        ASSERT_TRUE(peer->send(1, 0, record));
        if (i >= kStaged) {
            ASSERT_EQ(connector.error(5s),
                      error_line(kStreamContext, "session " + std::to_string(peer->session_id()) + " blob " +
                                                     std::string(install::kGeonamesIndexBlobId) +
                                                     ": too many index streams are being received at once"));
        }
        silent.push_back(std::move(*peer));
    }
    EXPECT_EQ(staging_folders(p.root), static_cast<std::size_t>(kStaged));
    // The serving loop and the receive thread; the flush thread starts only with data to flush.
    EXPECT_LE(threads_of(connector.pid()), 3);

    const StreamFiles s = several_files(files_);
    run_peer(stream_args(p.root, install::kGeonamesIndexBlobId, s.args));
    EXPECT_EQ(connector.line(),
              std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
    EXPECT_EQ(connector.line(), std::string(kBlobSha256) + "=" + install::sha256_hex(body_of(s)));
    EXPECT_TRUE(connector.line());
    expect_still_serving(p, connector);
    EXPECT_EQ(staging_folders(p.root), static_cast<std::size_t>(kStaged));
}

// The resident memory of a running process, current and peak, in KiB (/proc/PID/status).
struct Residence {
    long current = -1;
    long peak = -1;
};
Residence residence_of(pid_t pid) {
    std::istringstream status(test::read_file_or_fail("/proc/" + std::to_string(pid) + "/status"));
    Residence r;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) r.current = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) r.peak = std::stol(line.substr(6));
    }
    return r;
}

// How often the threads of a process have gone to sleep of their own accord so far: the sum of
// voluntary_ctxt_switches over /proc/PID/task/*/status. A thread woken by a clock adds one per wake.
long voluntary_switches(pid_t pid) {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream status(test::read_file_or_fail(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
        }
    }
    return total;
}

// A Connector with nothing to do sleeps: neither its serving loop nor its receive thread wakes on
// a timer, also while a finished peer's session is still held.
TEST_F(ConnectorTest, AnIdleConnectorDoesNotWakeUp) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    connector.expect_started(p.root);
    expect_still_serving(p, connector);
    // The receive thread frees its buffers a moment after the last datagram; then all is quiet.
    std::this_thread::sleep_for(2 * p2p::ReceiveThread::kReleaseAfter + 100ms);
    const long before = voluntary_switches(connector.pid());
    std::this_thread::sleep_for(2s);
    const long woken = voluntary_switches(connector.pid()) - before;
    // A loop polling every few milliseconds would wake hundreds of times; a stray wake-up is allowed.
    EXPECT_LE(woken, 3) << "woken " << woken << " times in 2 s";
    EXPECT_TRUE(connector.running());
}

// A hostile load: peers that announce large streams, send a part and vanish, and 100,000 first
// handshake messages from 256 changing source ports, none ever completed. The Connector's memory
// stays under a fixed bound (sessions are bounded and expire, half-finished streams are bounded by
// their announcements and by the reassembly ceiling), it never exits, and a genuine peer is served
// afterwards as before.
TEST_F(ConnectorTest, FloodOfHandshakesAndHalfFinishedStreamsKeepsMemoryBounded) {
    ZVM_SKIP_WITHOUT_PROC("the Connector's resident memory");
    // The sanitizer keeps freed memory in quarantine (256 MiB by default), which would hide what the
    // Connector itself holds; a small quarantine leaves its own memory in view.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string saved = inherited == nullptr ? "" : inherited;
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    const p2p::SocketAddress endpoint = connector.expect_started(p.root);
    if (inherited == nullptr) {
        ::unsetenv("ASAN_OPTIONS");
    } else {
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    }
    const long started_kib = residence_of(connector.pid()).current;

    // Sixteen peers each announce a 64 MiB stream of one segment, send its first MiB and vanish;
    // sixteen more announce 1 MiB and go on sending past it, up to 4 MiB, into one frame that never
    // completes. The first kind is held (until the sessions expire), the second refused at 1 MiB.
    constexpr int kHalfStreams = 16;
    const std::vector<std::uint8_t> chunk_payload(p2p::MAX_CHUNK_SIZE, 0x5A);
    std::vector<p2p::Initiator> vanished;
    const auto half_stream = [&](std::uint64_t announced, std::size_t sent_bytes) {
        auto peer = open_endless_index_stream(endpoint, announced);
        ASSERT_TRUE(peer);
        std::vector<std::uint8_t> record;
        for (std::uint16_t c = 0; c < sent_bytes / p2p::MAX_CHUNK_SIZE; ++c) {
            p2p::write_chunk_record(1, c, 0xFFFF, chunk_payload, record);
            ASSERT_TRUE(peer->send(1, c, record));
            if (c % 16 == 15) std::this_thread::sleep_for(1ms);
        }
        vanished.push_back(std::move(*peer));
    };
    for (int i = 0; i < kHalfStreams; ++i) half_stream(std::uint64_t{64} << 20, 1 << 20);
    for (int i = 0; i < kHalfStreams; ++i) {
        half_stream(1 << 20, 4 << 20);
        EXPECT_EQ(connector.error(), error_line(kStreamContext, wire_text(install::kFileStreamSizeMismatch)));
    }
    const long after_streams_kib = residence_of(connector.pid()).current;

    // 100,000 first XX messages, each under a fresh session id and ephemeral key, from 256 ports.
    // For up to 10 s the flood waits for the Connector's answers whenever 2,000 are outstanding, so
    // that a good number of handshakes are really taken in (a sanitizer build answers a few hundred
    // a second; the session table's bound itself is the manager's unit test's); the rest then comes
    // at once, and the socket drops what it cannot hold.
    constexpr int kFloodMessages = 100'000;
    std::vector<p2p::UdpSocket> sources;
    for (int i = 0; i < 256; ++i) sources.push_back(*p2p::UdpSocket::bind(test::loopback4()));
    std::size_t answered = 0;
    std::array<std::uint8_t, p2p::MAX_DATAGRAM_SIZE> reply;
    const auto count_answers = [&] {
        for (const p2p::UdpSocket& source : sources) {
            while (::recv(source.descriptor(), reply.data(), reply.size(), MSG_DONTWAIT) > 0) ++answered;
        }
    };
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next_random = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const auto flood_started = std::chrono::steady_clock::now();
    const auto paced_until = flood_started + 10s;
    for (int i = 0; i < kFloodMessages; ++i) {
        std::array<std::uint8_t, 32> ephemeral{};
        for (std::size_t b = 0; b < ephemeral.size(); b += 8) {
            const std::uint64_t r = next_random();
            std::memcpy(ephemeral.data() + b, &r, 8);
        }
        const auto datagram =
            test::handshake_packet(next_random(), p2p::HandshakePattern::XX, std::nullopt, ephemeral);
        ASSERT_TRUE(sources[static_cast<std::size_t>(i) % sources.size()].send(&endpoint, datagram));
        if (i % 500 == 499) {
            count_answers();
            while (std::chrono::steady_clock::now() < paced_until &&
                   answered + 2000 < static_cast<std::size_t>(i)) {
                std::this_thread::sleep_for(5ms);
                count_answers();
            }
        }
    }
    // Until the Connector has worked through what its socket took.
    for (std::size_t before = answered + 1; before != answered;) {
        before = answered;
        std::this_thread::sleep_for(300ms);
        count_answers();
    }
    const auto flood_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
    // What the flood lost is told, at most once a second: handshakes dropped while too many waited,
    // and (where the system counts them) datagrams the socket had no room for.
    const std::string recv_prefix = error_line(kRecvContext, "");
    std::size_t reports = 0;
    for (std::optional<std::string> line; (line = connector.error(1500ms));) {
        ASSERT_TRUE(line->starts_with(recv_prefix)) << *line;
        EXPECT_TRUE(line->ends_with(" handshake packets dropped: too many were waiting") ||
                    line->ends_with(" datagrams dropped by the socket: its receive buffer was full"))
            << *line;
        ++reports;
    }
    EXPECT_GT(reports, 0u);
    EXPECT_LE(static_cast<double>(reports), flood_seconds + 3);

    // A genuine peer is served as before.
    const StreamFiles s = several_files(files_);
    run_peer(stream_args(p.root, install::kGeonamesIndexBlobId, s.args));
    EXPECT_EQ(connector.line(),
              std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
    EXPECT_EQ(connector.line(), std::string(kBlobSha256) + "=" + install::sha256_hex(body_of(s)));
    EXPECT_TRUE(connector.line());
    expect_still_serving(p, connector);

    // The bound, over what the Connector held at start: 16 half-finished streams of 1 MiB, each with
    // the slot table of a 65,535-chunk frame (1.6 MiB), a session table of a few KiB per session,
    // and room for the sanitizer's redzones and shadow memory. Without the limits the refused
    // streams alone would hold 64 MiB and 25 MiB of slot tables more, and every handshake answered
    // would stay.
    const Residence after = residence_of(connector.pid());
    constexpr long kBoundKib = 96 * 1024;
    std::printf(
        "flood: %d messages in %.1f s, %zu answered; RSS KiB: start %ld, after the streams %ld, "
        "now %ld, peak %ld\n",
        kFloodMessages, flood_seconds, answered, started_kib, after_streams_kib, after.current, after.peak);
    EXPECT_GT(answered, std::size_t{0});
    EXPECT_LT(after.peak - started_kib, kBoundKib);
}

// --- An independent Noise implementation ----------------------------------------------------------

TEST_F(ConnectorTest, DissononcePeerLandsAPackAndAStream) {
    const Participant p = Participant::create();
    Connector connector({"--root", p.root.string()}, p.handover());
    const p2p::SocketAddress endpoint = connector.expect_started(p.root);

    const Key32 peer_static = *install::random_bytes();
    const std::string peer_participant = install::Uuid::now_v7()->to_string();
    test::ChildProcess peer({kDissononcePeer, std::to_string(endpoint.port()), p.founder_id, peer_participant,
                             install::hex_encode(peer_static.expose()), "4242"});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.receive(kWait), "responder " + p.founder_id);

    // A geonames pack in a feature frame.
    p2p::ZvmFeatureFrame frame;
    frame.feature_id = install::Uuid::parse(install::kGeonamesFeatureId)->bytes();
    frame.header_value = 3;
    const std::string pack = geonames_pack();
    frame.payload.assign(pack.begin(), pack.end());
    peer.send("data 0 " + test::to_hex(frame.encode()));

    // A stream of three files in two segments.
    std::vector<std::uint8_t> body;
    install::FileStreamAnnounce announce;
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"alpha", std::string(3000, 'a')}, {"beta", "b"}, {"gamma", std::string(1500, 'g')}}) {
        install::append_file_record(body, name, install::byte_view(content));
        announce.files.push_back({name, content.size(), install::sha256_hex(content)});
    }
    announce.schema = std::string(install::kFileStreamSchema);
    announce.feature_id = std::string(install::kGeonamesFeatureId);
    announce.blob_id = std::string(install::kGeonamesIndexBlobId);
    announce.blob_class = "feature";
    announce.sha256 = install::sha256_hex(body);
    announce.total_bytes = body.size();
    announce.segment_count = 2;
    peer.send("data 0 " + test::to_hex(*announce.to_control_payload()));
    const std::size_t half = body.size() / 2;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto segment = std::span(body).subspan(i * half, i == 0 ? half : body.size() - half);
        const install::SegmentChunker chunker(100 + i, segment);
        peer.send("data 0 " + test::to_hex(chunker.metadata()));
        std::vector<std::uint8_t> record;
        for (std::uint16_t c = 0; c < chunker.total_chunks(); ++c) {
            chunker.chunk_record(c, record);
            peer.send("data 1 " + test::to_hex(record));
        }
    }
    peer.send("end");
    std::optional<std::string> line;
    while ((line = peer.receive(kWait)) && *line != "done") ASSERT_TRUE(line->starts_with("sent ")) << *line;
    EXPECT_EQ(peer.wait(), 0);

    EXPECT_EQ(connector.line(),
              std::string(install::kFeaturePackStored) + "=" + std::string(install::kGeonamesFeatureId));
    EXPECT_EQ(connector.line(),
              std::string(kBlobReceived) + "=" + std::string(install::kGeonamesIndexBlobId));
    EXPECT_EQ(connector.line(), std::string(kBlobSha256) + "=" + announce.sha256);
    EXPECT_EQ(connector.line(), std::string(kFeatureId) + "=" + std::string(install::kGeonamesFeatureId));
    const auto records = p.open_store().blob_records();
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[1].blob_id, install::kGeonamesIndexBlobId);
    EXPECT_EQ((*records)[1].blob_class, "feature");
    EXPECT_EQ(test::read_file_or_fail(p.root / "blobs" /
                                      (std::string(install::kGeonamesIndexBlobId) + ".lmdb") / "beta"),
              "b");
    EXPECT_EQ(p.manifest()["features"].size(), 2u);
}

}  // namespace
}  // namespace zvm::connector
