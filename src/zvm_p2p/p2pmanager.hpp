// P2PManager: one UDP socket and every PeerSession reached through it, in the responder role only.
//
// Each receive call handles one datagram and either answers a handshake (inside the call, so a peer
// completes a handshake only while someone keeps receiving), decrypts a data packet into a
// ReceivedMessage, or hands out a discovery payload. It never opens a session itself.
//
// Tables: sessions by session id (handshaking, established or dead), and per peer address the
// session it is handshaking and the session established from it. A session is stored only once its
// first handshake message has been read and the reply sent. A reply the system refuses for the
// moment (refused_for_now: no buffer under a burst) is lost as a datagram on the way would be: the
// session is stored all the same and the receive call reports nothing, so serving goes on and the
// peer's next attempt is answered.
//
// Session life:
//   - While an address has a session still handshaking, a new handshake from it with a higher id is
//     ignored and one with a lower (or equal) id replaces it: per address the lower id wins. A dead
//     session (its promotion failed) is replaced by any new handshake.
//   - A new handshake on the address of an established session does not touch that session: the
//     new one runs beside it and replaces it only when it completes, so a forged first message
//     cannot end a live session, and a peer that comes back on a recycled port is served again.
//   - Sessions expire: a handshaking or dead one `handshake_timeout` after it was opened, an
//     established one after `idle_timeout` without an authentic packet. The table holds at most
//     `max_sessions`; when it is full, a new handshake pushes out the session idle longest: the
//     oldest one that has not completed its handshake, or, when every session is established, the
//     one whose last authentic packet is oldest. Holding the table therefore costs authentic
//     traffic on every session, more often than any other peer's; a handshake is refused with
//     TEXT_SESSION_TABLE_FULL only by a table of no sessions at all.
//   - A session also ends when a later handshake message for it fails in Noise (reported as
//     SimultaneousOpen), or by remove_session. The session-end handler hears of every ending.
//
// Replays: each established session remembers, per channel, which nonces it has accepted
// (ReplayGuard). A data packet that decrypts under a nonce already accepted, or one older than the
// window, is refused exactly as a forged packet is. The window moves only after a packet decrypted.
//
// A failure that concerns one packet is returned from the receive call and changes no session
// except as the steps in p2pmanager.cpp say; the next call receives the next datagram. Packets that
// fail authentication change nothing, not even the channel bookkeeping.
//
// One thread at a time; the relationship lookup is called from that thread and should not block.
// Only the socket's draining may move to a thread of its own (receive_on_own_thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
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
#include "zvm_p2p/receive_thread.hpp"
#include "zvm_p2p/relationship.hpp"
#include "zvm_p2p/replay_window.hpp"
#include "zvm_p2p/session.hpp"
#include "zvm_p2p/socket_address.hpp"
#include "zvm_p2p/udp_socket.hpp"
#include "zvm_p2p/zvmfeature_frame.hpp"

namespace zvm::p2p {

// Other texts.
inline constexpr std::string_view TEXT_UNEXPECTED_HANDSHAKE_ADDRESS =
    "Handshake packet from unexpected address";
inline constexpr std::string_view TEXT_SESSION_ID_COLLISION = "Session ID collision on incoming handshake";
inline constexpr std::string_view TEXT_SESSION_TABLE_FULL = "Session table is full";

// How long sessions live and how many there may be at once.
struct SessionLimits {
    // A session that has not completed its handshake this long after it was opened is dropped.
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
    // An established session without an authentic packet for this long is dropped.
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(180);
    // The most sessions held at once, of every state.
    std::size_t max_sessions = 4096;
};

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

    // From now on the socket is drained on a thread of its own into a bounded queue (ReceiveThread)
    // and the receive calls take their datagrams from there; everything else stays on the caller's
    // thread. Datagrams already taken in by an earlier receive call are handed out first. Errors:
    // Io (the thread cannot be started).
    [[nodiscard]] P2PResult<void> receive_on_own_thread(ReceiveQueueLimits limits = {});

    // One receive step: waits at most `timeout` for one datagram and handles it. Nothing when no
    // datagram came, after a handshake step, and for a data packet of a session still handshaking
    // or dead.
    // Errors: Io (zero or negative timeout, receive failed, reply send failed other than for the
    // moment); WireFormat (header, envelope, discovery check); NoSuchSession (data for an unknown
    // session id); the session's errors (Noise for a data packet that does not decrypt;
    // HandshakeNotComplete, WireFormat, InvalidParticipantId, RemoteStaticMismatch for handshake
    // messages); Other
    // TEXT_UNEXPECTED_HANDSHAKE_ADDRESS (a handshake for an existing session from another address),
    // RemoteStaticMismatch (its pattern or KK identity differs from the session's), SimultaneousOpen
    // (it failed in Noise: the session is removed), Other TEXT_SESSION_ID_COLLISION,
    // RelationshipNotAccepted (KK of a peer the lookup does not know as accepted), the lookup's own
    // errors.
    [[nodiscard]] P2PResult<std::optional<P2PEvent>> recv_event_timeout(std::chrono::nanoseconds timeout);

    // recv_event_timeout with discovery payloads dropped (reported as nothing).
    [[nodiscard]] P2PResult<std::optional<ReceivedMessage>> recv_timeout(std::chrono::nanoseconds timeout);

    // One receive step that waits for as long as nothing falls due: until a datagram comes, or until
    // the earliest moment a session may expire, when the expired sessions go and it returns nothing.
    // With no session it waits for the next datagram however long that takes, so an idle owner is
    // not woken by a clock. Errors: as recv_event_timeout, but for the timeout.
    [[nodiscard]] P2PResult<std::optional<P2PEvent>> recv_event_until_due();

