#include "zvm_p2p/udp_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/p2p.hpp"

namespace zvm::p2p {
namespace {

using test::Bytes;
using test::copy_of;
using namespace std::chrono_literals;

Bytes numbered(std::size_t size, std::uint8_t number) {
    Bytes bytes(size, number);
    return bytes;
}

TEST(UdpSocket, SocketsAreClosedInProgramsThisProcessStarts) {
    const auto bound = UdpSocket::bind(test::loopback4()).value();
    const auto connected = UdpSocket::connect(bound.local_addr().value()).value();
    for (const int fd : {bound.descriptor(), connected.descriptor()}) {
        const int flags = ::fcntl(fd, F_GETFD);
        ASSERT_GE(flags, 0);
        EXPECT_NE(flags & FD_CLOEXEC, 0);
    }
}

// A send call that finds no buffer, as macOS's UDP does under a burst.
ssize_t no_buffer(int, const msghdr*, int) {
    errno = ENOBUFS;
    return -1;
}

TEST(UdpSocket, ASendFailsWithTheErrnoOfTheSendCallAndKeepsItWhenMoved) {
    auto receiver = UdpSocket::bind(test::loopback4()).value();
    const SocketAddress to = receiver.local_addr().value();
    auto socket = UdpSocket::bind(test::loopback4()).value();
    const Bytes datagram = numbered(32, 1);
    ASSERT_TRUE(socket.send(&to, datagram).has_value());
    socket.replace_send_call(no_buffer);
    UdpSocket moved = std::move(socket);
    const auto refused = moved.send(&to, datagram);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), P2PError::io_errno(ENOBUFS));
    EXPECT_TRUE(refused_for_now(refused.error()));
    // Only the first datagram arrived.
    Bytes buffer(64);
    ASSERT_TRUE(receiver.set_read_timeout(20ms).has_value());
    EXPECT_EQ(receiver.receive(buffer).value()->size, 32u);
    EXPECT_EQ(receiver.receive(buffer).value(), std::nullopt);
}

TEST(UdpSocket, MomentaryRefusalsOfASendAreToldFromOtherFailures) {
    for (const int error : {ENOBUFS, EAGAIN, EWOULDBLOCK}) {
        EXPECT_TRUE(refused_for_now(P2PError::io_errno(error))) << error;
    }
    for (const int error : {0, EPERM, ENETUNREACH, EMSGSIZE, EBADF, EINVAL}) {
        EXPECT_FALSE(refused_for_now(P2PError::io_errno(error))) << error;
    }
    EXPECT_TRUE(refused_for_now(P2PError::io(std::make_error_code(std::errc::no_buffer_space))));
    EXPECT_FALSE(refused_for_now(P2PError::other("No buffer space available")));
}

TEST(UdpSocket, ReadTimeoutMustBePositive) {
    auto socket = UdpSocket::bind(test::loopback4()).value();
    for (const std::chrono::nanoseconds timeout :
         {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5ms)}) {
        const auto result = socket.set_read_timeout(timeout);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), P2PError::io_errno(EINVAL));
    }
    // Below a microsecond is rounded up, never down to "wait forever".
    ASSERT_TRUE(socket.set_read_timeout(1ns).has_value());
    Bytes buffer(16);
    EXPECT_EQ(socket.receive(buffer).value(), std::nullopt);
}

// A receiver that is busy for a moment keeps what arrived meanwhile only as far as its receive
// buffer reaches: the default one drops part of a burst a larger one keeps whole.
TEST(UdpSocket, LargerReceiveBufferKeepsABurstWhole) {
    constexpr std::size_t kBurst = 600;  // of full datagrams, several times a default buffer
    const auto received_of_burst = [](std::optional<std::size_t> buffer) {
        auto receiver = UdpSocket::bind(test::loopback4()).value();
        if (buffer) {
            EXPECT_TRUE(receiver.set_receive_buffer(*buffer).has_value());
        }
        auto sender = UdpSocket::connect(receiver.local_addr().value()).value();
        const Bytes datagram = numbered(MAX_DATAGRAM_SIZE, 7);
        for (std::size_t i = 0; i < kBurst; ++i) EXPECT_TRUE(sender.send(nullptr, datagram).has_value());
        EXPECT_TRUE(receiver.set_read_timeout(20ms).has_value());
        Bytes buffer_bytes(MAX_DATAGRAM_SIZE);
        std::size_t received = 0;
        while (receiver.receive(buffer_bytes).value()) ++received;
        return received;
    };
    const std::size_t small = received_of_burst(std::nullopt);
    EXPECT_LT(small, kBurst);
    auto probe = UdpSocket::bind(test::loopback4()).value();
    const std::size_t before = probe.receive_buffer().value();
    ASSERT_TRUE(probe.set_receive_buffer(8 << 20).has_value());
    const std::size_t granted = probe.receive_buffer().value();
    EXPECT_GE(granted, before);
    if (granted >= 4 * before) {  // the system lets the buffer grow enough to hold the burst
        EXPECT_EQ(received_of_burst(8 << 20), kBurst);
    }
}

