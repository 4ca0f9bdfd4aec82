#include "zvm_p2p/p2pmanager.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zvm::p2p {

P2PResult<ZvmFeatureFrame> ReceivedMessage::as_zvmfeature_frame() const {
    return ZvmFeatureFrame::decode_exact(payload.expose());
}

P2PManager::P2PManager(UdpSocket socket, noise::Keypair identity, const ParticipantId& local_participant,
                       std::shared_ptr<const RelationshipLookup> lookup)
    : lookup_(std::move(lookup)),
      identity_(std::move(identity)),
      local_participant_(local_participant),
      socket_(std::move(socket)) {}

P2PResult<P2PManager> P2PManager::create(const SocketAddress& bind, const ParticipantId& local_participant,
                                         SessionIdentity identity) {
    return with_relationship_lookup(bind, local_participant, std::move(identity),
                                    std::make_shared<const EmptyRelationshipLookup>());
}

P2PResult<P2PManager> P2PManager::with_relationship_lookup(const SocketAddress& bind,
                                                           const ParticipantId& local_participant,
                                                           SessionIdentity identity,
                                                           std::shared_ptr<const RelationshipLookup> lookup) {
    // On every failure the identity (wiping its key), the lookup handle and the socket are dropped.
    // Every handshake copies this key pair instead of deriving the public key again.
    if (!lookup) lookup = std::make_shared<const EmptyRelationshipLookup>();  // no handle: knows nobody
    auto keypair = noise::Keypair::from_private(identity.private_key().expose());
    if (!keypair) return fail(P2PError::invalid_session_identity());
    UdpSocket socket = TRY(UdpSocket::bind(bind));  // sockets start in blocking mode
    return P2PManager(std::move(socket), std::move(*keypair), local_participant, std::move(lookup));
}

P2PResult<SocketAddress> P2PManager::local_addr() const {
    return socket_.local_addr();
}

P2PResult<void> P2PManager::receive_on_own_thread(ReceiveQueueLimits limits) {
    if (!receive_thread_) receive_thread_ = TRY(ReceiveThread::start(socket_, limits));
    return {};
}

P2PResult<std::optional<ReceivedDatagram>> P2PManager::next_datagram(
    std::optional<std::chrono::nanoseconds> timeout) {
    // What the batch took in before the thread started comes first, without a system call.
    if (receive_thread_ && inbound_.pending() == 0) {
        if (timeout) return receive_thread_->next(*timeout);
        return TRY(receive_thread_->next());
    }
    return inbound_.next(socket_);
}

P2PResult<std::optional<P2PEvent>> P2PManager::recv_event_timeout(std::chrono::nanoseconds timeout) {
    // The timeout is checked on every call, even when a datagram is already waiting.
    if (!receive_thread_) {
        TRY(socket_.set_read_timeout(timeout));
    } else if (timeout <= std::chrono::nanoseconds::zero()) {
        return fail(P2PError::io_errno(EINVAL));
    }
    expire(Clock::now());
    const auto datagram = TRY(next_datagram(timeout));
    if (!datagram) return std::nullopt;
    return on_datagram(*datagram);
}

P2PResult<std::optional<P2PEvent>> P2PManager::recv_event_until_due() {
    const auto now = Clock::now();
    expire(now);
    std::optional<std::chrono::nanoseconds> wait;
    if (const auto due = next_expiry()) wait = *due - now;
    if (!receive_thread_) {
        TRY(wait ? socket_.set_read_timeout(*wait) : socket_.clear_read_timeout());
    }
    const auto datagram = TRY(next_datagram(wait));
    if (!datagram) {
        // The wait ran out: what fell due goes now, not at the next datagram.
        expire(Clock::now());
        return std::nullopt;
    }
    return on_datagram(*datagram);
}

P2PResult<std::optional<P2PEvent>> P2PManager::on_datagram(const ReceivedDatagram& datagram) {
    // Each datagram has a buffer of MAX_DATAGRAM_SIZE bytes; bytes beyond it are never seen.
    const PacketView packet = TRY(decode_header(datagram.bytes));
    switch (packet.msg_type) {
        case MsgType::Discovery:
            TRY(check_discovery(packet.session_id, packet.channel, packet.nonce, packet.body));
            return P2PEvent(
                Discovery{.payload = {packet.body.begin(), packet.body.end()}, .from = datagram.from});
        case MsgType::Data:
            return on_data(packet);
        case MsgType::Handshake:
            TRY(on_handshake(packet, datagram.from));
            return std::nullopt;
    }
    return std::nullopt;  // not reached: decode_header yields only the three kinds
}

namespace {

// A handshake reply the system would not take just now (ENOBUFS under a burst on macOS) counts as
// sent and lost on the way: the peer sends its first message again, as it would after any loss, and
// this receive step ends as if the reply had gone.
P2PResult<void> lost_if_refused_for_now(P2PResult<void> sent) {
    if (!sent && refused_for_now(sent.error())) return {};
    return sent;
}

// `from` + `wait`, or the clock's last moment when that lies beyond it.
std::chrono::steady_clock::time_point saturating_after(std::chrono::steady_clock::time_point from,
                                                       std::chrono::nanoseconds wait) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto step = std::chrono::duration_cast<Clock::duration>(wait);
    if (step > Clock::time_point::max() - from) return Clock::time_point::max();
    return from + step;
}

