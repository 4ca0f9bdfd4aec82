/*
 * Opens, configures and closes UDP sockets, sends a head and a body as one datagram, and receives
 * datagrams singly or in batches. Failed socket calls come back as Io errors built from errno,
 * while a receive that times out or finds nothing queued counts as no datagram. A batch keeps its
 * buffers and addresses in one heap block and appends each receive after what it holds, with one
 * recvmmsg on Linux and a loop of recvfrom elsewhere. BatchReceiver hands out a batch one datagram
 * at a time and refills it once all are used.
 */
#include "zvm_p2p/udp_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/platform.hpp"
#include "base/result.hpp"

namespace zvm::p2p {
namespace {

// Must run straight after the failed call, before anything else can overwrite errno.
P2PError last_error() {
    return P2PError::io_errno(errno);
}

// What a receive fails with when the read timeout passed without a datagram.
bool wait_timed_out(int error) noexcept {
    // An expired SO_RCVTIMEO and an empty queue under MSG_DONTWAIT give the same codes, so callers
    // cannot tell the two apart.
    return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
}

// One recvfrom into `buffer`, the sender's address into `from`: the datagram's size, or nothing when
// the wait timed out. Errors: Io.
P2PResult<std::optional<std::size_t>> receive_one(int fd, std::span<std::uint8_t> buffer,
                                                  sockaddr_storage& from, socklen_t& from_length,
                                                  int flags = 0) {
    // The kernel reads this as the room available and overwrites it with the address's length, so
    // it is set before every call.
    from_length = sizeof from;
    const ssize_t received =
        ::recvfrom(fd, buffer.data(), buffer.size(), flags, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (received < 0) {
        if (wait_timed_out(errno)) return std::nullopt;
        return fail(last_error());
    }
    // An empty datagram is a valid one: it returns 0, which differs from the empty optional of a
    // timeout.
    return static_cast<std::size_t>(received);
}

int family_of(const SocketAddress& address) noexcept {
    return address.family() == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
}

// A datagram socket that is closed in the programs this process starts; -1 with errno set on
// failure.
int datagram_socket(int family) noexcept {
#if ZVM_LINUX_CALLS
    // Setting the flag at creation leaves no gap in which another thread could start a program
    // that inherits the descriptor.
    return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd >= 0 && !base::set_close_on_exec(fd)) {
        // close may change errno, and the caller reads it to learn why the flag could not be set.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
#endif
}

// A descriptor that is closed unless released: the failure paths of bind and connect.
class PendingFd {
public:
    explicit PendingFd(int fd) noexcept : fd_(fd) {}
    ~PendingFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    PendingFd(const PendingFd&) = delete;
    PendingFd& operator=(const PendingFd&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Leaves -1 behind, so the destructor closes nothing and the caller becomes the owner.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

// True for errors that may pass by themselves: no buffer space, or an operation that would block.
// Errors of another kind return before io_code is read.
bool refused_for_now(const P2PError& error) noexcept {
    if (error.kind() != P2PError::Kind::Io) return false;
    const std::error_code code = error.io_code();
    return code == std::errc::no_buffer_space || code == std::errc::resource_unavailable_try_again ||
           code == std::errc::operation_would_block;
}

P2PResult<UdpSocket> UdpSocket::bind(const SocketAddress& address) {
    PendingFd fd(datagram_socket(family_of(address)));
    // The error is built before the guard's destructor runs, so the close on return cannot alter
    // the reported errno. The later failure paths rely on the same order.
    if (fd.get() < 0) return fail(last_error());
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return fail(last_error());
    return UdpSocket(fd.release());
}

// Asks Linux to attach its count of datagrams dropped from the full receive queue to received
// ones; DatagramBatch::receive picks it up. Elsewhere this succeeds without effect and
// socket_drops stays empty.
P2PResult<void> UdpSocket::count_drops() {
#if ZVM_LINUX_CALLS
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) return fail(last_error());
#endif
    return {};
}

// Connecting a datagram socket exchanges no packets. It fixes the peer, so send may be given a
// null address and the kernel delivers only datagrams from that peer.
P2PResult<UdpSocket> UdpSocket::connect(const SocketAddress& remote) {
    PendingFd fd(datagram_socket(family_of(remote)));
    if (fd.get() < 0) return fail(last_error());
    sockaddr_storage storage{};
    const socklen_t length = remote.to_sockaddr(storage);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        return fail(last_error());
    }
    return UdpSocket(fd.release());
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one object closes the descriptor. The recorded timeout moves
// along because it describes that descriptor's kernel setting.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      read_timeout_(std::exchange(other.read_timeout_, std::nullopt)),
      send_call_(other.send_call_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        read_timeout_ = std::exchange(other.read_timeout_, std::nullopt);
        send_call_ = other.send_call_;
    }
    return *this;
}

P2PResult<SocketAddress> UdpSocket::local_addr() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return fail(last_error());
    const auto address = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    if (!address) return fail(P2PError::io_errno(EAFNOSUPPORT));
    return *address;
}

P2PResult<void> UdpSocket::set_read_timeout(std::chrono::nanoseconds timeout) {
    // Zero is refused because the socket layer takes it as waiting forever, which is
    // clear_read_timeout's job.
    if (timeout <= std::chrono::nanoseconds::zero()) return fail(P2PError::io_errno(EINVAL));
    // Rounds up, so 1 ns becomes 1 microsecond and never the zero that would disable the timeout;
    // 1500 ns becomes 2.
    const auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout);
    // Skips the system call when the kernel already has this value. An empty read_timeout_ means
    // unknown and matches nothing.
    if (read_timeout_ == micros) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(micros);
    // Splits the value into whole seconds and the rest: 1,500,000 microseconds become tv_sec 1 and
    // tv_usec 500,000.
    const timeval value{.tv_sec = static_cast<time_t>(seconds.count()),
                        .tv_usec = static_cast<suseconds_t>((micros - seconds).count())};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        // The kernel's timeout is now unknown: set it again next time.
        read_timeout_.reset();
        return fail(last_error());
    }
    read_timeout_ = micros;
    return {};
}

