// The Connector end to end: a real zvm-connector on a store made through the library under a
// temporary HOME, driven by the real zvm-peer. Each figure comes with a baseline from the same run,
// because these machines are shared and noisy:
//
//   1. A 64 MiB bootstrap stream of 64 files: MB/s from the first packet (zvm-peer's "responder="
//      line, printed just before it) to the Connector's "blob_received=" line, landing included,
//      against a plain UDP loopback transfer of the same number of datagrams of the same size with
//      the same pacing (and, for reference, unpaced), received on a socket with the Connector's
//      receive buffer. Target ratio: 0.8 or better (writing and hashing overlap the arrival), every chunk
//      received (a lost chunk leaves the stream unlanded and is reported).
//   2. Geonames feature packs admitted per second, on a fresh participant, on a store of 10,000
//      frames, and on a participant whose features manifest already holds 10,000 admission
//      entries, sent in batches that fit the Connector's socket buffer. Target: the manifest of
//      10,000 entries at least 0.5 of the fresh participant. Then a manifest of 100,000 entries,
//      written directly in the Connector's form and landed on once by a Connector that is then
//      stopped (as a participant in use for years is left): a new Connector's packs per second,
//      the first batch after its start included, at least 0.8 of the fresh participant, every pack
//      stored, and its resident memory after the first batch at most 1.5 times the fresh one's. And
//      a manifest of 50,000 entries (past 16 MiB) that no Connector has written: every pack stored.
//   4. History (--skip-history): start-up (spawn to the "endpoint=" line, which follows
//      peer-endpoint.json), one 64 KiB index-stream landing and packs per second on a participant
//      whose log holds 1,000,000 frames over 330 dated days (two segments a day, over 600 in all),
//      and start-up and resident memory with 100,000 blobs (files and records), each against a
//      fresh participant in the same run, medians of interleaved repetitions. The stores are
//      written once per run with the store's frame writer (bench/history.hpp), then started once
//      and landed on once, as a participant in use would have been (that first start verifies the
//      whole log and leaves its checkpoint; that first landing builds the blob index). Targets:
//      start-up at most 3x, the landing at most 2x, packs/s at least 0.9, and with 100,000 blobs
//      start-up at most 2x and resident memory at most 1.2x.
//   3. An idle Connector's wake-ups (voluntary context switches of all its threads, from
//      /proc/PID/task/*/status), CPU share over 10 seconds and resident memory. Targets: at most 2
//      wake-ups a second in all, under 0.05% of one core, under 8 MiB.
//
// Run it from a release build (cmake --preset release; the programs sit beside it):
//   build/release/bench_connector [--skip-stream] [--skip-packs] [--skip-idle] [--skip-history]
//                                [--window N] [--pause-us N] [--segment-size N]
// Not run by CI.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fileio.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "history.hpp"
#include "zvm-connector/startup.hpp"
#include "zvm-peer/command_line.hpp"
#include "zvm_install/delivery/feature_admission.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/delivery/key_handover.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/persist/persist.hpp"
#include "zvm_install/persist/segments.hpp"
#include "zvm_p2p/limits.hpp"
#include "zvm_p2p/udp_socket.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zvm::install::Key32;

constexpr std::size_t kStreamFiles = 64;
constexpr std::size_t kStreamFileSize = 1 << 20;
constexpr int kPackBatch = 50;
constexpr int kPackBatches = 10;
constexpr int kPrefillFrames = 10'000;
constexpr int kPrefillEntries = 10'000;
constexpr int kLargeManifestEntries = 100'000;
constexpr int kPastOldLimitEntries = 50'000;
constexpr int kLargeManifestRounds = 3;
// zvm-peer's pacing for the stream, and the same for the paced baseline; --window and --pause-us
// override them.
std::uint32_t g_window = zvm::peer::kDefaultWindow;
std::uint32_t g_pause_us = zvm::peer::kDefaultPauseUs;
// zvm-peer's segment size for the stream; --segment-size overrides it.
std::uint32_t g_segment_size = static_cast<std::uint32_t>(zvm::peer::kDefaultSegmentSize);

// The children started here and still running: a failure kills them before it exits.
std::vector<pid_t> g_children;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_connector: %s\n", what.c_str());
    for (const pid_t pid : g_children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::exit(1);
}

