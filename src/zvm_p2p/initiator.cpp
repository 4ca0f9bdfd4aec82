/*
 * Drives the initiating side of a Noise handshake over a connected UDP socket, then sends
 * encrypted data packets through the resulting session. Each attempt in connect builds a new
 * PeerSession, sends its first message and passes incoming datagrams through reply_message until
 * the handshake completes or time runs out. An Initiator exists only once its session is
 * established, so send needs no state check. Send assembles header and ciphertext in one member
 * buffer, which successive calls overwrite.
 */
#include "zvm_p2p/initiator.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/os_random.hpp"
#include "base/result.hpp"
#include "zvm_p2p/byte_order.hpp"

namespace zvm::p2p {
namespace {

using Clock = std::chrono::steady_clock;

// A random id with the top bit set, so the lower ids of later attempts never wrap.
P2PResult<std::uint64_t> random_session_id() {
    std::array<std::uint8_t, sizeof(std::uint64_t)> random;
    if (!base::fill_os_random(random)) return fail(P2PError::io_errno(errno));
    return bytes::load_le<std::uint64_t>(random.data()) | (std::uint64_t{1} << 63);
}

// The Noise message of a datagram that is the responder's handshake reply in this session;
// nothing for anything else (stray or stale packets are ignored, not fatal).
std::optional<std::span<const std::uint8_t>> reply_message(std::span<const std::uint8_t> datagram,
                                                           std::uint64_t session_id, HandshakePattern pattern,
                                                           const std::optional<PublicKey>& identity) {
    const auto packet = decode_header(datagram);
    // A late answer to an earlier attempt carries that attempt's higher id and is dropped here,
    // because the session that could read it is gone.
    if (!packet || packet->msg_type != MsgType::Handshake || packet->session_id != session_id) {
        return std::nullopt;
    }
    const auto envelope = decode_handshake(packet->body);
    if (!envelope || envelope->pattern != pattern) return std::nullopt;
    // A KK responder echoes the initiator's key.
    if (identity && envelope->identity != *identity) return std::nullopt;
    // This is a view, not a copy, so the caller must use it before receiving into the same buffer
    // again.
    return envelope->message;
}

}  // namespace

P2PResult<Initiator> Initiator::connect(const SocketAddress& responder, const SessionIdentity& identity,
                                        const ParticipantId& local_participant,
                                        const InitiatorOptions& options) {
    const auto keypair = noise::Keypair::from_private(identity.private_key().expose());
    if (!keypair) return fail(P2PError::invalid_session_identity());
    UdpSocket socket = TRY(UdpSocket::connect(responder));
    std::uint64_t session_id = options.session_id ? *options.session_id : TRY(random_session_id());
    const PeerSession::Peer peer{.expected_remote_static = options.responder_static,
                                 .relationship_participant = options.responder_participant};
    // The envelope of a KK session names the initiator's static key; XX envelopes name none.
    const std::optional<PublicKey> envelope_identity =
        options.pattern == HandshakePattern::KK ? std::optional(keypair->public_key()) : std::nullopt;
    const unsigned attempts = std::max(1u, options.attempts);
    std::array<std::uint8_t, MAX_DATAGRAM_SIZE> buffer;

    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        // A Noise state that has written its first message cannot be rewound, so a retry needs a
        // new session under its own id.
        PeerSession session = TRY(PeerSession::new_initiator(session_id, responder, *keypair,
                                                             local_participant, options.pattern, peer));
        const HandshakeMessage first = TRY(session.write_handshake_message());
        TRY(send_handshake(socket, nullptr, session_id, options.pattern, envelope_identity, first.bytes()));
        // The deadline is fixed once per attempt, so stray packets cannot prolong it: with a 1000
        // ms timeout, a stray at 700 ms leaves 300 ms for the next receive.
        const auto deadline = Clock::now() + options.timeout;
        while (session.handshaking()) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            TRY(socket.set_read_timeout(left));
            const auto datagram = TRY(socket.receive(buffer));
            if (!datagram) break;
            const auto message = reply_message(std::span(buffer).first(datagram->size), session_id,
                                               options.pattern, envelope_identity);
            if (!message) continue;
            auto reply = session.read_handshake_message(*message);
            // Done before the error check, since a failed read may already have learnt the
            // participant.
            if (options.responder_named && session.remote_participant())
                *options.responder_named = session.remote_participant();
            if (!reply) {
                // Not readable in this handshake (the state is unchanged): a stray, keep waiting.
                if (reply.error().kind() == P2PError::Kind::Noise && session.handshaking()) continue;
                // Any other failure ends connect at once, leaving the remaining attempts unused.
                return fail(std::move(reply).error());
            }
            // XX has a third message to send here; KK is complete after two, so there is nothing
            // to send.
            if (*reply) {
                TRY(send_handshake(socket, nullptr, session_id, options.pattern, envelope_identity,
                                   (*reply)->bytes()));
            }
        }
        if (session.established()) return Initiator(std::move(socket), std::move(session), attempt);
        // Stops at zero instead of wrapping to the highest id: a caller's id of 1 with three
        // attempts gives 1, 0, 0.
        session_id = session_id == 0 ? 0 : session_id - 1;
    }
    return fail(P2PError::io_errno(ETIMEDOUT));
}

P2PResult<void> Initiator::send(std::uint8_t channel, std::uint64_t nonce,
                                std::span<const std::uint8_t> plaintext) {
    // At the limit the packet fills the buffer exactly: 18 header + 1466 plaintext + 16 tag = 1500
    // bytes.
    if (plaintext.size() > MAX_DATA_PLAINTEXT_SIZE) return fail(P2PError::message_too_large());
    // The header carries all 64 nonce bits although encryption uses the low 56, so 5 and 2^56 + 5
    // on one channel share a Noise nonce.
    const auto header = encode_header(MsgType::Data, session_id(), channel, nonce);
    std::copy(header.begin(), header.end(), datagram_.begin());
    // The ciphertext goes straight behind the header; if encryption fails, nothing is sent.
    const std::size_t length = TRY(session_.encrypt_on_channel(
        channel, nonce, plaintext, std::span(datagram_).subspan(PACKET_HEADER_SIZE)));
    return socket_.send(nullptr, std::span(datagram_).first(PACKET_HEADER_SIZE + length));
}

P2PResult<void> Initiator::send_raw(std::span<const std::uint8_t> datagram) {
    return socket_.send(nullptr, datagram);
}

}  // namespace zvm::p2p