// A message event as a ReceivedMessage; nothing for anything else (discovery).
std::optional<ReceivedMessage> message_of(std::optional<P2PEvent> event) {
    if (!event) return std::nullopt;
    if (auto* message = std::get_if<ReceivedMessage>(&*event)) return std::move(*message);
    return std::nullopt;
}

}  // namespace

P2PResult<std::optional<ReceivedMessage>> P2PManager::recv_timeout(std::chrono::nanoseconds timeout) {
    return message_of(TRY(recv_event_timeout(timeout)));
}

P2PResult<std::optional<ReceivedMessage>> P2PManager::recv_until_due() {
    return message_of(TRY(recv_event_until_due()));
}

// Data packets. The source address is not compared with the session's: the packet authenticates
// itself, and the message names the address that opened the session.
P2PResult<std::optional<P2PEvent>> P2PManager::on_data(const PacketView& packet) {
    const auto found = sessions_.find(packet.session_id);
    if (found == sessions_.end()) return fail(P2PError::no_such_session());
    SessionEntry& entry = found->second;
    PeerSession& session = entry.session;
    if (!session.established()) return std::nullopt;  // dropped before decrypting

    auto plaintext = TRY(session.decrypt_on_channel(packet.channel, packet.nonce, packet.body));
    // Only an authentic packet may move the replay window and the channel's bookkeeping: a forged
    // one would otherwise burn nonces or set the channel's last nonce. A replay is refused as a
    // forgery is, so the sender learns nothing from the difference.
    if (!entry.replay.accept(packet.channel, packet.nonce)) {
        return fail(noise_error(noise::Error::DecryptFailed));
    }
    const auto now = Clock::now();
    entry.last_valid_at = now;
    if (entry.settled) established_.splice(established_.end(), established_, entry.place);
    // Unknown channels are neither created nor rejected.
    if (ChannelState* channel = session.channels().get_mut(packet.channel))
        channel->record(packet.nonce, now);
    return P2PEvent(ReceivedMessage{.session_id = packet.session_id,
                                    .channel = packet.channel,
                                    .from = session.remote_address(),
                                    .payload = std::move(plaintext)});
}

P2PResult<void> P2PManager::on_handshake(const PacketView& packet, const SocketAddress& from) {
    const HandshakeView envelope = TRY(decode_handshake(packet.body));
    if (const auto found = sessions_.find(packet.session_id); found != sessions_.end()) {
        return continue_session(found->second.session, envelope, from);
    }
    return open_session(packet.session_id, envelope, from);
}

P2PResult<void> P2PManager::continue_session(PeerSession& session, const HandshakeView& envelope,
                                             const SocketAddress& from) {
    if (from != session.remote_address())
        return fail(P2PError::other(std::string(TEXT_UNEXPECTED_HANDSHAKE_ADDRESS)));
    if (envelope.pattern != session.pattern()) return fail(P2PError::remote_static_mismatch());
    // KK: the envelope names the key the session expects; XX: the session expects none.
    const auto& expected = session.expected_remote_static();
    if (envelope.pattern == HandshakePattern::KK ? !expected || *expected != envelope.identity
                                                 : expected.has_value()) {
        return fail(P2PError::remote_static_mismatch());
    }

    const std::uint64_t session_id = session.session_id();
    const bool was_established = session.established();
    auto reply = session.read_handshake_message(envelope.message);
    if (!reply) {
        // A message this session cannot read: most often the peer started over with the same id (a
        // repeated first message). Drop the session so that the next copy opens it anew.
        if (reply.error().kind() == P2PError::Kind::Noise) {
            remove_session(session_id);
            return fail(P2PError::simultaneous_open(from));
        }
        return fail(std::move(reply).error());
    }
    if (*reply) {
        TRY(lost_if_refused_for_now(send_handshake(socket_, &session.remote_address(), session_id,
                                                   session.pattern(), expected, (*reply)->bytes())));
    }
    if (!was_established && session.established()) settle(session_id, Clock::now());
    return {};
}

