// Interoperability with a Noise implementation nobody here wrote: tests/interop/noise_peer.py runs
// dissononce (Debian's python3-dissononce) as the other side of an XX or KK handshake, in either
// role, over its standard input and output; then both sides exchange transport messages under
// explicit nonces (our stateless mode against dissononce's SetNonce). The line format is described
// in the script.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/noise_pair.hpp"
#include "zvm_p2p/noise/noise.hpp"

// POSIX leaves this declaration to the program; Peer passes it to posix_spawn so that the script
// runs with this process's environment.
extern char** environ;

namespace zvm::p2p::noise {
namespace {

using test::Bytes;
using test::bytes_of;

constexpr const char* kPython = "/usr/bin/python3";
const std::string kPeerScript = std::string(ZVM_TEST_DATA_DIR) + "/../interop/noise_peer.py";

// Two lower-case digits per byte, high half first, so 0x0a becomes "0a". The case matters: the
// hash and remote lines from the peer are compared as text, not as decoded bytes.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const auto byte : bytes) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

// Reads pairs, so "0aff" gives 0x0a and 0xff. The i + 1 bound drops an odd digit at the end: "abc"
// gives the single byte 0xab.
Bytes from_hex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Runs of white space count as one separator and an empty line gives no words, so callers must
// check the size before they index the result.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A child process with its standard input and output on pipes (standard error is inherited, so
// the peer's complaints show in the test log). It is killed and reaped if still running when this
// object goes away.
class Peer {
public:
    // Failure is not thrown: pid_ stays or becomes -1 and started() returns false, which a test
    // must check before it talks to the peer.
    explicit Peer(const std::vector<std::string>& arguments) {
        // A write to a peer that has already exited must fail with EPIPE, not end the test binary.
        ::signal(SIGPIPE, SIG_IGN);
        int to_child[2];
        int from_child[2];
        // Close-on-exec keeps the pipe ends themselves out of the child; the copies made on
        // descriptors 0 and 1 by dup2 lose the flag and survive. If the child kept to_child[1],
        // close_input() could never give it an end of file.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        // The pointers borrow from `arguments`, which outlives the spawn call. The array must end
        // with a null pointer.
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // posix_spawn takes a path, without a PATH search, and returns an error number. The pid is
        // unspecified on failure, hence the explicit -1.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        // The parent's copies of the child's ends are closed by now. An open from_child[1] here
        // would keep receive() from seeing end of file when the peer exits.
        input_ = to_child[1];
        output_ = from_child[0];
    }

    // After wait() pid_ is -1, so nothing is signalled here; killing an already reaped pid could
    // hit an unrelated process that got the same number.
    ~Peer() {
        close_input();
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

    // A pipe may take only part of a long line, so the loop carries on from `done` until the line
    // and its line feed are written.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n <= 0) return;  // the peer is gone; the next read reports it
            done += static_cast<std::size_t>(n);
        }
    }

    // The next line without its line feed; nothing at the end of output or after ten seconds.
    std::optional<std::string> receive() {
        // The deadline is fixed once, so a line that arrives in several pieces gets ten seconds in
        // total, not ten per piece.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // The buffer is searched before polling because one read can bring several lines: with
            // "hash ...\nremote ...\n" in one chunk, the second call returns its line without
            // touching the pipe.
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{.fd = output_, .events = POLLIN, .revents = 0};
            // Both a timeout and an interrupted poll come back here; the top of the loop works out
            // the time left and decides whether to go on.
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            std::array<char, 4096> chunk;
            const ssize_t n = ::read(output_, chunk.data(), chunk.size());
            // An unfinished last line is not returned: without its line feed it stays in
            // buffered_.
            if (n <= 0) return std::nullopt;
            buffered_.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }

