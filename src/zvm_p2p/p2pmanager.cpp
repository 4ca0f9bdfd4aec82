#include "zvm_p2p/p2pmanager.hpp"

#include <utility>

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

P2PResult<std::optional<P2PEvent>> P2PManager::recv_event_timeout(std::chrono::nanoseconds timeout) {
    // The timeout is checked on every call, even when a datagram is already waiting in the batch.
    TRY(socket_.set_read_timeout(timeout));
    // Each datagram has a buffer of MAX_DATAGRAM_SIZE bytes; bytes beyond it are never seen.
    const auto datagram = TRY(inbound_.next(socket_));
    if (!datagram) return std::nullopt;
    const PacketView packet = TRY(decode_header(datagram->bytes));

    switch (packet.msg_type) {
        case MsgType::Discovery:
            TRY(check_discovery(packet.session_id, packet.channel, packet.nonce, packet.body));
            return P2PEvent(
                Discovery{.payload = {packet.body.begin(), packet.body.end()}, .from = datagram->from});
        case MsgType::Data:
            return on_data(packet);
        case MsgType::Handshake:
            TRY(on_handshake(packet, datagram->from));
            return std::nullopt;
    }
    return std::nullopt;  // not reached: decode_header yields only the three kinds
}

P2PResult<std::optional<ReceivedMessage>> P2PManager::recv_timeout(std::chrono::nanoseconds timeout) {
    auto event = TRY(recv_event_timeout(timeout));
    if (!event) return std::nullopt;
    if (auto* message = std::get_if<ReceivedMessage>(&*event)) return std::move(*message);
    return std::nullopt;
}

// Data packets. The source address is not compared with the session's: the packet authenticates
// itself, and the message names the address that opened the session.
P2PResult<std::optional<P2PEvent>> P2PManager::on_data(const PacketView& packet) {
    const auto found = sessions_.find(packet.session_id);
    if (found == sessions_.end()) return fail(P2PError::no_such_session());
    PeerSession& session = found->second;
    if (!session.established()) return std::nullopt;  // dropped before decrypting

    auto plaintext = TRY(session.decrypt_on_channel(packet.channel, packet.nonce, packet.body));
    // Only an authentic packet may move the channel's bookkeeping: a forged one would otherwise set
    // the channel's last nonce. Unknown channels are neither created nor rejected.
    if (ChannelState* channel = session.channels().get_mut(packet.channel)) channel->record(packet.nonce);
    return P2PEvent(ReceivedMessage{.session_id = packet.session_id,
                                    .channel = packet.channel,
                                    .from = session.remote_address(),
                                    .payload = std::move(plaintext)});
}

P2PResult<void> P2PManager::on_handshake(const PacketView& packet, const SocketAddress& from) {
    const HandshakeView envelope = TRY(decode_handshake(packet.body));
    if (const auto found = sessions_.find(packet.session_id); found != sessions_.end()) {
        return continue_session(found->second, envelope, from);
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
        TRY(send_handshake(socket_, &session.remote_address(), session_id, session.pattern(), expected,
                           (*reply)->bytes()));
    }
    return {};
}

P2PResult<void> P2PManager::open_session(std::uint64_t session_id, const HandshakeView& envelope,
                                         const SocketAddress& from) {
    // Simultaneous open: per peer address the lower session id wins.
    if (const auto previous = address_index_.find(from); previous != address_index_.end()) {
        const std::uint64_t existing = previous->second;
        if (existing < session_id) return {};
        remove_session(existing);
    }
    // Unreachable while this call is the only way in (a known id continues its session above), but
    // cheap insurance against ever replacing a live session.
    if (sessions_.contains(session_id)) return fail(P2PError::other(std::string(TEXT_SESSION_ID_COLLISION)));

    PeerSession::Peer peer;
    if (envelope.pattern == HandshakePattern::KK) {
        const auto record = TRY(lookup_->by_remote_static(envelope.identity));
        if (!record || !record->accepted || record->remote_static != envelope.identity) {
            return fail(P2PError::relationship_not_accepted());
        }
        peer.expected_remote_static = envelope.identity;
        peer.relationship_participant = record->participant;
    }

    // The session is stored only after its first message has been read and the reply sent; on any
    // failure before that it is discarded here.
    PeerSession session = TRY(
        PeerSession::new_responder(session_id, from, identity_, local_participant_, envelope.pattern, peer));
    const auto reply = TRY(session.read_handshake_message(envelope.message));
    if (reply) {
        TRY(send_handshake(socket_, &from, session_id, envelope.pattern, peer.expected_remote_static,
                           reply->bytes()));
    }

    address_index_.insert_or_assign(from, session_id);
    sessions_.insert_or_assign(session_id, std::move(session));
    return {};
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
    // Only the entry under the session's own address can name it (see the header).
    if (const auto entry = address_index_.find(found->second.remote_address());
        entry != address_index_.end() && entry->second == session_id) {
        address_index_.erase(entry);
    }
    sessions_.erase(found);
}

const PeerSession* P2PManager::session(std::uint64_t session_id) const {
    const auto found = sessions_.find(session_id);
    return found == sessions_.end() ? nullptr : &found->second;
}

std::optional<std::uint64_t> P2PManager::session_for_address(const SocketAddress& address) const {
    const auto found = address_index_.find(address);
    if (found == address_index_.end()) return std::nullopt;
    return found->second;
}

}  // namespace zvm::p2p
