// P2PManager: one UDP socket and every PeerSession reached through it, in the responder role only.
//
// Each receive call handles one datagram and either answers a handshake (inside the call, so a peer
// completes a handshake only while someone keeps receiving), decrypts a data packet into a
// ReceivedMessage, or hands out a discovery payload. It never opens a session itself.
//
// Tables: sessions by session id (handshaking, established or dead), and an address index naming
// the session each peer address last opened. A session is stored only once its first handshake
// message has been read and the reply sent. Sessions never expire; one is removed when a later
// handshake message for it fails in Noise (reported as SimultaneousOpen), when a handshake with a
// lower session id arrives from the same address (per address the lower id wins), or by
// remove_session. Invariant: the only address-index entry that can name a session is the one under
// that session's remote address.
//
// A failure that concerns one packet is returned from the receive call and changes no session
// except as the steps in p2pmanager.cpp say; the next call receives the next datagram. Packets that
// fail authentication change nothing, not even the channel bookkeeping.
//
// One thread at a time; the relationship lookup is called from that thread and should not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "zvm_p2p/error.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/noise/noise.hpp"
#include "zvm_p2p/protocol.hpp"
#include "zvm_p2p/relationship.hpp"
#include "zvm_p2p/session.hpp"
#include "zvm_p2p/socket_address.hpp"
#include "zvm_p2p/udp_socket.hpp"
#include "zvm_p2p/zvmfeature_frame.hpp"

namespace zvm::p2p {

// Datagrams one receive system call may take in; the rest of a batch is handed out by the next
// receive calls without another system call.
inline constexpr std::size_t RECEIVE_BATCH = 32;

// Other texts.
inline constexpr std::string_view TEXT_UNEXPECTED_HANDSHAKE_ADDRESS =
    "Handshake packet from unexpected address";
inline constexpr std::string_view TEXT_SESSION_ID_COLLISION = "Session ID collision on incoming handshake";

// One decrypted data packet.
struct ReceivedMessage {
    std::uint64_t session_id = 0;
    std::uint8_t channel = 0;
    // The session's remote address (the address that opened it), not necessarily the packet's source.
    SocketAddress from;
    // The plaintext; wiped when released.
    base::SecretBytes payload;

    // The payload as a feature frame. Errors: those of ZvmFeatureFrame::decode_exact.
    [[nodiscard]] P2PResult<ZvmFeatureFrame> as_zvmfeature_frame() const;
};

// A discovery packet's payload (1 to 1024 bytes, unauthenticated) and its source address.
struct Discovery {
    std::vector<std::uint8_t> payload;
    SocketAddress from;
};

// What one receive step yields: a Message or a Discovery.
using P2PEvent = std::variant<ReceivedMessage, Discovery>;

class P2PManager {
public:
    // A manager on a UDP socket bound to `bind` (port 0: the system picks one), with a lookup that
    // knows nobody. The identity's private key is kept as a Noise key pair (its only copy: the
    // identity is dropped and wiped). Errors: Io; InvalidSessionIdentity (the key pair cannot be
    // rebuilt, which a valid SessionIdentity rules out).
    [[nodiscard]] static P2PResult<P2PManager> create(const SocketAddress& bind,
                                                      const ParticipantId& local_participant,
                                                      SessionIdentity identity);
    // The same with the lookup consulted for KK handshakes (shared, read-only; a null handle is a
    // lookup that knows nobody). Errors as create.
    [[nodiscard]] static P2PResult<P2PManager> with_relationship_lookup(
        const SocketAddress& bind, const ParticipantId& local_participant, SessionIdentity identity,
        std::shared_ptr<const RelationshipLookup> lookup);

    // The bound address, with the port the system chose. Errors: Io.
    [[nodiscard]] P2PResult<SocketAddress> local_addr() const;

    // The socket's receive buffer (UdpSocket::set_receive_buffer): how many datagrams wait while a
    // long handler runs between two receive calls. Errors: Io.
    [[nodiscard]] P2PResult<void> set_receive_buffer(std::size_t bytes) {
        return socket_.set_receive_buffer(bytes);
    }
    [[nodiscard]] P2PResult<std::size_t> receive_buffer() const { return socket_.receive_buffer(); }

    // One receive step: waits at most `timeout` for one datagram and handles it. Nothing when no
    // datagram came, after a handshake step, and for a data packet of a session still handshaking
    // or dead.
    // Errors: Io (zero or negative timeout, receive or reply send failed); WireFormat (header,
    // envelope, discovery check); NoSuchSession (data for an unknown session id); the session's
    // errors (Noise for a data packet that does not decrypt; HandshakeNotComplete, WireFormat,
    // InvalidParticipantId, RemoteStaticMismatch for handshake messages); Other
    // TEXT_UNEXPECTED_HANDSHAKE_ADDRESS (a handshake for an existing session from another address),
    // RemoteStaticMismatch (its pattern or KK identity differs from the session's), SimultaneousOpen
    // (it failed in Noise: the session is removed), Other TEXT_SESSION_ID_COLLISION,
    // RelationshipNotAccepted (KK of a peer the lookup does not know as accepted), the lookup's own
    // errors.
    [[nodiscard]] P2PResult<std::optional<P2PEvent>> recv_event_timeout(std::chrono::nanoseconds timeout);

    // recv_event_timeout with discovery payloads dropped (reported as nothing). The Connector's call.
    [[nodiscard]] P2PResult<std::optional<ReceivedMessage>> recv_timeout(std::chrono::nanoseconds timeout);

    // Sends one datagram: the packet header and `body`. Errors: Io.
    [[nodiscard]] P2PResult<void> send_packet_raw(const SocketAddress& to, MsgType msg_type,
                                                  std::uint64_t session_id, std::uint8_t channel,
                                                  std::uint64_t nonce, std::span<const std::uint8_t> body);

    // Drops the session, if any, and the address-index entry naming it.
    void remove_session(std::uint64_t session_id);

    // Inspection (the Connector's status and the tests).
    [[nodiscard]] const PeerSession* session(std::uint64_t session_id) const;
    [[nodiscard]] std::size_t session_count() const noexcept { return sessions_.size(); }
    // The session the address last opened, per the address index.
    [[nodiscard]] std::optional<std::uint64_t> session_for_address(const SocketAddress& address) const;
    [[nodiscard]] const PublicKey& public_key() const noexcept { return identity_.public_key(); }
    [[nodiscard]] const ParticipantId& participant_id() const noexcept { return local_participant_; }

private:
    P2PManager(UdpSocket socket, noise::Keypair identity, const ParticipantId& local_participant,
               std::shared_ptr<const RelationshipLookup> lookup);

    [[nodiscard]] P2PResult<std::optional<P2PEvent>> on_data(const PacketView& packet);
    [[nodiscard]] P2PResult<void> on_handshake(const PacketView& packet, const SocketAddress& from);
    [[nodiscard]] P2PResult<void> continue_session(PeerSession& session, const HandshakeView& envelope,
                                                   const SocketAddress& from);
    [[nodiscard]] P2PResult<void> open_session(std::uint64_t session_id, const HandshakeView& envelope,
                                               const SocketAddress& from);

    std::shared_ptr<const RelationshipLookup> lookup_;
    std::unordered_map<std::uint64_t, PeerSession> sessions_;
    std::unordered_map<SocketAddress, std::uint64_t> address_index_;
    noise::Keypair identity_;
    ParticipantId local_participant_;
    UdpSocket socket_;
    BatchReceiver inbound_{RECEIVE_BATCH, MAX_DATAGRAM_SIZE};
};

}  // namespace zvm::p2p
