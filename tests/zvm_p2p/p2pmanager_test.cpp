/*
 * Plays the remote side of a P2PManager by hand over loopback and checks what receive calls
 * return, what is sent back and what the session table holds. RawPeer is the socket and Client the
 * initiator's half of a session; the fixture's open() and connect() carry them through a handshake
 * with its manager. In general a test sends one datagram and then takes one step() for it. KK
 * handshakes also need a record in the shared lookup table, which accept() writes. Timeouts, table
 * limits and failing sends are set before the traffic they concern.
 */
#include "zvm_p2p/p2pmanager.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.hpp"
#include "support/p2p.hpp"

namespace zvm::p2p {
namespace {

using test::Bytes;
using test::copy_of;
using test::handshake_packet;
using test::RawPeer;
using test::text_bytes;
using namespace std::chrono_literals;

using Step = P2PResult<std::optional<P2PEvent>>;

// A step has three outcomes: an error, success with nothing to hand out, and success with an
// event. The middle one is required here, which is what a handled handshake message gives as well
// as a timeout. The ASSERT leaves just this helper, so the calling test goes on.
void expect_nothing(const Step& step) {
    ASSERT_TRUE(step.has_value()) << step.error();
    EXPECT_FALSE(step->has_value());
}

// Fails unless the step returned `error`; with `display`, also checks its display form.
void expect_error(const Step& step, const P2PError& error, std::string_view display = {}) {
    // error() may be read only when the step holds no value, so the ASSERT has to return first.
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error(), error);
    if (!display.empty()) {
        EXPECT_EQ(step.error().to_string(), display);
    }
}

// Takes the step by value so that the message can be moved out of it. When there is no message it
// records a failure and returns an empty one, so callers can chain on the result; ASSERT cannot be
// used in a function that returns a value.
ReceivedMessage expect_message(Step step) {
    EXPECT_TRUE(step.has_value()) << step.error();
    if (!step || !*step || !std::holds_alternative<ReceivedMessage>(**step)) {
        ADD_FAILURE() << "no message";
        return {};
    }
    return std::get<ReceivedMessage>(std::move(**step));
}

Bytes id_bytes(const ParticipantId& id) {
    const auto text = id.text();
    return Bytes(text.begin(), text.end());
}

// A peer that opens sessions: its static key, participant and initiator session.
struct Client {
    // Made afresh for each Client, so two Clients are different peers even when they share a
    // socket or a session id.
    noise::Keypair static_key = noise::Keypair::generate().value();
    ParticipantId id = test::random_participant();
    // Empty until start() is called; envelope_identity() and packet() dereference it without a
    // check.
    std::optional<PeerSession> session;

    // Any earlier session is replaced, which is how one Client makes a second attempt with the
    // same key and participant. The reference points into the optional and is good until the next
    // start().
    PeerSession& start(std::uint64_t session_id, HandshakePattern pattern, const SocketAddress& responder,
                       const std::optional<PublicKey>& responder_static = std::nullopt) {
        session = PeerSession::new_initiator(session_id, responder, static_key, id, pattern,
                                             {.expected_remote_static = responder_static})
                      .value();
        return *session;
    }
    // The identity its envelopes carry: its static key for KK, none for XX.
    [[nodiscard]] std::optional<PublicKey> envelope_identity() const {
        return session->pattern() == HandshakePattern::KK ? std::optional(static_key.public_key())
                                                          : std::nullopt;
    }
    // Envelope and header are taken from the current session, so a message has to be packed before
    // start() is called again.
    [[nodiscard]] Bytes packet(const HandshakeMessage& message) const {
        return handshake_packet(session->session_id(), session->pattern(), envelope_identity(),
                                message.bytes());
    }
};

// A reply datagram from the manager: checks the header and envelope, returns the Noise message.
Bytes reply_message(const Bytes& datagram, std::uint64_t session_id, HandshakePattern pattern,
                    const std::optional<PublicKey>& identity) {
    const auto packet = decode_header(datagram).value();
    EXPECT_EQ(packet.msg_type, MsgType::Handshake);
    EXPECT_EQ(packet.session_id, session_id);
    EXPECT_EQ(packet.channel, 0);
    EXPECT_EQ(packet.nonce, 0u);
    const auto envelope = decode_handshake(packet.body).value();
    EXPECT_EQ(envelope.pattern, pattern);
    // Without an identity the envelope's key field is expected to be zero.
    EXPECT_EQ(envelope.identity, identity.value_or(PublicKey{}));
    return copy_of(envelope.message);
}

// Every case runs twice: with the manager reading its socket itself, and with the socket drained on
// a thread of its own (the Connector's way), which must not change what any receive call yields.
class P2PManagerTest : public testing::TestWithParam<bool> {
protected:
    // Makes the table first and passes it on, so that the fixture and the manager share one lookup
    // and a test can change its records while the manager is running.
    P2PManagerTest() : P2PManagerTest(std::make_shared<test::TableLookup>()) {}
    explicit P2PManagerTest(std::shared_ptr<test::TableLookup> table)
        : lookup(std::move(table)),
          manager(P2PManager::with_relationship_lookup(test::loopback4(), connector_id,
                                                       test::random_identity(), lookup)
                      .value()),
          address(manager.local_addr().value()) {
        if (GetParam()) {
            EXPECT_TRUE(manager.receive_on_own_thread());
        }
    }

    // One receive step. Loopback delivers at once, so a datagram sent before is always waiting.
    Step step() { return manager.recv_event_timeout(1s); }

    // Sends the client's first message from `peer` and returns the reply's Noise message.
    Bytes open(RawPeer& peer, Client& client, std::uint64_t session_id,
               HandshakePattern pattern = HandshakePattern::XX) {
        // write_handshake_message() gives message 1 for both patterns; the manager's public key
        // goes in just for KK, which has to know it beforehand.
        const auto first =
            client.start(session_id, pattern, address, kk_key(pattern)).write_handshake_message().value();
        peer.send(address, client.packet(first));
        // Handling message 1 includes sending the reply, so the reply can be collected as soon as
        // the step is over. The step itself hands out nothing.
        expect_nothing(step());
        const auto datagram = peer.receive();
        EXPECT_TRUE(datagram.has_value());
        if (!datagram) return {};
        // In a KK reply the envelope names the client's key, as in the request, and not the
        // manager's own.
        return reply_message(*datagram, session_id, pattern, client.envelope_identity());
    }

    // A whole handshake; afterwards both sides are established.
    void connect(RawPeer& peer, Client& client, std::uint64_t session_id,
                 HandshakePattern pattern = HandshakePattern::XX) {
        // XX has three messages and KK two. Reading message 2 therefore yields a third message to
        // send for XX and nothing for KK, where both sides are already done. A failed ASSERT in
        // here returns to the caller, not out of the test.
        const Bytes second = open(peer, client, session_id, pattern);
        const auto third = client.session->read_handshake_message(second);
        ASSERT_TRUE(third.has_value()) << third.error();
        if (*third) {
            peer.send(address, client.packet(**third));
            expect_nothing(step());
        }
        ASSERT_TRUE(client.session->established());
        ASSERT_NE(manager.session(session_id), nullptr);
        ASSERT_TRUE(manager.session(session_id)->established());
    }

    [[nodiscard]] std::optional<PublicKey> kk_key(HandshakePattern pattern) const {
        return pattern == HandshakePattern::KK ? std::optional(manager.public_key()) : std::nullopt;
    }

    // Lets the lookup know the client as an accepted peer.
    void accept(const Client& client) {
        // Keyed by the static key that the envelope of a KK handshake names. The record has to
        // repeat that key, name the client's participant and be accepted; KKRefusalsOfTheLookup
        // breaks these one at a time.
        lookup->records.insert_or_assign(
            client.static_key.public_key(),
            RelationshipRecord{
                .participant = client.id, .remote_static = client.static_key.public_key(), .accepted = true});
    }

