#include "zvm_p2p/receive_thread.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.hpp"
#include "support/p2p.hpp"
#include "zvm_p2p/limits.hpp"
#include "zvm_p2p/protocol.hpp"

namespace zvm::p2p {
namespace {

using test::Bytes;
using namespace std::chrono_literals;

constexpr auto kHandshake = static_cast<std::uint8_t>(MsgType::Handshake);
constexpr auto kData = static_cast<std::uint8_t>(MsgType::Data);

// A datagram that tells itself apart: a packet header's length at least, its kind in the first
// byte, then a 32-bit number, padded to a size that varies with the number.
Bytes numbered(std::uint8_t kind, std::uint32_t number) {
    Bytes bytes(PACKET_HEADER_SIZE + number % 1400, static_cast<std::uint8_t>(number));
    bytes[0] = kind;
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    return bytes;
}

std::uint32_t number_of(std::span<const std::uint8_t> datagram) {
    std::uint32_t number = 0;
    for (int i = 0; i < 4; ++i) number |= std::uint32_t{datagram[1 + i]} << (8 * i);
    return number;
}

class ReceiveThreadTest : public testing::Test {
protected:
    void start(ReceiveQueueLimits limits = {}) {
        auto started = ReceiveThread::start(socket, limits);
        ASSERT_TRUE(started) << started.error();
        receiver = std::move(*started);
    }

    // Waits (up to 5 s) until the queue holds `count` datagrams.
    bool queued_reaches(std::size_t count) {
        for (int i = 0; i < 5000 && receiver->queued() < count; ++i) std::this_thread::sleep_for(1ms);
        return receiver->queued() >= count;
    }

    // The numbers of the datagrams handed out until none comes within 200 ms; each datagram's bytes
    // and source checked.
    std::vector<std::uint32_t> drain(const test::RawPeer& from) {
        std::vector<std::uint32_t> numbers;
        for (;;) {
            auto datagram = receiver->next(200ms);
            EXPECT_TRUE(datagram) << datagram.error();
            if (!datagram || !*datagram) return numbers;
            const std::uint32_t number = number_of((*datagram)->bytes);
            EXPECT_EQ(Bytes((*datagram)->bytes.begin(), (*datagram)->bytes.end()),
                      numbered((*datagram)->bytes[0], number));
            EXPECT_EQ((*datagram)->from, from.address());
            numbers.push_back(number);
        }
    }

    UdpSocket socket = UdpSocket::bind(test::loopback4()).value();
    SocketAddress address = socket.local_addr().value();
    test::RawPeer peer;
    std::unique_ptr<ReceiveThread> receiver;
};

TEST_F(ReceiveThreadTest, HandsOutEveryDatagramInOrder) {
    ASSERT_TRUE(socket.set_receive_buffer(std::size_t{4} << 20));
    start();
    // Sent in bursts while the owner reads, so that receive calls find anything from one datagram
    // to a full batch and more; handshakes among them, which a short queue takes as any other.
    std::vector<std::uint32_t> sent;
    for (std::uint32_t n = 0; n < 2000; ++n) sent.push_back(n);
    std::thread sender([&] {
        for (const std::uint32_t n : sent) {
            peer.send(address, numbered(n % 7 == 0 ? kHandshake : kData, n));
            if (n % 97 == 0) std::this_thread::sleep_for(2ms);
        }
    });
    const std::vector<std::uint32_t> received = drain(peer);
    sender.join();
    EXPECT_EQ(received, sent);
}

TEST_F(ReceiveThreadTest, WaitsAtMostTheTimeoutAndRefusesNone) {
    start();
    for (const auto timeout : {5ms, 30ms}) {
        const auto began = std::chrono::steady_clock::now();
        const auto nothing = receiver->next(timeout);
        ASSERT_TRUE(nothing) << nothing.error();
        EXPECT_FALSE(*nothing);
        EXPECT_GE(std::chrono::steady_clock::now() - began, timeout - 1ms);
    }
    for (const std::chrono::nanoseconds timeout :
         {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1ms)}) {
        const auto refused = receiver->next(timeout);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), P2PError::io_errno(EINVAL));
    }
}

