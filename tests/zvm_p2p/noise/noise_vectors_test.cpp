// Known-answer tests: every vector of tests/data/noise-vectors.json (the public cacophony vectors of
// our two protocols), with our code in each role in turn. The side under test writes its own
// messages (compared byte for byte) and reads the other side's messages from the vector, so neither
// role is checked against our own other role. Messages alternate initiator, responder, initiator...
// through the handshake and on into the transport messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zvm_p2p/noise/noise.hpp"

namespace zvm::p2p::noise {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "0aff" gives 0x0a, 0xff. The i + 1 bound drops an unpaired last
// digit ("0af" gives 0x0a) and makes an empty string an empty result; a pair with no number in it,
// such as "zz", makes std::stoul throw.
Bytes from_hex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The high nibble comes first: 0xa7 gives kDigits[10] = 'a', then kDigits[7] = '7'. The checks
// below compare this text instead of raw bytes, so a mismatch prints as readable hex.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const auto byte : bytes) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

struct VectorMessage {
    Bytes payload;
    Bytes ciphertext;
};

// A key, prologue or hash the file leaves out is an empty Bytes here. The members must stay in the
// order in which load_vectors names them, as designated initialisers have to follow declaration
// order.
struct Vector {
    std::string protocol_name;
    Bytes init_prologue, init_static, init_ephemeral, init_remote_static;
    Bytes resp_prologue, resp_static, resp_ephemeral, resp_remote_static;
    Bytes handshake_hash;
    std::vector<VectorMessage> messages;
};

// Throws instead of returning a partial list: parsing a file that could not be opened fails, and
// so does at() when a vector has no protocol_name or messages.
std::vector<Vector> load_vectors() {
    std::ifstream in(std::string(ZVM_TEST_DATA_DIR) + "/noise-vectors.json");
    const auto json = nlohmann::json::parse(in);
    const auto field = [](const nlohmann::json& object, const char* name) {
        return object.contains(name) ? from_hex(object.at(name).get<std::string>()) : Bytes{};
    };
    std::vector<Vector> vectors;
    for (const auto& v : json.at("vectors")) {
        Vector vector{
            .protocol_name = v.at("protocol_name").get<std::string>(),
            .init_prologue = field(v, "init_prologue"),
            .init_static = field(v, "init_static"),
            .init_ephemeral = field(v, "init_ephemeral"),
            .init_remote_static = field(v, "init_remote_static"),
            .resp_prologue = field(v, "resp_prologue"),
            .resp_static = field(v, "resp_static"),
            .resp_ephemeral = field(v, "resp_ephemeral"),
            .resp_remote_static = field(v, "resp_remote_static"),
            .handshake_hash = field(v, "handshake_hash"),
            .messages = {},
        };
        for (const auto& m : v.at("messages"))
            vector.messages.push_back({field(m, "payload"), field(m, "ciphertext")});
        vectors.push_back(std::move(vector));
    }
    return vectors;
}

// Loaded on the first call and kept to the end of the program, so the cases share one parse and
// the reference stays valid. If load_vectors throws, the static stays uninitialised and the next
// call tries again.
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> loaded = load_vectors();
    return loaded;
}

// The span has a fixed length and is made from a bare pointer, so private_key must hold at least
// DHLEN bytes.
Keypair keypair(const Bytes& private_key) {
    return Keypair::from_private(std::span<const std::uint8_t, DHLEN>(private_key.data(), DHLEN)).value();
}