P2PResult<void> UdpSocket::clear_read_timeout() {
    // A zero timeout is the socket layer's "wait forever"; set_read_timeout never records one.
    constexpr std::chrono::microseconds kNone{0};
    if (read_timeout_ == kNone) return {};
    const timeval value{.tv_sec = 0, .tv_usec = 0};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        read_timeout_.reset();
        return fail(last_error());
    }
    // Recorded as zero, not as empty, so that a repeated call can return early.
    read_timeout_ = kNone;
    return {};
}

P2PResult<void> UdpSocket::set_receive_buffer(std::size_t bytes) {
    // SO_RCVBUF takes an int, so the request is capped at INT_MAX before the cast. The callback
    // reports one attempt as 0 or its errno.
    const int error =
        largest_granted_request(std::min(bytes, static_cast<std::size_t>(INT_MAX)), [this](std::size_t size) {
            const int value = static_cast<int>(size);
            return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) == 0 ? 0 : errno;
        });
    if (error != 0) return fail(P2PError::io_errno(error));
    return {};
}

P2PResult<std::size_t> UdpSocket::receive_buffer() const {
    int value = 0;
    socklen_t length = sizeof value;
    // Linux doubles the requested size for its own bookkeeping and reports the doubled value, so
    // this can differ from what was asked for.
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return fail(last_error());
    return static_cast<std::size_t>(value);
}

P2PResult<std::optional<UdpSocket::Datagram>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
    sockaddr_storage storage;
    socklen_t length = 0;
    const std::optional<std::size_t> received = TRY(receive_one(fd_, buffer, storage, length));
    if (!received) return std::nullopt;
    const auto from = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    // The datagram has already left the queue here, so it is lost to the caller; the next call
    // reads the one after it.
    if (!from) return fail(P2PError::io_errno(EAFNOSUPPORT));
    return Datagram{.size = *received, .from = *from};
}

P2PResult<void> UdpSocket::send(const SocketAddress* to, std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> body) {
    // iovec has no const form; the casts are sound because sending only reads the bytes.
    iovec parts[2] = {{.iov_base = const_cast<std::uint8_t*>(head.data()), .iov_len = head.size()},
                      {.iov_base = const_cast<std::uint8_t*>(body.data()), .iov_len = body.size()}};
    // Declared outside the branch because the message points to it until the send call returns.
    sockaddr_storage storage;
    msghdr message{};
    // A null address leaves msg_name null, which sends to the connected peer.
    if (to != nullptr) {
        message.msg_namelen = to->to_sockaddr(storage);
        message.msg_name = &storage;
    }
    message.msg_iov = parts;
    // An empty body drops the second part. The head is always passed, so two empty spans still
    // send an empty datagram.
    message.msg_iovlen = body.empty() ? 1 : 2;
    if (send_call_(fd_, &message, 0) < 0) return fail(last_error());
    return {};
}

