/*
 * Runs one peer's Noise handshake and then encrypts and decrypts its packets. A session starts
 * with a handshake state and no transport; reading and writing handshake messages advances it
 * until Noise is ready to split, and promotion then swaps the handshake for a stateless transport.
 * Packet calls fail before that swap and handshake calls fail after it. The peer's static key and
 * participant id are checked against what the caller expected before the transport exists.
 */
#include "zvm_p2p/session.hpp"

#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace zvm::p2p {
namespace {

// Any value other than KK is run as XX.
noise::Pattern noise_pattern(HandshakePattern pattern) noexcept {
    return pattern == HandshakePattern::KK ? noise::Pattern::KK : noise::Pattern::XX;
}

// Lets TRY pass Noise failures on as P2PError. The value is moved out, so T may be a move-only
// type such as a handshake state.
template <class T>
P2PResult<T> from_noise(noise::Result<T> result) {
    if (!result) return fail(noise_error(result.error()));
    // A void result has no value to move, so success is returned empty.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace

P2PError noise_error(noise::Error error) {
    return P2PError::noise(FixedText::from_static(noise::error_text(error)));
}

PeerSession::PeerSession(noise::HandshakeState handshake, std::uint64_t session_id,
                         const SocketAddress& remote, const ParticipantId& local_participant, bool responder,
                         HandshakePattern pattern, const Peer& peer)
    : handshake_(std::move(handshake)),
      remote_address_(remote),
      session_id_(session_id),
      local_participant_(local_participant),
      responder_(responder),
      pattern_(pattern),
      expected_remote_static_(peer.expected_remote_static),
      relationship_participant_(peer.relationship_participant) {}

P2PResult<PeerSession> PeerSession::create(std::uint64_t session_id, const SocketAddress& remote,
                                           const noise::Keypair& local_static,
                                           const ParticipantId& local_participant, noise::Role role,
                                           HandshakePattern pattern, const Peer& peer) {
    // Stays empty for XX even when the caller expects a certain key: XX learns the key during the
    // handshake, and promote_to_transport compares it afterwards.
    std::optional<PublicKey> remote_static;
    if (pattern == HandshakePattern::KK) {
        // KK needs the peer's static key before the first message.
        if (!peer.expected_remote_static) return fail(P2PError::relationship_not_accepted());
        remote_static = peer.expected_remote_static;
    }
    auto handshake = TRY(from_noise(noise::HandshakeState::create({.pattern = noise_pattern(pattern),
                                                                   .role = role,
                                                                   .local_static = local_static,
                                                                   .remote_static = remote_static})));
    return PeerSession(std::move(handshake), session_id, remote, local_participant,
                       role == noise::Role::Responder, pattern, peer);
}

P2PResult<PeerSession> PeerSession::new_responder(std::uint64_t session_id, const SocketAddress& remote,
                                                  const noise::Keypair& local_static,
                                                  const ParticipantId& local_participant,
                                                  HandshakePattern pattern, const Peer& peer) {
    return create(session_id, remote, local_static, local_participant, noise::Role::Responder, pattern, peer);
}

// Sends nothing by itself: the initiator calls write_handshake_message for the first message, then
// passes each answer to read_handshake_message.
P2PResult<PeerSession> PeerSession::new_initiator(std::uint64_t session_id, const SocketAddress& remote,
                                                  const noise::Keypair& local_static,
                                                  const ParticipantId& local_participant,
                                                  HandshakePattern pattern, const Peer& peer) {
    return create(session_id, remote, local_static, local_participant, noise::Role::Initiator, pattern, peer);
}

// True only between the last handshake message and promotion, which empties handshake_.
bool PeerSession::pattern_complete() const noexcept {
    return handshake_ && handshake_->next_step() == noise::Step::Split;
}

// Reads one message, checks the id in it, and returns the reply to send, or nothing when that
// message was the last. An XX responder reads the first message and replies, then reads the third
// and gets nothing; an XX initiator reads the second and its reply completes the pattern. In KK
// the responder's reply is the last message.
P2PResult<std::optional<HandshakeMessage>> PeerSession::read_handshake_message(
    std::span<const std::uint8_t> message) {
    if (!handshake_) return fail(P2PError::handshake_not_complete());

    // The payload is a participant id or nothing; a longer one does not fit and fails in Noise.
    base::SecretArray<HANDSHAKE_BUFFER_SIZE> payload;
    const std::size_t length = TRY(from_noise(handshake_->read_message(message, payload.expose_mut())));
    // Counted only once Noise has accepted the message, so one that fails to read does not use up
    // the first-message rule below.
    ++messages_read_;
    const std::string_view text = base::text_view(payload.expose().first(length));

    // The initiator's first XX message travels in the clear, so it must not carry its id.
    if (pattern_ == HandshakePattern::XX && responder_ && messages_read_ == 1) {
        if (!text.empty()) return fail(P2PError::wire_format(TEXT_PARTICIPANT_IN_INITIAL_XX));
    } else {
        // Only the canonical text parses, so anything that is not UTF-8 fails here too.
        const ParticipantId participant = TRY(ParticipantId::parse(text));
        // Checked before any reply is written, so a peer claiming another id gets no answer.
        if (relationship_participant_ && *relationship_participant_ != participant) {
            return fail(P2PError::remote_static_mismatch());
        }
        remote_participant_ = participant;
    }

    if (pattern_complete()) {
        TRY(promote_to_transport());
        return std::nullopt;
    }
    HandshakeMessage reply = TRY(write_handshake_message());
    if (pattern_complete()) TRY(promote_to_transport());  // the reply is dropped on failure
    return reply;
}

P2PResult<HandshakeMessage> PeerSession::write_handshake_message() {
    if (!handshake_) return fail(P2PError::handshake_not_complete());
    // The payload below is a view of these bytes, so they must outlive the write_message call.
    const auto id_text = local_participant_.text();
    // Everyone sends their id in every message, except an XX initiator in its first, clear one.
    const bool send_id = responder_ || pattern_ == HandshakePattern::KK || messages_written_ != 0;
    const auto payload = send_id ? base::byte_view(std::string_view(id_text.data(), id_text.size()))
                                 : std::span<const std::uint8_t>();
    HandshakeMessage message;
    message.size_ = TRY(from_noise(handshake_->write_message(payload, message.buffer_)));
    // An XX initiator writes its first message at count 0, without an id, and its second at count
    // 1, with one. A failed write leaves the count as it was.
    ++messages_written_;
    return message;
}

// Ends the handshake in one of two ways: with a transport, or with neither state, after which
// every handshake and packet call returns handshake_not_complete. A failed promotion therefore
// cannot be retried on the same session.
P2PResult<void> PeerSession::promote_to_transport() {
    if (!handshake_) return fail(P2PError::handshake_not_complete());
    // The handshake leaves the session whatever happens below.
    noise::HandshakeState handshake = std::move(*handshake_);
    handshake_.reset();

    // A reference into the local handshake, so the key must be compared before the split moves it
    // away.
    const std::optional<PublicKey>& proven = handshake.remote_static();
    if (!proven) return fail(P2PError::remote_static_mismatch());
    if (expected_remote_static_ && *expected_remote_static_ != *proven) {
        return fail(P2PError::remote_static_mismatch());
    }
    if (!remote_participant_) return fail(P2PError::remote_static_mismatch());
    if (relationship_participant_ && *relationship_participant_ != *remote_participant_) {
        return fail(P2PError::remote_static_mismatch());
    }
    auto transport = TRY(from_noise(handshake.split_stateless()));
    // split_stateless moved the proven key into the transport state.
    remote_static_ = transport.remote_static();
    // Set last, so a session that can carry packets has passed every check above.
    transport_.emplace(std::move(transport));
    return {};
}

// Changes nothing in the session, so the same packet decrypts again each time; refusing repeats is
// left to the caller. A ciphertext of NOISE_TAG_SIZE + 100 bytes gives 100 bytes of plaintext.
P2PResult<base::SecretBytes> PeerSession::decrypt_on_channel(std::uint8_t channel, std::uint64_t nonce,
                                                             std::span<const std::uint8_t> ciphertext) const {
    if (!transport_) return fail(P2PError::handshake_not_complete());
    // Shorter than the tag: an empty buffer, and Noise reports the bad length. Noise writes every
    // byte, or wipes them on failure.
    base::SecretBytes plaintext(ciphertext.size() > NOISE_TAG_SIZE ? ciphertext.size() - NOISE_TAG_SIZE : 0,
                                base::SecretBytes::for_overwrite);
    TRY(from_noise(
        transport_->read_message(channel_nonce(channel, nonce), ciphertext, plaintext.expose_mut())));
    return plaintext;
}

// Keeps no nonce counter: the caller must not use a channel and nonce pair twice, since repeating
// a nonce under one key breaks the encryption. Returns the length Noise reports for what it wrote
// to `out`.
P2PResult<std::size_t> PeerSession::encrypt_on_channel(std::uint8_t channel, std::uint64_t nonce,
                                                       std::span<const std::uint8_t> plaintext,
                                                       std::span<std::uint8_t> out) const {
    if (!transport_) return fail(P2PError::handshake_not_complete());
    return from_noise(transport_->write_message(channel_nonce(channel, nonce), plaintext, out));
}

}  // namespace zvm::p2p