PublicKey public_key(const Bytes& bytes) {
    PublicKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// The transport state that follows the handshake: Counter keeps the nonces itself, Stateless is
// told the nonce on each call.
enum class Mode { Counter, Stateless };

struct Case {
    Pattern pattern;
    Role role;
    Mode mode;
};

// Gives names such as "XXInitiatorCounter". They become test name suffixes, so they have to be
// unique and made of letters, digits or underscores.
std::string describe(const Case& c) {
    return std::string(c.pattern == Pattern::XX ? "XX" : "KK") +
           (c.role == Role::Initiator ? "Initiator" : "Responder") +
           (c.mode == Mode::Counter ? "Counter" : "Stateless");
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << describe(c);
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    return describe(info.param);
}

class NoiseVectorTest : public testing::TestWithParam<Case> {};

// The parameterised test skips names it does not know, so a vector of a third protocol would go
// unchecked there; here it fails.
TEST(NoiseVectorFile, HoldsBothProtocolsAndNothingElse) {
    bool xx = false;
    bool kk = false;
    for (const auto& vector : vectors()) {
        xx = xx || vector.protocol_name == protocol_name(Pattern::XX);
        kk = kk || vector.protocol_name == protocol_name(Pattern::KK);
        EXPECT_TRUE(vector.protocol_name == protocol_name(Pattern::XX) ||
                    vector.protocol_name == protocol_name(Pattern::KK))
            << vector.protocol_name;
    }
    EXPECT_TRUE(xx);
    EXPECT_TRUE(kk);
}

// The ephemeral key is fixed to the vector's, which makes our own messages predictable byte for
// byte. The handshake is split right after its last message, and the remaining messages go through
// the transport state chosen by mode.
TEST_P(NoiseVectorTest, MatchesEveryMessageAndTheHandshakeHash) {
    const auto [pattern, role, mode] = GetParam();
    const bool initiator = role == Role::Initiator;
    // For XX, messages 0 to 2 are the handshake and 3 is the first transport message, sent by the
    // responder; for KK the transport starts at 2 with the initiator.
    const std::size_t handshake_messages = pattern == Pattern::XX ? 3 : 2;
    int checked = 0;
    for (const auto& vector : vectors()) {
        if (vector.protocol_name != protocol_name(pattern)) continue;
        ++checked;
        const Keypair local = keypair(initiator ? vector.init_static : vector.resp_static);
        const Keypair ephemeral = keypair(initiator ? vector.init_ephemeral : vector.resp_ephemeral);
        const Keypair peer = keypair(initiator ? vector.resp_static : vector.init_static);
        // Stays empty for XX, where the peer's static key is learnt from the handshake; KK needs
        // it beforehand.
        std::optional<PublicKey> remote;
        if (pattern == Pattern::KK) {
            const Bytes& given = initiator ? vector.init_remote_static : vector.resp_remote_static;
            // The vector's idea of the peer's public key is the one we derive from its private key.
            ASSERT_EQ(to_hex(given), to_hex(peer.public_key()));
            remote = public_key(given);
        }
        const Bytes& prologue = initiator ? vector.init_prologue : vector.resp_prologue;
        auto handshake = HandshakeState::create({.pattern = pattern,
                                                 .role = role,
                                                 .local_static = local,
                                                 .prologue = prologue,
                                                 .remote_static = remote,
                                                 .fixed_ephemeral = &ephemeral});
        ASSERT_TRUE(handshake.has_value());

        // One of the two is filled, by mode, when the handshake ends. The transport branches
        // dereference it without a check, so the split has to come before message
        // handshake_messages.
        std::optional<TransportState> counter;
        std::optional<StatelessTransportState> stateless;
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        std::vector<std::uint8_t> buffer(MAX_MESSAGE_LEN);
        for (std::size_t i = 0; i < vector.messages.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            const auto& message = vector.messages[i];
            // Even messages are the initiator's. At i = 3 the left side is false, which equals
            // initiator just for the responder, so the responder sends.
            const bool we_send = (i % 2 == 0) == initiator;
            Result<std::size_t> result;
            if (i < handshake_messages) {
                ASSERT_EQ(handshake->next_step(), we_send ? Step::Write : Step::Read);
                result = we_send ? handshake->write_message(message.payload, buffer)
                                 : handshake->read_message(message.ciphertext, buffer);
            } else if (mode == Mode::Counter) {
                result = we_send ? counter->write_message(message.payload, buffer)
                                 : counter->read_message(message.ciphertext, buffer);
            } else {
                // The explicit nonce of a message is the number of earlier messages its way.
                result = we_send ? stateless->write_message(sent++, message.payload, buffer)
                                 : stateless->read_message(received++, message.ciphertext, buffer);
            }
            ASSERT_TRUE(result.has_value()) << error_text(result.error());
            // The buffer is reused and longer than the message, so only the first *result bytes
            // belong to it.
            const auto out = std::span<const std::uint8_t>(buffer).first(*result);
            EXPECT_EQ(to_hex(out), to_hex(we_send ? message.ciphertext : message.payload));

            if (i + 1 == handshake_messages) {
                // The hash and the peer's key are read before the split as well as after it: the
                // transport state must carry both over unchanged.
                ASSERT_EQ(handshake->next_step(), Step::Split);
                EXPECT_EQ(to_hex(handshake->handshake_hash()), to_hex(vector.handshake_hash));
                ASSERT_TRUE(handshake->remote_static().has_value());
                EXPECT_EQ(to_hex(*handshake->remote_static()), to_hex(peer.public_key()));
                if (mode == Mode::Counter) {
                    counter.emplace(handshake->split().value());
                    EXPECT_EQ(to_hex(counter->handshake_hash()), to_hex(vector.handshake_hash));
                    EXPECT_EQ(to_hex(counter->remote_static()), to_hex(peer.public_key()));
                } else {
                    stateless.emplace(handshake->split_stateless().value());
                    EXPECT_EQ(to_hex(stateless->handshake_hash()), to_hex(vector.handshake_hash));
                    EXPECT_EQ(to_hex(stateless->remote_static()), to_hex(peer.public_key()));
                }
                EXPECT_EQ(handshake->next_step(), Step::Finished);
            }
        }
        // Without this a vector that ends with the handshake would pass with no transport message
        // checked.
        ASSERT_GT(vector.messages.size(), handshake_messages) << "the vector has no transport messages";
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(AllVectors, NoiseVectorTest,
                         testing::Values(Case{Pattern::XX, Role::Initiator, Mode::Counter},
                                         Case{Pattern::XX, Role::Responder, Mode::Counter},
                                         Case{Pattern::KK, Role::Initiator, Mode::Counter},
                                         Case{Pattern::KK, Role::Responder, Mode::Counter},
                                         Case{Pattern::XX, Role::Initiator, Mode::Stateless},
                                         Case{Pattern::XX, Role::Responder, Mode::Stateless},
                                         Case{Pattern::KK, Role::Initiator, Mode::Stateless},
                                         Case{Pattern::KK, Role::Responder, Mode::Stateless}),
                         case_name);

}  // namespace
}  // namespace zvm::p2p::noise
