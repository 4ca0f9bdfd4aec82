// The long-term store: full verified passes over the log, appends and pack landings, and a secret
// served from LMDB. Only ratios of figures from one run mean anything (the machines are shared):
//
//   - A verified pass: its baseline, measured on the same files, is the least any verified pass must
//     do: read the bytes and SHA-256 every line (BM_Baseline_ReadAndHashLines). Report baseline time
//     / pass time for read_frames (BM_ReadFrames, which builds every frame), the visitor pass
//     (BM_VisitFrames; target at 100,000 frames: 0.6 or more) and the pass without a visitor
//     (BM_VerifyLog). BM_VisitFrames also reports the peak growth of resident memory during one pass
//     over the largest segment file (target: under 2).
//   - Appends build on the chain head their handle keeps (reads always verify): an append to a
//     100,000-frame log against one to a 10-frame log (BM_AppendLtrPayload; target: at most 2
//     times), and geonames packs landed as the Connector lands them on a 100,000-frame store against
//     a fresh one (BM_LandGeonamesPack packs/s; target: 0.8 or more).
//   - Costs that must stay flat in the log's history, on a store of 1,000,000 frames over 330 dated
//     days (checkpointed and its blob index built, as a participant in use) against one of a single
//     frame: a landing's blob lookup (BM_FindBlobRecord; target: at most 2 times), and, for
//     information, the start's pass, Persist::open and verify_log (BM_StartUpPass): it reads only the
//     frames after the checkpoint, but lists the log's folders and stamps each segment (to check the
//     files before the checkpoint), so in-process it grows with the number of segments (about 3 us
//     each), not with the frames; the start-up target, at most 3 times a fresh participant's, is the
//     real Connector's in bench_connector.
//
// The fixture logs (1,000, 10,000 and 100,000 frames of blob records, in dated segments rolled over
// at 1 MiB as appends do) are written once, directly with the frame writer: building them through
// append_ltr_payload would re-read the log for every frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fileio.hpp"
#include "base/uuid.hpp"
#include "history.hpp"
#include "zvm_install/delivery/feature_admission.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/persist/events.hpp"
#include "zvm_install/persist/frames.hpp"
#include "zvm_install/persist/lmdb_index.hpp"
#include "zvm_install/persist/persist.hpp"
#include "zvm_install/persist/segments.hpp"
#include "zvm_p2p/zvmfeature_frame.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zvm::install;

Key32 bench_key() {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x5A);
    return Key32(std::span<const std::uint8_t, 32>(raw));
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_store: %s failed\n", what);
        std::abort();
    }
}