template <class T>
T must(std::expected<T, std::string> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

void must(std::expected<void, std::string> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

fs::path build_root() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// A child with its standard input and output on pipes; standard error is inherited.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            die("spawn " + argv[0]);
        g_children.push_back(pid_);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Child() {
        if (input_ >= 0) ::close(input_);
        ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);  // only the child this object started
            ::waitpid(pid_, nullptr, 0);
            forget();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write_and_close(std::string_view text) {
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            die("write stdin");
        ::close(input_);
        input_ = -1;
    }
    // The next line, or nothing at the end of output or after `timeout`.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string l = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Lines until one starts with `prefix` (returned), or nothing.
    std::optional<std::string> line_starting(std::string_view prefix, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!l) return std::nullopt;
            if (l->starts_with(prefix)) return l;
        }
        return std::nullopt;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        forget();
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    void forget() { std::erase(g_children, pid_); }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

struct Participant {
    fs::path root;
    Key32 noise_key;
    Key32 wrap_key;
};

// A manifest of `entries` entries as the Connector records a geonames pack, in the Connector's own
// form: written out directly (the JSON writer would take longer than the figures it serves), and
// checked against the writer on a small one.
std::string manifest_text(int entries) {
    zvm::install::Json entry = zvm::install::Json::object();
    entry["blob_class"] = "feature";
    entry["blob_id"] = zvm::install::kGeonamesFeatureId;
    entry["feature"] = "geonames";
    entry["feature_id"] = zvm::install::kGeonamesFeatureId;
    entry["listed_blobs"] = zvm::install::Json::array({"01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"});
    entry["schema"] = "zvm.bootstrap.feature-admit.v1";
    entry["version"] = "v00001";
    std::string element = "    ";
    for (const char c : must(zvm::install::dump_pretty_sorted(entry), "entry text")) {
        element += c;
        if (c == '\n') element += "    ";
    }
    const auto written_out = [&element](int count) {
        std::string text = "{\n  \"features\": [";
        text.reserve(text.size() + static_cast<std::size_t>(count) * (element.size() + 2) + 64);
        for (int i = 0; i < count; ++i) text.append(i == 0 ? "\n" : ",\n").append(element);
        text += count == 0 ? "]" : "\n  ]";
        text += ",\n  \"schema\": \"zvm.install.features-manifest.v1\"\n}";
        return text;
    };
    zvm::install::Json small = zvm::install::Json::object();
    small["schema"] = zvm::install::kFeaturesManifestSchema;
    small["features"] = zvm::install::Json::array({entry, entry, entry});
    if (written_out(3) != must(zvm::install::dump_pretty_sorted(small), "manifest text"))
        die("the manifest written out is not the Connector's form");
    return written_out(entries);
}

Participant create_participant(int prefill_frames, int manifest_entries = 0) {
    auto identity = must(zvm::install::InstallIdentity::create("bench"), "identity");
    Participant p;
    p.root = must(zvm::install::participants_root(), "participants root") / identity.founder_id;
    p.noise_key = must(zvm::install::random_bytes(), "random");
    p.wrap_key = must(zvm::install::random_bytes(), "random");
    auto store =
        must(zvm::install::Persist::create(zvm::install::persist_root(p.root), identity, p.wrap_key.clone()),
             "store");
    must(store.write_connector_noise(p.noise_key), "noise key frame");
    for (int i = 1; i < prefill_frames; ++i) {
        zvm::install::BlobRecord record;
        record.blob_id = "01a0b0d4-97dc-74a1-8e12-" + std::to_string(100000000000 + i);
        record.blob_class = "bytes";
        record.url = "file:///nowhere";
        record.sha256 = zvm::install::sha256_hex(record.blob_id);
        must(store.append_ltr_payload(record), "prefill");
    }
    must(zvm::install::write_empty_features_status(p.root), "manifest");
    if (manifest_entries > 0) {
        must(zvm::install::write_atomic_private(zvm::install::features_manifest_path(p.root),
                                                manifest_text(manifest_entries)),
             "manifest entries");
    }
    return p;
}

// The receive queue and drop count of the UDP socket bound to `port` (/proc/net/udp), as text.
std::string socket_drops(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() >= 13 && f[1].ends_with(hex_port)) return "queue " + f[4] + ", drops " + f[12];
    }
    return "socket not found";
}

std::uint16_t g_connector_port = 0;

std::unique_ptr<Child> start_connector(const Participant& p) {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{(build_root() / "zvm-connector").string(), "--root", p.root.string()});
    child->write_and_close(zvm::install::key_handover_text(p.noise_key, p.wrap_key).expose());
    const auto endpoint = child->line_starting("endpoint=", 30s);
    if (!endpoint) die("the Connector did not start");
    g_connector_port = static_cast<std::uint16_t>(std::stoul(endpoint->substr(endpoint->rfind(':') + 1)));
    return child;
}

