// A whole receive step of a P2PManager on arbitrary datagrams: each input is sent from a UDP socket
// to a manager bound on 127.0.0.1:0 and taken in with recv_event_timeout. Sessions opened by one
// input stay for the next, so the fuzzer can build on them; the manager is rebuilt when it holds
// many. Properties: nothing crashes or leaks, malformed headers fail exactly as decode_header says,
// discovery hands out the body and the source, and a message comes only from an established session.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "check.hpp"
#include "zvm_p2p/noise/noise.hpp"
#include "zvm_p2p/p2pmanager.hpp"
#include "zvm_p2p/udp_socket.hpp"

using namespace zvm::p2p;

namespace {

// The largest payload of one UDP datagram over IPv4.
constexpr std::size_t kMaxUdpPayload = 65507;
constexpr std::size_t kMaxSessions = 4096;

const SocketAddress kLoopback = SocketAddress::v4({127, 0, 0, 1}, 0);

ParticipantId fixed_participant() {
    constexpr std::array<std::uint8_t, UUID_SIZE> bytes{0x01, 0x89, 0x0a, 0x5d, 0xac, 0x96, 0x77, 0x4b,
                                                        0xbc, 0xce, 0xb3, 0x02, 0x09, 0x9a, 0x80, 0x57};
    return ParticipantId::from_bytes(bytes).value();
}

P2PManager new_manager() {
    zvm::base::Key32 key;
    key.expose_mut()[0] = 0x42;
    auto identity = SessionIdentity::from_unsealed_private_key(std::move(key));
    FUZZ_CHECK(identity.has_value());
    auto manager = P2PManager::create(kLoopback, fixed_participant(), std::move(*identity));
    FUZZ_CHECK(manager.has_value());
    return std::move(*manager);
}

struct Harness {
    P2PManager manager = new_manager();
    SocketAddress target = manager.local_addr().value();
    UdpSocket sender = UdpSocket::bind(kLoopback).value();
    SocketAddress source = sender.local_addr().value();
};

Harness& harness() {
    static Harness instance;
    return instance;
}

// Throws away the manager's handshake replies so the sender's queue never fills.
void drain(const UdpSocket& socket) {
    std::array<std::uint8_t, MAX_DATAGRAM_SIZE> buffer;
    while (::recv(socket.descriptor(), buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    if (h.manager.session_count() > kMaxSessions) {
        h.manager = new_manager();
        h.target = h.manager.local_addr().value();
    }
    const std::span<const std::uint8_t> datagram(data, std::min(size, kMaxUdpPayload));
    FUZZ_CHECK(h.sender.send(&h.target, datagram).has_value());

    auto step = h.manager.recv_event_timeout(std::chrono::seconds(1));
    drain(h.sender);

    // What the manager saw: at most the first MAX_DATAGRAM_SIZE bytes.
    const auto seen = datagram.first(std::min(datagram.size(), MAX_DATAGRAM_SIZE));
    const auto header = decode_header(seen);
    if (!header) {
        FUZZ_CHECK(!step.has_value() && step.error() == header.error());
        return 0;
    }
    if (!step) {
        FUZZ_CHECK(!step.error().to_string().empty());
        FUZZ_CHECK(header->msg_type != MsgType::Data ||
                   step.error().kind() == P2PError::Kind::NoSuchSession ||
                   step.error().kind() == P2PError::Kind::Noise);
        return 0;
    }
    if (!*step) {
        // Nothing: a handshake step, or data for a session not established.
        FUZZ_CHECK(header->msg_type != MsgType::Discovery);
        return 0;
    }
    if (const auto* discovery = std::get_if<Discovery>(&**step)) {
        FUZZ_CHECK(header->msg_type == MsgType::Discovery);
        FUZZ_CHECK(zvm::fuzz::same_bytes(discovery->payload, header->body));
        FUZZ_CHECK(discovery->from == h.source);
        return 0;
    }
    const auto& message = std::get<ReceivedMessage>(**step);
    FUZZ_CHECK(header->msg_type == MsgType::Data);
    FUZZ_CHECK(message.session_id == header->session_id && message.channel == header->channel);
    FUZZ_CHECK(message.payload.size() + NOISE_TAG_SIZE == header->body.size());
    const PeerSession* session = h.manager.session(message.session_id);
    FUZZ_CHECK(session != nullptr && session->established() && message.from == session->remote_address());
    return 0;
}