P2PResult<void> P2PManager::open_session(std::uint64_t session_id, const HandshakeView& envelope,
                                         const SocketAddress& from) {
    // Simultaneous open, between handshakes only: per peer address the lower session id wins. A
    // session whose handshake died is no contender. An established session is left alone here.
    if (const auto slot = address_index_.find(from);
        slot != address_index_.end() && slot->second.handshaking) {
        const std::uint64_t existing = *slot->second.handshaking;
        const auto found = sessions_.find(existing);
        if (found != sessions_.end() && found->second.session.handshaking() && existing < session_id)
            return {};
        remove_session(existing);
    }
    // Unreachable while this call is the only way in (a known id continues its session above), but
    // cheap insurance against ever replacing a live session.
    if (sessions_.contains(session_id)) return fail(P2PError::other(std::string(TEXT_SESSION_ID_COLLISION)));
    const auto now = Clock::now();
    TRY(make_room(now));

    PeerSession::Peer peer;
    if (envelope.pattern == HandshakePattern::KK) {
        const auto record = TRY(lookup_->by_remote_static(envelope.identity));
        if (!record || !record->accepted || record->remote_static != envelope.identity) {
            return fail(P2PError::relationship_not_accepted());
        }
        peer.expected_remote_static = envelope.identity;
        peer.relationship_participant = record->participant;
    }

    // The session is stored only after its first message has been read and the reply sent (or lost
    // for want of a system buffer); on any failure before that it is discarded here.
    PeerSession session = TRY(
        PeerSession::new_responder(session_id, from, identity_, local_participant_, envelope.pattern, peer));
    const auto reply = TRY(session.read_handshake_message(envelope.message));
    if (reply) {
        TRY(lost_if_refused_for_now(send_handshake(socket_, &from, session_id, envelope.pattern,
                                                   peer.expected_remote_static, reply->bytes())));
    }

    const bool established = session.established();
    unsettled_.push_back(session_id);
    sessions_.try_emplace(session_id, SessionEntry{.session = std::move(session),
                                                   .opened_at = now,
                                                   .last_valid_at = now,
                                                   .replay = {},
                                                   .settled = false,
                                                   .place = std::prev(unsettled_.end())});
    if (established) {
        settle(session_id, now);  // KK completes with its first message
    } else {
        address_index_[from].handshaking = session_id;
    }
    return {};
}

void P2PManager::settle(std::uint64_t session_id, Clock::time_point now) {
    const auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return;
    SessionEntry& entry = found->second;
    entry.last_valid_at = now;
    if (!entry.settled) {
        established_.splice(established_.end(), unsettled_, entry.place);
        entry.settled = true;
    }
    const SocketAddress address = entry.session.remote_address();
    AddressSlot& slot = address_index_[address];
    if (slot.handshaking == session_id) slot.handshaking.reset();
    const auto previous = slot.established;
    slot.established = session_id;
    // The new session has proved its peer; the one it replaces was that address's before. The slot
    // no longer names it, so removing it leaves the slot as it now is.
    if (previous && *previous != session_id) remove_session(*previous);
}

P2PManager::Clock::time_point P2PManager::expiry_of(const SessionEntry& entry) const noexcept {
    if (entry.settled) return saturating_after(entry.last_valid_at, limits_.idle_timeout);
    return saturating_after(entry.opened_at, limits_.handshake_timeout);
}

std::optional<P2PManager::Clock::time_point> P2PManager::next_expiry() const {
    std::optional<Clock::time_point> due;
    for (const Queue* queue : {&unsettled_, &established_}) {
        if (queue->empty()) continue;
        const auto moment = expiry_of(sessions_.at(queue->front()));
        if (!due || moment < *due) due = moment;
    }
    return due;
}

void P2PManager::expire(Clock::time_point now) {
    for (Queue* queue : {&unsettled_, &established_}) {
        while (!queue->empty() && expiry_of(sessions_.at(queue->front())) <= now)
            remove_session(queue->front());
    }
}

P2PResult<void> P2PManager::make_room(Clock::time_point now) {
    if (sessions_.size() < limits_.max_sessions) return {};
    expire(now);
    while (sessions_.size() >= limits_.max_sessions) {
        Queue& queue = unsettled_.empty() ? established_ : unsettled_;
        if (queue.empty()) return fail(P2PError::other(std::string(TEXT_SESSION_TABLE_FULL)));
        remove_session(queue.front());
    }
    return {};
}

void P2PManager::set_session_limits(const SessionLimits& limits) noexcept {
    limits_ = limits;  // a queue's order holds under any timeout: both keep it
}

P2PResult<void> P2PManager::send_packet_raw(const SocketAddress& to, MsgType msg_type,
                                            std::uint64_t session_id, std::uint8_t channel,
                                            std::uint64_t nonce, std::span<const std::uint8_t> body) {
    const auto header = encode_header(msg_type, session_id, channel, nonce);
    return socket_.send(&to, header, body);
}

void P2PManager::remove_session(std::uint64_t session_id) {
    const auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return;
    // Only the slot under the session's own address can name it (see the header).
    if (const auto slot = address_index_.find(found->second.session.remote_address());
        slot != address_index_.end()) {
        if (slot->second.handshaking == session_id) slot->second.handshaking.reset();
        if (slot->second.established == session_id) slot->second.established.reset();
        if (!slot->second.handshaking && !slot->second.established) address_index_.erase(slot);
    }
    (found->second.settled ? established_ : unsettled_).erase(found->second.place);
    sessions_.erase(found);
    if (on_session_end_) on_session_end_(session_id);
}

const PeerSession* P2PManager::session(std::uint64_t session_id) const {
    const auto found = sessions_.find(session_id);
    return found == sessions_.end() ? nullptr : &found->second.session;
}

std::optional<std::uint64_t> P2PManager::session_for_address(const SocketAddress& address) const {
    const auto found = address_index_.find(address);
    if (found == address_index_.end()) return std::nullopt;
    return found->second.handshaking ? found->second.handshaking : found->second.established;
}

}  // namespace zvm::p2p
