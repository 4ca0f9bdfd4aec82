// The transport through a real P2PManager on loopback, each figure beside its bound from the same run:
//   - XX handshakes completed per second, responder side only (the manager's two receive steps),
//     against the responder's four X25519 operations (its ephemeral key, then ee, es, se): the
//     rate those alone allow is the handshake bound;
//   - data packets of 1,400-byte plaintext received and decrypted per second, against what a
//     receiver cannot avoid: the same datagrams taken in by a recvfrom loop and opened with
//     OpenSSL's ChaCha20-Poly1305 (keyed once, a nonce per packet): the packet bound. The bare
//     recvfrom loop that decrypts nothing is printed beside it, as the old bound; that ratio says
//     more about the machine's system calls than about the manager.
// Only the receiving side is timed, in this thread's CPU time (the machines are shared; wall time
// would count the other tenants). Loopback delivers a datagram during the send, so a receive never
// waits. The ratios are printed at the end; the targets are 0.9 for handshakes and 0.85 for packets.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "must.hpp"
#include "thread_cpu_clock.hpp"
#include "zvm_p2p/noise/noise.hpp"
#include "zvm_p2p/p2pmanager.hpp"
#include "zvm_p2p/protocol.hpp"
#include "zvm_p2p/session.hpp"
#include "zvm_p2p/udp_socket.hpp"

namespace {

using namespace zvm::p2p;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPlaintext = 1400;
// Datagrams sent before each timed batch of receives; well within a loopback socket's buffer.
constexpr int kBatch = 32;
constexpr auto kTimeout = std::chrono::seconds(1);

using Clock = ThreadCpuClock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

const SocketAddress kLoopback = SocketAddress::v4({127, 0, 0, 1}, 0);

ParticipantId participant(std::uint8_t last) {
    std::array<std::uint8_t, UUID_SIZE> bytes{0x01, 0x89, 0x0a, 0x5d, 0xac, 0x96, 0x77, 0x4b,
                                              0xbc, 0xce, 0xb3, 0x02, 0x09, 0x9a, 0x80, last};
    return must(ParticipantId::from_bytes(bytes));
}

SessionIdentity new_identity() {
    const auto pair = must(noise::Keypair::generate());
    return must(SessionIdentity::from_unsealed_private_key(pair.private_key().clone()));
}

// A peer socket and its static key: it drives the manager's handshakes, untimed.
struct Peer {
    UdpSocket socket = must(UdpSocket::bind(kLoopback));
    noise::Keypair static_key = must(noise::Keypair::generate());
    ParticipantId id = participant(0x01);
    std::array<std::uint8_t, MAX_DATAGRAM_SIZE> buffer{};

    void send(const SocketAddress& to, const HandshakeMessage& message, std::uint64_t session_id) {
        must(send_handshake(socket, &to, session_id, HandshakePattern::XX, std::nullopt, message.bytes()));
    }
    std::span<const std::uint8_t> reply() {
        const auto datagram = must(socket.receive(buffer));
        if (!datagram) std::abort();
        const auto packet = must(decode_header(std::span(buffer).first(datagram->size)));
        return must(decode_handshake(packet.body)).message;
    }
};

// The responder's four X25519 operations of an XX handshake.
void BM_ResponderX25519Bound(benchmark::State& state) {
    if (sodium_init() < 0) std::abort();
    const auto local = must(noise::Keypair::generate());
    const auto remote_e = must(noise::Keypair::generate());
    const auto remote_s = must(noise::Keypair::generate());
    std::array<std::uint8_t, 32> out;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // One private key stands in for both of the responder's; the cost is the same.
        const std::uint8_t* key = local.private_key().expose().data();
        int failed = crypto_scalarmult_base(out.data(), key);  // e
        benchmark::DoNotOptimize(out);
        failed |= crypto_scalarmult(out.data(), key, remote_e.public_key().data());  // ee
        benchmark::DoNotOptimize(out);
        failed |= crypto_scalarmult(out.data(), key, remote_e.public_key().data());  // es
        benchmark::DoNotOptimize(out);
        failed |= crypto_scalarmult(out.data(), key, remote_s.public_key().data());  // se
        benchmark::DoNotOptimize(out);
        state.SetIterationTime(seconds(Clock::now() - t0));
        if (failed != 0) std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResponderX25519Bound)->UseManualTime();

// Whole XX handshakes against the manager; only its two receive steps are timed. Each handshake
// comes from the same address with a lower session id, so it also replaces the previous session.
void BM_ManagerXXHandshake(benchmark::State& state) {
    auto manager = must(P2PManager::create(kLoopback, participant(0x02), new_identity()));
    const SocketAddress address = must(manager.local_addr());
    Peer peer;
    std::uint64_t session_id = std::uint64_t{1} << 62;
    for (auto _ : state) {
        --session_id;
        auto session = must(PeerSession::new_initiator(session_id, address, peer.static_key, peer.id,
                                                       HandshakePattern::XX, {}));
        peer.send(address, must(session.write_handshake_message()), session_id);

        const auto t0 = Clock::now();
        if (must(manager.recv_event_timeout(kTimeout))) std::abort();  // -> e; <- e, ee, s, es
        const auto t1 = Clock::now();

        const auto third = must(session.read_handshake_message(peer.reply()));
        peer.send(address, *third, session_id);

        const auto t2 = Clock::now();
        if (must(manager.recv_event_timeout(kTimeout))) std::abort();  // -> s, se
        const auto t3 = Clock::now();
        state.SetIterationTime(seconds((t1 - t0) + (t3 - t2)));
    }
    if (manager.session(session_id) == nullptr || !manager.session(session_id)->established()) std::abort();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerXXHandshake)->UseManualTime();

// One established session and batches of its data packets, all of the same size. Every batch is
// encrypted afresh under new nonces (untimed): the manager refuses a nonce it has accepted before.
struct DataFixture {
    P2PManager manager = must(P2PManager::create(kLoopback, participant(0x03), new_identity()));
    SocketAddress address = must(manager.local_addr());
    Peer peer;
    std::optional<PeerSession> session;
    std::vector<Bytes> datagrams;
    std::uint64_t next_nonce = 0;

