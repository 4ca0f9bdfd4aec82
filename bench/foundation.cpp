// Throughput of the foundation primitives. Compare each figure with `openssl speed` at the same
// block size, measured in the same run (the machines are shared; only ratios mean anything):
//
//   openssl speed -evp sha256 -bytes 16384 -seconds 3
//   openssl speed -evp chacha20-poly1305 -bytes 1400
//   openssl speed -evp chacha20-poly1305 -bytes 16384
//
// BM_SealInto and BM_OpenSealed are the cipher step of encrypt/decrypt alone (no nonce draw, no
// Base64), so the cost of those two steps shows separately. The Raw* benchmarks are EVP alone: the
// least a message costs through it (key set up once, a nonce per message) and, as `openssl speed`
// times it, a running stream. scripts/bench-foundation runs this program and `openssl speed`
// interleaved and prints the ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/os_random.hpp"
#include "zvm_install/foundation/crypto.hpp"

namespace {

using namespace zvm::install;

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

Key32 bench_key() {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x5A);
    return Key32(std::span<const std::uint8_t, 32>(raw));
}

void BM_Sha256(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(16384);

void BM_Sha256Hex(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Arg(16384);

// A 256 MiB file, made once in a fresh temporary folder and removed at exit.
class BigFile {
public:
    static constexpr std::size_t kSize = 256u << 20;
    BigFile() {
        std::string templ = (std::filesystem::temp_directory_path() / "zvm-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        dir_ = templ;
        path_ = dir_ / "big.bin";
        const auto chunk = pattern(1 << 20);
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (f == nullptr) std::abort();
        for (std::size_t written = 0; written < kSize; written += chunk.size()) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) std::abort();
        }
        std::fclose(f);
    }
    ~BigFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path dir_, path_;
};

void BM_Sha256File(benchmark::State& state) {
    static BigFile file;  // set up outside the timed loop
    for (auto _ : state) {
        auto digest = sha256_file(file.path());
        if (!digest) state.SkipWithError(digest.error().c_str());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BigFile::kSize));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Encrypt(benchmark::State& state) {
    const Key32 key = bench_key();
    const auto aad = pattern(40);
    const auto plaintext = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encrypt(key, aad, plaintext));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(1400)->Arg(16384);

void BM_Decrypt(benchmark::State& state) {
    const Key32 key = bench_key();
    const auto aad = pattern(40);
    const auto sealed = *encrypt(key, aad, pattern(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(decrypt(key, aad, sealed.nonce_b64, sealed.ciphertext_b64));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decrypt)->Arg(1400)->Arg(16384);

// The cipher step of encrypt and decrypt: the thread's context, its key kept from call to call.
void BM_SealInto(benchmark::State& state) {
    const Key32 key = bench_key();
    const std::array<std::uint8_t, kNonceSize> nonce{2};
    const auto aad = pattern(40);
    const auto plaintext = pattern(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
    for (auto _ : state) {
        if (!seal_into(key, nonce, aad, plaintext, sealed)) state.SkipWithError("seal_into failed");
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealInto)->Arg(1400)->Arg(16384);

void BM_OpenSealed(benchmark::State& state) {
    const Key32 key = bench_key();
    const std::array<std::uint8_t, kNonceSize> nonce{2};
    const auto aad = pattern(40);
    const auto plaintext = pattern(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
    if (!seal_into(key, nonce, aad, plaintext, sealed)) state.SkipWithError("seal_into failed");
    for (auto _ : state) {
        auto opened = open_sealed(key, nonce, aad, sealed);
        if (!opened) state.SkipWithError("open_sealed failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSealed)->Arg(1400)->Arg(16384);

// ChaCha20-Poly1305 through EVP alone: one reused context keyed once, a nonce set per message
// (fixed here), no Base64, no allocation.
void raw_aead(benchmark::State& state, bool seal) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::array<std::uint8_t, 32> key{1};
    const std::array<std::uint8_t, 12> nonce{2};
    const auto aad = pattern(40);
    const auto size = static_cast<int>(state.range(0));
    auto in = pattern(static_cast<std::size_t>(size));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    std::array<std::uint8_t, 16> tag{};
    int n = 0;
    if (!seal) {  // make a valid tag to open
        EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce.data(), 1, nullptr);
        EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), size);
        EVP_CipherFinal_ex(ctx, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
        in.swap(out);
    }
    EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce.data(), seal ? 1 : 0, nullptr);
    for (auto _ : state) {
        EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), seal ? 1 : 0, nullptr);
        EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), size);
        if (seal) {
            EVP_CipherFinal_ex(ctx, out.data() + n, &n);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
        } else {
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
            if (EVP_CipherFinal_ex(ctx, out.data() + n, &n) != 1) state.SkipWithError("tag mismatch");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void BM_RawEvpSeal(benchmark::State& state) {
    raw_aead(state, true);
}
void BM_RawEvpOpen(benchmark::State& state) {
    raw_aead(state, false);
}
BENCHMARK(BM_RawEvpSeal)->Arg(1400)->Arg(16384);
BENCHMARK(BM_RawEvpOpen)->Arg(1400)->Arg(16384);

// What `openssl speed -evp` times for this cipher: cipher updates on one running context, without
// the per-message key and nonce set-up, AAD, final and tag. The gap to BM_RawEvpSeal is the
// per-message cost inside OpenSSL.
void BM_RawEvpStream(benchmark::State& state) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::array<std::uint8_t, 32> key{1};
    const std::array<std::uint8_t, 12> nonce{2};
    const auto size = static_cast<int>(state.range(0));
    const auto in = pattern(static_cast<std::size_t>(size));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce.data(), 1, nullptr);
    int n = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_RawEvpStream)->Arg(1400)->Arg(16384);

// The two steps encrypt adds around the cipher.
void BM_OsRandomNonce(benchmark::State& state) {
    std::array<std::uint8_t, 12> nonce{};
    for (auto _ : state) {
        if (!fill_os_random(nonce)) state.SkipWithError("random source failed");
        benchmark::DoNotOptimize(nonce.data());
    }
}
BENCHMARK(BM_OsRandomNonce);

void BM_Base64Encode(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(base64_encode(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1416)->Arg(16400);

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = base64_encode(pattern(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(base64_decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1416)->Arg(16400);

}  // namespace

BENCHMARK_MAIN();
