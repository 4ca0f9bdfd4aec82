// The Connector and its store after crashes.
//
// A real Connector is killed with SIGKILL at random moments while the real zvm-peer delivers
// geonames feature packs and bootstrap streams to it, again and again. After every kill the store
// opens, its chain verifies and every frame opens with the store key; every landing the Connector
// acknowledged (its status line) is in the log, with the blob file holding the bytes the log
// records; the features manifest, once settled, parses and holds an entry for each acknowledged
// landing; and the next Connector started on the root serves again. Every process is stopped by its own pid.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/child_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/delivery/key_handover.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using install::Key32;

const fs::path kConnector = fs::path(ZVM_BUILD_ROOT) / "zvm-connector";
const fs::path kPeer = fs::path(ZVM_BUILD_ROOT) / "zvm-peer";

constexpr std::string_view kGeonamesId = "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0";
constexpr std::string_view kIndexBlobId = "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8";
const std::string kPackStored = "feature_pack_stored=" + std::string(kGeonamesId);
const std::string kStreamLanded = "blob_received=" + std::string(kIndexBlobId);

constexpr int kKills = 50;
constexpr auto kWait = 30s;
// How long after the first landing of a batch of packs, or after a stream began, a kill may come
// at first. Later rounds follow the work: a kill comes at most half again as long as the last whole
// batch or stream took, so that kills fall into the work on fast and slow builds alike.
constexpr auto kFirstPackKillWindow = 400ms;
constexpr auto kFirstStreamKillWindow = 1500ms;
constexpr int kPacksPerRound = 30;

std::string geonames_pack() {
    return R"({"schema": "zvm.feature.pack.v1", "id": ")" + std::string(kGeonamesId) +
           R"(", "class": "feature", "short_name": "geonames", "description": "Places of the world",)"
           R"( "actions": [{"name": "search", "id": 1}], "geonames_id": 6295630,)"
           R"( "features": ["01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"],)"
           R"( "blob": "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"})";
}

// A participant install root as the installer leaves it: the store with the Noise key as frame 1
// and the empty features manifest.
struct Participant {
    fs::path root;
    Key32 noise_key = *install::random_bytes();
    Key32 wrap_key = *install::random_bytes();

    Participant() {
        auto identity = install::InstallIdentity::create("crash");
        EXPECT_TRUE(identity);
        root = *install::participants_root() / identity->founder_id;
        auto store = install::Persist::create(install::persist_root(root), *identity, wrap_key.clone());
        EXPECT_TRUE(store) << store.error();
        EXPECT_TRUE(store->write_connector_noise(noise_key));
        EXPECT_TRUE(install::write_empty_features_status(root));
    }

    [[nodiscard]] std::string handover() const {
        return std::string(install::key_handover_text(noise_key, wrap_key).expose());
    }
    [[nodiscard]] fs::path segment_folder() const { return install::persist_root(root) / "ltr" / "current"; }
};

// A Connector on the participant's root with its keys given; its start lines are not read yet.
std::unique_ptr<test::ChildProcess> launch(const Participant& p) {
    auto connector = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{kConnector.string(), "--root", p.root.string()},
        test::ChildProcess::ErrorOutput::capture);
    EXPECT_TRUE(connector->started());
    connector->write(p.handover());
    connector->close_input();
    return connector;
}

// A Connector that has printed its four start lines.
std::unique_ptr<test::ChildProcess> start(const Participant& p) {
    auto connector = launch(p);
    EXPECT_EQ(connector->receive(kWait), "started=connector");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(connector->receive(kWait));  // transport, root, endpoint
    return connector;
}

