// Initiator: the peer side of a session, for our own tools and tests (a Connector never initiates).
//
// It owns a UDP socket connected to one responder, runs the handshake as initiator (XX, or KK when
// the responder's static key is known) with the participant-id payloads a responder expects, checks
// the participant id in the responder's reply, and then sends data packets under a chosen channel
// and header nonce with the stateless transport.
//
//   auto peer = TRY(Initiator::connect(responder, identity, participant, {.timeout = 500ms}));
//   TRY(peer.send(0, 1, frame_bytes));
//
// The handshake is sent again, up to `attempts` times, when no reply comes within `timeout`. Each
// attempt starts afresh with the next lower session id: a responder keys half-open sessions by the
// peer's address and lets the lower id replace the higher, so a lost reply leaves nothing in the
// way. The last XX message gets no answer; if it is lost, data packets are dropped unnoticed.
//
// Blocking, one thread at a time. The caller chooses header nonces and must never reuse a (channel,
// low 56 bits of the nonce) pair within a session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "zvm_p2p/error.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/limits.hpp"
#include "zvm_p2p/noise/noise.hpp"
#include "zvm_p2p/protocol.hpp"
#include "zvm_p2p/session.hpp"
#include "zvm_p2p/socket_address.hpp"
#include "zvm_p2p/udp_socket.hpp"

namespace zvm::p2p {

// The largest plaintext a data packet can carry within one MAX_DATAGRAM_SIZE datagram.
inline constexpr std::size_t MAX_DATA_PLAINTEXT_SIZE = MAX_PACKET_BODY_SIZE - NOISE_TAG_SIZE;  // 1466

struct InitiatorOptions {
    HandshakePattern pattern = HandshakePattern::XX;
    // KK: the responder's static public key (required). XX: when given, the key the responder must
    // prove.
    std::optional<PublicKey> responder_static = std::nullopt;
    // When given, the participant id the responder must name in its reply.
    std::optional<ParticipantId> responder_participant = std::nullopt;
    // When given, receives the participant id the responder named in its reply as soon as that is
    // read, so that a caller can say who answered also when the handshake then fails (a responder
    // that proves another key than responder_static: RemoteStaticMismatch, before our last message
    // is sent).
    std::optional<ParticipantId>* responder_named = nullptr;
    // The session id of the first attempt; random by default.
    std::optional<std::uint64_t> session_id = std::nullopt;
    // How long each attempt waits for the responder's reply.
    std::chrono::milliseconds timeout{1000};
    // Attempts in all (at least one is made).
    unsigned attempts = 3;
};

class Initiator {
public:
    // Runs the handshake with the responder at `responder` and returns the established session.
    // Errors: Io (socket errors; "Connection refused" when nothing listens; ETIMEDOUT when no
    // attempt got a reply), InvalidSessionIdentity, RelationshipNotAccepted (KK without the
    // responder's key), InvalidParticipantId and RemoteStaticMismatch (the reply names another
    // participant or proves another key), Noise. Replies that do not decrypt, belong to another
    // session or are not handshake packets are ignored.
    [[nodiscard]] static P2PResult<Initiator> connect(const SocketAddress& responder,
                                                      const SessionIdentity& identity,
                                                      const ParticipantId& local_participant,
                                                      const InitiatorOptions& options = {});

    // Encrypts `plaintext` on `channel` under header nonce `nonce` (Noise nonce channel << 56 | the
    // nonce's low 56 bits) and sends it as one data packet. No allocation.
    // Errors: MessageTooLarge (over MAX_DATA_PLAINTEXT_SIZE), Noise (reserved nonce), Io.
    [[nodiscard]] P2PResult<void> send(std::uint8_t channel, std::uint64_t nonce,
                                       std::span<const std::uint8_t> plaintext);

    // Sends `datagram` as it is, for probing the responder with packets of any shape. Errors: Io.
    [[nodiscard]] P2PResult<void> send_raw(std::span<const std::uint8_t> datagram);

    [[nodiscard]] std::uint64_t session_id() const noexcept { return session_.session_id(); }
    [[nodiscard]] const SocketAddress& responder() const noexcept { return session_.remote_address(); }
    [[nodiscard]] const ParticipantId& remote_participant() const noexcept {
        return *session_.remote_participant();
    }
    [[nodiscard]] const PublicKey& remote_static() const noexcept { return *session_.remote_static(); }
    // The handshakes this connect made (1 unless replies were lost).
    [[nodiscard]] unsigned attempts_used() const noexcept { return attempts_used_; }
    // The socket's own address, as the responder sees it. Errors: Io.
    [[nodiscard]] P2PResult<SocketAddress> local_addr() const { return socket_.local_addr(); }

private:
    Initiator(UdpSocket socket, PeerSession session, unsigned attempts_used)
        : socket_(std::move(socket)), session_(std::move(session)), attempts_used_(attempts_used) {}

    UdpSocket socket_;
    PeerSession session_;  // established
    unsigned attempts_used_;
    std::array<std::uint8_t, MAX_DATAGRAM_SIZE> datagram_{};
};

}  // namespace zvm::p2p
