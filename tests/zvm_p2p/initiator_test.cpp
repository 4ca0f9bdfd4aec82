/*
 * Drives Initiator::connect over loopback UDP against a real P2PManager, a silent socket, a closed
 * port and a responder built by hand from a PeerSession. The usual path is to start a ManagerPump,
 * connect, send, wait for the expected number of outcomes, stop the pump, and then check the
 * outcomes and the manager's sessions. The pump has to be running before connect, because connect
 * blocks until the handshake is complete or has failed. The failure tests check which error comes
 * back and, where it matters, what the responder saw or kept.
 */
#include "zvm_p2p/initiator.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/p2p.hpp"
#include "zvm_p2p/p2pmanager.hpp"

namespace zvm::p2p {
namespace {

using test::Bytes;
using test::copy_of;
using test::ManagerPump;
using test::text_bytes;
using namespace std::chrono_literals;

// Forwards datagrams between one client and a responder, dropping the first `drop` replies: a
// lossy path between the two.
class LossyRelay {
public:
    LossyRelay(const SocketAddress& responder, int drop)
        : front_(UdpSocket::bind(test::loopback4()).value()),
          back_(UdpSocket::bind(test::loopback4()).value()),
          address_(front_.local_addr().value()),
          responder_(responder),
          drop_(drop),
          thread_([this] { run(); }) {}
    // The flag goes first, then the join: run() looks at it once per round, and a round waits at
    // most 5 ms in poll. Destroying a joinable std::thread would terminate the program, and the
    // sockets must outlive the loop that uses them.
    ~LossyRelay() {
        running_ = false;
        thread_.join();
    }
    // The thread holds this, so the object has to stay where it is. Deleting the copy operations
    // also keeps the compiler from declaring moves.
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    [[nodiscard]] const SocketAddress& address() const { return address_; }

private:
    // The client talks to front_ and the responder sees back_ as its peer, so both attempts of a
    // client reach the responder from one and the same address.
    void run() {
        std::array<std::uint8_t, 65536> buffer;
        std::optional<SocketAddress> client;
        while (running_) {
            pollfd ready[2] = {{.fd = front_.descriptor(), .events = POLLIN, .revents = 0},
                               {.fd = back_.descriptor(), .events = POLLIN, .revents = 0}};
            // A timeout or a failed poll just starts another round, which is where running_ is
            // read again.
            if (::poll(ready, 2, 5) <= 0) continue;
            if (ready[0].revents & POLLIN) {
                const auto datagram = front_.receive(buffer).value();
                // The latest sender is the one that gets the replies. Until a first datagram has
                // set it, there is nobody to forward a reply to.
                client = datagram->from;
                static_cast<void>(back_.send(&responder_, std::span(buffer).first(datagram->size)));
            }
            if (ready[1].revents & POLLIN) {
                const auto datagram = back_.receive(buffer).value();
                // With drop_ at 1 the first reply is read and discarded, drop_ falls to 0, and the
                // second reply is forwarded. The datagram is read in both cases; left in the
                // socket it would be the next one received.
                if (drop_ > 0) {
                    --drop_;
                } else if (client) {
                    static_cast<void>(front_.send(&*client, std::span(buffer).first(datagram->size)));
                }
            }
        }
    }

    UdpSocket front_;
    UdpSocket back_;
    SocketAddress address_;
    SocketAddress responder_;
    int drop_;
    std::atomic<bool> running_{true};
    // Declared last so that it is initialised last: run() starts at once and uses the sockets, the
    // responder address, drop_ and running_.
    std::thread thread_;
};

// GoogleTest builds a new fixture for each test, so sessions and lookup records do not carry over
// from one test to the next.
class InitiatorTest : public testing::Test {
protected:
    InitiatorTest()
        : lookup(std::make_shared<test::TableLookup>()),
          manager(P2PManager::with_relationship_lookup(test::loopback4(), connector_id,
                                                       test::random_identity(), lookup)
                      .value()),
          address(manager.local_addr().value()) {}

    // Lets the manager's lookup accept our identity for KK.
    void accept_us() {
        // The record is filed under our static key and names our participant id. It has to be in
        // place before the first KK message arrives, so the test calls this before it starts the
        // pump.
        const PublicKey key = test::keypair_of(identity).public_key();
        lookup->records.insert_or_assign(
            key, RelationshipRecord{.participant = participant, .remote_static = key, .accepted = true});
    }

