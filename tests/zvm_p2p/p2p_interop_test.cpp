// A real P2PManager on loopback, driven by a peer nobody here wrote: tests/interop/p2p_peer.py runs
// dissononce (Debian's python3-dissononce) as initiator and builds every packet itself. The script
// describes its three scenarios; this test keeps the manager receiving on a thread of its own while
// the script runs, then checks what every receive step returned.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/p2p.hpp"
#include "zvm_p2p/p2pmanager.hpp"

namespace zvm::p2p {
namespace {

using test::Bytes;
using test::copy_of;
using test::text_bytes;
using test::to_hex;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
const std::string kPeerScript = std::string(ZVM_TEST_DATA_DIR) + "/../interop/p2p_peer.py";

struct DataPacket {
    std::uint8_t channel;
    std::uint64_t header_nonce;
    Bytes plaintext;
};

TEST(P2PInterop, DissononcePeerAgainstTheManager) {
    const ParticipantId connector_id = test::random_participant();
    auto manager = P2PManager::create(test::loopback4(), connector_id, test::random_identity()).value();
    const SocketAddress address = manager.local_addr().value();
    const noise::Keypair peer_static = noise::Keypair::generate().value();
    const ParticipantId peer_id = test::random_participant();
    constexpr std::uint64_t kSessionId = 0x1122'3344'5566'7700ULL;
    const std::vector<DataPacket> packets = {
        {0, 7, text_bytes("a feature frame would go here")},
        {3, 5, text_bytes("on channel three")},
        {3, 0xAB00'0000'0000'0009ULL, text_bytes("high nonce bits are not part of the Noise nonce")},
        {0, 8, {}},
    };

    std::vector<std::string> arguments = {kPython,
                                          kPeerScript,
                                          std::to_string(address.port()),
                                          connector_id.to_string(),
                                          to_hex(manager.public_key()),
                                          peer_id.to_string(),
                                          to_hex(peer_static.private_key().expose()),
                                          std::to_string(kSessionId)};
    for (const auto& packet : packets) {
        arguments.push_back(std::to_string(packet.channel) + ":" + std::to_string(packet.header_nonce) + ":" +
                            to_hex(packet.plaintext));
    }

    test::ManagerPump pump(manager);
    test::ChildProcess peer(arguments);
    ASSERT_TRUE(peer.started());
    std::map<std::string, std::vector<std::string>> said;  // first word -> the rest of each line
    for (;;) {
        const auto line = peer.receive(20s);
        ASSERT_TRUE(line.has_value()) << "the peer stopped talking";
        const auto words = test::words_of(*line);
        ASSERT_FALSE(words.empty());
        ASSERT_NE(words[0], "error") << *line;
        if (words[0] == "done") break;
        std::string rest;
        for (std::size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
        said[words[0]].push_back(rest);
    }
    EXPECT_EQ(peer.wait(), 0);

    // Every receive step that returned something: the data packets in order, the refused KK
    // attempt, the repeated first message. Handshake steps return nothing.
    ASSERT_TRUE(pump.wait_for(packets.size() + 2));
    std::this_thread::sleep_for(20ms);  // anything further would be a fault: give it time to show
    const auto outcomes = pump.stop();
    ASSERT_EQ(outcomes.size(), packets.size() + 2);

    EXPECT_EQ(said["responder"], std::vector<std::string>{connector_id.to_string()});
    EXPECT_EQ(said["sent"].size(), packets.size());
    EXPECT_EQ(said["kk-reply"], std::vector<std::string>{"none"});
    EXPECT_EQ(said["reopened"].size(), 1u);
    const auto xx_address = SocketAddress::parse(said["xx-address"].at(0));
    const auto repeat_address = SocketAddress::parse(said["repeat-address"].at(0));
    ASSERT_TRUE(xx_address && repeat_address);

    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE("data packet " + std::to_string(i));
        const auto* message = std::get_if<ReceivedMessage>(&outcomes[i]);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->session_id, kSessionId);
        EXPECT_EQ(message->channel, packets[i].channel);
        EXPECT_EQ(message->from, *xx_address);
        EXPECT_EQ(copy_of(message->payload.expose()), packets[i].plaintext);
    }
    const auto* kk = std::get_if<P2PError>(&outcomes[packets.size()]);
    ASSERT_NE(kk, nullptr);
    EXPECT_EQ(*kk, P2PError::relationship_not_accepted());
    const auto* repeated = std::get_if<P2PError>(&outcomes[packets.size() + 1]);
    ASSERT_NE(repeated, nullptr);
    EXPECT_EQ(*repeated, P2PError::simultaneous_open(*repeat_address));
    EXPECT_EQ(repeated->to_string(),
              "Simultaneous-open session collision with " + said["repeat-address"].at(0));

    // The XX session proved the peer's key and participant; the KK attempt left nothing behind; the
    // repeated session was opened anew.
    const PeerSession* session = manager.session(kSessionId);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->established());
    EXPECT_EQ(session->remote_static(), peer_static.public_key());
    EXPECT_EQ(session->remote_participant(), peer_id);
    EXPECT_EQ(session->channels().get(0)->last_nonce, 8u);
    EXPECT_EQ(manager.session(kSessionId + 1), nullptr);
    ASSERT_NE(manager.session(kSessionId + 2), nullptr);
    EXPECT_TRUE(manager.session(kSessionId + 2)->handshaking());
    EXPECT_EQ(manager.session_count(), 2u);
}

}  // namespace
}  // namespace zvm::p2p