// zvm-peer's arguments for a command, paced well below what a sanitizer build of the Connector
// takes: a datagram that overflows its socket buffer is lost, and with it a stream.
std::vector<std::string> peer_args(const Participant& p, const std::vector<std::string>& command) {
    std::vector<std::string> args{"--to", p.root.string(), "--window", "8", "--pause-us", "2000"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// What the store holds after a crash.
struct Landed {
    std::uint64_t frames = 0;
    std::size_t pack_records = 0;
    std::optional<install::BlobRecord> last_pack;
    std::optional<install::BlobRecord> stream;
};

Landed read_landed(const Participant& p) {
    Landed landed;
    auto store = install::Persist::open(install::persist_root(p.root), p.wrap_key.clone());
    EXPECT_TRUE(store) << store.error();
    if (!store) return landed;
    // The chain verifies and every frame opens.
    auto visited = store->visit_payloads([&](install::LtrPayload& payload) {
        auto* record = std::get_if<install::BlobRecord>(&payload);
        if (record == nullptr) return;
        if (record->blob_id == kGeonamesId) {
            ++landed.pack_records;
            landed.last_pack = *record;
        } else if (record->blob_id == kIndexBlobId) {
            landed.stream = *record;
        }
    });
    EXPECT_TRUE(visited) << visited.error();
    if (visited) landed.frames = *visited;
    return landed;
}

std::string blob_digest(const Participant& p, std::string_view blob_id) {
    auto digest = install::sha256_file(p.root / "blobs" / std::string(blob_id));
    return digest ? *digest : "unreadable: " + digest.error();
}

TEST(ConnectorCrash, EveryAcknowledgedLandingSurvivesSigkillAtRandomMoments) {
    test::ScopedHome home;
    test::TempDir files;
    const Participant p;
    const fs::path pack = files / "pack.json";
    test::write_file_or_fail(pack, geonames_pack());
    const std::vector<std::string> packs{
        "feature",     "--feature-id", std::string(kGeonamesId),      "--payload",
        pack.string(), "--repeat",     std::to_string(kPacksPerRound)};
    // The same stream every time (other bytes under the index blob id would be refused): four files
    // of 48 KiB.
    std::vector<std::string> stream{
        "stream",         "--feature-id", std::string(kGeonamesId), "--blob-id", std::string(kIndexBlobId),
        "--segment-size", "65536"};
    for (int i = 0; i < 4; ++i) {
        std::string content(48 << 10, '\0');
        for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((j * (i + 7)) % 251);
        const fs::path file = files / ("part-" + std::to_string(i));
        test::write_file_or_fail(file, content);
        stream.push_back(file.string());
    }

    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::size_t packs_acknowledged = 0;
    std::size_t streams_acknowledged = 0;
    int killed_mid_work = 0;
    auto pack_window = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPackKillWindow);
    auto stream_window = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstStreamKillWindow);

    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto connector = start(p);
        const bool streaming = random() % 3 == 0;
        std::vector<std::string> peer_command{kPeer.string()};
        for (std::string& arg : peer_args(p, streaming ? stream : packs))
            peer_command.push_back(std::move(arg));
        test::ChildProcess peer(peer_command, test::ChildProcess::ErrorOutput::capture);
        ASSERT_TRUE(peer.started());

        // Status lines printed before the kill are acknowledged; the pipe keeps them after it. A
        // batch of packs is killed a random moment after its first landing, a stream a random moment
        // after it began (its landing is acknowledged once, at the end).
        std::vector<std::string> lines;
        if (!streaming) {
            if (auto first = connector->receive(kWait)) lines.push_back(*first);
        }
        const auto began = std::chrono::steady_clock::now();
        const auto window = streaming ? stream_window : pack_window;
        const auto kill_at = began + std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
                                         0, window.count())(random));
        // When the round's last acknowledgement came, if it came before the kill.
        std::optional<std::chrono::steady_clock::time_point> done_at;
        const std::size_t expected = streaming ? 1u : std::size_t{kPacksPerRound};
        const auto acknowledgements = [&lines] {
            return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line == kPackStored || line == kStreamLanded;
            });
        };
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                kill_at - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (auto line = connector->receive(left)) {
                lines.push_back(*line);
                if (!done_at && static_cast<std::size_t>(acknowledgements()) == expected)
                    done_at = std::chrono::steady_clock::now();
            }
        }
        if (done_at) {
            auto& followed = streaming ? stream_window : pack_window;
            followed =
                std::max(std::chrono::milliseconds(20),
                         std::chrono::duration_cast<std::chrono::milliseconds>(*done_at - began) * 3 / 2);
        }
        connector->kill();
        while (auto line = connector->receive(1s)) lines.push_back(*line);
        std::size_t acknowledged = 0;
        for (const std::string& line : lines) {
            if (line == kPackStored) ++packs_acknowledged, ++acknowledged;
            if (line == kStreamLanded) ++streams_acknowledged, ++acknowledged;
        }
        if (acknowledged < expected) ++killed_mid_work;
        // No landing failed before the kill: damage left by an earlier crash would show here first.
        while (auto error = connector->receive_error(50ms)) ADD_FAILURE() << *error;
        peer.kill();

        const Landed landed = read_landed(p);
        EXPECT_GE(landed.pack_records, packs_acknowledged);
        if (packs_acknowledged > 0) {
            ASSERT_TRUE(landed.last_pack);
            EXPECT_EQ(blob_digest(p, kGeonamesId), landed.last_pack->sha256);
        }
        if (streams_acknowledged > 0) {
            ASSERT_TRUE(landed.stream);
            EXPECT_EQ(blob_digest(p, kIndexBlobId), landed.stream->sha256);
        }
        // Settled first, as the next Connector does at its start, with the log's length.
        const auto settled = install::settle_features_manifest(p.root, landed.frames);
        ASSERT_TRUE(settled) << settled.error();
        const auto manifest =
            base::parse_json(test::read_file_or_fail(install::features_manifest_path(p.root)));
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_GE((*manifest)["features"].size(), packs_acknowledged + streams_acknowledged);
        // Every pack landing recorded in the log has its entry, and no entry is left without one:
        // wherever the kill fell, a delivery landed in all three places or in none.
        const auto& features = (*manifest)["features"];
        const auto pack_entries =
            std::count_if(features.begin(), features.end(), [](const base::Json& entry) {
                return entry.contains("listed_blobs") && entry["blob_id"] == kGeonamesId;
            });
        EXPECT_EQ(static_cast<std::size_t>(pack_entries), landed.pack_records);
        if (HasFailure()) return;
    }
    // The kills fell into the work, not only after it.
    EXPECT_GE(killed_mid_work, kKills / 4);
    EXPECT_GT(packs_acknowledged, 0u);
    std::printf("crash rounds: %d, killed while working: %d, packs acknowledged: %zu, streams: %zu\n", kKills,
                killed_mid_work, packs_acknowledged, streams_acknowledged);

    // After the last kill a Connector starts and serves: a pack lands and is acknowledged.
    auto connector = start(p);
    const auto out = test::run_program(
        kPeer,
        peer_args(p, {"feature", "--feature-id", std::string(kGeonamesId), "--payload", pack.string()}));
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(connector->receive(kWait), kPackStored);
    EXPECT_GE(read_landed(p).pack_records, packs_acknowledged + 1);
}