    // Members are initialised in the order declared here: the manager is built from connector_id
    // and lookup, and address is read from the manager, so these four must keep their order.
    ParticipantId connector_id = test::random_participant();
    std::shared_ptr<test::TableLookup> lookup;
    P2PManager manager;
    SocketAddress address;
    RawPeer a;
    RawPeer b;
};

// address is what local_addr() reported after binding, so a zero port would mean that the port
// picked by the system was not read back.
TEST_P(P2PManagerTest, BindsWhereAskedAndReportsThePortChosen) {
    EXPECT_EQ(address.family(), SocketAddress::Family::V4);
    EXPECT_EQ(address.address_bytes()[0], 127);
    EXPECT_NE(address.port(), 0);
    EXPECT_EQ(manager.participant_id(), connector_id);
    EXPECT_EQ(manager.session_count(), 0u);
}

TEST(P2PManager, CreationFailuresAreIo) {
    // Has to live through the loop, as its socket is what keeps the port in use.
    const auto taken =
        P2PManager::create(test::loopback4(), test::random_participant(), test::random_identity()).value();
    const SocketAddress in_use = taken.local_addr().value();
    struct Row {
        const char* name;
        SocketAddress bind;
        int error_number;
    };
    // The second address belongs to a block reserved for documentation, so no interface of the
    // machine should have it.
    const std::vector<Row> rows = {
        {"port in use", in_use, EADDRINUSE},
        {"address not on this machine", SocketAddress::v4({192, 0, 2, 1}, 0), EADDRNOTAVAIL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto manager =
            P2PManager::create(row.bind, test::random_participant(), test::random_identity());
        ASSERT_FALSE(manager.has_value());
        EXPECT_EQ(manager.error(), P2PError::io_errno(row.error_number));
        EXPECT_EQ(manager.error().to_string(), std::string(DISPLAY_IO) + std::strerror(row.error_number));
    }
}

TEST_P(P2PManagerTest, NothingWaitingReturnsNothingAfterTheTimeout) {
    // The lengths go down and then up: if the 5 ms wait stayed in force, the 30 ms one would end
    // too early. One millisecond of slack allows for timer rounding.
    for (const auto timeout : {20ms, 5ms, 30ms}) {
        const auto start = std::chrono::steady_clock::now();
        expect_nothing(manager.recv_event_timeout(timeout));
        EXPECT_GE(std::chrono::steady_clock::now() - start, timeout - 1ms);
    }
    expect_nothing(manager.recv_timeout(5ms));
}

TEST_P(P2PManagerTest, ZeroOrNegativeTimeoutIsRefused) {
    for (const std::chrono::nanoseconds timeout :
         {std::chrono::nanoseconds(0ns), std::chrono::nanoseconds(-1ms)}) {
        const auto result = manager.recv_event_timeout(timeout);
        expect_error(result, P2PError::io_errno(EINVAL));
    }
    // A timeout below the socket's resolution still waits and returns.
    expect_nothing(manager.recv_event_timeout(1ns));

    // The timeout is refused even when a datagram already taken from the socket is waiting.
    for (std::uint8_t i = 1; i <= 2; ++i)
        a.send(address, encode_packet(MsgType::Discovery, 0, 0, 0, Bytes{i}));
    const auto first = step();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(std::get<Discovery>(**first).payload, Bytes{1});
    // With a receive thread the second datagram may be queued already, yet the refusal comes first
    // and takes nothing from the queue: the next step still returns payload 2.
    expect_error(manager.recv_event_timeout(0ns), P2PError::io_errno(EINVAL));
    const auto second = step();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(std::get<Discovery>(**second).payload, Bytes{2});
}

TEST_P(P2PManagerTest, MalformedDatagramsAreWireFormatErrors) {
    struct Row {
        const char* name;
        Bytes datagram;
        std::string_view text;
    };
    // The magic, version 1 and pattern byte 0 for XX. The row that adds 33 bytes of 1 gets past
    // the version check and fails on its identity, which has to be zero for XX.
    const Bytes envelope_prefix = test::concat(text_bytes("ZVHS"), Bytes{1, 0});
    // The rows go from the header through the handshake envelope to discovery. 17 bytes is one
    // less than the header's 1 + 8 + 1 + 8 for type, session id, channel and nonce.
    const std::vector<Row> rows = {
        {"empty datagram", {}, TEXT_HEADER_TOO_SHORT},
        {"17 bytes", Bytes(17, 0), TEXT_HEADER_TOO_SHORT},
        {"msg_type 3", Bytes(40, 3), TEXT_INVALID_MSG_TYPE},
        {"handshake body too short", encode_packet(MsgType::Handshake, 1, 0, 0, Bytes(38, 0)),
         TEXT_INVALID_HANDSHAKE_ENVELOPE},
        {"handshake version 2",
         encode_packet(MsgType::Handshake, 1, 0, 0, test::concat(text_bytes("ZVHS"), Bytes(35, 2))),
         TEXT_INVALID_HANDSHAKE_ENVELOPE},
        {"XX with an identity",
         encode_packet(MsgType::Handshake, 1, 0, 0, test::concat(envelope_prefix, Bytes(33, 1))),
         TEXT_INVALID_PATTERN_SELECTOR},
        {"discovery without a body", encode_packet(MsgType::Discovery, 0, 0, 0, {}), TEXT_INVALID_DISCOVERY},
        {"discovery on a session", encode_packet(MsgType::Discovery, 1, 0, 0, Bytes(4, 1)),
         TEXT_INVALID_DISCOVERY},
        {"discovery of 1025 bytes", encode_packet(MsgType::Discovery, 0, 0, 0, Bytes(1025, 1)),
         TEXT_INVALID_DISCOVERY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        a.send(address, row.datagram);
        const auto result = step();
        expect_error(result, P2PError::wire_format(FixedText::from_static(row.text)),
                     std::string(DISPLAY_WIRE_FORMAT) + std::string(row.text));
    }
    EXPECT_EQ(manager.session_count(), 0u);
    EXPECT_FALSE(a.receive(20ms).has_value());  // nothing is ever answered
}

TEST_P(P2PManagerTest, DiscoveryIsHandedOutOnlyByTheEventCall) {
    const Bytes payload = text_bytes("who is there");
    a.send(address, encode_packet(MsgType::Discovery, 0, 0, 0, payload));
    const auto event = step();
    ASSERT_TRUE(event.has_value() && event->has_value());
    const auto& discovery = std::get<Discovery>(**event);
    EXPECT_EQ(discovery.payload, payload);
    EXPECT_EQ(discovery.from, a.address());

    // The largest payload allowed, to show that recv_timeout() passes over a valid discovery
    // without an error.
    a.send(address, encode_packet(MsgType::Discovery, 0, 0, 0, Bytes(MAX_DISCOVERY_PAYLOAD_SIZE, 7)));
    const auto message = manager.recv_timeout(1s);
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_FALSE(message->has_value());
    // The discovery was consumed: nothing is left waiting.
    expect_nothing(manager.recv_event_timeout(5ms));
}

// Goes through the handshake by hand instead of calling connect(), to look at both sides between
// the messages.
TEST_P(P2PManagerTest, XXHandshakeThenData) {
    Client client;
    const Bytes second = open(a, client, 10);
    // Stored after message 1, still handshaking, indexed under the peer's address.
    ASSERT_NE(manager.session(10), nullptr);
    EXPECT_TRUE(manager.session(10)->handshaking());
    EXPECT_EQ(manager.session_for_address(a.address()), 10u);

    // Message 2 already proves the manager's participant and key to the client, while the manager
    // learns the client's from message 3.
    const auto third = client.session->read_handshake_message(second);
    ASSERT_TRUE(third.has_value() && third->has_value());
    EXPECT_EQ(client.session->remote_participant(), connector_id);
    EXPECT_EQ(client.session->remote_static(), manager.public_key());
    a.send(address, client.packet(**third));
    expect_nothing(step());
    EXPECT_FALSE(a.receive(20ms).has_value());  // message 3 gets no answer
    const PeerSession* session = manager.session(10);
    ASSERT_TRUE(session->established());
    EXPECT_EQ(session->remote_participant(), client.id);
    EXPECT_EQ(session->remote_static(), client.static_key.public_key());

    const Bytes plaintext = text_bytes("hello on channel 0");
    a.send(address, test::data_packet(*client.session, 0, 41, plaintext));
    const auto message = expect_message(step());
    EXPECT_EQ(message.session_id, 10u);
    EXPECT_EQ(message.channel, 0);
    EXPECT_EQ(message.from, a.address());
    EXPECT_EQ(copy_of(message.payload.expose()), plaintext);
    // The first packet need not start at nonce 0: 41 is accepted and recorded.
    EXPECT_EQ(manager.session(10)->channels().get(0)->last_nonce, 41u);
}

TEST_P(P2PManagerTest, UnknownChannelsAreDeliveredButNotRecorded) {
    Client client;
    connect(a, client, 10);
    for (const std::uint8_t channel : {std::uint8_t{3}, std::uint8_t{255}}) {
        a.send(address, test::data_packet(*client.session, channel, 5, text_bytes("side channel")));
        const auto message = expect_message(step());
        EXPECT_EQ(message.channel, channel);
        EXPECT_EQ(manager.session(10)->channels().get(channel), nullptr);
    }
    // Channel 0 has an entry as soon as the session is up, so get(0) can be dereferenced; its
    // nonce stays unset until a packet comes on that channel.
    EXPECT_EQ(manager.session(10)->channels().get(0)->last_nonce, std::nullopt);
}

TEST_P(P2PManagerTest, DataForAnUnknownSessionIsNoSuchSession) {
    a.send(address, encode_packet(MsgType::Data, 99, 0, 0, Bytes(32, 0)));
    const auto result = step();
    expect_error(result, P2PError::no_such_session(), "No such session");
}

TEST_P(P2PManagerTest, DataForAHandshakingSessionIsDroppedBeforeDecrypting) {
    Client client;
    static_cast<void>(open(a, client, 10));
    // Forty zero bytes would not authenticate, so an attempt to decrypt them would show as a Noise
    // error. An empty result means the packet was dropped on the session's state alone.
    a.send(address, encode_packet(MsgType::Data, 10, 0, 3, Bytes(40, 0)));
    expect_nothing(step());
    const PeerSession* session = manager.session(10);
    EXPECT_TRUE(session->handshaking());
    EXPECT_EQ(session->messages_read(), 1);
    EXPECT_EQ(session->channels().get(0)->last_nonce, std::nullopt);
}

// A packet that fails authentication must leave the session as it was, the channel's bookkeeping
// included; the next genuine packet decrypts.
TEST_P(P2PManagerTest, ForgedDataIsANoiseErrorAndChangesNothing) {
    Client client;
    connect(a, client, 10);
    // Sets a known state to compare with: last nonce 7 and its time of activity.
    a.send(address, test::data_packet(*client.session, 0, 7, text_bytes("genuine")));
    static_cast<void>(expect_message(step()));
    ASSERT_EQ(manager.session(10)->channels().get(0)->last_nonce, 7u);
    const auto activity = manager.session(10)->channels().get(0)->last_activity;

    Bytes forged = test::data_packet(*client.session, 0, 8, text_bytes("forged"));
    // The tag is at the end of the packet, so one changed bit in the last byte breaks
    // authentication and nothing else.
    forged.back() ^= 0x80;
    struct Row {
        const char* name;
        Bytes datagram;
    };
    // The nonces 1000 and 1001 are far above 7: had either been recorded before the check,
    // last_nonce would show it.
    const std::vector<Row> rows = {
        {"flipped tag bit", forged},
        {"random body under a new nonce", encode_packet(MsgType::Data, 10, 0, 1000, Bytes(48, 0x5a))},
        {"shorter than the tag", encode_packet(MsgType::Data, 10, 0, 1001, Bytes(15, 0))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Data is matched to its session by id, so a packet from b still reaches session 10 and
        // its keys.
        b.send(address, row.datagram);
        const auto result = step();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), P2PError::Kind::Noise);
        EXPECT_EQ(manager.session(10)->channels().get(0)->last_nonce, 7u);
        EXPECT_EQ(manager.session(10)->channels().get(0)->last_activity, activity);
    }
    a.send(address, test::data_packet(*client.session, 0, 9, text_bytes("still here")));
    EXPECT_EQ(copy_of(expect_message(step()).payload.expose()), text_bytes("still here"));
    EXPECT_EQ(manager.session(10)->channels().get(0)->last_nonce, 9u);
}

TEST_P(P2PManagerTest, DataFromAnotherAddressIsAcceptedAndNamesTheSessionAddress) {
    Client client;
    connect(a, client, 10);
    b.send(address, test::data_packet(*client.session, 0, 1, text_bytes("roaming")));
    const auto message = expect_message(step());
    // from is the address the session was opened from, not the sender of this packet, so one
    // packet from elsewhere does not move the peer.
    EXPECT_EQ(message.from, a.address());
    EXPECT_EQ(copy_of(message.payload.expose()), text_bytes("roaming"));
}

TEST_P(P2PManagerTest, DatagramsAreReadOnlyUpTo1500Bytes) {
    Client client;
    connect(a, client, 10);
    // 1500 less 18 bytes of header and 16 of tag leaves 1466 bytes of plaintext, so the datagram
    // just fits.
    const Bytes largest(MAX_DATAGRAM_SIZE - PACKET_HEADER_SIZE - NOISE_TAG_SIZE, 0x11);
    const Bytes datagram = test::data_packet(*client.session, 0, 1, largest);
    ASSERT_EQ(datagram.size(), MAX_DATAGRAM_SIZE);
    a.send(address, datagram);
    EXPECT_EQ(copy_of(expect_message(step()).payload.expose()), largest);

    // One byte more and the tag is cut off: it cannot authenticate.
    a.send(address, test::data_packet(*client.session, 0, 2, Bytes(largest.size() + 1, 0x11)));
    const auto result = step();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), P2PError::noise(noise::kDecryptFailedText));
}

