// Interoperability with a Noise implementation nobody here wrote: tests/interop/noise_peer.py runs
// dissononce (Debian's python3-dissononce) as the other side of an XX or KK handshake, in either
// role, over its standard input and output; then both sides exchange transport messages under
// explicit nonces (our stateless mode against dissononce's SetNonce). The line format is described
// in the script.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/child_process.hpp"
#include "support/noise_pair.hpp"
#include "zvm_p2p/noise/noise.hpp"

namespace zvm::p2p::noise {
namespace {

using test::Bytes;
using test::bytes_of;
using test::to_hex;
using test::words_of;
using Peer = test::ChildProcess;

Bytes from_hex(const std::string& hex) {
    return test::hex_bytes(hex);
}

constexpr const char* kPython = "/usr/bin/python3";
// The script is reached by going up one level from the directory in ZVM_TEST_DATA_DIR, so the
// interop directory has to stay beside the data directory. Wrapping the macro in std::string is
// what makes the + a string concatenation.
const std::string kPeerScript = std::string(ZVM_TEST_DATA_DIR) + "/../interop/noise_peer.py";

// These words serve twice: the script takes one as its role argument, and each handshake payload
// begins with the role of its writer. Changing a word here therefore changes what both sides must
// agree on.
std::string role_name(Role role) {
    return role == Role::Initiator ? "initiator" : "responder";
}

// our_role is the side played by the code under test; the Python peer is given the opposite one.
struct Case {
    Pattern pattern;
    Role our_role;
};

// Builds the suffix gtest shows for a case, for example XXOurResponder for XX with
// Role::Responder. gtest accepts only letters, digits and underscores here, and the names must
// differ from one another.
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return std::string(info.param.pattern == Pattern::XX ? "XX" : "KK") + "Our" +
           (info.param.our_role == Role::Initiator ? "Initiator" : "Responder");
}

class NoiseInteropTest : public testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Dissononce, NoiseInteropTest,
                         testing::Values(Case{Pattern::XX, Role::Responder},
                                         Case{Pattern::XX, Role::Initiator},
                                         Case{Pattern::KK, Role::Responder},
                                         Case{Pattern::KK, Role::Initiator}),
                         case_name);

TEST_P(NoiseInteropTest, HandshakeThenTransportUnderExplicitNonces) {
    const auto [pattern, our_role] = GetParam();
    const Role peer_role = our_role == Role::Initiator ? Role::Responder : Role::Initiator;
    // Both static key pairs are made here, including the peer's, so that the keys each side
    // reports after the handshake can be compared with known values.
    const Keypair ours = Keypair::generate().value();
    const Keypair theirs = Keypair::generate().value();

    // The arguments are positional: pattern, the peer's role, the peer's static private key in hex
    // and, for KK alone, our public key at the end.
    std::vector<std::string> arguments = {kPython, kPeerScript, pattern == Pattern::XX ? "XX" : "KK",
                                          role_name(peer_role), to_hex(theirs.private_key().expose())};
    std::optional<PublicKey> remote;
    // In KK each side must know the other's static key before the first message. In XX the static
    // keys travel inside the handshake, so remote stays empty and the peer gets no fifth value.
    if (pattern == Pattern::KK) {
        arguments.push_back(to_hex(ours.public_key()));
        remote = theirs.public_key();
    }
    Peer peer(arguments);
    ASSERT_TRUE(peer.started());

    auto handshake =
        HandshakeState::create(
            {.pattern = pattern, .role = our_role, .local_static = ours, .remote_static = remote})
            .value();
    // One buffer holds outgoing messages and incoming payloads in turn. It is far longer than most
    // of them, so the code below must always cut it to the returned length; the rest may be left
    // from an earlier step.
    Bytes buffer(MAX_MESSAGE_LEN);
    // The handshake state decides who acts, and i numbers the messages of both directions
    // together. As XX initiator we write 0, read 1 and write 2; KK ends after message 1.
    for (std::size_t i = 0; handshake.next_step() != Step::Split; ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        if (handshake.next_step() == Step::Write) {
            const Bytes payload = bytes_of(role_name(our_role) + " " + std::to_string(i));
            const auto length = handshake.write_message(payload, buffer).value();
            peer.send("msg " + to_hex(std::span(buffer).first(length)));
        } else {
            const auto line = peer.receive();
            ASSERT_TRUE(line.has_value());
            const auto words = words_of(*line);
            ASSERT_EQ(words.size(), 2u) << *line;
            ASSERT_EQ(words[0], "msg") << *line;
            // The assertion must come before the payload is compared, because a failed read has no
            // length to dereference.
            const auto length = handshake.read_message(from_hex(words[1]), buffer);
            ASSERT_TRUE(length.has_value()) << error_text(length.error());
            // The peer forms its payloads by the same rule as ours, so as responder it must have
            // sent "responder 1" in message 1.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length)),
                      bytes_of(role_name(peer_role) + " " + std::to_string(i)));
        }
    }
    // The peer reports its handshake hash first and the static key it holds for us second, and the
    // lines are read in that order. Equal hashes mean that both sides mixed in the same
    // transcript.
    EXPECT_EQ(peer.receive(), "hash " + to_hex(handshake.handshake_hash()));
    EXPECT_EQ(peer.receive(), "remote " + to_hex(ours.public_key()));
    EXPECT_EQ(handshake.remote_static(), theirs.public_key());

    const auto transport = handshake.split_stateless().value();
    // The order goes up, back down to 1 and then to the last usable nonce, which a counter could
    // not follow. The third value shares its low bytes with 5 and differs in the top byte, so
    // losing that byte on either side would show.
    for (const std::uint64_t nonce : {std::uint64_t{0}, std::uint64_t{5}, (std::uint64_t{3} << 56) | 5,
                                      std::uint64_t{1}, RESERVED_NONCE - 1}) {
        SCOPED_TRACE(nonce);
        const Bytes ping = bytes_of("ping " + std::to_string(nonce));
        // The same nonce serves the ping and the answer. That is no reuse, since each direction
        // has its own key.
        const auto length = transport.write_message(nonce, ping, buffer).value();
        peer.send("data " + std::to_string(nonce) + " " + to_hex(std::span(buffer).first(length)));
        const auto line = peer.receive();
        ASSERT_TRUE(line.has_value());
        const auto words = words_of(*line);
        ASSERT_EQ(words.size(), 3u) << *line;
        EXPECT_EQ(words[0], "data");
        EXPECT_EQ(words[1], std::to_string(nonce));
        const auto answer = transport.read_message(nonce, from_hex(words[2]), buffer);
        ASSERT_TRUE(answer.has_value()) << error_text(answer.error());
        // For nonce 5 the answer must be "echo ping 5". This covers both directions at once: the
        // peer had to decrypt the ping to repeat it, and we had to decrypt the reply.
        Bytes expected = bytes_of("echo ");
        expected.insert(expected.end(), ping.begin(), ping.end());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*answer)), expected);
    }
    // After "end" the peer is expected to exit with status 0; the refused handshakes in the next
    // test end with 1.
    peer.send("end");
    EXPECT_EQ(peer.wait(), 0);
}