// The buffers, addresses and message headers of one batch, laid out once: every header points into
// this heap block, so moving the batch moves only the pointer.
struct DatagramBatch::Slots {
    std::size_t buffer_size;
    std::vector<std::uint8_t> buffers;
    std::vector<sockaddr_storage> addresses;
    std::vector<iovec> parts;
#if ZVM_LINUX_CALLS
    // Room per datagram for the one control message asked for (the drop count), aligned for it.
    static constexpr std::size_t kControlWords = (CMSG_SPACE(sizeof(std::uint32_t)) + 7) / 8;
    std::vector<mmsghdr> headers;
    std::vector<std::uint64_t> controls;
#endif
    // Its length is the batch's capacity, while count says how many entries are valid; entries
    // from count on are stale.
    std::vector<std::size_t> sizes;
    std::vector<socklen_t> address_lengths;
    std::size_t count = 0;               // datagrams received
    std::optional<std::uint32_t> drops;  // of the last receive call

    // The vectors get their final size here and must not grow later: the headers hold raw pointers
    // to addresses and parts, and the parts to buffers. With a size of 1500, datagram 2 starts at
    // byte 3000.
    Slots(std::size_t capacity, std::size_t size)
        : buffer_size(size),
          buffers(capacity * size),
          addresses(capacity),
          parts(capacity),
#if ZVM_LINUX_CALLS
          headers(capacity),
          controls(capacity * kControlWords),
#endif
          sizes(capacity),
          address_lengths(capacity) {
        for (std::size_t i = 0; i < capacity; ++i) {
            parts[i] = {.iov_base = buffers.data() + i * size, .iov_len = size};
#if ZVM_LINUX_CALLS
            headers[i].msg_hdr.msg_name = &addresses[i];
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
#endif
        }
    }

    std::uint8_t* buffer(std::size_t i) noexcept {
        return buffers.data() + i * buffer_size;
    }
    const std::uint8_t* buffer(std::size_t i) const noexcept {
        return buffers.data() + i * buffer_size;
    }
};

DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t buffer_size)
    : slots_(std::make_unique<Slots>(capacity, buffer_size)) {}

// Defined here, where Slots is complete, because unique_ptr needs the full type to delete it.
DatagramBatch::~DatagramBatch() = default;
DatagramBatch::DatagramBatch(DatagramBatch&& other) noexcept = default;
DatagramBatch& DatagramBatch::operator=(DatagramBatch&& other) noexcept = default;

// A moved-from batch has no slots and reads as empty with capacity 0. The accessors by index,
// append and receive do need slots.
std::size_t DatagramBatch::size() const noexcept {
    return slots_ ? slots_->count : 0;
}

std::size_t DatagramBatch::capacity() const noexcept {
    return slots_ ? slots_->sizes.size() : 0;
}

// Needs i below size(), which is not checked. The view survives a move of the batch, but not a
// later receive into the same slot.
std::span<const std::uint8_t> DatagramBatch::bytes(std::size_t i) const noexcept {
    return {slots_->buffer(i), slots_->sizes[i]};
}

// An unreadable sender address fails this datagram only; the others stay available.
P2PResult<ReceivedDatagram> DatagramBatch::datagram(std::size_t i) const {
    const auto from = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&slots_->addresses[i]),
                                                   slots_->address_lengths[i]);
    if (!from) return fail(P2PError::io_errno(EAFNOSUPPORT));
    return ReceivedDatagram{.bytes = bytes(i), .from = *from};
}

// Copies just the received bytes. The target's buffers must be at least that large, and the two
// slots must differ because memcpy allows no overlap.
void DatagramBatch::copy_datagram(const Slots& from, std::size_t i, Slots& to, std::size_t j) noexcept {
    std::memcpy(to.buffer(j), from.buffer(i), from.sizes[i]);
    to.sizes[j] = from.sizes[i];
    to.addresses[j] = from.addresses[i];
    to.address_lengths[j] = from.address_lengths[i];
}

// The caller must make sure that the free slots suffice for other.size() datagrams. The drop count
// of the other batch is not carried over.
void DatagramBatch::append(const DatagramBatch& other) noexcept {
    for (std::size_t i = 0; i < other.size(); ++i) copy_datagram(*other.slots_, i, *slots_, slots_->count++);
}