TEST_P(P2PManagerTest, HandshakeForAnExistingSessionFromAnotherAddressIsRefused) {
    Client client;
    const Bytes second = open(a, client, 10);
    // The third message is made once and sent twice. The refusal must come before the session
    // reads it, or the later genuine copy would find the handshake already moved on.
    const auto third = client.session->read_handshake_message(second).value();
    b.send(address, client.packet(*third));
    const auto result = step();
    expect_error(result, P2PError::other(std::string(TEXT_UNEXPECTED_HANDSHAKE_ADDRESS)),
                 "Handshake packet from unexpected address");
    ASSERT_NE(manager.session(10), nullptr);
    EXPECT_TRUE(manager.session(10)->handshaking());

    // Another peer that picked the same session id for its own first message is refused the same way.
    Client other;
    // The id is in use by the session from a, so the address check refuses this one before its
    // contents matter.
    static_cast<void>(other.start(10, HandshakePattern::XX, address));
    b.send(address, other.packet(other.session->write_handshake_message().value()));
    expect_error(step(), P2PError::other(std::string(TEXT_UNEXPECTED_HANDSHAKE_ADDRESS)));

    // The genuine third message still completes the session.
    a.send(address, client.packet(*third));
    expect_nothing(step());
    EXPECT_TRUE(manager.session(10)->established());
}