    // The order of declaration matters: connector_id and lookup are initialised before manager,
    // whose construction uses both, and address is read from the finished manager.
    ParticipantId connector_id = test::random_participant();
    std::shared_ptr<test::TableLookup> lookup;
    P2PManager manager;
    SocketAddress address;
    SessionIdentity identity = test::random_identity();
    ParticipantId participant = test::random_participant();
};

// Uses EXPECT and a static empty message because the fatal ASSERT macros work only in functions
// that return void. On a wrong outcome the test is marked as failed and the caller goes on with
// the empty message. The result refers into the outcome, which must outlive it.
const ReceivedMessage& message_of(const ManagerPump::Outcome& outcome) {
    static const ReceivedMessage none;
    const auto* message = std::get_if<ReceivedMessage>(&outcome);
    EXPECT_NE(message, nullptr) << "not a message";
    return message != nullptr ? *message : none;
}

TEST_F(InitiatorTest, XXHandshakeThenDataOnChosenChannelsAndNonces) {
    ManagerPump pump(manager);
    auto peer = Initiator::connect(address, identity, participant, {.timeout = 2s});
    ASSERT_TRUE(peer.has_value()) << peer.error();
    EXPECT_EQ(peer->remote_participant(), connector_id);
    EXPECT_EQ(peer->remote_static(), manager.public_key());
    EXPECT_EQ(peer->responder(), address);
    EXPECT_EQ(peer->attempts_used(), 1u);
    // No session id was chosen here, and the one that connect picked is expected to have its top
    // bit set.
    EXPECT_NE(peer->session_id() >> 63, 0u);

    ASSERT_TRUE(peer->send(0, 1, text_bytes("channel zero")).has_value());
    // The nonce has bits set in its top byte, the place that the channel number takes in the Noise
    // nonce. The message still has to arrive intact on channel 3.
    ASSERT_TRUE(peer->send(3, 0xAB00'0000'0000'0005ULL, text_bytes("channel three")).has_value());
    // Waits until both messages are through before the pump stops; sending returns without knowing
    // that the manager has read anything.
    ASSERT_TRUE(pump.wait_for(2));
    const auto outcomes = pump.stop();
    ASSERT_EQ(outcomes.size(), 2u);
    const SocketAddress ours = peer->local_addr().value();
    const ReceivedMessage& first = message_of(outcomes[0]);
    EXPECT_EQ(first.session_id, peer->session_id());
    EXPECT_EQ(first.channel, 0);
    EXPECT_EQ(first.from, ours);
    EXPECT_EQ(copy_of(first.payload.expose()), text_bytes("channel zero"));
    const ReceivedMessage& second = message_of(outcomes[1]);
    EXPECT_EQ(second.channel, 3);
    EXPECT_EQ(copy_of(second.payload.expose()), text_bytes("channel three"));
    EXPECT_EQ(manager.session(peer->session_id())->remote_participant(), participant);
    // The channel records the header nonce as sent.
    EXPECT_EQ(manager.session(peer->session_id())->channels().get(0)->last_nonce, 1u);
}

TEST_F(InitiatorTest, KKWithAResponderThatKnowsUs) {
    accept_us();
    ManagerPump pump(manager);
    auto peer = Initiator::connect(
        address, identity, participant,
        {.pattern = HandshakePattern::KK, .responder_static = manager.public_key(), .timeout = 2s});
    ASSERT_TRUE(peer.has_value()) << peer.error();
    EXPECT_EQ(peer->remote_participant(), connector_id);
    ASSERT_TRUE(peer->send(7, 42, text_bytes("kk")).has_value());
    ASSERT_TRUE(pump.wait_for(1));
    const auto outcomes = pump.stop();
    // at() throws on an empty list, so a missing outcome ends the test instead of reading past the
    // end.
    EXPECT_EQ(copy_of(message_of(outcomes.at(0)).payload.expose()), text_bytes("kk"));
    EXPECT_EQ(manager.session(peer->session_id())->pattern(), HandshakePattern::KK);
}

// The refusal is not reported back to the initiator: it waits out two attempts of 100 ms and sees
// a timeout. The manager's side shows the cause, one relationship_not_accepted per attempt, and
// keeps no half-open session.
TEST_F(InitiatorTest, KKWithAResponderThatDoesNotKnowUsTimesOut) {
    ManagerPump pump(manager);
    const auto peer = Initiator::connect(address, identity, participant,
                                         {.pattern = HandshakePattern::KK,
                                          .responder_static = manager.public_key(),
                                          .timeout = 100ms,
                                          .attempts = 2});
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(peer.error(), P2PError::io_errno(ETIMEDOUT));
    const auto outcomes = pump.stop();
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(std::get<P2PError>(outcome), P2PError::relationship_not_accepted());
    }
    EXPECT_EQ(manager.session_count(), 0u);
}

// No pump runs here. Had a message been sent and awaited, the result would be a timeout; this
// error shows that connect refuses the options itself.
TEST_F(InitiatorTest, KKNeedsTheResponderKey) {
    const auto peer = Initiator::connect(address, identity, participant, {.pattern = HandshakePattern::KK});
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(peer.error(), P2PError::relationship_not_accepted());
}

TEST_F(InitiatorTest, AResponderOtherThanExpectedIsRefused) {
    struct Row {
        const char* name;
        InitiatorOptions options;
    };
    // A wrong participant id and a wrong static key give the same error, so a caller cannot tell
    // from it which of the two expectations failed.
    const std::vector<Row> rows = {
        {"another participant", {.responder_participant = test::random_participant(), .timeout = 2s}},
        {"another static key",
         {.responder_static = noise::Keypair::generate().value().public_key(), .timeout = 2s}},
    };
    ManagerPump pump(manager);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto peer = Initiator::connect(address, identity, participant, row.options);
        ASSERT_FALSE(peer.has_value());
        EXPECT_EQ(peer.error(), P2PError::remote_static_mismatch());
    }
}

// Who answered is known also when the handshake is refused for the key it proves; the responder
// gets no message.
TEST_F(InitiatorTest, ARefusedResponderStillSaysWhomItNamed) {
    ManagerPump pump(manager);
    // connect writes through this pointer even when it returns an error, so the variable has to
    // live past the call.
    std::optional<ParticipantId> named;
    const auto peer = Initiator::connect(address, identity, participant,
                                         {.responder_static = noise::Keypair::generate().value().public_key(),
                                          .responder_named = &named,
                                          .timeout = 2s});
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(peer.error(), P2PError::remote_static_mismatch());
    EXPECT_EQ(named, connector_id);
    // Gives a message sent by mistake time to reach the manager. Without the pause the check below
    // could pass because the pump stopped too early.
    std::this_thread::sleep_for(50ms);
    for (const auto& outcome : pump.stop()) EXPECT_FALSE(std::holds_alternative<ReceivedMessage>(outcome));
}

// The first reply is lost: the second attempt uses a lower session id, which replaces the
// half-open session at the responder.
TEST_F(InitiatorTest, ALostReplyIsRecoveredByTheNextAttempt) {
    ManagerPump pump(manager);
    LossyRelay relay(address, 1);
    // Attempt one uses id 1000, loses its reply and runs out after 200 ms. Attempt two uses 999
    // and succeeds, which leaves the third unused. At the end the manager holds session 999 alone.
    auto peer = Initiator::connect(relay.address(), identity, participant,
                                   {.session_id = 1000, .timeout = 200ms, .attempts = 3});
    ASSERT_TRUE(peer.has_value()) << peer.error();
    EXPECT_EQ(peer->attempts_used(), 2u);
    EXPECT_EQ(peer->session_id(), 999u);
    ASSERT_TRUE(peer->send(0, 1, text_bytes("through the relay")).has_value());
    ASSERT_TRUE(pump.wait_for(1));
    const auto outcomes = pump.stop();
    EXPECT_EQ(copy_of(message_of(outcomes.at(0)).payload.expose()), text_bytes("through the relay"));
    EXPECT_EQ(manager.session_count(), 1u);
    EXPECT_EQ(manager.session(1000), nullptr);
}

TEST_F(InitiatorTest, NothingListeningIsConnectionRefused) {
    // Takes a port that was just free: the socket ends with the lambda, and the test relies on its
    // port being closed by then. The refusal is expected as such, well before the 2 s timeout.
    const SocketAddress closed = [] {
        const auto socket = UdpSocket::bind(test::loopback4()).value();
        return socket.local_addr().value();
    }();
    const auto peer = Initiator::connect(closed, identity, participant, {.timeout = 2s});
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(peer.error(), P2PError::io_errno(ECONNREFUSED));
}

TEST_F(InitiatorTest, ASilentResponderTimesOutAfterEveryAttempt) {
    test::RawPeer silent;
    const auto start = std::chrono::steady_clock::now();
    const auto peer =
        Initiator::connect(silent.address(), identity, participant, {.timeout = 50ms, .attempts = 3});
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(peer.error(), P2PError::io_errno(ETIMEDOUT));
    // Three attempts of 50 ms each make 150 ms. This is a lower bound only, since a busy machine
    // may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // Three first messages, each with a lower session id.
    std::vector<std::uint64_t> ids;
    // The first messages have been waiting in the socket's queue. The loop ends at the first
    // receive that finds nothing within 10 ms. If the first id were 1000, the list would be 1000,
    // 999, 998.
    while (const auto datagram = silent.receive(10ms))
        ids.push_back(decode_header(*datagram).value().session_id);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[0] - 1);
    EXPECT_EQ(ids[2], ids[0] - 2);
}

// A responder of our own making that sends strays before its genuine reply: none of them may
// disturb the handshake.
TEST_F(InitiatorTest, StrayPacketsDuringTheHandshakeAreIgnored) {
    test::RawPeer responder;
    const auto responder_static = noise::Keypair::generate().value();
    const ParticipantId responder_id = test::random_participant();
    // Written by the serving thread and read by the test only after join(), which is what orders
    // the two accesses.
    std::optional<PeerSession> session;
    std::thread serve([&] {
        const auto first = responder.receive_from(2000ms);
        // A failed ASSERT leaves just this lambda, not the test. The checks after join() then
        // notice the session that is missing or not established.
        ASSERT_TRUE(first.has_value());
        const auto& [datagram, from] = *first;
        const auto packet = decode_header(datagram).value();
        session.emplace(PeerSession::new_responder(packet.session_id, from, responder_static, responder_id,
                                                   HandshakePattern::XX, {})
                            .value());
        const auto reply =
            session->read_handshake_message(decode_handshake(packet.body).value().message).value().value();
        const std::uint64_t id = packet.session_id;
        // The genuine reply comes last, so the initiator has to get past the strays to reach it.
        // The fifth datagram has the right id, pattern and length and fails only in decryption; if
        // that failure changed the initiator's handshake state, the reply after it could not be
        // read.
        const std::vector<Bytes> datagrams = {
            Bytes(5, 0),                                                                   // no header
            encode_packet(MsgType::Data, id, 0, 0, Bytes(40, 0)),                          // not a handshake
            encode_packet(MsgType::Handshake, id, 0, 0, Bytes(20, 0)),                     // no envelope
            test::handshake_packet(id + 1, HandshakePattern::XX, {}, reply.bytes()),       // another session
            test::handshake_packet(id, HandshakePattern::XX, {}, Bytes(reply.size(), 7)),  // fails in Noise
            test::handshake_packet(id, HandshakePattern::XX, {}, reply.bytes()),           // the reply
        };
        for (const auto& bytes : datagrams) responder.send(from, bytes);
        const auto third = responder.receive_from(2000ms);
        ASSERT_TRUE(third.has_value());
        const auto third_packet = decode_header(third->first).value();
        ASSERT_TRUE(session->read_handshake_message(decode_handshake(third_packet.body).value().message));
    });
    // With one attempt there is no retry that could hide a handshake spoiled by a stray.
    auto peer = Initiator::connect(responder.address(), identity, participant,
                                   {.responder_participant = responder_id, .timeout = 2s, .attempts = 1});
    // Joins before the first ASSERT, because an early return with the thread still joinable would
    // terminate the program.
    serve.join();
    ASSERT_TRUE(peer.has_value()) << peer.error();
    EXPECT_EQ(peer->remote_static(), responder_static.public_key());
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(session->established());
    EXPECT_EQ(session->remote_participant(), participant);
}

TEST_F(InitiatorTest, SendLimitsAndRawDatagrams) {
    ManagerPump pump(manager);
    auto peer = Initiator::connect(address, identity, participant, {.timeout = 2s});
    ASSERT_TRUE(peer.has_value()) << peer.error();
    const Bytes largest(MAX_DATA_PLAINTEXT_SIZE, 0x42);
    // Pins the limit from both sides: exactly the maximum is sent and later compared byte for
    // byte, and one byte more is refused.
    ASSERT_TRUE(peer->send(1, 1, largest).has_value());
    EXPECT_EQ(peer->send(1, 2, Bytes(MAX_DATA_PLAINTEXT_SIZE + 1, 0x42)).error(),
              P2PError::message_too_large());
    // Channel 255 with every low nonce bit set is the Noise nonce 2^64-1, which Noise reserves.
    EXPECT_EQ(peer->send(255, HEADER_NONCE_MASK, text_bytes("x")).error(),
              P2PError::noise(noise::kNonceExhaustedText));
    ASSERT_TRUE(peer->send_raw(encode_packet(MsgType::Discovery, 0, 0, 0, text_bytes("hello"))).has_value());
    // Two, because the refused sends must not produce a datagram: the largest message and the raw
    // Discovery packet are what arrives.
    ASSERT_TRUE(pump.wait_for(2));
    const auto outcomes = pump.stop();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(copy_of(message_of(outcomes[0]).payload.expose()), largest);
    const auto* discovery = std::get_if<Discovery>(&outcomes[1]);
    ASSERT_NE(discovery, nullptr);
    EXPECT_EQ(discovery->payload, text_bytes("hello"));
    EXPECT_EQ(discovery->from, peer->local_addr().value());
}

}  // namespace
}  // namespace zvm::p2p