std::vector<std::string> peer_command(const Participant& p, std::uint32_t window, std::uint32_t pause_us) {
    return {(build_root() / "zvm-peer").string(),
            "--to",
            p.root.string(),
            "--window",
            std::to_string(window),
            "--pause-us",
            std::to_string(pause_us)};
}

std::uint64_t value_of(const std::string& output, std::string_view key) {
    const std::string needle = "\n" + std::string(key) + "=";
    const auto at = ("\n" + output).find(needle);
    if (at == std::string::npos) return 0;
    return std::stoull(output.substr(at + needle.size() - 1));
}

// --- 1. the stream and its baseline ------------------------------------------------------------------

struct UdpFigures {
    double seconds = 0;
    std::uint64_t received = 0;
};

// `count` datagrams of `size` bytes through a plain loopback socket pair, paced like zvm-peer when
// `window` is not 0; timed from the first send to the last datagram received.
UdpFigures udp_baseline(std::uint64_t count, std::size_t size, std::uint32_t window, std::uint32_t pause_us) {
    auto receiver = zvm::p2p::UdpSocket::bind(zvm::p2p::SocketAddress::v4({127, 0, 0, 1}, 0));
    if (!receiver) die("bind");
    const auto address = *receiver->local_addr();
    auto sender = zvm::p2p::UdpSocket::connect(address);
    if (!sender) die("connect");
    if (!receiver->set_read_timeout(200ms)) die("timeout");
    // The Connector's socket gets the same buffer.
    if (!receiver->set_receive_buffer(zvm::connector::kReceiveBufferBytes)) die("receive buffer");
    std::atomic<std::uint64_t> received{0};
    Clock::time_point last{};
    std::thread reader([&] {
        std::array<std::uint8_t, zvm::p2p::MAX_DATAGRAM_SIZE> buffer;
        for (;;) {
            auto d = receiver->receive(buffer);
            if (!d || !*d) break;
            last = Clock::now();
            if (received.fetch_add(1) + 1 == count) break;
        }
    });
    std::vector<std::uint8_t> datagram(size, 0x5A);
    const auto start = Clock::now();
    for (std::uint64_t i = 1; i <= count; ++i) {
        (void)sender->send(nullptr, datagram);
        if (window != 0 && pause_us != 0 && i % window == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
    reader.join();
    return {seconds(last - start), received.load()};
}

// A temporary HOME for the life of the object, removed with everything in it.
class TemporaryHome {
public:
    TemporaryHome() {
        std::string path = (fs::temp_directory_path() / "zvm-bench-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr) die("mkdtemp");
        path_ = path;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TemporaryHome() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void bench_stream() {
    const TemporaryHome home;
    const Participant p = create_participant(1);
    auto connector = start_connector(p);
    std::printf("stream: Connector pid %d\n", static_cast<int>(connector->pid()));
    std::fflush(stdout);

    // 64 files of 1 MiB of incompressible bytes.
    std::vector<std::string> files;
    std::string content(kStreamFileSize, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < kStreamFiles; ++i) {
        for (char& c : content) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>(state);
        }
        const fs::path path = home.path() / ("file-" + std::to_string(i) + ".bin");
        std::ofstream(path, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        files.push_back(path.string());
    }

    std::vector<std::string> command = peer_command(p, g_window, g_pause_us);
    for (const std::string& word :
         {std::string("stream"), std::string("--feature-id"), std::string(zvm::install::kGeonamesFeatureId),
          std::string("--blob-id"), std::string(zvm::install::kGeonamesIndexBlobId),
          std::string("--segment-size"), std::to_string(g_segment_size)}) {
        command.push_back(word);
    }
    command.insert(command.end(), files.begin(), files.end());
    Child peer(command);
    if (!peer.line_starting("responder=", 30s)) die("zvm-peer did not connect");
    const auto first_packet = Clock::now();
    const auto received = connector->line_starting("blob_received=", 120s);
    const auto landed = Clock::now();
    std::string report;
    while (auto l = peer.line(10s)) report += *l + "\n";
    if (peer.wait() != 0) die("zvm-peer failed");
    const std::uint64_t bytes = value_of(report, "bytes");
    const std::uint64_t packets = value_of(report, "packets");
    const std::uint64_t send_ms = value_of(report, "elapsed_ms");
    if (!received) {
        std::printf(
            "stream: NOT LANDED within 120 s (a chunk was lost); %llu packets sent; Connector socket: %s\n",
            static_cast<unsigned long long>(packets), socket_drops(g_connector_port).c_str());
        return;
    }
    const double connector_s = seconds(landed - first_packet);
    const double mb = static_cast<double>(bytes) / 1e6;
    // A chunk datagram: header, chunk record header and payload, Noise tag.
    const std::size_t datagram = zvm::p2p::PACKET_HEADER_SIZE + zvm::p2p::CHUNK_HEADER_SIZE +
                                 zvm::p2p::MAX_CHUNK_SIZE + zvm::p2p::NOISE_TAG_SIZE;
    const UdpFigures paced = udp_baseline(packets, datagram, g_window, g_pause_us);
    const UdpFigures raw = udp_baseline(packets, datagram, 0, 0);
    std::printf("stream: %llu bytes in %llu packets, all landed; sending took %llu ms\n",
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(send_ms));
    std::printf("stream: first packet to blob_received %.3f s = %.1f MB/s\n", connector_s, mb / connector_s);
    std::printf("baseline (plain UDP, same datagrams, same pacing): %.3f s = %.1f MB/s, %llu/%llu received\n",
                paced.seconds, mb / paced.seconds, static_cast<unsigned long long>(paced.received),
                static_cast<unsigned long long>(packets));
    std::printf("baseline (plain UDP, same datagrams, unpaced): %.3f s = %.1f MB/s, %llu/%llu received\n",
                raw.seconds, mb / raw.seconds, static_cast<unsigned long long>(raw.received),
                static_cast<unsigned long long>(packets));
    std::printf(
        "ratio stream/paced baseline: %.2f; stream/unpaced baseline: %.2f (target 0.8 of the paced "
        "baseline)\n",
        paced.seconds / connector_s, raw.seconds / connector_s);
}

// The middle of `values` (the upper one of an even count).
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// --- 2. feature packs ------------------------------------------------------------------------------

std::string status_field(pid_t pid, std::string_view name, std::string_view file = "status");

// Resident memory of a process, in KiB (VmRSS).
std::uint64_t resident_kib(pid_t pid) {
    const std::string field = status_field(pid, "VmRSS:");
    return field == "?" ? 0 : std::stoull(field);
}

void write_pack(const fs::path& pack) {
    std::ofstream(pack)
        << R"({"schema": "zvm.feature.pack.v1", "id": ")" << zvm::install::kGeonamesFeatureId
        << R"(", "blob": "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8", "class": "feature",)"
        << R"( "short_name": "geonames", "description": "Places of the world", "geonames_id": 6295630,)"
        << R"( "features": ["01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"]})";
}

struct PackRun {
    double per_second = 0;
    int stored = 0;
    int sent = 0;
    std::uint64_t resident_after_first_batch_kib = 0;
};

// Sends `batches` batches of kPackBatch packs to the Connector and times the stored ones; a batch
// whose packs do not all come within `patience` is counted as far as it came.
PackRun send_packs(const Participant& p, Child& connector, const fs::path& pack, int batches,
                   std::chrono::milliseconds patience = 60s) {
    PackRun run;
    Clock::duration total{};
    for (int batch = 0; batch < batches; ++batch) {
        std::vector<std::string> command = peer_command(p, 0, 0);
        for (const char* word : {"feature", "--feature-id"}) command.push_back(word);
        command.push_back(std::string(zvm::install::kGeonamesFeatureId));
        command.push_back("--payload");
        command.push_back(pack.string());
        command.push_back("--repeat");
        command.push_back(std::to_string(kPackBatch));
        Child peer(command);
        if (!peer.line_starting("responder=", 30s)) die("zvm-peer did not connect");
        const auto start = Clock::now();
        run.sent += kPackBatch;
        for (int i = 0; i < kPackBatch; ++i) {
            if (!connector.line_starting("feature_pack_stored=", patience)) break;
            ++run.stored;
        }
        total += Clock::now() - start;
        if (batch == 0) run.resident_after_first_batch_kib = resident_kib(connector.pid());
        while (peer.line(1s)) {
        }
        if (peer.wait() != 0) die("zvm-peer failed");
    }
    run.per_second = run.stored / seconds(total);
    return run;
}

// Packs admitted by a Connector started on `p`, the pack written in `scratch`.
PackRun packs_run_on(const Participant& p, const fs::path& scratch) {
    auto connector = start_connector(p);
    std::printf("packs: Connector pid %d\n", static_cast<int>(connector->pid()));
    std::fflush(stdout);
    const fs::path pack = scratch / "pack.json";
    write_pack(pack);
    const PackRun run = send_packs(p, *connector, pack, kPackBatches);
    if (run.stored != run.sent) die("a pack was not stored");
    return run;
}

PackRun packs_run(int prefill_frames, int manifest_entries = 0) {
    const TemporaryHome home;
    const Participant p = create_participant(prefill_frames, manifest_entries);
    return packs_run_on(p, home.path());
}

double packs_per_second(int prefill_frames, int manifest_entries = 0) {
    return packs_run(prefill_frames, manifest_entries).per_second;
}

// A participant whose manifest holds `entries` entries that no Connector of this build has written:
// a first Connector lands one pack and is stopped, as a participant in use is left; then a new one
// is measured from its start.
PackRun packs_with_large_manifest(int entries) {
    const TemporaryHome home;
    const auto setup_start = Clock::now();
    const Participant p = create_participant(1, entries);
    const double setup_s = seconds(Clock::now() - setup_start);
    const fs::path pack = home.path() / "pack.json";
    write_pack(pack);
    {
        auto first = start_connector(p);
        const auto start = Clock::now();
        std::vector<std::string> command = peer_command(p, 0, 0);
        for (const char* word : {"feature", "--feature-id"}) command.push_back(word);
        command.push_back(std::string(zvm::install::kGeonamesFeatureId));
        command.push_back("--payload");
        command.push_back(pack.string());
        Child peer(command);
        if (!first->line_starting("feature_pack_stored=", 120s)) die("the first pack was not stored");
        std::printf(
            "packs: %d entries written in %.2f s; the first landing on them, one pass over the file, "
            "took %.3f s; VmHWM %s\n",
            entries, setup_s, seconds(Clock::now() - start), status_field(first->pid(), "VmHWM:").c_str());
        while (peer.line(1s)) {
        }
        (void)peer.wait();
    }
    auto connector = start_connector(p);
    std::printf("packs: Connector pid %d\n", static_cast<int>(connector->pid()));
    std::fflush(stdout);
    return send_packs(p, *connector, pack, kPackBatches);
}

// A participant whose manifest of `entries` entries no Connector has written, its Connector
// (re)started on it: how many packs are stored.
PackRun packs_after_restart(int entries) {
    const TemporaryHome home;
    const Participant p = create_participant(1, entries);
    const fs::path pack = home.path() / "pack.json";
    write_pack(pack);
    auto connector = start_connector(p);
    return send_packs(p, *connector, pack, 2, 10s);
}

void bench_packs() {
    const PackRun fresh_run = packs_run(1);
    const double fresh = fresh_run.per_second;
    std::printf("packs: %.1f admitted/s on a fresh store; VmRSS after the first batch %llu KiB\n", fresh,
                static_cast<unsigned long long>(fresh_run.resident_after_first_batch_kib));
    const auto prefill_start = Clock::now();
    const double full = packs_per_second(kPrefillFrames);
    std::printf("packs: %.1f admitted/s on a store of %d frames (set-up %.1f s); ratio %.2f\n", full,
                kPrefillFrames, seconds(Clock::now() - prefill_start), full / fresh);
    const double recorded = packs_per_second(1, kPrefillEntries);
    std::printf("packs: %.1f admitted/s with %d admission entries recorded; ratio %.2f (target 0.5)\n",
                recorded, kPrefillEntries, recorded / fresh);
    // Landings are bound by flushes, which other work on a shared machine slows by turns: the large
    // manifest is measured in rounds, each against a fresh participant measured next to it (before
    // it in odd rounds, after it in even ones).
    std::vector<double> ratios;
    std::vector<double> memory_ratios;
    for (int round = 1; round <= kLargeManifestRounds; ++round) {
        PackRun baseline;
        if (round % 2 == 1) baseline = packs_run(1);
        const PackRun large = packs_with_large_manifest(kLargeManifestEntries);
        if (round % 2 == 0) baseline = packs_run(1);
        ratios.push_back(large.per_second / baseline.per_second);
        memory_ratios.push_back(static_cast<double>(large.resident_after_first_batch_kib) /
                                static_cast<double>(baseline.resident_after_first_batch_kib));
        std::printf(
            "packs, round %d: %.1f admitted/s with %d admission entries, first batch after a start "
            "included, against %.1f on a fresh store: ratio %.2f; %d of %d stored; VmRSS after the "
            "first batch %llu KiB against %llu KiB: ratio %.2f\n",
            round, large.per_second, kLargeManifestEntries, baseline.per_second, ratios.back(), large.stored,
            large.sent, static_cast<unsigned long long>(large.resident_after_first_batch_kib),
            static_cast<unsigned long long>(baseline.resident_after_first_batch_kib), memory_ratios.back());
        if (large.stored != large.sent) std::printf("packs, round %d: NOT EVERY PACK STORED\n", round);
    }
    std::printf(
        "packs: with %d admission entries, median ratio %.2f (target 0.8); median memory ratio %.2f "
        "(target at most 1.5)\n",
        kLargeManifestEntries, median(ratios), median(memory_ratios));
    const PackRun past = packs_after_restart(kPastOldLimitEntries);
    std::printf(
        "packs: %d of %d stored after a start on %d entries (%.1f MiB) no Connector wrote (target all); "
        "%.1f admitted/s, the pass over them included\n",
        past.stored, past.sent, kPastOldLimitEntries,
        static_cast<double>(manifest_text(kPastOldLimitEntries).size()) / (1 << 20), past.per_second);
}

// --- 3. idle ---------------------------------------------------------------------------------------

std::string status_field(pid_t pid, std::string_view name, std::string_view file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(file));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name)) return line.substr(name.size() + 1);
    }
    return "?";
}