TEST_P(P2PManagerTest, LowerSessionIdFromTheSameAddressWinsWhileHandshaking) {
    Client first;
    static_cast<void>(open(a, first, 10));

    // A higher id from the same address is ignored: no reply, nothing stored.
    Client higher;
    // 20 is above 10, so the unfinished session 10 keeps the address; 5, tried next, is below it
    // and takes over. The count of 1 after that shows session 10 was replaced, not joined.
    static_cast<void>(higher.start(20, HandshakePattern::XX, address));
    a.send(address, higher.packet(higher.session->write_handshake_message().value()));
    expect_nothing(step());
    EXPECT_FALSE(a.receive(20ms).has_value());
    EXPECT_EQ(manager.session(20), nullptr);
    EXPECT_NE(manager.session(10), nullptr);

    // A lower one replaces session 10.
    Client lower;
    static_cast<void>(open(a, lower, 5));
    EXPECT_EQ(manager.session(10), nullptr);
    EXPECT_NE(manager.session(5), nullptr);
    EXPECT_EQ(manager.session_for_address(a.address()), 5u);
    EXPECT_EQ(manager.session_count(), 1u);

    // The rule is per address: a higher id from another address opens its own session.
    Client other_address;
    connect(b, other_address, 30);
    EXPECT_EQ(manager.session_count(), 2u);
}

// A peer that comes back from a recycled source port draws a new random id, often a higher one. The
// session established from that port long ago must not shut it out, and must not be ended by a
// first message that anyone can forge: the new session replaces it once its handshake completes.
TEST_P(P2PManagerTest, ANewHandshakeOnAnEstablishedAddressReplacesTheSessionOnlyWhenComplete) {
    // One id above the old session's 10 and one below: the lower-id rule for unfinished handshakes
    // must not apply to an established session.
    for (const std::uint64_t new_id : {std::uint64_t{20}, std::uint64_t{5}}) {
        SCOPED_TRACE(new_id);
        // A new socket each round gives a new address, and id 10 is free again because the
        // previous round ended with its session replaced.
        RawPeer peer;
        Client old_client;
        connect(peer, old_client, 10);

        Client returning;
        const Bytes second = open(peer, returning, new_id);  // answered, whatever the id
        ASSERT_NE(manager.session(new_id), nullptr);
        EXPECT_TRUE(manager.session(new_id)->handshaking());
        // Until then the old session keeps working.
        peer.send(address, test::data_packet(*old_client.session, 0, 1, text_bytes("old")));
        EXPECT_EQ(expect_message(step()).session_id, 10u);

        const auto third = returning.session->read_handshake_message(second);
        ASSERT_TRUE(third.has_value() && third->has_value());
        peer.send(address, returning.packet(**third));
        expect_nothing(step());
        EXPECT_TRUE(manager.session(new_id)->established());
        EXPECT_EQ(manager.session(10), nullptr);
        EXPECT_EQ(manager.session_for_address(peer.address()), new_id);
        peer.send(address, test::data_packet(*old_client.session, 0, 2, text_bytes("late")));
        expect_error(step(), P2PError::no_such_session());
        peer.send(address, test::data_packet(*returning.session, 0, 1, text_bytes("new")));
        EXPECT_EQ(expect_message(step()).session_id, new_id);
        manager.remove_session(new_id);
    }
}

TEST_P(P2PManagerTest, AFirstMessageThatNeverCompletesLeavesTheEstablishedSessionAlone) {
    // Only the handshake timeout is set; the limits not named take their default values.
    manager.set_session_limits({.handshake_timeout = 100ms});
    Client genuine;
    connect(a, genuine, 10);
    // Anyone can send a first XX message from the peer's address (it carries no key).
    Client forger;
    // The forged id 1 is lower than 10 and still does not displace the established session.
    static_cast<void>(open(a, forger, 1));
    EXPECT_NE(manager.session(10), nullptr);
    std::this_thread::sleep_for(150ms);
    // Nothing is waiting; the call gives the manager the chance to drop session 1, by now 50 ms
    // past its 100 ms limit.
    expect_nothing(manager.recv_event_timeout(1ms));
    EXPECT_EQ(manager.session(1), nullptr);  // expired unfinished
    a.send(address, test::data_packet(*genuine.session, 0, 1, text_bytes("still mine")));
    EXPECT_EQ(expect_message(step()).session_id, 10u);
    EXPECT_EQ(manager.session_for_address(a.address()), 10u);
}

TEST_P(P2PManagerTest, SessionsExpire) {
    // The loop below takes at least 8 times 100 ms, so 800 ms. That is twice the idle timeout,
    // though the gaps between packets are about 100 ms, and four times the handshake timeout, so
    // session 7 expires during the loop.
    manager.set_session_limits({.handshake_timeout = 200ms, .idle_timeout = 400ms});
    // Collects the ids in the order the handler is called, so a repeated or missing call shows as
    // well.
    std::vector<std::uint64_t> ended;
    manager.set_session_end_handler([&](std::uint64_t id) { ended.push_back(id); });
    Client handshaking;
    static_cast<void>(open(b, handshaking, 7));
    Client active;
    connect(a, active, 10);

    // Packets keep the established session alive well past its idle timeout; the one that never
    // completed its handshake goes after its own.
    std::uint64_t nonce = 0;
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        a.send(address, test::data_packet(*active.session, 1, ++nonce, text_bytes("tick")));
        EXPECT_EQ(expect_message(step()).session_id, 10u);
    }
    EXPECT_EQ(manager.session(7), nullptr);
    EXPECT_EQ(manager.session_for_address(b.address()), std::nullopt);
    EXPECT_EQ(ended, std::vector<std::uint64_t>{7});

    // Silent for longer than the idle timeout: gone.
    std::this_thread::sleep_for(500ms);
    expect_nothing(manager.recv_event_timeout(1ms));
    EXPECT_EQ(manager.session_count(), 0u);
    EXPECT_EQ(ended, (std::vector<std::uint64_t>{7, 10}));
    a.send(address, test::data_packet(*active.session, 1, ++nonce, text_bytes("too late")));
    expect_error(step(), P2PError::no_such_session());
}

// The waiting call sleeps until a datagram comes or a session falls due, and no longer: each
// session goes at its own deadline, a packet that keeps a session alive moves its deadline, and with
// no session left the call waits for the next datagram however long it takes.
TEST_P(P2PManagerTest, TheWaitingCallSleepsUntilADatagramOrASessionFallsDue) {
    using Clock = std::chrono::steady_clock;
    manager.set_session_limits({.handshake_timeout = 300ms, .idle_timeout = 600ms});
    std::vector<std::uint64_t> ended;
    manager.set_session_end_handler([&](std::uint64_t id) { ended.push_back(id); });
    Client handshaking;
    // Taken before the first message, so the time measured here cannot come out shorter than the
    // manager's own wait.
    const auto opened = Clock::now();
    static_cast<void>(open(b, handshaking, 7));
    Client active;
    connect(a, active, 10);

    // A datagram that is waiting is handled at once.
    a.send(address, test::data_packet(*active.session, 1, 1, text_bytes("now")));
    EXPECT_EQ(expect_message(manager.recv_event_until_due()).session_id, 10u);
    const auto last_packet = Clock::now();

    // Nothing comes: the call returns when the unfinished handshake is due, not before, and not
    // again and again on the way.
    int calls = 0;
    // The 5 s bound ends the loop if the session is not dropped. Up to two calls are allowed, as
    // one may return just short of the deadline; a call that polled would make many more.
    while (manager.session(7) != nullptr && Clock::now() - opened < 5s) {
        expect_nothing(manager.recv_event_until_due());
        ++calls;
    }
    EXPECT_GE(Clock::now() - opened, 300ms);
    EXPECT_LE(calls, 2);
    EXPECT_EQ(ended, std::vector<std::uint64_t>{7});
    ASSERT_NE(manager.session(10), nullptr);

    // The established session goes once it has been silent for its idle timeout.
    calls = 0;
    while (manager.session(10) != nullptr && Clock::now() - last_packet < 5s) {
        expect_nothing(manager.recv_event_until_due());
        ++calls;
    }
    EXPECT_GE(Clock::now() - last_packet, 600ms);
    EXPECT_LE(calls, 2);
    EXPECT_EQ(ended, (std::vector<std::uint64_t>{7, 10}));

    // No session: nothing is due, and the call waits for the datagram that comes later.
    std::thread sender([&] {
        // The delay lets the main thread enter its wait with no session and so no deadline to wake
        // it.
        std::this_thread::sleep_for(200ms);
        a.send(address, encode_packet(MsgType::Discovery, 0, 0, 0, Bytes{9}));
    });
    const auto waited_from = Clock::now();
    const auto event = manager.recv_event_until_due();
    // Joined before the first ASSERT: a return with the thread still joinable would end the
    // program through std::terminate.
    sender.join();
    ASSERT_TRUE(event.has_value() && event->has_value());
    EXPECT_EQ(std::get<Discovery>(**event).payload, Bytes{9});
    // The clock starts after the thread does, so part of its 200 ms may be gone already.
    EXPECT_GE(Clock::now() - waited_from, 190ms);
}

