// PeerSession: one encrypted conversation with one peer, named by the 64-bit session id the
// initiator chose. It runs a Noise handshake, exchanges participant ids inside it, checks them
// against what is known about the peer, and then switches to a stateless Noise transport in which
// every data packet carries its own nonce. It knows nothing of sockets, packets or envelopes: it
// takes and returns Noise messages and plaintexts.
//
//   XX  "Noise_XX_25519_ChaChaPoly_BLAKE2b"     KK  "Noise_KK_25519_ChaChaPoly_BLAKE2b"
//     -> e                (empty payload)           -> e, es, ss       (initiator's id)
//     <- e, ee, s, es     (responder's id)          <- e, ee, se       (responder's id)
//     -> s, se            (initiator's id)
//
// Payloads are the sender's ParticipantId in its 36-character canonical text, nothing else; only
// the first XX message, which travels in the clear, is empty. The prologue is empty.
//
// States: handshaking (handshake present) -> established (transport present) on a successful
// promotion, or -> dead (neither) on a failed one. A dead session ignores data and answers
// handshake messages with HandshakeNotComplete. The session owns its Noise states exclusively;
// they wipe their keys when dropped.
//
// Data packets: the Noise nonce is (channel << 56) | (header nonce & 0x00FFFFFFFFFFFFFF), so every
// channel has its own space of 2^56 nonces. Nothing is counted: a packet decrypts again if it comes
// again, and packets may come in any order.
//
// The Connector only ever responds; the initiator role serves our own tools and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/secret.hpp"
#include "zvm_p2p/channel.hpp"
#include "zvm_p2p/error.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/limits.hpp"
#include "zvm_p2p/noise/noise.hpp"
#include "zvm_p2p/protocol.hpp"
#include "zvm_p2p/socket_address.hpp"

namespace zvm::p2p {

// WireFormat text: the responder's first XX message must carry no payload.
inline constexpr std::string_view TEXT_PARTICIPANT_IN_INITIAL_XX = "participant UUID in initial XX message";

// The Noise nonce of a data packet on `channel` with header nonce `nonce`.
[[nodiscard]] constexpr std::uint64_t channel_nonce(std::uint8_t channel, std::uint64_t nonce) noexcept {
    return (std::uint64_t{channel} << CHANNEL_NONCE_SHIFT) | (nonce & HEADER_NONCE_MASK);
}

// A Noise error as a P2PError: Noise, carrying the Noise code's fixed text.
[[nodiscard]] P2PError noise_error(noise::Error error);

// One handshake message written by a session, held inline (at most HANDSHAKE_BUFFER_SIZE bytes).
class HandshakeMessage {
public:
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return std::span(buffer_).first(size_);
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    friend class PeerSession;
    std::array<std::uint8_t, HANDSHAKE_BUFFER_SIZE> buffer_;
    std::size_t size_ = 0;
};

class PeerSession {
public:
    // What the session is told about the peer before the handshake.
    struct Peer {
        // The peer's static public key as known in advance: required for KK (the relationship
        // record's key for a responder, the responder's key for an initiator), absent for XX. The
        // handshake must prove exactly this key.
        std::optional<PublicKey> expected_remote_static = std::nullopt;
        // The participant the peer must name in its handshake payload, when known.
        std::optional<ParticipantId> relationship_participant = std::nullopt;
    };

    // A responder for the session `session_id` opened by the peer at `remote`. `local_static` is the
    // Connector's static key pair (copied; build it once and share it).
    // Errors: RelationshipNotAccepted (KK without an expected remote static), Noise.
    [[nodiscard]] static P2PResult<PeerSession> new_responder(std::uint64_t session_id,
                                                              const SocketAddress& remote,
                                                              const noise::Keypair& local_static,
                                                              const ParticipantId& local_participant,
                                                              HandshakePattern pattern, const Peer& peer);

    // An initiator of the session `session_id` towards the responder at `remote`; its first step is
    // write_handshake_message. Errors as new_responder.
    [[nodiscard]] static P2PResult<PeerSession> new_initiator(std::uint64_t session_id,
                                                              const SocketAddress& remote,
                                                              const noise::Keypair& local_static,
                                                              const ParticipantId& local_participant,
                                                              HandshakePattern pattern, const Peer& peer);

    // Reads the peer's next handshake message and returns the reply to send, if one is due. When the
    // pattern completes, here or with the reply, the session is promoted to transport.
    // Errors: HandshakeNotComplete (no handshake any more), Noise (the message does not read; the
    // handshake is unchanged and the message is not counted), WireFormat
    // TEXT_PARTICIPANT_IN_INITIAL_XX, InvalidParticipantId, RemoteStaticMismatch, and what
    // write_handshake_message and promote_to_transport return. After a Noise read has succeeded the
    // message stays counted and the handshake stays advanced, whatever fails later.
    [[nodiscard]] P2PResult<std::optional<HandshakeMessage>> read_handshake_message(
        std::span<const std::uint8_t> message);