    DataFixture() {
        session.emplace(
            must(PeerSession::new_initiator(7, address, peer.static_key, peer.id, HandshakePattern::XX, {})));
        peer.send(address, must(session->write_handshake_message()), 7);
        must(manager.recv_event_timeout(kTimeout));
        peer.send(address, *must(session->read_handshake_message(peer.reply())), 7);
        must(manager.recv_event_timeout(kTimeout));
        datagrams.resize(kBatch, Bytes(PACKET_HEADER_SIZE + kPlaintext + NOISE_TAG_SIZE));
    }
    void send_batch(const SocketAddress& to) {
        const Bytes plaintext(kPlaintext, 0x5a);
        for (Bytes& datagram : datagrams) {
            const std::uint64_t nonce = next_nonce++;
            const auto header = encode_header(MsgType::Data, 7, 0, nonce);
            std::copy(header.begin(), header.end(), datagram.begin());
            must(session->encrypt_on_channel(0, nonce, plaintext,
                                             std::span(datagram).subspan(PACKET_HEADER_SIZE)));
        }
        for (const auto& datagram : datagrams) must(peer.socket.send(&to, datagram));
    }
};

void BM_ManagerDataPackets1400(benchmark::State& state) {
    DataFixture fixture;
    for (auto _ : state) {
        fixture.send_batch(fixture.address);
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            auto message = must(fixture.manager.recv_timeout(kTimeout));
            if (!message || message->payload.size() != kPlaintext) std::abort();
            benchmark::DoNotOptimize(message->payload.expose().data());
        }
        state.SetIterationTime(seconds(Clock::now() - t0));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ManagerDataPackets1400)->UseManualTime();

// The packet bound: the same datagrams taken in by a bare recvfrom loop.
void BM_PlainUdpReceive1400(benchmark::State& state) {
    DataFixture fixture;
    auto receiver = must(UdpSocket::bind(kLoopback));
    const SocketAddress address = must(receiver.local_addr());
    const timeval timeout{.tv_sec = 1, .tv_usec = 0};
    if (::setsockopt(receiver.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        std::abort();
    std::array<std::uint8_t, MAX_DATAGRAM_SIZE> buffer;
    for (auto _ : state) {
        fixture.send_batch(address);
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_storage from;
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(receiver.descriptor(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n != static_cast<ssize_t>(PACKET_HEADER_SIZE + kPlaintext + NOISE_TAG_SIZE)) std::abort();
            benchmark::DoNotOptimize(buffer.data());
        }
        state.SetIterationTime(seconds(Clock::now() - t0));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PlainUdpReceive1400)->UseManualTime();

// The packet bound: the same datagrams taken in by a recvfrom loop and each opened with
// ChaCha20-Poly1305 in one EVP context keyed once, the nonce (Noise's layout: four zero bytes, then
// the packet's counter in little-endian order) set per packet, into a buffer reused for every one.
// The datagrams are sealed here under a key of the bound's own, with the manager's sizes.
void BM_RecvAndOpen1400(benchmark::State& state) {
    std::array<std::uint8_t, 32> key;
    randombytes_buf(key.data(), key.size());
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || seal == nullptr || open == nullptr ||
        EVP_CipherInit_ex2(seal, cipher, key.data(), nullptr, 1, nullptr) != 1 ||
        EVP_CipherInit_ex2(open, cipher, key.data(), nullptr, 0, nullptr) != 1) {
        std::abort();
    }
    const auto nonce_of = [](std::uint64_t counter) {
        std::array<std::uint8_t, 12> nonce{};
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        return nonce;
    };
    auto receiver = must(UdpSocket::bind(kLoopback));
    const SocketAddress address = must(receiver.local_addr());
    UdpSocket sender = must(UdpSocket::bind(kLoopback));
    const timeval timeout{.tv_sec = 1, .tv_usec = 0};
    if (::setsockopt(receiver.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        std::abort();
    constexpr std::size_t kDatagram = PACKET_HEADER_SIZE + kPlaintext + NOISE_TAG_SIZE;
    std::vector<Bytes> datagrams(kBatch, Bytes(kDatagram));
    const Bytes plaintext(kPlaintext, 0x5a);
    std::uint64_t next_nonce = 0;
    std::array<std::uint8_t, MAX_DATAGRAM_SIZE> buffer;
    std::array<std::uint8_t, MAX_DATAGRAM_SIZE> opened;
    for (auto _ : state) {
        for (Bytes& datagram : datagrams) {
            const std::uint64_t nonce = next_nonce++;
            const auto header = encode_header(MsgType::Data, 7, 0, nonce);
            std::copy(header.begin(), header.end(), datagram.begin());
            int written = 0;
            std::uint8_t* body = datagram.data() + PACKET_HEADER_SIZE;
            if (EVP_CipherInit_ex2(seal, nullptr, nullptr, nonce_of(nonce).data(), 1, nullptr) != 1 ||
                EVP_CipherUpdate(seal, body, &written, plaintext.data(), static_cast<int>(kPlaintext)) != 1 ||
                EVP_CipherFinal_ex(seal, body + written, &written) != 1 ||
                EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(NOISE_TAG_SIZE),
                                    body + kPlaintext) != 1) {
                std::abort();
            }
        }
        for (const auto& datagram : datagrams) must(sender.send(&address, datagram));
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_storage from;
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(receiver.descriptor(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n != static_cast<ssize_t>(kDatagram)) std::abort();
            const auto packet = must(decode_header(std::span(buffer).first(kDatagram)));
            const std::size_t size = packet.body.size() - NOISE_TAG_SIZE;
            int written = 0;
            if (EVP_CipherInit_ex2(open, nullptr, nullptr, nonce_of(packet.nonce).data(), 0, nullptr) != 1 ||
                EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(NOISE_TAG_SIZE),
                                    const_cast<std::uint8_t*>(packet.body.data() + size)) != 1 ||
                EVP_CipherUpdate(open, opened.data(), &written, packet.body.data(), static_cast<int>(size)) != 1 ||
                EVP_CipherFinal_ex(open, opened.data() + written, &written) != 1) {
                std::abort();
            }
            benchmark::DoNotOptimize(opened.data());
        }
        state.SetIterationTime(seconds(Clock::now() - t0));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_RecvAndOpen1400)->UseManualTime();

// Prints the usual table, keeping each benchmark's rate for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (const auto rate = run.counters.find("items_per_second"); rate != run.counters.end()) {
                rates[run.benchmark_name()] = rate->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ratio = [&](const char* name, const char* measured, const char* bound, double target) {
        const auto m = reporter.rates.find(measured);
        const auto b = reporter.rates.find(bound);
        if (m == reporter.rates.end() || b == reporter.rates.end()) return;
        std::printf("%s: %.0f/s of a bound of %.0f/s = %.2f (target %.2f)\n", name, m->second, b->second,
                    m->second / b->second, target);
    };
    ratio("handshakes", "BM_ManagerXXHandshake/manual_time", "BM_ResponderX25519Bound/manual_time", 0.9);
    ratio("packets", "BM_ManagerDataPackets1400/manual_time", "BM_RecvAndOpen1400/manual_time", 0.85);
    const auto m = reporter.rates.find("BM_ManagerDataPackets1400/manual_time");
    const auto old = reporter.rates.find("BM_PlainUdpReceive1400/manual_time");
    if (m != reporter.rates.end() && old != reporter.rates.end()) {
        std::printf("packets against the bare recvfrom loop (old bound, no decryption): %.2f\n",
                    m->second / old->second);
    }
    return 0;
}