// A full table makes room for every newcomer by pushing out the session idle longest: the oldest
// unfinished handshake, or, with none, the established session whose last authentic packet is the
// oldest. So one peer holding the table cannot lock another out, and the newcomer gets in.
TEST_P(P2PManagerTest, AFullTablePushesOutTheSessionIdleLongest) {
    // established and sending build up the table; pushed_out is the index of the session that the
    // fifth peer's handshake must remove.
    struct Case {
        const char* name;
        std::vector<bool> established;  // the four sessions, in the order they are opened
        std::vector<int> sending;       // established ones that then send a data packet, in order
        int pushed_out;
    };
    // In the third case 0 and 1 send again, which leaves 2 with the oldest packet. In the fourth
    // all send in the order 2, 0, 3, 1, so 2 is again the oldest. In the last, session 1 is the
    // one unfinished handshake and goes.
    const Case cases[] = {
        {"full of handshakes", {false, false, false, false}, {}, 0},
        {"full of established, none sent since", {true, true, true, true}, {}, 0},
        {"full of established, the first ones sent last", {true, true, true, true}, {0, 1}, 2},
        {"full of established, all sent", {true, true, true, true}, {2, 0, 3, 1}, 2},
        {"mixed: a handshake goes before an older established one", {true, false, true, false}, {2, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A manager of its own for each case: the table starts empty and the ids 100 to 104 can be
        // used again.
        P2PManager table =
            P2PManager::create(test::loopback4(), connector_id, test::random_identity()).value();
        if (GetParam()) {
            ASSERT_TRUE(table.receive_on_own_thread());
        }
        table.set_session_limits({.max_sessions = 4});
        std::vector<std::uint64_t> ended;
        table.set_session_end_handler([&](std::uint64_t id) { ended.push_back(id); });
        const SocketAddress to = table.local_addr().value();
        const auto handle = [&] { return table.recv_event_timeout(1s); };
        // Five addresses, so the rules for two sessions from one address play no part.
        RawPeer peers[5];
        Client clients[5];
        // Opens session 100 + i from peers[i]; completes it when `complete`.
        const auto open_on = [&](int i, bool complete) {
            Client& client = clients[i];
            client.start(100 + i, HandshakePattern::XX, to);
            peers[i].send(to, client.packet(client.session->write_handshake_message().value()));
            expect_nothing(handle());
            const auto reply = peers[i].receive();
            ASSERT_TRUE(reply.has_value()) << i;
            // Message 2 stays unanswered, which leaves the session unfinished in the table.
            if (!complete) return;
            const auto third = client.session->read_handshake_message(
                reply_message(*reply, 100 + i, HandshakePattern::XX, {}));
            ASSERT_TRUE(third.has_value() && third->has_value());
            peers[i].send(to, client.packet(**third));
            expect_nothing(handle());
            ASSERT_TRUE(table.session(100 + i)->established());
        };
        for (int i = 0; i < 4; ++i) open_on(i, c.established[static_cast<std::size_t>(i)]);
        // Counts on over all peers, so no session sees the same nonce twice.
        std::uint64_t nonce = 0;
        for (const int i : c.sending) {
            std::this_thread::sleep_for(2ms);  // distinct moments, whatever the clock's grain
            peers[i].send(to, test::data_packet(*clients[i].session, 1, ++nonce, text_bytes("here")));
            EXPECT_EQ(expect_message(handle()).session_id, 100u + i);
        }

        // The newcomer is answered, completes its handshake and delivers.
        open_on(4, true);
        const std::uint64_t gone = 100 + c.pushed_out;
        // Exactly one id: the newcomer's first message makes room, and finishing its handshake
        // must not push out a second session.
        EXPECT_EQ(ended, std::vector<std::uint64_t>{gone});
        EXPECT_EQ(table.session_count(), 4u);
        EXPECT_EQ(table.session(gone), nullptr);
        EXPECT_EQ(table.session_for_address(peers[c.pushed_out].address()), std::nullopt);
        for (int i = 0; i < 4; ++i) {
            if (i != c.pushed_out) {
                EXPECT_NE(table.session(100 + i), nullptr) << i;
            }
        }
        peers[4].send(to, test::data_packet(*clients[4].session, 1, 1, text_bytes("delivered")));
        EXPECT_EQ(copy_of(expect_message(handle()).payload.expose()), text_bytes("delivered"));
        // The one pushed out is no longer served.
        if (c.established[static_cast<std::size_t>(c.pushed_out)]) {
            // A client that did not finish its handshake has no keys to make a data packet with.
            // Nonce 99 is above those used, so a refusal cannot be put down to a replay.
            peers[c.pushed_out].send(
                to, test::data_packet(*clients[c.pushed_out].session, 1, 99, text_bytes("x")));
            expect_error(handle(), P2PError::no_such_session());
        }
    }
}

// A table that may hold no session at all refuses every handshake.
TEST_P(P2PManagerTest, ATableOfNoSessionsRefusesEveryHandshake) {
    // With a limit of 0 there is no session to push out for the newcomer, so the refusal is an
    // error instead.
    manager.set_session_limits({.max_sessions = 0});
    Client late;
    static_cast<void>(late.start(105, HandshakePattern::XX, address));
    a.send(address, late.packet(late.session->write_handshake_message().value()));
    expect_error(step(), P2PError::other(std::string(TEXT_SESSION_TABLE_FULL)), "Session table is full");
    EXPECT_FALSE(a.receive(20ms).has_value());
    EXPECT_EQ(manager.session_count(), 0u);
}

// Data packets: replays

TEST_P(P2PManagerTest, AReplayedDataPacketIsRefusedAsAForgedOneIs) {
    Client client;
    connect(a, client, 10);
    const Bytes packet = test::data_packet(*client.session, 0, 7, text_bytes("admit once"));
    a.send(address, packet);
    EXPECT_EQ(copy_of(expect_message(step()).payload.expose()), text_bytes("admit once"));

    Bytes forged = packet;
    forged.back() ^= 0x01;
    b.send(address, forged);
    // Kept as the measure: a replay has to give the same error as this forgery, so the two look
    // alike to the caller.
    const auto forgery = step();
    ASSERT_FALSE(forgery.has_value());

    // The very same datagram, and the same ciphertext under a header nonce that differs only in the
    // bits the Noise nonce ignores, from the peer's address or any other.
    Bytes high_bits = packet;
    // Type, session id and channel take 1 + 8 + 1 bytes, which puts the nonce at index 10.
    high_bits[10] = 0x5A;  // the nonce's top byte
    // Three packets from two senders make six refusals. The plain copy comes again last, after the
    // altered header has been tried.
    for (const Bytes* replay : std::vector<const Bytes*>{&packet, &high_bits, &packet}) {
        for (RawPeer* from : {&a, &b}) {
            from->send(address, *replay);
            const auto result = step();
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), forgery.error());
            EXPECT_EQ(result.error().to_string(), "Noise error: decryption failed");
        }
    }
    EXPECT_EQ(manager.session(10)->channels().get(0)->last_nonce, 7u);
    // Channels have windows of their own: nonce 7 is new on channel 1.
    a.send(address, test::data_packet(*client.session, 1, 7, text_bytes("other channel")));
    EXPECT_EQ(expect_message(step()).channel, 1);
}