// A system that refuses sizes above its ceiling (macOS: ENOBUFS) gets halved requests until one is
// granted; any other refusal ends the asking at once.
TEST(UdpSocket, ReceiveBufferRequestsAreHalvedUntilGranted) {
    struct Case {
        std::size_t asked;
        std::size_t ceiling;  // largest size granted; above it ENOBUFS
        int other_error;      // answered instead of a grant, 0 for none
        int expected_error;
        std::vector<std::size_t> expected_requests;
    };
    const Case cases[] = {
        {8 << 20, 16 << 20, 0, 0, {8 << 20}},
        {8 << 20, 2 << 20, 0, 0, {8 << 20, 4 << 20, 2 << 20}},
        {8 << 20, (2 << 20) - 1, 0, 0, {8 << 20, 4 << 20, 2 << 20, 1 << 20}},
        {4096, 1000, 0, ENOBUFS, {4096, 2048, 1024}},
        {8 << 20, 16 << 20, EPERM, EPERM, {8 << 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        std::vector<std::size_t> requests;
        const int error = largest_granted_request(c.asked, [&](std::size_t bytes) {
            requests.push_back(bytes);
            if (c.other_error != 0) return c.other_error;
            return bytes > c.ceiling ? ENOBUFS : 0;
        });
        EXPECT_EQ(error, c.expected_error);
        EXPECT_EQ(requests, c.expected_requests);
    }
}

TEST(BatchReceiver, HandsOutQueuedDatagramsInOrderWithTheirSources) {
    auto socket = UdpSocket::bind(test::loopback4()).value();
    const SocketAddress address = socket.local_addr().value();
    ASSERT_TRUE(socket.set_read_timeout(1s).has_value());
    test::RawPeer first;
    test::RawPeer second;
    // More datagrams than one batch holds, from two sources, of different sizes.
    constexpr std::size_t kBatch = 4;
    constexpr std::uint8_t kCount = 10;
    for (std::uint8_t i = 0; i < kCount; ++i)
        (i % 2 == 0 ? first : second).send(address, numbered(i + 1u, i));

    BatchReceiver receiver(kBatch, 64);
    for (std::uint8_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        const auto datagram = receiver.next(socket);
        ASSERT_TRUE(datagram.has_value()) << datagram.error();
        ASSERT_TRUE(datagram->has_value());
        EXPECT_EQ(copy_of((*datagram)->bytes), numbered(i + 1u, i));
        EXPECT_EQ((*datagram)->from, i % 2 == 0 ? first.address() : second.address());
        EXPECT_LT(receiver.pending(), kBatch);
    }
    EXPECT_EQ(receiver.pending(), 0u);
    ASSERT_TRUE(socket.set_read_timeout(10ms).has_value());
    const auto none = receiver.next(socket);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, std::nullopt);
}

TEST(BatchReceiver, ADatagramLongerThanItsBufferIsCut) {
    auto socket = UdpSocket::bind(test::loopback4()).value();
    ASSERT_TRUE(socket.set_read_timeout(1s).has_value());
    test::RawPeer peer;
    Bytes long_datagram(100);
    for (std::size_t i = 0; i < long_datagram.size(); ++i) long_datagram[i] = static_cast<std::uint8_t>(i);
    peer.send(socket.local_addr().value(), long_datagram);
    peer.send(socket.local_addr().value(), Bytes{1, 2, 3});
    BatchReceiver receiver(8, 40);
    const auto cut = receiver.next(socket).value();
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(copy_of(cut->bytes), Bytes(long_datagram.begin(), long_datagram.begin() + 40));
    const auto whole = receiver.next(socket).value();
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(copy_of(whole->bytes), (Bytes{1, 2, 3}));
}

// One receive call takes every datagram already queued, up to the room it is given and the free
// buffers, on every platform (one system call in all, or one a datagram): a receiver that took one
// a call would fall behind a steady flow. With nothing queued a call that must not wait takes none.
TEST(DatagramBatch, AReceiveCallTakesEveryQueuedDatagramThatFits) {
    auto socket = UdpSocket::bind(test::loopback4()).value();
    const SocketAddress address = socket.local_addr().value();
    ASSERT_TRUE(socket.set_read_timeout(1s).has_value());
    test::RawPeer peer;
    for (std::uint8_t i = 0; i < 12; ++i) peer.send(address, numbered(3, i));
    DatagramBatch batch(8, 64);
    EXPECT_EQ(batch.receive(socket.descriptor(), 3).value(), 3u);
    EXPECT_EQ(batch.receive(socket.descriptor()).value(), 5u);  // the free buffers
    EXPECT_TRUE(batch.full());
    for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(copy_of(batch.bytes(i)), numbered(3, i));
    batch.clear();
    EXPECT_EQ(batch.receive(socket.descriptor(), SIZE_MAX, ReceiveWait::none).value(), 4u);
    EXPECT_EQ(copy_of(batch.bytes(3)), numbered(3, 11));
    batch.clear();
    EXPECT_EQ(batch.receive(socket.descriptor(), SIZE_MAX, ReceiveWait::none).value(), 0u);
}

}  // namespace
}  // namespace zvm::p2p