// KK with the peer holding the wrong idea of our static key: whichever side reads the first
// message refuses it.
TEST(NoiseInterop, KKWithAWrongStaticKeyIsRefusedEitherWay) {
    const Keypair ours = Keypair::generate().value();
    const Keypair theirs = Keypair::generate().value();
    // A well-formed public key that belongs to neither side, so the refusal comes from the key not
    // matching and not from a malformed argument.
    const PublicKey stranger = Keypair::generate().value().public_key();
    for (const Role our_role : {Role::Responder, Role::Initiator}) {
        SCOPED_TRACE("we are the " + role_name(our_role));
        const Role peer_role = our_role == Role::Initiator ? Role::Responder : Role::Initiator;
        Peer peer({kPython, kPeerScript, "KK", role_name(peer_role), to_hex(theirs.private_key().expose()),
                   to_hex(stranger)});
        ASSERT_TRUE(peer.started());
        // Our side is set up correctly with the peer's real key; the stranger's key in the peer's
        // arguments is the one mismatch.
        auto handshake = HandshakeState::create({.pattern = Pattern::KK,
                                                 .role = our_role,
                                                 .local_static = ours,
                                                 .remote_static = theirs.public_key()})
                             .value();
        Bytes buffer(MAX_MESSAGE_LEN);
        // As responder we read message 0, so the error appears in our own result. As initiator we
        // write it without trouble, and the refusal arrives as an error line from the peer.
        if (our_role == Role::Responder) {
            const auto line = peer.receive();
            ASSERT_TRUE(line.has_value());
            const auto words = words_of(*line);
            ASSERT_EQ(words.size(), 2u) << *line;
            const auto result = handshake.read_message(from_hex(words[1]), buffer);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), Error::DecryptFailed);
            // We send no second message after the failure, so the peer's input is closed before
            // waiting for it to exit.
            peer.close_input();
        } else {
            const auto length = handshake.write_message(bytes_of("initiator 0"), buffer).value();
            peer.send("msg " + to_hex(std::span(buffer).first(length)));
            EXPECT_EQ(peer.receive(), "error decryption failed in message 0");
        }
        EXPECT_EQ(peer.wait(), 1);
    }
}

}  // namespace
}  // namespace zvm::p2p::noise