TEST(ConnectorCrash, AnUnfinishedLastLineDoesNotKeepTheConnectorFromServing) {
    test::ScopedHome home;
    test::TempDir files;
    const Participant p;
    // The start of a frame whose append never finished, as a crash or a full disk leaves it.
    const fs::path segment = *fs::directory_iterator(p.segment_folder());
    const std::string before = test::read_file_or_fail(segment);
    test::write_file_or_fail(segment, before + R"({"schema":"zvm.persist.ltr-frame.v1","vers)");

    auto connector = start(p);
    const fs::path pack = files / "pack.json";
    test::write_file_or_fail(pack, geonames_pack());
    const auto out = test::run_program(
        kPeer,
        peer_args(p, {"feature", "--feature-id", std::string(kGeonamesId), "--payload", pack.string()}));
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(connector->receive(kWait), kPackStored);
    // The unfinished line is gone; the pack's frame follows the Noise key's.
    const std::string after = test::read_file_or_fail(segment);
    EXPECT_TRUE(after.starts_with(before)) << after;
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
    EXPECT_EQ(read_landed(p).pack_records, 1u);
}

TEST(ConnectorCrash, AStoreWhoseLogIsDamagedIsRefusedAtStartUp) {
    test::ScopedHome home;
    const Participant p;
    const fs::path segment = *fs::directory_iterator(p.segment_folder());
    const std::string line = test::read_file_or_fail(segment);
    struct Row {
        const char* what;
        std::string log;
        std::string error;
    };
    const Row rows[] = {
        {"a damaged line followed by a whole one", "{\"schema\"\n" + line,
         "zvm-connector: corrupt LTR frame"},
        {"a frame twice", line + line, "zvm-connector: LTR chain is broken"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::error_code ignored;
        fs::remove(install::peer_endpoint_path(p.root), ignored);
        test::write_file_or_fail(segment, row.log);
        auto connector = launch(p);
        EXPECT_EQ(connector->receive_error(kWait), row.error);
        EXPECT_EQ(connector->wait(), 1);
        EXPECT_FALSE(fs::exists(install::peer_endpoint_path(p.root)));
    }
}

}  // namespace
}  // namespace zvm::connector