// A store in a fresh temporary folder, removed at exit.
class BenchStore {
public:
    explicit BenchStore(std::size_t frames) {
        std::string templ = (fs::temp_directory_path() / "zvm-bench-store-XXXXXX").string();
        check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
        dir_ = templ;
        auto identity = InstallIdentity::create("connector");
        check(identity.has_value(), "identity");
        auto store = Persist::create(dir_ / "persist", std::move(*identity), bench_key());
        check(store.has_value(), "create");
        store_ = std::make_unique<Persist>(std::move(*store));
        write_log(frames);
    }
    ~BenchStore() {
        store_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Persist& store() { return *store_; }
    const fs::path& root() const { return store_->root(); }
    const fs::path& install_root() const { return dir_; }

private:
    // Blob records sealed as the log seals them, chained, in segments of at most about 1 MiB.
    void write_log(std::size_t count) {
        const fs::path segments = segment_dir(root());
        const std::string blobs = store_->blobs_root().native();
        std::string previous(kZeroDigest);
        std::string line;
        std::string file_text;
        std::uint32_t counter = 1;
        auto flush = [&] {
            if (file_text.empty()) return;
            const fs::path path = segments / ltr_jsonl_file_name(LtrDate{2026, 3, 9}, counter++);
            check(write_private(path, file_text).has_value(), "segment write");
            file_text.clear();
        };
        for (std::size_t i = 1; i <= count; ++i) {
            BlobRecord record;
            record.blob_id = Uuid::now_v7()->to_string();
            record.blob_class = "feature";
            record.url = "file://" + blobs + "/" + record.blob_id;
            record.sha256 = sha256_hex(record.blob_id);
            const SecretBytes payload = *serialize_ltr_payload(record);
            auto sealed = encrypt(bench_key(), ltr_aad(store_->founder_id(), kLtrLogLabel, i, previous),
                                  payload.expose());
            check(sealed.has_value(), "encrypt");
            const LtrFrame frame{
                std::string(kLtrFrameSchema), kLtrFrameVersion, i, previous, sealed->nonce_b64,
                sealed->ciphertext_b64};
            line.clear();
            check(append_ltr_frame_json(frame, line).has_value(), "frame writer");
            previous = sha256_hex(line);
            file_text += line;
            file_text += '\n';
            if (file_text.size() >= kSegmentRollOverSize) flush();
        }
        flush();
    }

    fs::path dir_;
    std::unique_ptr<Persist> store_;
};

BenchStore& fixture(std::size_t frames) {
    static std::map<std::size_t, std::unique_ptr<BenchStore>> stores;
    auto& store = stores[frames];
    if (!store) store = std::make_unique<BenchStore>(frames);
    return *store;
}

void BM_ReadFrames(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    Persist& store = fixture(frames).store();
    for (auto _ : state) {
        auto read = store.read_frames();
        check(read && read->size() == frames, "read_frames");
        benchmark::DoNotOptimize(read);
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadFrames)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same verified pass without keeping the frames (what every append runs first): the pass itself,
// without the cost of building the result.
void BM_VerifyLog(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const fs::path root = fixture(frames).root();
    for (auto _ : state) {
        auto tip = scan_ltr_log(root);
        check(tip && tip->frames == frames, "scan_ltr_log");
        benchmark::DoNotOptimize(tip);
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyLog)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadPayloads(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    Persist& store = fixture(frames).store();
    for (auto _ : state) {
        auto read = store.read_payloads();
        check(read && read->size() == frames, "read_payloads");
        benchmark::DoNotOptimize(read);
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadPayloads)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor of a verified pass: read the same files and hash every line, nothing else.
void BM_Baseline_ReadAndHashLines(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const fs::path root = fixture(frames).root();
    std::vector<fs::path> files;
    check(collect_jsonl(ltr_dir(root), files).has_value(), "collect");
    for (auto _ : state) {
        std::size_t lines = 0;
        for (const fs::path& file : files) {
            const std::string text = *read_file(file);
            for (std::size_t start = 0; start < text.size();) {
                const auto* feed =
                    static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
                const std::size_t end =
                    feed == nullptr ? text.size() : static_cast<std::size_t>(feed - text.data());
                benchmark::DoNotOptimize(sha256(
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + start, end - start)));
                ++lines;
                start = end + 1;
            }
        }
        check(lines == frames, "baseline line count");
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Baseline_ReadAndHashLines)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One append to a log of N frames, through a handle whose chain head a verified pass has set (as the
// Connector's start-up does): the files are listed and stamped, one sealing, one flushed line. The
// log grows by one frame per iteration.
void BM_AppendLtrPayload(benchmark::State& state) {
    BenchStore store(static_cast<std::size_t>(state.range(0)));
    check(store.store().verify_log().has_value(), "verify_log");
    const BlobRecord record{Uuid::now_v7()->to_string(), "bytes", "file:///blob", false,
                            std::string(64, 'a')};
    for (auto _ : state) check(store.store().append_ltr_payload(record).has_value(), "append");
}
BENCHMARK(BM_AppendLtrPayload)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Geonames feature packs landed as the Connector lands them (canonical pack as a blob file, its
// frame in the log, an admission entry in the features manifest), on a fresh store and on one of
// 100,000 frames. Both runs land the same number of packs, so the manifest grows alike in both.
void BM_LandGeonamesPack(benchmark::State& state) {
    BenchStore store(static_cast<std::size_t>(state.range(0)));
    check(write_empty_features_status(store.install_root()).has_value(), "features manifest");
    check(store.store().verify_log().has_value(), "verify_log");
    const std::string pack = std::string(R"({"schema": "zvm.feature.pack.v1", "id": ")") +
                             std::string(kGeonamesFeatureId) +
                             R"(", "class": "feature", "short_name": "geonames", "description": "Places",)"
                             R"( "actions": [{"name": "search", "id": 1}], "geonames_id": 6295630,)"
                             R"( "features": ["01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"],)"
                             R"( "blob": "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8"})";
    zvm::p2p::ZvmFeatureFrame frame;
    frame.feature_id = Uuid::parse(kGeonamesFeatureId)->bytes();
    frame.payload.assign(pack.begin(), pack.end());
    for (auto _ : state) {
        auto landed = handle_feature_frame(store.install_root(), store.store(), frame);
        if (!landed) std::fprintf(stderr, "bench_store: %s\n", landed.error().c_str());
        check(landed.has_value(), "landing");
    }
    state.counters["packs/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LandGeonamesPack)->Arg(0)->Arg(100000)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

// The verified pass with a visitor that looks at every frame (as read_payloads and the LMDB rebuild
// do, without their decryption). Peak memory: the resident high-water mark is reset before one pass
// (/proc/self/clear_refs) and its growth compared with the largest segment file.
void BM_VisitFrames(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    Persist& store = fixture(frames).store();
    std::uint64_t largest = 0;
    std::vector<fs::path> files;
    check(collect_jsonl(ltr_dir(store.root()), files).has_value(), "collect");
    for (const fs::path& file : files) largest = std::max<std::uint64_t>(largest, fs::file_size(file));

    std::ofstream("/proc/self/clear_refs") << "5";
    const long before_kib = status_kib("VmRSS");
    std::uint64_t sequences = 0;
    check(store.visit_frames([&](LtrFrame& frame) { sequences += frame.sequence; }).has_value(), "visit");
    const long peak_kib = status_kib("VmHWM");
    state.counters["peak_growth/largest_segment"] =
        static_cast<double>(peak_kib - before_kib) * 1024.0 / static_cast<double>(largest);

    for (auto _ : state) {
        auto visited = store.visit_frames([&](LtrFrame& frame) { sequences += frame.sequence; });
        check(visited && *visited == frames, "visit_frames");
    }
    benchmark::DoNotOptimize(sequences);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VisitFrames)->Arg(100000)->Unit(benchmark::kMillisecond);

// A secret that is not cached yet, served from the index: one environment open and one decryption.
void BM_GetSecretFromLmdb(benchmark::State& state) {
    BenchStore store(0);
    check(store.store().write_connector_noise(bench_key()).has_value(), "write_connector_noise");
    for (auto _ : state) {
        state.PauseTiming();
        auto handle = Persist::open(store.root(), bench_key());  // a fresh, empty secret cache
        check(handle.has_value(), "open");
        state.ResumeTiming();
        auto value = handle->get_secret(kConnectorNoiseLabel);
        check(value.has_value(), "get_secret");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_GetSecretFromLmdb)->Unit(benchmark::kMicrosecond);

// --- history: costs that must not grow with the log -----------------------------------------------

// A store with the Noise key's frame and `frames` frames of re-landed packs over 330 days before today,
// as a participant in use leaves it: verified once (its checkpoint written) and its blob looked up
// once (the blob index built). Written once per run with the frame writer (history.hpp).
class HistoryStore {
public:
    explicit HistoryStore(std::uint64_t frames) {
        std::string templ = (fs::temp_directory_path() / "zvm-bench-history-XXXXXX").string();
        check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
        dir_ = templ;
        auto identity = InstallIdentity::create("connector");
        check(identity.has_value(), "identity");
        auto created = Persist::create(dir_ / "persist", std::move(*identity), bench_key());
        check(created.has_value(), "create");
        const auto began = std::chrono::system_clock::now() - std::chrono::hours(24) * 332;
        created->set_clock([began] { return began; });
        check(created->write_connector_noise(bench_key()).has_value(), "noise frame");
        const auto head = scan_ltr_log(created->root());
        check(head.has_value(), "first frame");
        const std::string url =
            "file://" + (created->blobs_root() / std::string(kGeonamesFeatureId)).native();
        const auto record = [&](std::uint64_t) {
            return BlobRecord{std::string(kGeonamesFeatureId), "feature", url, false, std::string(64, 'c')};
        };
        if (frames > 0) {
            check(zvm::bench::write_history(created->root(), created->founder_id(), bench_key(),
                                            {head->frames, head->last_digest}, frames, 330,
                                            zvm::bench::add_days(local_date(began), 1), record)
                      .has_value(),
                  "history");
        }
        store_ = std::make_unique<Persist>(std::move(*created));
        check(store_->verify_log().has_value(), "first verified pass");
        check(store_->find_blob_record(kGeonamesFeatureId).has_value(), "first lookup");
    }
    ~HistoryStore() {
        store_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Persist& store() { return *store_; }

private:
    fs::path dir_;
    std::unique_ptr<Persist> store_;
};

HistoryStore& history(std::uint64_t frames) {
    static std::map<std::uint64_t, std::unique_ptr<HistoryStore>> stores;
    auto& store = stores[frames];
    if (!store) store = std::make_unique<HistoryStore>(frames);
    return *store;
}

// What the Connector's start does with its store: open it and verify the log (from its checkpoint).
// At 1,000,000 frames against one, for information (see the top of this file).
void BM_StartUpPass(benchmark::State& state) {
    Persist& kept = history(static_cast<std::uint64_t>(state.range(0))).store();
    for (auto _ : state) {
        auto opened = Persist::open(kept.root(), bench_key());
        check(opened.has_value(), "open");
        check(opened->verify_log().has_value(), "verify_log");
    }
}
BENCHMARK(BM_StartUpPass)->Arg(1)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// A landing's lookup of its blob, through a handle whose chain head holds. At 1,000,000 frames
// against one (target: at most 2 times).
void BM_FindBlobRecord(benchmark::State& state) {
    Persist& store = history(static_cast<std::uint64_t>(state.range(0))).store();
    for (auto _ : state) {
        auto found = store.find_blob_record(kGeonamesFeatureId);
        check(found && found->has_value(), "find_blob_record");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindBlobRecord)->Arg(1)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