// While the owner reads nothing the queue stops at its bound; what it holds comes out whole and in
// order, and the thread takes datagrams again once there is room.
TEST_F(ReceiveThreadTest, TheQueueStopsAtItsBound) {
    start({.datagrams = 50, .handshakes_below = 1000});
    std::uint32_t n = 0;
    for (; n < 200; ++n) peer.send(address, numbered(kData, n));
    ASSERT_TRUE(queued_reaches(50));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(receiver->queued(), 50u);

    // The socket keeps what the queue had no room for: nothing is lost at this size.
    const std::vector<std::uint32_t> received = drain(peer);
    std::vector<std::uint32_t> expected(200);
    for (std::uint32_t i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(received, expected);
}

// Handshakes that come while `handshakes_below` handshakes wait are dropped; data packets are not,
// and a backlog of data packets drops no handshake: a peer whose handshake comes behind other
// peers' streams is answered in turn. Handshakes are taken again once fewer wait.
TEST_F(ReceiveThreadTest, HandshakesAreDroppedWhileManyHandshakesWait) {
    start({.datagrams = 1000, .handshakes_below = 3});
    for (std::uint32_t n = 0; n < 20; ++n) peer.send(address, numbered(kData, n));
    ASSERT_TRUE(queued_reaches(20));
    for (std::uint32_t n = 20; n < 23; ++n) peer.send(address, numbered(kHandshake, n));
    ASSERT_TRUE(queued_reaches(23));
    for (std::uint32_t n = 23; n < 26; ++n) peer.send(address, numbered(kHandshake, n));
    peer.send(address, numbered(kData, 26));
    ASSERT_TRUE(queued_reaches(24));
    std::vector<std::uint32_t> expected;
    for (std::uint32_t n = 0; n < 23; ++n) expected.push_back(n);
    expected.push_back(26);
    // The drops are told, after the datagrams that came with the dropped ones (in one line, or in
    // two when the third came in a receive call of its own).
    std::vector<std::uint32_t> received;
    std::size_t told = 0;
    for (;;) {
        auto datagram = receiver->next(200ms);
        if (!datagram) {
            const std::string text = datagram.error().to_string();
            const std::size_t count = std::stoul(text);
            EXPECT_EQ(text, std::to_string(count) + " handshake packets dropped: too many were waiting");
            told += count;
            continue;
        }
        if (!*datagram) break;
        received.push_back(number_of((*datagram)->bytes));
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(told, 3u);

    peer.send(address, numbered(kHandshake, 27));
    EXPECT_EQ(drain(peer), std::vector<std::uint32_t>{27});
}

// Datagrams the socket drops because its buffer is full are told as soon as a later datagram shows
// the socket's count, as an error with the number dropped after the datagrams received with it:
// what came and what was told dropped add up to what was sent.
TEST_F(ReceiveThreadTest, DatagramsTheSocketDroppedAreTold) {
#if !ZVM_LINUX_CALLS
    GTEST_SKIP() << "only Linux counts the datagrams a socket drops";
#else
    ASSERT_TRUE(socket.set_receive_buffer(4096));
    start({.datagrams = 4, .handshakes_below = 1000});
    constexpr std::uint32_t kSent = 300;
    for (std::uint32_t n = 1000; n < 1000 + kSent; ++n) peer.send(address, numbered(kData, n));
    std::this_thread::sleep_for(50ms);
    // Taken only once the queue has room again, after the drops: it carries their count.
    const auto take_all = [&] {
        std::size_t received = 0, dropped = 0;
        for (;;) {
            auto datagram = receiver->next(300ms);
            if (!datagram) {
                const std::string text = datagram.error().to_string();
                const std::size_t count = std::stoul(text);
                EXPECT_EQ(text, std::to_string(count) +
                                    " datagrams dropped by the socket: its receive buffer was full");
                dropped += count;
                continue;
            }
            if (!*datagram) return std::pair(received, dropped);
            ++received;
        }
    };
    std::thread marker([&] {
        std::this_thread::sleep_for(100ms);
        peer.send(address, numbered(kData, 7));
    });
    const auto [received, dropped] = take_all();
    marker.join();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(received + dropped, kSent + 1);
    // Told once: what comes next is received as before.
    peer.send(address, numbered(kData, 8));
    EXPECT_EQ(drain(peer), std::vector<std::uint32_t>{8});
#endif
}

// The owner's end wakes the thread at once, whether it sleeps without a time limit (nothing came
// yet) or with batches held after a burst.
TEST_F(ReceiveThreadTest, EndsPromptlyWhileWaiting) {
    for (const bool after_a_burst : {false, true}) {
        SCOPED_TRACE(after_a_burst);
        start();
        if (after_a_burst) {
            peer.send(address, numbered(kData, 1));
            EXPECT_EQ(drain(peer), std::vector<std::uint32_t>{1});
        }
        const auto began = std::chrono::steady_clock::now();
        receiver.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    }
}

// Without a time limit next() waits for the datagram however long it takes to come.
TEST_F(ReceiveThreadTest, WaitsWithoutATimeLimitForTheNextDatagram) {
    start();
    std::thread sender([&] {
        std::this_thread::sleep_for(300ms);
        peer.send(address, numbered(kData, 5));
    });
    const auto began = std::chrono::steady_clock::now();
    const auto datagram = receiver->next();
    sender.join();
    ASSERT_TRUE(datagram) << datagram.error();
    EXPECT_EQ(number_of(datagram->bytes), 5u);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 290ms);
}

}  // namespace
}  // namespace zvm::p2p