    // May be called repeatedly. Setting input_ to -1 keeps wait() and the destructor from closing
    // a descriptor number that has since been reused.
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // The exit status, once the peer has exited (-1 if it was killed or could not be waited for).
    int wait() {
        // Closing the input first lets a peer that is still reading see end of file and finish;
        // waitpid below has no time limit. Needs a started peer that has not been waited for,
        // since waitpid(-1) would take any child.
        close_input();
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    // Bytes read past the last returned line, kept for the next receive().
    std::string buffered_;
};

// The same word is the script's role argument and the start of each handshake payload, so both
// sides must spell it alike.
std::string role_name(Role role) {
    return role == Role::Initiator ? "initiator" : "responder";
}

struct Case {
    Pattern pattern;
    Role our_role;
};

// Test names may hold only letters, digits and underscores; XX with Role::Responder becomes
// "XXOurResponder".
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return std::string(info.param.pattern == Pattern::XX ? "XX" : "KK") + "Our" +
           (info.param.our_role == Role::Initiator ? "Initiator" : "Responder");
}

class NoiseInteropTest : public testing::TestWithParam<Case> {};

// Each pattern runs in both roles, so our code both opens and answers each kind of handshake.
INSTANTIATE_TEST_SUITE_P(Dissononce, NoiseInteropTest,
                         testing::Values(Case{Pattern::XX, Role::Responder},
                                         Case{Pattern::XX, Role::Initiator},
                                         Case{Pattern::KK, Role::Responder},
                                         Case{Pattern::KK, Role::Initiator}),
                         case_name);

TEST_P(NoiseInteropTest, HandshakeThenTransportUnderExplicitNonces) {
    const auto [pattern, our_role] = GetParam();
    const Role peer_role = our_role == Role::Initiator ? Role::Responder : Role::Initiator;
    const Keypair ours = Keypair::generate().value();
    const Keypair theirs = Keypair::generate().value();

    // The script takes its arguments by position: pattern, role, its private key and, for KK
    // alone, our public key.
    std::vector<std::string> arguments = {kPython, kPeerScript, pattern == Pattern::XX ? "XX" : "KK",
                                          role_name(peer_role), to_hex(theirs.private_key().expose())};
    // XX carries the static keys inside the handshake, so `remote` stays empty there. KK needs
    // each side to know the other's key beforehand.
    std::optional<PublicKey> remote;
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
    Bytes buffer(MAX_MESSAGE_LEN);
    // The index counts messages of both sides, so payloads read "initiator 0", "responder 1", and
    // for XX "initiator 2". Each side can thus work out what the other must have sent.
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
            const auto length = handshake.read_message(from_hex(words[1]), buffer);
            ASSERT_TRUE(length.has_value()) << error_text(length.error());
            // The buffer has room for the longest message, so only the first *length bytes are the
            // payload.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length)),
                      bytes_of(role_name(peer_role) + " " + std::to_string(i)));
        }
    }
    // Equal hashes mean both sides saw the same transcript. The order of these two reads is the
    // order in which the peer prints them; a missing line gives an empty optional, which never
    // equals a string.
    EXPECT_EQ(peer.receive(), "hash " + to_hex(handshake.handshake_hash()));
    EXPECT_EQ(peer.receive(), "remote " + to_hex(ours.public_key()));
    // Under XX this key was learned from the handshake; under KK it is the one passed in.
    EXPECT_EQ(handshake.remote_static(), theirs.public_key());

    const auto transport = handshake.split_stateless().value();
    // The nonces go up and down on purpose: 1 after larger values shows that no order is required.
    // (3 << 56) | 5 shares its low byte with 5, so an implementation that dropped the high bytes
    // would be caught.
    for (const std::uint64_t nonce : {std::uint64_t{0}, std::uint64_t{5}, (std::uint64_t{3} << 56) | 5,
                                      std::uint64_t{1}, RESERVED_NONCE - 1}) {
        SCOPED_TRACE(nonce);
        const Bytes ping = bytes_of("ping " + std::to_string(nonce));
        const auto length = transport.write_message(nonce, ping, buffer).value();
        peer.send("data " + std::to_string(nonce) + " " + to_hex(std::span(buffer).first(length)));
        const auto line = peer.receive();
        ASSERT_TRUE(line.has_value());
        const auto words = words_of(*line);
        ASSERT_EQ(words.size(), 3u) << *line;
        EXPECT_EQ(words[0], "data");
        EXPECT_EQ(words[1], std::to_string(nonce));
        // The answer may reuse the nonce because the Noise split gives each direction its own key.
        const auto answer = transport.read_message(nonce, from_hex(words[2]), buffer);
        ASSERT_TRUE(answer.has_value()) << error_text(answer.error());
        Bytes expected = bytes_of("echo ");
        expected.insert(expected.end(), ping.begin(), ping.end());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*answer)), expected);
    }
    peer.send("end");
    EXPECT_EQ(peer.wait(), 0);
}

// KK with the peer holding the wrong idea of our static key: whichever side reads the first
// message refuses it.
TEST(NoiseInterop, KKWithAWrongStaticKeyIsRefusedEitherWay) {
    const Keypair ours = Keypair::generate().value();
    const Keypair theirs = Keypair::generate().value();
    // A third key, unrelated to either side, which the peer is told is ours.
    const PublicKey stranger = Keypair::generate().value().public_key();
    for (const Role our_role : {Role::Responder, Role::Initiator}) {
        SCOPED_TRACE("we are the " + role_name(our_role));
        const Role peer_role = our_role == Role::Initiator ? Role::Responder : Role::Initiator;
        Peer peer({kPython, kPeerScript, "KK", role_name(peer_role), to_hex(theirs.private_key().expose()),
                   to_hex(stranger)});
        ASSERT_TRUE(peer.started());
        // Our own view of both keys is right, so a refusal can come only from the peer's wrong
        // one.
        auto handshake = HandshakeState::create({.pattern = Pattern::KK,
                                                 .role = our_role,
                                                 .local_static = ours,
                                                 .remote_static = theirs.public_key()})
                             .value();
        Bytes buffer(MAX_MESSAGE_LEN);
        if (our_role == Role::Responder) {
            const auto line = peer.receive();
            ASSERT_TRUE(line.has_value());
            const auto words = words_of(*line);
            ASSERT_EQ(words.size(), 2u) << *line;
            const auto result = handshake.read_message(from_hex(words[1]), buffer);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), Error::DecryptFailed);
            // The peer is left waiting for our answer; closing its input ends that wait, and it
            // exits with status 1 as in the other role.
            peer.close_input();
        } else {
            // Writing succeeds, since nothing on our side shows the mismatch; the peer finds it
            // when it tries to decrypt message 0.
            const auto length = handshake.write_message(bytes_of("initiator 0"), buffer).value();
            peer.send("msg " + to_hex(std::span(buffer).first(length)));
            EXPECT_EQ(peer.receive(), "error decryption failed in message 0");
        }
        EXPECT_EQ(peer.wait(), 1);
    }
}

}  // namespace
}  // namespace zvm::p2p::noise
