// A UDP socket as a value: the thin layer between the transport and the POSIX socket calls, each
// call turned into a P2PResult once, here. IPv4 and IPv6. Blocking mode, with a per-call read
// timeout (SO_RCVTIMEO) that is set only when it differs from the one set last, so a receive loop
// with a fixed timeout costs one system call per datagram, or less with a BatchReceiver.
//
// Owns its descriptor (close-on-exec) and closes it when dropped. Move-only. Not for use from two
// threads at once.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zvm_p2p/error.hpp"
#include "zvm_p2p/socket_address.hpp"

namespace zvm::p2p {

// Asks `request(bytes)` for `bytes`, and while it answers ENOBUFS (a size above the system's
// ceiling) for half as much, down to 1 KiB. The errno of the last answer: 0 once one was granted.
template <class Request>
int largest_granted_request(std::size_t bytes, Request&& request) {
    constexpr std::size_t kSmallest = 1024;
    for (;;) {
        const int error = request(bytes);
        if (error != ENOBUFS || bytes / 2 < kSmallest) return error;
        bytes /= 2;
    }
}

// The system call a socket sends with: ::sendmsg, or a stand-in that fails as the system may.
using SendCall = ssize_t (*)(int fd, const msghdr* message, int flags);

// Whether a send failed only for the moment, losing the datagram as the network may: the system had
// no buffer for it (ENOBUFS, which macOS's UDP returns under a burst where Linux waits for room) or
// would have had to wait (EAGAIN, EWOULDBLOCK).
[[nodiscard]] bool refused_for_now(const P2PError& error) noexcept;

class UdpSocket {
public:
    // One received datagram: its length (at most the buffer's size; the rest of a longer datagram
    // is lost) and its source address.
    struct Datagram {
        std::size_t size;
        SocketAddress from;
    };

    // A socket bound to `address` (port 0: the system picks one). Errors: Io.
    [[nodiscard]] static P2PResult<UdpSocket> bind(const SocketAddress& address);
    // A socket connected to `remote`: bound by the system to a free local port on the address that
    // routes to `remote`, it sends only to `remote` and receives only from it. Errors: Io.
    [[nodiscard]] static P2PResult<UdpSocket> connect(const SocketAddress& remote);

    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // The bound address, with the port the system chose. Errors: Io.
    [[nodiscard]] P2PResult<SocketAddress> local_addr() const;

    // From now on the datagrams received tell how many the socket has dropped so far for want of
    // buffer space (DatagramBatch::socket_drops), where the system counts them per socket (Linux:
    // SO_RXQ_OVFL); elsewhere this does nothing. Errors: Io.
    [[nodiscard]] P2PResult<void> count_drops();

    // Sets the read timeout of later receives. A zero or negative timeout is refused with EINVAL
    // (the socket layer would read zero as "wait forever"); a positive one below a microsecond is
    // rounded up to one. Errors: Io.
    [[nodiscard]] P2PResult<void> set_read_timeout(std::chrono::nanoseconds timeout);
    // Later receives wait for a datagram however long that takes. Errors: Io.
    [[nodiscard]] P2PResult<void> clear_read_timeout();

    // Asks the system for a receive buffer of `bytes`: datagrams that arrive while the owner is busy
    // wait there, and those beyond it are dropped. The system may grant less (Linux caps the request
    // at net.core.rmem_max and books twice the granted size for its own accounting); see
    // receive_buffer. macOS refuses a request above its ceiling (ENOBUFS) instead of granting less:
    // the request is then halved until it is granted (largest_granted_request). Errors: Io.
    [[nodiscard]] P2PResult<void> set_receive_buffer(std::size_t bytes);
    // The receive buffer the system books for the socket, in bytes. Errors: Io.
    [[nodiscard]] P2PResult<std::size_t> receive_buffer() const;

    // Waits for one datagram (at most the read timeout, once one is set) and reads it into
    // `buffer`. Nothing when the wait timed out ("would block" or "timed out").
    // Errors: Io (any other receive error).
    [[nodiscard]] P2PResult<std::optional<Datagram>> receive(std::span<std::uint8_t> buffer);

    // Sends `head` followed by `body` as one datagram to `to` (unconnected sockets) or to the
    // connected peer (`to` absent). Errors: Io (refused_for_now tells a momentary refusal).
    [[nodiscard]] P2PResult<void> send(const SocketAddress* to, std::span<const std::uint8_t> head,
                                       std::span<const std::uint8_t> body = {});

    // Later sends go through `call` instead of ::sendmsg (tests make the system's failures happen).
    void replace_send_call(SendCall call) noexcept { send_call_ = call; }

