// Noise costs, each beside its baseline from the same run:
//   - a whole XX handshake, both sides in this process;
//   - the responder's share of an XX handshake (what a Connector spends per peer), against raw
//     X25519: the responder does four (its ephemeral key, ee, es, se), so 4 x BM_X25519 bounds it;
//   - transport messages of 1,400-byte plaintext in stateless and counter mode, against the raw
//     ChaCha20-Poly1305 of the same size through a context keyed once.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "must.hpp"
#include "thread_cpu_clock.hpp"
#include "zvm_p2p/noise/noise.hpp"

namespace {

using namespace zvm::p2p::noise;
using Bytes = std::vector<std::uint8_t>;

// Plaintext bytes per transport message; the output buffers add TAGLEN on top, and the byte rates
// count this figure alone.
constexpr std::size_t kPacket = 1400;

// Generated on the first call and kept for the process, so repeated handshakes reuse one static
// key instead of each paying for key generation.
const Keypair& initiator_static() {
    static const Keypair pair = must(Keypair::generate());
    return pair;
}

const Keypair& responder_static() {
    static const Keypair pair = must(Keypair::generate());
    return pair;
}

// Builds a fresh state for one handshake. The conditional evaluates only the key of the requested
// role, so the other side's static key is not generated here.
HandshakeState start(Role role) {
    return must(HandshakeState::create(
        {.pattern = Pattern::XX,
         .role = role,
         .local_static = role == Role::Initiator ? initiator_static() : responder_static()}));
}

// Writes the next handshake message with an empty payload and returns a view of just the bytes
// produced. The view points into buffer: it must not outlive it, and the next write to the same
// buffer overwrites what it shows.
std::span<const std::uint8_t> write(HandshakeState& state, Bytes& buffer) {
    return std::span<const std::uint8_t>(buffer).first(must(state.write_message({}, buffer)));
}

// The payload buffer is scratch space: its contents are never looked at, but a message that fails
// to read aborts the run.
void read(HandshakeState& state, std::span<const std::uint8_t> message, Bytes& payload) {
    must(state.read_message(message, payload));
}

// One Diffie-Hellman per iteration with both keypairs made before the loop, so items per second is
// the plain X25519 rate.
void BM_X25519(benchmark::State& state) {
    if (sodium_init() < 0) std::abort();
    const Keypair local = must(Keypair::generate());
    const Keypair remote = must(Keypair::generate());
    std::array<std::uint8_t, DHLEN> shared;
    for (auto _ : state) {
        // libsodium returns nonzero when the shared result is all zeros, so the check also keeps a
        // degenerate key from being measured.
        if (crypto_scalarmult(shared.data(), local.private_key().expose().data(),
                              remote.public_key().data()) != 0)
            std::abort();
        benchmark::DoNotOptimize(shared);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519);

void BM_XXHandshakeBothSides(benchmark::State& state) {
    // Allocated once, outside the loop, so that the timing covers the handshake and not these
    // large buffers.
    Bytes m1(MAX_MESSAGE_LEN), m2(MAX_MESSAGE_LEN), m3(MAX_MESSAGE_LEN), payload(MAX_MESSAGE_LEN);
    for (auto _ : state) {
        auto initiator = start(Role::Initiator);
        auto responder = start(Role::Responder);
        // The nested write finishes before read starts. The three lines must stay in this order,
        // because each side's next message depends on the one it has just read.
        read(responder, write(initiator, m1), payload);  // -> e
        read(initiator, write(responder, m2), payload);  // <- e, ee, s, es
        read(responder, write(initiator, m3), payload);  // -> s, se
        // Splitting needs the finished handshake, so it follows the third message on both sides.
        auto a = must(initiator.split_stateless());
        auto b = must(responder.split_stateless());
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XXHandshakeBothSides);

// Only the responder's calls are timed (manual time, in thread CPU time): creating its state,
// reading message 1, writing message 2, reading message 3 and splitting into the stateless transport.
void BM_XXResponderShare(benchmark::State& state) {
    using Clock = ThreadCpuClock;
    Bytes m1(MAX_MESSAGE_LEN), m2(MAX_MESSAGE_LEN), m3(MAX_MESSAGE_LEN), payload(MAX_MESSAGE_LEN);
    for (auto _ : state) {
        auto initiator = start(Role::Initiator);
        const auto first = write(initiator, m1);

        // Both sides run on this thread, so the thread's CPU clock counts the initiator's work
        // too; two separate intervals leave it out.
        const auto t0 = Clock::now();
        auto responder = start(Role::Responder);
        read(responder, first, payload);
        const auto second = write(responder, m2);
        const auto t1 = Clock::now();

        read(initiator, second, payload);
        const auto third = write(initiator, m3);

        const auto t2 = Clock::now();
        read(responder, third, payload);
        auto transport = must(responder.split_stateless());
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(transport);
        // Adds the two responder intervals: 90 us up to message 2 and 60 us from message 3 would
        // report 150 us, whatever the initiator spent between them.
        state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    }
    state.SetItemsProcessed(state.iterations());
}
// Manual time makes the library take its iteration time from SetIterationTime instead of its own
// clock around the loop.
BENCHMARK(BM_XXResponderShare)->UseManualTime();

struct Transports {
    TransportState initiator;
    TransportState responder;
    StatelessTransportState stateless_initiator;
    StatelessTransportState stateless_responder;
};

// Runs two complete handshakes, because each pair of states is split once: the first into counter
// transports, the second into stateless ones. The returned values must follow the field order of
// Transports.
Transports established() {
    Bytes m(MAX_MESSAGE_LEN), payload(MAX_MESSAGE_LEN);
    const auto run = [&] {
        auto initiator = start(Role::Initiator);
        auto responder = start(Role::Responder);
        // One buffer serves all three messages, since each is read before the next is written over
        // it.
        read(responder, write(initiator, m), payload);
        read(initiator, write(responder, m), payload);
        read(responder, write(initiator, m), payload);
        return std::pair{std::move(initiator), std::move(responder)};
    };
    auto [i1, r1] = run();
    auto [i2, r2] = run();
    return {must(i1.split()), must(r1.split()), must(i2.split_stateless()), must(r2.split_stateless())};
}

void BM_StatelessEncrypt1400(benchmark::State& state) {
    auto sides = established();
    const Bytes plaintext(kPacket, 0x5a);
    Bytes message(kPacket + TAGLEN);
    std::uint64_t nonce = 0;
    for (auto _ : state) {
        // The caller supplies the nonce in stateless mode; counting up from 0 gives every message
        // under this key its own.
        must(sides.stateless_initiator.write_message(nonce++, plaintext, message));
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_StatelessEncrypt1400);

void BM_StatelessDecrypt1400(benchmark::State& state) {
    auto sides = established();
    const Bytes plaintext(kPacket, 0x5a);
    Bytes message(kPacket + TAGLEN);
    Bytes out(kPacket);
    // Sealed once before the loop, so only decryption is timed. Reading it repeatedly relies on
    // the stateless reader accepting the same nonce, 77, each time; the nonce must match on both
    // sides.
    must(sides.stateless_initiator.write_message(77, plaintext, message));
    for (auto _ : state) {
        must(sides.stateless_responder.read_message(77, message, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_StatelessDecrypt1400);

void BM_CounterRoundTrip1400(benchmark::State& state) {
    auto sides = established();
    const Bytes plaintext(kPacket, 0x5a);
    Bytes message(kPacket + TAGLEN);
    Bytes out(kPacket);
    for (auto _ : state) {
        // Each message is read before the next is written, which keeps the two sides' implicit
        // counters in step. An iteration is thus one encryption plus one decryption, while the
        // byte rate counts its 1,400 bytes once.
        must(sides.initiator.write_message(plaintext, message));
        must(sides.responder.read_message(message, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_CounterRoundTrip1400);

// Baseline: raw ChaCha20-Poly1305 over 1,400 bytes, key set once, only the nonce set per message.
void BM_RawChaChaPolyEncrypt1400(benchmark::State& state) {
    // Fetching the cipher and creating the context happen once here, which keeps their cost out of
    // the per-message figure.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::array<std::uint8_t, KEYLEN> key{7};
    std::array<std::uint8_t, AEAD_NONCELEN> nonce{};
    if (cipher == nullptr || ctx == nullptr ||
        EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) != 1)
        std::abort();
    const Bytes plaintext(kPacket, 0x5a);
    Bytes message(kPacket + TAGLEN);
    std::uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        // Writes n in little-endian order into the last eight nonce bytes, leaving the first four
        // zero: n = 258 gives nonce[4] = 2 and nonce[5] = 1.
        for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        int written = 0;
        // With null cipher and key, OpenSSL keeps those already set in the context and changes
        // only the nonce. The tag can be fetched only after the final call, and goes right behind
        // the ciphertext, at offset kPacket.
        if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
            EVP_EncryptUpdate(ctx, message.data(), &written, plaintext.data(), static_cast<int>(kPacket)) !=
                1 ||
            EVP_EncryptFinal_ex(ctx, message.data() + written, &written) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAGLEN),
                                message.data() + kPacket) != 1)
            std::abort();
        benchmark::DoNotOptimize(message.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_RawChaChaPolyEncrypt1400);

}  // namespace

// Supplies main, which runs the benchmarks registered above; the library's command-line filter can
// select some of them.
BENCHMARK_MAIN();
