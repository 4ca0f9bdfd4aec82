// Both sides of one Noise handshake in one process, for the Noise tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "zvm_p2p/noise/noise.hpp"

namespace zvm::p2p::noise {

// Test failures print the error's text.
inline void PrintTo(Error error, std::ostream* out) {
    *out << error_text(error);
}

}  // namespace zvm::p2p::noise

namespace zvm::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

struct NoisePairOptions {
    std::span<const std::uint8_t> initiator_prologue = {};
    std::span<const std::uint8_t> responder_prologue = {};
    // KK: what each side believes the other's static key is (default: the true key).
    std::optional<p2p::noise::PublicKey> initiator_remote_static = std::nullopt;
    std::optional<p2p::noise::PublicKey> responder_remote_static = std::nullopt;
};

struct NoisePair {
    p2p::noise::Pattern pattern;
    p2p::noise::Keypair initiator_static;
    p2p::noise::Keypair responder_static;
    p2p::noise::HandshakeState initiator;
    p2p::noise::HandshakeState responder;

    static NoisePair create(p2p::noise::Pattern pattern, const NoisePairOptions& options = {}) {
        using namespace p2p::noise;
        Keypair initiator_static = Keypair::generate().value();
        Keypair responder_static = Keypair::generate().value();
        std::optional<PublicKey> initiator_remote;
        std::optional<PublicKey> responder_remote;
        if (pattern == Pattern::KK) {
            initiator_remote = options.initiator_remote_static.value_or(responder_static.public_key());
            responder_remote = options.responder_remote_static.value_or(initiator_static.public_key());
        }
        HandshakeState initiator = HandshakeState::create({.pattern = pattern,
                                                           .role = Role::Initiator,
                                                           .local_static = initiator_static,
                                                           .prologue = options.initiator_prologue,
                                                           .remote_static = initiator_remote})
                                       .value();
        HandshakeState responder = HandshakeState::create({.pattern = pattern,
                                                           .role = Role::Responder,
                                                           .local_static = responder_static,
                                                           .prologue = options.responder_prologue,
                                                           .remote_static = responder_remote})
                                       .value();
        return NoisePair{pattern, std::move(initiator_static), std::move(responder_static),
                         std::move(initiator), std::move(responder)};
    }

    // The side that writes handshake message `index` and the side that reads it.
    p2p::noise::HandshakeState& writer(std::size_t index) { return index % 2 == 0 ? initiator : responder; }
    p2p::noise::HandshakeState& reader(std::size_t index) { return index % 2 == 0 ? responder : initiator; }

    static std::size_t message_count(p2p::noise::Pattern pattern) {
        return pattern == p2p::noise::Pattern::XX ? 3 : 2;
    }

    // Writes handshake message `index` with a payload naming it; returns the message.
    Bytes write(std::size_t index) {
        Bytes message(p2p::noise::MAX_MESSAGE_LEN);
        const Bytes payload = bytes_of("payload " + std::to_string(index));
        message.resize(writer(index).write_message(payload, message).value());
        return message;
    }

    // Reads handshake message `index`; returns the payload or the error.
    p2p::noise::Result<Bytes> read(std::size_t index, std::span<const std::uint8_t> message) {
        Bytes payload(p2p::noise::MAX_MESSAGE_LEN);
        auto length = reader(index).read_message(message, payload);
        if (!length) return std::unexpected(length.error());
        payload.resize(*length);
        return payload;
    }

    // Runs every handshake message from `from` on; returns the messages.
    std::vector<Bytes> complete(std::size_t from = 0) {
        std::vector<Bytes> messages;
        for (std::size_t i = from; i < message_count(pattern); ++i) {
            messages.push_back(write(i));
            static_cast<void>(read(i, messages.back()).value());
        }
        return messages;
    }
};

}  // namespace zvm::test