std::optional<std::uint32_t> DatagramBatch::socket_drops() const noexcept {
    return slots_ ? slots_->drops : std::nullopt;
}

// Only moves the count, so size must not exceed the present one. The slots given up are filled
// again by the next receive.
void DatagramBatch::truncate(std::size_t size) noexcept {
    if (slots_) slots_->count = size;
}

P2PResult<std::size_t> DatagramBatch::receive(int fd, std::size_t at_most, ReceiveWait wait) {
    Slots& slots = *slots_;
    const std::size_t first = slots.count;
    // With capacity 64, 60 datagrams held and at_most 16, room is 4.
    const std::size_t room = std::min(capacity() - first, at_most);
    // Cleared before the early return too, so an old count is never taken for this call's.
    slots.drops.reset();
    if (room == 0) return 0;
#if ZVM_LINUX_CALLS
    // The kernel overwrites these lengths and flags on each receive, so they are restored to full
    // size; otherwise a reused slot could cut off an address or control message.
    for (std::size_t i = first; i < first + room; ++i) {
        msghdr& header = slots.headers[i].msg_hdr;
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_flags = 0;
        // On 64-bit Linux CMSG_SPACE of four bytes is 24, so each datagram has three words and
        // datagram 2's begin at word 6.
        header.msg_control = slots.controls.data() + i * Slots::kControlWords;
        header.msg_controllen = Slots::kControlWords * sizeof(std::uint64_t);
    }
    // MSG_WAITFORONE: block for the first datagram only, then take what is already there.
    const int received = ::recvmmsg(fd, slots.headers.data() + first, static_cast<unsigned>(room),
                                    wait == ReceiveWait::none ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
    if (received < 0) {
        // The count is untouched, so datagrams from earlier calls stay readable.
        if (wait_timed_out(errno)) return 0;
        return fail(last_error());
    }
    for (std::size_t i = first; i < first + static_cast<std::size_t>(received); ++i) {
        slots.sizes[i] = slots.headers[i].msg_len;
        msghdr& header = slots.headers[i].msg_hdr;
        slots.address_lengths[i] = header.msg_namelen;
        for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
             control = CMSG_NXTHDR(&header, control)) {
            if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SO_RXQ_OVFL &&
                control->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
                std::uint32_t dropped = 0;
                // Each datagram that carries a count replaces the one before, so the last such
                // datagram decides the value.
                std::memcpy(&dropped, CMSG_DATA(control), sizeof dropped);
                slots.drops = dropped;
            }
        }
    }
    slots.count += static_cast<std::size_t>(received);
    return static_cast<std::size_t>(received);
#else
    // One system call a datagram: the first may wait, the rest are taken while any are queued, so
    // that a batch fills under a steady flow here too (a receiver that took one datagram a call and
    // then paused would drain a few thousand a second).
    std::size_t taken = 0;
    for (; taken < room; ++taken) {
        const std::size_t i = first + taken;
        const int flags = taken > 0 || wait == ReceiveWait::none ? MSG_DONTWAIT : 0;
        const auto received = receive_one(fd, std::span(slots.buffer(i), slots.buffer_size),
                                          slots.addresses[i], slots.address_lengths[i], flags);
        if (!received) {
            // With nothing taken the error must be returned, since 0 would read as a timeout.
            if (taken == 0) return fail(received.error());
            break;  // the error comes again with the next call, after these datagrams
        }
        // The outer result holds no error here; an empty inner value means that the wait ended or
        // the queue is drained.
        if (!*received) break;
        slots.sizes[i] = **received;
        // Counted one by one, so datagrams already taken stay in the batch when a later call
        // fails.
        ++slots.count;
    }
    return taken;
#endif
}

P2PResult<std::optional<BatchReceiver::Datagram>> BatchReceiver::next(UdpSocket& socket) {
    if (next_ == batch_.size()) {
        // receive appends, so a used-up batch is emptied first; left full, it would have no room
        // and yield 0. The refill overwrites the bytes that earlier ReceivedDatagram views point
        // to.
        batch_.clear();
        next_ = 0;
        if (TRY(batch_.receive(socket.descriptor())) == 0) return std::nullopt;
    }
    // The index advances before the result is known, so a datagram with an unreadable address is
    // reported once and then passed over.
    return TRY(batch_.datagram(next_++));
}

}  // namespace zvm::p2p
