// The long-term store: full verified passes over the log, an append, and a secret served from LMDB.
//
// Every read and every append re-reads and re-verifies the whole log, so the pass itself is what
// is measured. Its baseline, measured in the same run on the same files, is the least any verified
// pass must do: read the bytes and SHA-256 every line (BM_Baseline_ReadAndHashLines). Report
// read_frames as frames per second and as the ratio baseline time / read_frames time. BM_VerifyLog
// is the same pass without building the returned frames; the difference between the two is mostly
// first touches of the memory the frames occupy (see the page faults with `perf stat`).
//
// The fixture logs (1,000, 10,000 and 100,000 frames of blob records, in dated segments rolled over
// at 1 MiB as appends do) are written once, directly with the frame writer: building them through
// append_ltr_payload would re-read the log for every frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fileio.hpp"
#include "base/uuid.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/persist/events.hpp"
#include "zvm_install/persist/frames.hpp"
#include "zvm_install/persist/lmdb_index.hpp"
#include "zvm_install/persist/persist.hpp"
#include "zvm_install/persist/segments.hpp"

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

// One append to a 10,000-frame log: a verified pass, one sealing, one flushed line. The log grows by
// one frame per iteration, a few hundred at most over the run.
void BM_AppendLtrPayload(benchmark::State& state) {
    BenchStore store(static_cast<std::size_t>(state.range(0)));
    const BlobRecord record{Uuid::now_v7()->to_string(), "bytes", "file:///blob", false,
                            std::string(64, 'a')};
    for (auto _ : state) check(store.store().append_ltr_payload(record).has_value(), "append");
}
BENCHMARK(BM_AppendLtrPayload)->Arg(10000)->Unit(benchmark::kMillisecond);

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

}  // namespace

BENCHMARK_MAIN();