TEST_P(P2PManagerTest, ReorderedPacketsWithinTheWindowAreAcceptedOnce) {
    Client client;
    connect(a, client, 10);
    // In order, then out of order and with gaps, then far ahead and back within the window.
    const std::uint64_t top = 100 + REPLAY_WINDOW_SIZE + 500;
    // With W for the window size, top is W + 600. top - W + 1 is the lowest nonce still inside and
    // is accepted; top - W, tried below, is the first one outside.
    const std::vector<std::uint64_t> nonces = {
        0, 1, 2, 3, 9, 5, 4, 8, 6, 7, 100, 50, 99, top, top - REPLAY_WINDOW_SIZE + 1, top - 1};
    for (const std::uint64_t nonce : nonces) {
        SCOPED_TRACE(nonce);
        a.send(address, test::data_packet(*client.session, 1, nonce, text_bytes("p")));
        const auto message = expect_message(step());
        EXPECT_EQ(message.session_id, 10u);
    }
    // Each of them again, and one that has fallen behind the window.
    for (const std::uint64_t nonce : {std::uint64_t{3}, std::uint64_t{100}, top, top - 1,
                                      top - REPLAY_WINDOW_SIZE, top - REPLAY_WINDOW_SIZE + 1}) {
        SCOPED_TRACE(nonce);
        // Encryption is deterministic, so the same nonce and text give the same packet as before.
        // top - W was not sent earlier and is refused for its age alone; 3 and 100 have fallen
        // behind as well, and the others are still in the window and known as seen.
        a.send(address, test::data_packet(*client.session, 1, nonce, text_bytes("p")));
        const auto result = step();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), P2PError::Kind::Noise);
    }
}

TEST_P(P2PManagerTest, AForgedPacketDoesNotUseUpItsNonce) {
    Client client;
    connect(a, client, 10);
    // 1 << 20 is 1048576, far ahead of anything received. If the window moved before
    // authentication, the genuine packet with this nonce would be taken for a replay.
    b.send(address, encode_packet(MsgType::Data, 10, 0, 1u << 20, Bytes(48, 0x5a)));
    ASSERT_FALSE(step().has_value());
    // The genuine packet under that nonce, and one just below it, still come through.
    for (const std::uint64_t nonce : {std::uint64_t{1} << 20, (std::uint64_t{1} << 20) - 1}) {
        a.send(address, test::data_packet(*client.session, 0, nonce, text_bytes("genuine")));
        EXPECT_EQ(copy_of(expect_message(step()).payload.expose()), text_bytes("genuine"));
    }
}

TEST_P(P2PManagerTest, AFailingHandshakeMessageRemovesTheSessionAsSimultaneousOpen) {
    Client client;
    const Bytes second = open(a, client, 10);
    // Copied within the same expression, because the message returned by the call is a temporary
    // that ends with it.
    Bytes third = copy_of(client.session->read_handshake_message(second).value()->bytes());
    // In XX the third message opens with the encrypted static key, 32 bytes and a 16-byte tag, so
    // byte 40 is part of that tag and the first decryption fails.
    third[40] ^= 0x01;
    a.send(address, handshake_packet(10, HandshakePattern::XX, std::nullopt, third));
    const auto result = step();
    expect_error(result, P2PError::simultaneous_open(a.address()),
                 "Simultaneous-open session collision with " + a.address().to_string());
    EXPECT_EQ(manager.session(10), nullptr);
    EXPECT_EQ(manager.session_for_address(a.address()), std::nullopt);
}

// The session waits for message 3, so a second copy of message 1 is read as that, fails and takes
// the session with it. The third copy finds no session 10 and opens a new one.
TEST_P(P2PManagerTest, ARepeatedFirstMessageEndsTheSessionAndAThirdCopyOpensItAnew) {
    Client client;
    const auto first = client.start(10, HandshakePattern::XX, address).write_handshake_message().value();
    const Bytes packet = client.packet(first);
    a.send(address, packet);
    expect_nothing(step());
    // The first reply is taken off the socket and left unread by the client, whose handshake can
    // therefore still accept the message 2 of the new session.
    ASSERT_TRUE(a.receive().has_value());

    a.send(address, packet);
    expect_error(step(), P2PError::simultaneous_open(a.address()));
    EXPECT_EQ(manager.session_count(), 0u);

    a.send(address, packet);
    expect_nothing(step());
    const auto reply = a.receive();
    ASSERT_TRUE(reply.has_value());
    // The new session answers with a fresh message 2 that completes the handshake.
    const auto third =
        client.session->read_handshake_message(reply_message(*reply, 10, HandshakePattern::XX, {}));
    ASSERT_TRUE(third.has_value() && third->has_value()) << third.error();
    a.send(address, client.packet(**third));
    expect_nothing(step());
    EXPECT_TRUE(manager.session(10)->established());
}

TEST_P(P2PManagerTest, ARepeatedFinalMessageIsHandshakeNotCompleteAndTheSessionStays) {
    Client client;
    const Bytes second = open(a, client, 10);
    const Bytes third = client.packet(client.session->read_handshake_message(second).value().value());
    a.send(address, third);
    expect_nothing(step());
    // An established session does not read handshake messages: the copy gets an error and the
    // session stays, unlike a failing message during the handshake, which removes the session.
    a.send(address, third);
    const auto result = step();
    expect_error(result, P2PError::handshake_not_complete());
    ASSERT_NE(manager.session(10), nullptr);
    EXPECT_TRUE(manager.session(10)->established());
    a.send(address, test::data_packet(*client.session, 0, 1, text_bytes("after")));
    EXPECT_EQ(copy_of(expect_message(step()).payload.expose()), text_bytes("after"));
}

TEST_P(P2PManagerTest, PatternOrIdentityOtherThanTheSessionsIsRemoteStaticMismatch) {
    Client client;
    static_cast<void>(open(a, client, 10));
    const PublicKey some_key = noise::Keypair::generate().value().public_key();
    // Sixty-four bytes of 1 are no valid message, yet the session survives: pattern and identity
    // are compared before Noise reads anything.
    a.send(address, handshake_packet(10, HandshakePattern::KK, some_key, Bytes(64, 1)));
    const auto result = step();
    expect_error(result, P2PError::remote_static_mismatch());
    ASSERT_NE(manager.session(10), nullptr);
    EXPECT_TRUE(manager.session(10)->handshaking());
}