    [[nodiscard]] int descriptor() const noexcept { return fd_; }

private:
    explicit UdpSocket(int fd) noexcept : fd_(fd) {}

    int fd_ = -1;
    // The read timeout set last; absent until one is set.
    std::optional<std::chrono::microseconds> read_timeout_;
    SendCall send_call_ = ::sendmsg;
};

// One received datagram: its bytes (valid as long as the buffer they were received into) and its
// source address.
struct ReceivedDatagram {
    std::span<const std::uint8_t> bytes;
    SocketAddress from;
};

// Whether a receive call waits for its first datagram (up to the socket's read timeout) or takes
// only what is already queued.
enum class ReceiveWait { for_first, none };

// Buffers for up to `capacity` datagrams of at most `buffer_size` bytes each (bytes of a longer
// datagram beyond it are lost), filled by receive calls and read back in order. Each call takes, in
// one system call where the platform has one (recvmmsg on Linux; elsewhere one system call a
// datagram), the first datagram to come and every other one already queued that fits in the free
// buffers. Move-only: the system call's headers point into a block that moves with it.
class DatagramBatch {
public:
    DatagramBatch(std::size_t capacity, std::size_t buffer_size);
    ~DatagramBatch();
    DatagramBatch(DatagramBatch&& other) noexcept;
    DatagramBatch& operator=(DatagramBatch&& other) noexcept;
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Receives at most `at_most` datagrams into the buffers after those already filled: waits for
    // the first up to the socket's read timeout (ReceiveWait::none: not at all), then takes those
    // already queued. Returns how many came: 0 when the wait timed out or none was queued.
    // Errors: Io (any other receive error).
    [[nodiscard]] P2PResult<std::size_t> receive(int fd, std::size_t at_most = SIZE_MAX,
                                                 ReceiveWait wait = ReceiveWait::for_first);

    // Keeps, of datagrams `first` onwards, those `keep` accepts (in order), dropping the others.
    template <typename Keep>
    void retain_from(std::size_t first, Keep keep) {
        std::size_t kept = first;
        for (std::size_t i = first; i < size(); ++i) {
            if (!keep(bytes(i))) continue;
            if (kept != i) copy_datagram(*slots_, i, *slots_, kept);
            ++kept;
        }
        truncate(kept);
    }

    // Copies every datagram of `other` after those held here; there must be room for them.
    void append(const DatagramBatch& other) noexcept;

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::size_t capacity() const noexcept;
    [[nodiscard]] bool full() const noexcept { return size() == capacity(); }
    // Datagram `i` (below size()). Errors: Io EAFNOSUPPORT (a source address of another family).
    [[nodiscard]] std::span<const std::uint8_t> bytes(std::size_t i) const noexcept;
    [[nodiscard]] P2PResult<ReceivedDatagram> datagram(std::size_t i) const;
    // Empties the batch for the next receive calls.
    void clear() noexcept { truncate(0); }

    // After a receive call: the socket's count of dropped datagrams (wrapping at 2^32) as the last
    // datagram of that call that carried one tells it; nothing when none did (the socket does not
    // count drops, or has dropped none).
    [[nodiscard]] std::optional<std::uint32_t> socket_drops() const noexcept;

private:
    struct Slots;
    static void copy_datagram(const Slots& from, std::size_t i, Slots& to, std::size_t j) noexcept;
    void truncate(std::size_t size) noexcept;

    std::unique_ptr<Slots> slots_;
};

// Takes datagrams from a socket a batch at a time and hands them out one by one, in order: when
// none is left over, one receive call waits (up to the socket's read timeout) for the first datagram
// and takes, without waiting, every other one already queued, up to the batch size. Datagrams taken
// and not yet handed out are lost when the receiver is dropped, as they would be with the socket.
// Move-only.
class BatchReceiver {
public:
    // One datagram, valid until the next call of next() or the receiver's end.
    using Datagram = ReceivedDatagram;

    BatchReceiver(std::size_t batch, std::size_t buffer_size) : batch_(batch == 0 ? 1 : batch, buffer_size) {}

    // The next datagram of `socket`; nothing when the wait for one timed out. Always use the same
    // socket. Errors: Io (any other receive error, a source address of another family).
    [[nodiscard]] P2PResult<std::optional<Datagram>> next(UdpSocket& socket);

    // Datagrams taken from the socket and not yet handed out.
    [[nodiscard]] std::size_t pending() const noexcept { return batch_.size() - next_; }

private:
    DatagramBatch batch_;
    std::size_t next_ = 0;  // the next datagram of batch_ to hand out
};

}  // namespace zvm::p2p