    // recv_event_until_due with discovery payloads dropped (reported as nothing). The Connector's
    // call.
    [[nodiscard]] P2PResult<std::optional<ReceivedMessage>> recv_until_due();

    // Sends one datagram: the packet header and `body`. Errors: Io (a momentary refusal too: the
    // caller decides whether to send again).
    [[nodiscard]] P2PResult<void> send_packet_raw(const SocketAddress& to, MsgType msg_type,
                                                  std::uint64_t session_id, std::uint8_t channel,
                                                  std::uint64_t nonce, std::span<const std::uint8_t> body);

    // Drops the session, if any, and the address-index entries naming it.
    void remove_session(std::uint64_t session_id);

    // Later sends of the socket go through `call` (UdpSocket::replace_send_call): tests make the
    // system's send failures happen.
    void replace_send_call(SendCall call) noexcept { socket_.replace_send_call(call); }

    // Replaces the session limits; sessions beyond the new ones go at the next receive call.
    void set_session_limits(const SessionLimits& limits) noexcept;
    [[nodiscard]] const SessionLimits& session_limits() const noexcept { return limits_; }

    // Called with the id of every session that ends (replaced, expired, pushed out, failed, removed),
    // after it has left the table. Owners of per-session state drop it here.
    void set_session_end_handler(std::function<void(std::uint64_t)> handler) {
        on_session_end_ = std::move(handler);
    }

    // Inspection (the Connector's status and the tests).
    [[nodiscard]] const PeerSession* session(std::uint64_t session_id) const;
    [[nodiscard]] std::size_t session_count() const noexcept { return sessions_.size(); }
    // The session the address is handshaking, or else the one established from it.
    [[nodiscard]] std::optional<std::uint64_t> session_for_address(const SocketAddress& address) const;
    [[nodiscard]] const PublicKey& public_key() const noexcept { return identity_.public_key(); }
    [[nodiscard]] const ParticipantId& participant_id() const noexcept { return local_participant_; }

private:
    using Clock = std::chrono::steady_clock;

    // Every session stands in one of two queues, oldest first: those that have not completed their
    // handshake (handshaking or dead) by the moment they were opened, the established ones by their
    // last authentic packet. Each kind has one timeout, so a queue's front is also the first of its
    // kind to expire and the first a full table gives up.
    using Queue = std::list<std::uint64_t>;
    struct SessionEntry {
        PeerSession session;
        Clock::time_point opened_at;
        // The last authentic packet: handshake completion or a data packet that decrypted.
        Clock::time_point last_valid_at;
        ReplayGuard replay;
        bool settled = false;  // in established_, else in unsettled_
        Queue::iterator place;
    };
    // Per peer address: the session it is handshaking (or whose handshake died), and the one
    // established from it. Invariant: each names a session whose remote address is this address.
    struct AddressSlot {
        std::optional<std::uint64_t> handshaking;
        std::optional<std::uint64_t> established;
    };

    P2PManager(UdpSocket socket, noise::Keypair identity, const ParticipantId& local_participant,
               std::shared_ptr<const RelationshipLookup> lookup);

    // The next datagram, from the receive thread when there is one; waits at most `timeout`, or
    // without end when there is none. Nothing when the wait ran out. Errors: Io.
    [[nodiscard]] P2PResult<std::optional<ReceivedDatagram>> next_datagram(
        std::optional<std::chrono::nanoseconds> timeout);
    // Handles one received datagram (the part of a receive step after the wait).
    [[nodiscard]] P2PResult<std::optional<P2PEvent>> on_datagram(const ReceivedDatagram& datagram);
    [[nodiscard]] P2PResult<std::optional<P2PEvent>> on_data(const PacketView& packet);
    [[nodiscard]] P2PResult<void> on_handshake(const PacketView& packet, const SocketAddress& from);
    [[nodiscard]] P2PResult<void> continue_session(PeerSession& session, const HandshakeView& envelope,
                                                   const SocketAddress& from);
    [[nodiscard]] P2PResult<void> open_session(std::uint64_t session_id, const HandshakeView& envelope,
                                               const SocketAddress& from);
    // The session `session_id` has just completed its handshake: it becomes its address's
    // established session, replacing the one before.
    void settle(std::uint64_t session_id, Clock::time_point now);
    // Drops the sessions expired at `now`: only queue fronts are looked at.
    void expire(Clock::time_point now);
    // The moment the session expires unless an authentic packet comes first.
    [[nodiscard]] Clock::time_point expiry_of(const SessionEntry& entry) const noexcept;
    // The earliest moment a session expires; nothing without sessions.
    [[nodiscard]] std::optional<Clock::time_point> next_expiry() const;
    // Makes room for one more session, pushing out the session idle longest (see the top).
    // Errors: Other TEXT_SESSION_TABLE_FULL (a table of no sessions).
    [[nodiscard]] P2PResult<void> make_room(Clock::time_point now);

    std::shared_ptr<const RelationshipLookup> lookup_;
    std::unordered_map<std::uint64_t, SessionEntry> sessions_;
    std::unordered_map<SocketAddress, AddressSlot> address_index_;
    Queue unsettled_;
    Queue established_;
    SessionLimits limits_;
    std::function<void(std::uint64_t)> on_session_end_;
    noise::Keypair identity_;
    ParticipantId local_participant_;
    UdpSocket socket_;
    BatchReceiver inbound_{RECEIVE_BATCH, MAX_DATAGRAM_SIZE};
    // When set, the socket's only reader (declared after socket_: it ends before the socket closes).
    std::unique_ptr<ReceiveThread> receive_thread_;
};

}  // namespace zvm::p2p