TEST_P(P2PManagerTest, XXFirstMessageWithAPayloadIsRefusedAndNotStored) {
    Client client;
    // The Noise layer is used directly here so that the test chooses the payload itself.
    auto raw = noise::HandshakeState::create({.pattern = noise::Pattern::XX,
                                              .role = noise::Role::Initiator,
                                              .local_static = client.static_key})
                   .value();
    Bytes first(noise::MAX_MESSAGE_LEN);
    // The buffer starts at the largest size and is cut to the length written. The payload of a
    // first XX message goes out in the clear, as no key has been agreed yet.
    first.resize(raw.write_message(id_bytes(client.id), first).value());
    a.send(address, handshake_packet(10, HandshakePattern::XX, std::nullopt, first));
    expect_error(step(), P2PError::wire_format(TEXT_PARTICIPANT_IN_INITIAL_XX));
    EXPECT_EQ(manager.session_count(), 0u);
    EXPECT_FALSE(a.receive(20ms).has_value());
}

TEST_P(P2PManagerTest, XXThirdMessageWithABadParticipantIdKeepsTheSessionUnpromoted) {
    Client client;
    auto raw = noise::HandshakeState::create({.pattern = noise::Pattern::XX,
                                              .role = noise::Role::Initiator,
                                              .local_static = client.static_key})
                   .value();
    Bytes message(noise::MAX_MESSAGE_LEN);
    message.resize(raw.write_message({}, message).value());
    a.send(address, handshake_packet(10, HandshakePattern::XX, std::nullopt, message));
    expect_nothing(step());
    const auto reply = a.receive();
    ASSERT_TRUE(reply.has_value());
    Bytes payload(noise::MAX_MESSAGE_LEN);
    // Has to be read although its payload is not used: the Noise state cannot write message 3
    // before it.
    ASSERT_TRUE(raw.read_message(reply_message(*reply, 10, HandshakePattern::XX, {}), payload).has_value());
    // Upper case makes the id non-canonical. The message itself is genuine, so Noise accepts it
    // and the refusal comes from the participant check.
    std::string upper = client.id.to_string();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Back to full size, since the buffer was cut to the length of message 1.
    message.resize(noise::MAX_MESSAGE_LEN);
    message.resize(raw.write_message(text_bytes(upper), message).value());
    a.send(address, handshake_packet(10, HandshakePattern::XX, std::nullopt, message));
    const auto result = step();
    expect_error(result, P2PError::invalid_participant_id(), "Invalid participant UUIDv7");
    ASSERT_NE(manager.session(10), nullptr);
    EXPECT_FALSE(manager.session(10)->established());
}

TEST_P(P2PManagerTest, KKWithTheEmptyLookupIsNotAccepted) {
    // Made with create(), which takes no lookup, so no KK peer is known to it.
    auto empty = P2PManager::create(test::loopback4(), connector_id, test::random_identity()).value();
    const SocketAddress empty_address = empty.local_addr().value();
    Client client;
    const auto first = client.start(10, HandshakePattern::KK, empty_address, empty.public_key())
                           .write_handshake_message()
                           .value();
    a.send(empty_address, client.packet(first));
    const auto result = empty.recv_event_timeout(1s);
    expect_error(result, P2PError::relationship_not_accepted(),
                 "Known relationship is missing or not accepted");
    EXPECT_EQ(empty.session_count(), 0u);
    EXPECT_EQ(empty.session_for_address(a.address()), std::nullopt);
    EXPECT_FALSE(a.receive(20ms).has_value());
}

TEST_P(P2PManagerTest, KKThroughTheLookup) {
    Client client;
    // Before the first message, because the lookup is consulted while that message is handled.
    accept(client);
    connect(a, client, 10, HandshakePattern::KK);
    const PeerSession* session = manager.session(10);
    EXPECT_EQ(session->pattern(), HandshakePattern::KK);
    EXPECT_EQ(session->remote_participant(), client.id);
    EXPECT_EQ(session->relationship_participant(), client.id);
    EXPECT_EQ(session->expected_remote_static(), client.static_key.public_key());
    a.send(address, test::data_packet(*client.session, 3, 77, text_bytes("kk data")));
    const auto message = expect_message(step());
    EXPECT_EQ(message.channel, 3);
    EXPECT_EQ(copy_of(message.payload.expose()), text_bytes("kk data"));

    // An XX envelope for the KK session, or a KK one naming another key, is refused.
    a.send(address, handshake_packet(10, HandshakePattern::XX, std::nullopt, Bytes(32, 1)));
    // The session is established here, yet the error is the mismatch and not
    // handshake_not_complete: the envelope is compared first.
    expect_error(step(), P2PError::remote_static_mismatch());
    a.send(address, handshake_packet(10, HandshakePattern::KK, manager.public_key(), Bytes(32, 1)));
    expect_error(step(), P2PError::remote_static_mismatch());
    EXPECT_TRUE(manager.session(10)->established());
}