    // Writes the next handshake message with this side's payload. Does not promote.
    // Errors: HandshakeNotComplete, Noise.
    [[nodiscard]] P2PResult<HandshakeMessage> write_handshake_message();

    // Takes the handshake away, checks the peer's proven static key and participant, and keeps the
    // stateless transport. Every failure leaves the session dead (no handshake, no transport).
    // Errors: HandshakeNotComplete (no handshake), RemoteStaticMismatch (no proven key, a key other
    // than the expected one, no participant id read, a participant other than the relationship's),
    // Noise (the pattern is not complete).
    [[nodiscard]] P2PResult<void> promote_to_transport();

    // Decrypts a data packet's body; the plaintext is ciphertext.size() - 16 bytes. The session is
    // unchanged either way. Errors: HandshakeNotComplete (no transport), Noise (authentication
    // failed, shorter than the tag, reserved nonce).
    [[nodiscard]] P2PResult<base::SecretBytes> decrypt_on_channel(
        std::uint8_t channel, std::uint64_t nonce, std::span<const std::uint8_t> ciphertext) const;

    // Encrypts a data packet's body into `out` (plaintext.size() + 16 bytes) and returns its length.
    // Never encrypt twice under the same channel and header nonce.
    // Errors: HandshakeNotComplete (no transport), Noise (`out` too small, plaintext too long,
    // reserved nonce).
    [[nodiscard]] P2PResult<std::size_t> encrypt_on_channel(std::uint8_t channel, std::uint64_t nonce,
                                                            std::span<const std::uint8_t> plaintext,
                                                            std::span<std::uint8_t> out) const;

    [[nodiscard]] std::uint64_t session_id() const noexcept { return session_id_; }
    [[nodiscard]] const SocketAddress& remote_address() const noexcept { return remote_address_; }
    [[nodiscard]] bool responder() const noexcept { return responder_; }
    [[nodiscard]] HandshakePattern pattern() const noexcept { return pattern_; }
    [[nodiscard]] bool handshaking() const noexcept { return handshake_.has_value(); }
    // Transport present and handshake gone: data packets decrypt.
    [[nodiscard]] bool established() const noexcept { return transport_.has_value() && !handshake_; }
    [[nodiscard]] const std::optional<PublicKey>& expected_remote_static() const noexcept {
        return expected_remote_static_;
    }
    // The peer's static key as proved by the handshake; set at promotion.
    [[nodiscard]] const std::optional<PublicKey>& remote_static() const noexcept { return remote_static_; }
    [[nodiscard]] const std::optional<ParticipantId>& relationship_participant() const noexcept {
        return relationship_participant_;
    }
    // The participant id read from the peer's handshake payload.
    [[nodiscard]] const std::optional<ParticipantId>& remote_participant() const noexcept {
        return remote_participant_;
    }
    [[nodiscard]] std::uint8_t messages_written() const noexcept { return messages_written_; }
    [[nodiscard]] std::uint8_t messages_read() const noexcept { return messages_read_; }
    [[nodiscard]] ChannelManager& channels() noexcept { return channels_; }
    [[nodiscard]] const ChannelManager& channels() const noexcept { return channels_; }

private:
    PeerSession(noise::HandshakeState handshake, std::uint64_t session_id, const SocketAddress& remote,
                const ParticipantId& local_participant, bool responder, HandshakePattern pattern,
                const Peer& peer);
    [[nodiscard]] static P2PResult<PeerSession> create(std::uint64_t session_id, const SocketAddress& remote,
                                                       const noise::Keypair& local_static,
                                                       const ParticipantId& local_participant,
                                                       noise::Role role, HandshakePattern pattern,
                                                       const Peer& peer);
    [[nodiscard]] bool pattern_complete() const noexcept;

    std::optional<noise::HandshakeState> handshake_;
    SocketAddress remote_address_;
    std::optional<noise::StatelessTransportState> transport_;
    ChannelManager channels_;
    std::uint64_t session_id_;
    ParticipantId local_participant_;
    bool responder_;
    HandshakePattern pattern_;
    std::optional<PublicKey> expected_remote_static_;
    std::optional<PublicKey> remote_static_;
    std::optional<ParticipantId> relationship_participant_;
    std::optional<ParticipantId> remote_participant_;
    std::uint8_t messages_written_ = 0;  // wrapping
    std::uint8_t messages_read_ = 0;     // wrapping
};

}  // namespace zvm::p2p
