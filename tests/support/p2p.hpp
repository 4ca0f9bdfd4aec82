// Fixtures for the transport tests: identities and participant ids, packets built with the codecs,
// a raw UDP peer, a relationship lookup with a table, and a thread that keeps a P2PManager receiving
// while a blocking initiator talks to it.
#pragma once

#include <gtest/gtest.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "zvm_p2p/error.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/noise/noise.hpp"
#include "zvm_p2p/p2pmanager.hpp"
#include "zvm_p2p/protocol.hpp"
#include "zvm_p2p/relationship.hpp"
#include "zvm_p2p/session.hpp"
#include "zvm_p2p/udp_socket.hpp"

namespace zvm::p2p {

// Test failures print the display form.
inline void PrintTo(const P2PError& error, std::ostream* out) {
    *out << error.to_string();
}

}  // namespace zvm::p2p

namespace zvm::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes copy_of(std::span<const std::uint8_t> bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

// A fresh random UUIDv7 participant id.
inline p2p::ParticipantId random_participant() {
    std::array<std::uint8_t, p2p::UUID_SIZE> bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0) throw std::runtime_error("getentropy failed");
    bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0F));
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));
    return p2p::ParticipantId::from_bytes(bytes).value();
}

inline p2p::SessionIdentity random_identity() {
    const auto pair = p2p::noise::Keypair::generate().value();
    return p2p::SessionIdentity::from_unsealed_private_key(pair.private_key().clone()).value();
}

inline p2p::noise::Keypair keypair_of(const p2p::SessionIdentity& identity) {
    return p2p::noise::Keypair::from_private(identity.private_key().expose()).value();
}

inline p2p::SocketAddress loopback4(std::uint16_t port = 0) {
    return p2p::SocketAddress::v4({127, 0, 0, 1}, port);
}

inline p2p::SocketAddress loopback6(std::uint16_t port = 0) {
    std::array<std::uint8_t, 16> address{};
    address[15] = 1;
    return p2p::SocketAddress::v6(address, port);
}

// Whether this machine can bind the IPv6 loopback address.
inline bool ipv6_available() {
    return p2p::UdpSocket::bind(loopback6()).has_value();
}

// A whole handshake datagram: header (channel and nonce as given) and envelope.
inline Bytes handshake_packet(std::uint64_t session_id, p2p::HandshakePattern pattern,
                              const std::optional<p2p::PublicKey>& identity,
                              std::span<const std::uint8_t> message, std::uint8_t channel = 0,
                              std::uint64_t nonce = 0) {
    const auto envelope = p2p::encode_handshake(pattern, identity, message).value();
    return p2p::encode_packet(p2p::MsgType::Handshake, session_id, channel, nonce, envelope);
}

// A whole data datagram, encrypted by an established session (the sending side).
inline Bytes data_packet(const p2p::PeerSession& sender, std::uint8_t channel, std::uint64_t nonce,
                         std::span<const std::uint8_t> plaintext) {
    Bytes body(plaintext.size() + p2p::NOISE_TAG_SIZE);
    body.resize(sender.encrypt_on_channel(channel, nonce, plaintext, body).value());
    return p2p::encode_packet(p2p::MsgType::Data, sender.session_id(), channel, nonce, body);
}

// A UDP socket on the loopback address that sends and receives whole datagrams.
class RawPeer {
public:
    explicit RawPeer(const p2p::SocketAddress& bind = loopback4())
        : socket_(p2p::UdpSocket::bind(bind).value()), address_(socket_.local_addr().value()) {}

    [[nodiscard]] const p2p::SocketAddress& address() const noexcept { return address_; }

    void send(const p2p::SocketAddress& to, std::span<const std::uint8_t> datagram) {
        ASSERT_TRUE(socket_.send(&to, datagram).has_value());
    }

    // The next datagram, or nothing within `timeout`.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = 1000ms) {
        auto datagram = receive_from(timeout);
        if (!datagram) return std::nullopt;
        return std::move(datagram->first);
    }

    // The next datagram and its source address, or nothing within `timeout`.
    std::optional<std::pair<Bytes, p2p::SocketAddress>> receive_from(
        std::chrono::milliseconds timeout = 1000ms) {
        EXPECT_TRUE(socket_.set_read_timeout(timeout).has_value());
        Bytes buffer(65536);
        const auto datagram = socket_.receive(buffer);
        if (!datagram || !*datagram) return std::nullopt;
        buffer.resize((*datagram)->size);
        return std::pair{std::move(buffer), (*datagram)->from};
    }

private:
    p2p::UdpSocket socket_;
    p2p::SocketAddress address_;
};

// A lookup that answers from a table keyed by static key, or fails with a set error.
class TableLookup final : public p2p::RelationshipLookup {
public:
    std::map<p2p::PublicKey, p2p::RelationshipRecord> records;
    std::optional<p2p::P2PError> failure;

    [[nodiscard]] p2p::P2PResult<std::optional<p2p::RelationshipRecord>> by_participant_id(
        const p2p::ParticipantId& participant) const override {
        if (failure) return std::unexpected(*failure);
        for (const auto& [key, record] : records) {
            if (record.participant == participant) return record;
        }
        return std::nullopt;
    }
    [[nodiscard]] p2p::P2PResult<std::optional<p2p::RelationshipRecord>> by_remote_static(
        const p2p::PublicKey& remote_static) const override {
        if (failure) return std::unexpected(*failure);
        const auto found = records.find(remote_static);
        if (found == records.end()) return std::nullopt;
        return found->second;
    }
};

// Keeps a manager receiving on a thread of its own (5 ms steps, as the Connector does) and records
// what each step returned, until stop(). The manager must not be touched elsewhere meanwhile.
class ManagerPump {
public:
    // One receive step that returned something: a message, a discovery or an error.
    using Outcome = std::variant<p2p::ReceivedMessage, p2p::Discovery, p2p::P2PError>;

    explicit ManagerPump(p2p::P2PManager& manager) : thread_([this, &manager] { run(manager); }) {}
    ~ManagerPump() { stop(); }
    ManagerPump(const ManagerPump&) = delete;
    ManagerPump& operator=(const ManagerPump&) = delete;

    // Stops the thread and returns every outcome in order.
    std::vector<Outcome> stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return std::move(outcomes_);
    }

    // Waits until `count` outcomes have been recorded (or `timeout` passes); whether they were.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (outcomes_.size() >= count) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

private:
    void run(p2p::P2PManager& manager) {
        while (running_) {
            auto step = manager.recv_event_timeout(5ms);
            std::lock_guard lock(mutex_);
            if (!step) {
                outcomes_.emplace_back(std::move(step).error());
            } else if (*step) {
                if (auto* message = std::get_if<p2p::ReceivedMessage>(&**step)) {
                    outcomes_.emplace_back(std::move(*message));
                } else {
                    outcomes_.emplace_back(std::get<p2p::Discovery>(std::move(**step)));
                }
            }
        }
    }

    std::mutex mutex_;
    std::vector<Outcome> outcomes_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace zvm::test