TEST_P(P2PManagerTest, KKRefusalsOfTheLookup) {
    struct Row {
        const char* name;
        // Puts the shared table into the state of the row, with the keys of the row's own client.
        std::function<void(test::TableLookup&, const Client&)> arrange;
        P2PError error;
    };
    // Expected back unchanged: the manager passes on the lookup's own error.
    const P2PError lookup_failure = P2PError::other("relationship store unavailable");
    const std::vector<Row> rows = {
        {"unknown peer", [](test::TableLookup&, const Client&) {}, P2PError::relationship_not_accepted()},
        {"not accepted",
         [](test::TableLookup& table, const Client& client) {
             table.records.insert_or_assign(
                 client.static_key.public_key(),
                 RelationshipRecord{.participant = client.id,
                                    .remote_static = client.static_key.public_key(),
                                    .accepted = false});
         },
         P2PError::relationship_not_accepted()},
        {"record names another key",
         [](test::TableLookup& table, const Client& client) {
             table.records.insert_or_assign(
                 client.static_key.public_key(),
                 RelationshipRecord{.participant = client.id,
                                    .remote_static = noise::Keypair::generate().value().public_key(),
                                    .accepted = true});
         },
         P2PError::relationship_not_accepted()},
        {"record names another participant",
         [](test::TableLookup& table, const Client& client) {
             // Key and acceptance are right here, so the lookup passes. The mismatch shows when
             // the participant in the peer's first message is compared with the record, hence the
             // different error.
             table.records.insert_or_assign(
                 client.static_key.public_key(),
                 RelationshipRecord{.participant = test::random_participant(),
                                    .remote_static = client.static_key.public_key(),
                                    .accepted = true});
         },
         P2PError::remote_static_mismatch()},
        {"lookup fails", [&](test::TableLookup& table, const Client&) { table.failure = lookup_failure; },
         lookup_failure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share the fixture's table, so records and failure are cleared before each one.
        lookup->records.clear();
        lookup->failure.reset();
        Client client;
        row.arrange(*lookup, client);
        const auto first = client.start(10, HandshakePattern::KK, address, manager.public_key())
                               .write_handshake_message()
                               .value();
        a.send(address, client.packet(first));
        expect_error(step(), row.error);
        EXPECT_EQ(manager.session_count(), 0u);
        EXPECT_FALSE(a.receive(20ms).has_value());
    }
}

// The manager's send call in the tests of failing sends: fails the next `refusals` sends with errno
// `refusal`, then sends as the system does.
std::atomic<int> refusals{0};
// Set before refusals is raised: storing the atomic afterwards makes the value visible to a thread
// that sees the new count.
int refusal = 0;

// Fails the way sendmsg does, with -1 and errno, so the manager sees what it would see from the
// system.
ssize_t refusing_send(int fd, const msghdr* message, int flags) {
    if (refusals.load() > 0) {
        refusals.fetch_sub(1);
        errno = refusal;
        return -1;
    }
    return ::sendmsg(fd, message, flags);
}

TEST_P(P2PManagerTest, AReplyTheSystemRefusesForNowIsLostAndTheNextAttemptIsServed) {
    manager.replace_send_call(refusing_send);
    std::uint64_t lost_id = 100;  // each case's own ids: the lost attempt's, then one lower
    // EWOULDBLOCK has the value of EAGAIN on Linux, so there the third round repeats the second
    // with new ids.
    for (const int error : {ENOBUFS, EAGAIN, EWOULDBLOCK}) {
        for (const HandshakePattern pattern : {HandshakePattern::XX, HandshakePattern::KK}) {
            SCOPED_TRACE(std::string(std::strerror(error)) +
                         (pattern == HandshakePattern::XX ? " XX" : " KK"));
            RawPeer peer;
            Client client;
            accept(client);
            refusal = error;
            refusals = 1;
            const auto first =
                client.start(lost_id, pattern, address, kk_key(pattern)).write_handshake_message().value();
            peer.send(address, client.packet(first));
            // As if the reply had gone and been lost: no error, no reply, the session stored.
            expect_nothing(step());
            // Back at 0, so the reply was really tried and refused.
            EXPECT_EQ(refusals.load(), 0);
            EXPECT_FALSE(peer.receive(20ms).has_value());
            ASSERT_NE(manager.session(lost_id), nullptr);
            // KK is complete for the manager once it has written message 2, so the session is
            // established although the client has not seen the reply.
            EXPECT_EQ(manager.session(lost_id)->established(), pattern == HandshakePattern::KK);

            // The peer's next attempt (a lower id, as Initiator makes) completes, and data flows.
            connect(peer, client, lost_id - 1, pattern);
            peer.send(address, test::data_packet(*client.session, 1, 5, text_bytes("after the loss")));
            const auto message = expect_message(step());
            EXPECT_EQ(message.session_id, lost_id - 1);
            EXPECT_EQ(copy_of(message.payload.expose()), text_bytes("after the loss"));
            EXPECT_EQ(manager.session(lost_id), nullptr);  // replaced by the attempt that completed
            // Two ids are used per round, lost_id and lost_id - 1, so a step of 10 keeps the
            // rounds apart.
            lost_id += 10;
        }
    }
}

TEST_P(P2PManagerTest, AReplyThatCannotBeSentForAnotherReasonFailsTheStepAndIsNotStored) {
    manager.replace_send_call(refusing_send);
    for (const HandshakePattern pattern : {HandshakePattern::XX, HandshakePattern::KK}) {
        Client client;
        accept(client);
        // EPERM is not among the errors treated as a passing shortage, so the step reports it.
        refusal = EPERM;
        refusals = 1;
        const auto first =
            client.start(30, pattern, address, kk_key(pattern)).write_handshake_message().value();
        a.send(address, client.packet(first));
        expect_error(step(), P2PError::io_errno(EPERM), "IO error: Operation not permitted");
        // Nothing is stored, so the second round can use id 30 again from the same address.
        EXPECT_EQ(manager.session(30), nullptr);
        EXPECT_FALSE(a.receive(20ms).has_value());
    }
}

TEST_P(P2PManagerTest, RemoveSessionDropsTheSessionAndItsAddress) {
    Client first;
    Client second;
    connect(a, first, 10);
    connect(b, second, 11);
    manager.remove_session(10);
    manager.remove_session(12345);  // unknown: nothing happens
    EXPECT_EQ(manager.session(10), nullptr);
    EXPECT_EQ(manager.session_for_address(a.address()), std::nullopt);
    EXPECT_EQ(manager.session_for_address(b.address()), 11u);
    EXPECT_EQ(manager.session_count(), 1u);
    a.send(address, test::data_packet(*first.session, 0, 1, text_bytes("gone")));
    expect_error(step(), P2PError::no_such_session());

    // The address is free again: a higher id from it opens a session.
    Client again;
    connect(a, again, 99);
}

TEST_P(P2PManagerTest, SendPacketRawSendsOneEncodedDatagram) {
    const Bytes body = text_bytes("raw body");
    // The fields go out as given: a discovery with a session id is refused on receipt, but is sent
    // here without complaint.
    ASSERT_TRUE(manager.send_packet_raw(a.address(), MsgType::Discovery, 0x0102030405060708, 9, 42, body)
                    .has_value());
    EXPECT_EQ(a.receive(), encode_packet(MsgType::Discovery, 0x0102030405060708, 9, 42, body));
    // Port 0 is no valid destination, so the system itself refuses the send.
    const auto unreachable =
        manager.send_packet_raw(SocketAddress::v4({127, 0, 0, 1}, 0), MsgType::Data, 1, 0, 0, body);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().kind(), P2PError::Kind::Io);
}

TEST_P(P2PManagerTest, ReceivedMessagesDecodeAsFeatureFrames) {
    Client client;
    connect(a, client, 10);
    ZvmFeatureFrame frame{.feature_id = {0x01, 0x89, 0x0a, 0x5d, 0xac, 0x96, 0x77, 0x4b, 0xbc, 0xce},
                          .header_value = 300,
                          .payload = text_bytes("feature payload")};
    a.send(address, test::data_packet(*client.session, 0, 1, frame.encode()));
    const auto decoded = expect_message(step()).as_zvmfeature_frame();
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, frame);

    // Ten bytes are too few for a feature id. The packet is genuine and is delivered; the refusal
    // comes from decoding the frame.
    a.send(address, test::data_packet(*client.session, 0, 2, Bytes(10, 0)));
    const auto refused = expect_message(step()).as_zvmfeature_frame();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), P2PError::protocol(TEXT_TRUNCATED_FEATURE_ID));
}

INSTANTIATE_TEST_SUITE_P(Receiving, P2PManagerTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             // Suffixes for true and false, so a failure names the receive mode.
                             return param.param ? "OnItsOwnThread" : "OnTheCallersThread";
                         });

TEST(P2PManagerIpv6, HandshakeDataAndSimultaneousOpenOverIpv6) {
    // Returns from the test, so nothing below runs without IPv6.
    if (!test::ipv6_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    auto manager =
        P2PManager::create(test::loopback6(), test::random_participant(), test::random_identity()).value();
    const SocketAddress address = manager.local_addr().value();
    EXPECT_EQ(address.family(), SocketAddress::Family::V6);
    RawPeer peer(test::loopback6());
    Client client;
    const auto first = client.start(10, HandshakePattern::XX, address).write_handshake_message().value();
    const Bytes packet = client.packet(first);
    peer.send(address, packet);
    // has_value() here says just that there was no error; the reply is the proof that message 1
    // was accepted.
    ASSERT_TRUE(manager.recv_event_timeout(1s).has_value());
    const auto reply = peer.receive();
    ASSERT_TRUE(reply.has_value());
    const auto third =
        client.session->read_handshake_message(reply_message(*reply, 10, HandshakePattern::XX, {}));
    ASSERT_TRUE(third.has_value() && third->has_value());
    peer.send(address, client.packet(**third));
    ASSERT_TRUE(manager.recv_event_timeout(1s).has_value());
    peer.send(address, test::data_packet(*client.session, 0, 1, text_bytes("over v6")));
    const auto message = expect_message(manager.recv_event_timeout(1s));
    EXPECT_EQ(message.from, peer.address());
    EXPECT_EQ(copy_of(message.payload.expose()), text_bytes("over v6"));

    // A repeated first message from another peer: the display shows the bracketed address.
    Client second;
    RawPeer other(test::loopback6());
    // Session 20 comes from a socket of its own, so the established session 10 does not enter into
    // the collision.
    const auto opening = second.start(20, HandshakePattern::XX, address).write_handshake_message().value();
    other.send(address, second.packet(opening));
    ASSERT_TRUE(manager.recv_event_timeout(1s).has_value());
    other.send(address, second.packet(opening));
    const auto result = manager.recv_event_timeout(1s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), P2PError::simultaneous_open(other.address()));
    EXPECT_EQ(result.error().to_string(),
              "Simultaneous-open session collision with [::1]:" + std::to_string(other.address().port()));
}

}  // namespace
}  // namespace zvm::p2p