// CPU time of every thread of a process so far, in nanoseconds (/proc/PID/task/*/schedstat, whose
// first field is the time on a CPU): clock ticks are too coarse for an idle process.
std::uint64_t cpu_ns(pid_t pid) {
    std::uint64_t total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        if (in >> on_cpu) total += on_cpu;
    }
    return total;
}

// Voluntary context switches of every thread of a process so far: how often its threads went to
// sleep of their own accord, one for each wake-up that found nothing to do.
std::uint64_t voluntary_switches(pid_t pid) {
    std::uint64_t total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(24));
        }
    }
    return total;
}

void bench_idle() {
    const TemporaryHome home;
    const Participant p = create_participant(1);
    auto connector = start_connector(p);
    std::printf("idle: Connector pid %d\n", static_cast<int>(connector->pid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
    const std::uint64_t before = cpu_ns(connector->pid());
    const std::uint64_t switches_before = voluntary_switches(connector->pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(10s);
    const std::uint64_t after = cpu_ns(connector->pid());
    const std::uint64_t switches = voluntary_switches(connector->pid()) - switches_before;
    const double elapsed = seconds(Clock::now() - start);
    const double share = static_cast<double>(after - before) / 1e9 / elapsed;
    const pid_t pid = connector->pid();
    std::printf(
        "idle: %.1f wake-ups/s (%llu voluntary context switches of all threads over %.1f s; target at "
        "most 2/s)\n",
        static_cast<double>(switches) / elapsed, static_cast<unsigned long long>(switches), elapsed);
    std::printf("idle: %.4f%% of one core over %.1f s (target under 0.05%%)\n", 100 * share, elapsed);
    // Resident memory counts the pages of shared libraries the process has touched; PSS splits them
    // among their users, and anonymous memory is the process's own.
    std::printf("idle: VmRSS %s, VmHWM %s (target under 8 MiB); Pss %s, Anonymous %s\n",
                status_field(pid, "VmRSS:").c_str(), status_field(pid, "VmHWM:").c_str(),
                status_field(pid, "Pss:", "smaps_rollup").c_str(),
                status_field(pid, "Anonymous:", "smaps_rollup").c_str());
}

// --- 4. history -------------------------------------------------------------------------------------

constexpr std::uint64_t kHistoryFrames = 1'000'000;
constexpr int kHistoryDays = 330;
constexpr std::uint64_t kHistoryBlobs = 100'000;
constexpr int kHistoryBlobDays = 30;
constexpr int kHistoryRepetitions = 5;
constexpr int kHistoryPackRounds = 5;

// A participant whose log already holds `frames` more frames over `days` days before today: packs
// landed again and again (one blob id), or, with `distinct_blobs`, one blob each (its file written
// too).
Participant create_history_participant(std::uint64_t frames, int days, bool distinct_blobs) {
    auto identity = must(zvm::install::InstallIdentity::create("bench"), "identity");
    Participant p;
    p.root = must(zvm::install::participants_root(), "participants root") / identity.founder_id;
    p.noise_key = must(zvm::install::random_bytes(), "random");
    p.wrap_key = must(zvm::install::random_bytes(), "random");
    const fs::path persist = zvm::install::persist_root(p.root);
    auto store = must(zvm::install::Persist::create(persist, identity, p.wrap_key.clone()), "store");
    // Frame 1 (the Noise key) on the first day, the history on the days after it, today's appends last.
    const auto began = std::chrono::system_clock::now() - std::chrono::hours(24) * (days + 2);
    store.set_clock([began] { return began; });
    must(store.write_connector_noise(p.noise_key), "noise key frame");
    const zvm::install::LtrChainHead head = must(zvm::install::scan_ltr_log(persist), "first frame");
    const fs::path blobs = store.blobs_root();
    const std::string pack_url = "file://" + (blobs / std::string(zvm::install::kGeonamesFeatureId)).native();
    const auto record = [&](std::uint64_t) {
        zvm::install::BlobRecord r;
        if (distinct_blobs) {
            r.blob_id = zvm::install::Uuid::now_v7()->to_string();
            std::ofstream(blobs / r.blob_id) << r.blob_id;
            r.blob_class = "bytes";
            r.url = "file://" + (blobs / r.blob_id).native();
            r.sha256 = zvm::install::sha256_hex(r.blob_id);
        } else {
            r.blob_id = zvm::install::kGeonamesFeatureId;
            r.blob_class = "feature";
            r.url = pack_url;
            r.sha256 = zvm::install::sha256_hex(std::string_view("a geonames pack"));
        }
        return r;
    };
    must(zvm::bench::write_history(persist, store.founder_id(), p.wrap_key, {head.frames, head.last_digest},
                                   frames, days, zvm::bench::add_days(zvm::install::local_date(began), 1),
                                   record),
         "history");
    must(zvm::install::write_empty_features_status(p.root), "manifest");
    return p;
}

std::size_t segment_count(const Participant& p) {
    const fs::path segments = zvm::install::segment_dir(zvm::install::persist_root(p.root));
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(segments), fs::directory_iterator()));
}

struct StartFigures {
    double seconds = 0;
    long rss_kib = 0;
};

// Spawn to the "endpoint=" line (printed right after peer-endpoint.json is written), and the
// Connector's resident memory once it serves.
StartFigures start_up(const Participant& p) {
    const auto start = Clock::now();
    auto connector = start_connector(p);
    StartFigures figures{seconds(Clock::now() - start), 0};
    std::this_thread::sleep_for(200ms);
    figures.rss_kib = static_cast<long>(resident_kib(connector->pid()));
    return figures;
}

// One index stream of the file `body` into a running Connector: zvm-peer's "responder=" line to the
// Connector's "blob_received=" line.
double land_index_stream(Child& connector, const Participant& p, const fs::path& body) {
    std::vector<std::string> command = peer_command(p, g_window, g_pause_us);
    for (const std::string& word :
         {std::string("stream"), std::string("--feature-id"), std::string(zvm::install::kGeonamesFeatureId),
          std::string("--blob-id"), std::string(zvm::install::kGeonamesIndexBlobId), body.string()}) {
        command.push_back(word);
    }
    Child peer(command);
    if (!peer.line_starting("responder=", 30s)) die("zvm-peer did not connect");
    const auto start = Clock::now();
    if (!connector.line_starting("blob_received=", 120s)) die("the index stream did not land");
    const double elapsed = seconds(Clock::now() - start);
    while (peer.line(1s)) {
    }
    if (peer.wait() != 0) die("zvm-peer failed");
    return elapsed;
}

void bench_history() {
    const TemporaryHome home;
    auto set_up = Clock::now();
    const Participant fresh = create_participant(1);
    const Participant history = create_history_participant(kHistoryFrames, kHistoryDays, false);
    std::printf("history: %llu frames over %zu dated segments written in %.1f s\n",
                static_cast<unsigned long long>(kHistoryFrames), segment_count(history),
                seconds(Clock::now() - set_up));
    set_up = Clock::now();
    const Participant blobs = create_history_participant(kHistoryBlobs, kHistoryBlobDays, true);
    std::printf("history: %llu blobs (files and frames) written in %.1f s\n",
                static_cast<unsigned long long>(kHistoryBlobs), seconds(Clock::now() - set_up));
    const fs::path body = home.path() / "index.bin";
    {
        std::string bytes(64 << 10, '\0');
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (char& c : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>(state);
        }
        std::ofstream(body, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // As a participant in use: started before (the whole log verified once, its checkpoint left) and
    // landed on before (the blob index built, the index blob recorded).
    for (const Participant* p : {&fresh, &history, &blobs}) {
        const auto start = Clock::now();
        auto connector = start_connector(*p);
        const double started = seconds(Clock::now() - start);
        const double landed = land_index_stream(*connector, *p, body);
        std::printf("history: first start %.3f s, first landing %.3f s (%s)\n", started, landed,
                    p == &fresh     ? "fresh"
                    : p == &history ? "1,000,000 frames"
                                    : "100,000 blobs");
    }

    std::vector<double> fresh_s, history_s, blobs_s, fresh_rss, blobs_rss;
    for (int r = 0; r < kHistoryRepetitions; ++r) {
        const StartFigures f = start_up(fresh);
        const StartFigures h = start_up(history);
        const StartFigures b = start_up(blobs);
        fresh_s.push_back(f.seconds);
        history_s.push_back(h.seconds);
        blobs_s.push_back(b.seconds);
        fresh_rss.push_back(static_cast<double>(f.rss_kib));
        blobs_rss.push_back(static_cast<double>(b.rss_kib));
    }
    std::printf("history: start-up %.1f ms fresh, %.1f ms with %llu frames: ratio %.2f (target at most 3)\n",
                1e3 * median(fresh_s), 1e3 * median(history_s),
                static_cast<unsigned long long>(kHistoryFrames), median(history_s) / median(fresh_s));
    std::printf("history: start-up %.1f ms with %llu blobs: ratio %.2f (target at most 2)\n",
                1e3 * median(blobs_s), static_cast<unsigned long long>(kHistoryBlobs),
                median(blobs_s) / median(fresh_s));
    std::printf(
        "history: resident memory %.0f KiB fresh, %.0f KiB with %llu blobs: ratio %.2f (target at most "
        "1.2)\n",
        median(fresh_rss), median(blobs_rss), static_cast<unsigned long long>(kHistoryBlobs),
        median(blobs_rss) / median(fresh_rss));

    {
        auto fresh_connector = start_connector(fresh);
        auto history_connector = start_connector(history);
        std::vector<double> fresh_land, history_land;
        for (int r = 0; r < kHistoryRepetitions; ++r) {
            fresh_land.push_back(land_index_stream(*fresh_connector, fresh, body));
            history_land.push_back(land_index_stream(*history_connector, history, body));
        }
        std::printf(
            "history: 64 KiB index-stream landing %.1f ms fresh, %.1f ms with %llu frames: ratio %.2f "
            "(target at most 2)\n",
            1e3 * median(fresh_land), 1e3 * median(history_land),
            static_cast<unsigned long long>(kHistoryFrames), median(history_land) / median(fresh_land));
    }

    std::vector<double> fresh_packs, history_packs;
    for (int r = 0; r < kHistoryPackRounds; ++r) {
        fresh_packs.push_back(packs_run_on(fresh, home.path()).per_second);
        history_packs.push_back(packs_run_on(history, home.path()).per_second);
    }
    std::printf("history: packs %.1f/s fresh, %.1f/s with %llu frames: ratio %.2f (target at least 0.9)\n",
                median(fresh_packs), median(history_packs), static_cast<unsigned long long>(kHistoryFrames),
                median(history_packs) / median(fresh_packs));
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto has = [&](std::string_view flag) {
        return std::find(args.begin(), args.end(), flag) != args.end();
    };
    const auto number = [&](std::string_view flag, std::uint32_t fallback) -> std::uint32_t {
        const auto it = std::find(args.begin(), args.end(), flag);
        if (it == args.end() || it + 1 == args.end()) return fallback;
        return static_cast<std::uint32_t>(std::stoul(std::string(it[1])));
    };
    g_window = number("--window", g_window);
    g_pause_us = number("--pause-us", g_pause_us);
    g_segment_size = number("--segment-size", g_segment_size);
    std::printf("pacing: a pause of %u us after every %u packets; segments of %u bytes\n", g_pause_us,
                g_window, g_segment_size);
    if (!has("--skip-stream")) bench_stream();
    if (!has("--skip-packs")) bench_packs();
    if (!has("--skip-idle")) bench_idle();
    if (!has("--skip-history")) bench_history();
    return 0;
}
