#include "zvm_p2p/receive_thread.hpp"

#include <poll.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/result.hpp"
#include "zvm_p2p/limits.hpp"
#include "zvm_p2p/protocol.hpp"

namespace zvm::p2p {
namespace {

// How long the thread lets datagrams gather after a receive call that did not fill a batch.
constexpr std::chrono::microseconds kGatherPause{200};

// Spare batches kept for the next burst once the queue has drained.
constexpr std::size_t kSpareBatches = 4;

bool is_handshake(std::span<const std::uint8_t> datagram) noexcept {
    const auto packet = decode_header(datagram);
    return packet && packet->msg_type == MsgType::Handshake;
}

}  // namespace

ReceiveThread::ReceiveThread(int fd, ReceiveQueueLimits limits)
    : fd_(fd),
      limits_(limits),
      // The batch being filled and the one being read come on top of the queue's own.
      max_batches_((limits.datagrams + RECEIVE_BATCH - 1) / RECEIVE_BATCH + 2) {}

P2PResult<std::unique_ptr<ReceiveThread>> ReceiveThread::start(UdpSocket& socket, ReceiveQueueLimits limits) {
    // The thread's receive calls wait at most this long, so that it sees in time that it is to stop.
    TRY(socket.set_read_timeout(kStopCheckInterval));
    std::unique_ptr<ReceiveThread> receiver(new ReceiveThread(socket.descriptor(), limits));
    try {
        receiver->thread_ = std::thread([raw = receiver.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        return fail(P2PError::io_errno(error.code().value()));
    }
    return receiver;
}

ReceiveThread::~ReceiveThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::size_t ReceiveThread::queued() {
    std::lock_guard lock(mutex_);
    return queued_;
}

ReceiveThread::Batch ReceiveThread::batch_with_room(Batch batch, std::size_t& room) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
        return stopping_ ||
               (queued_ < limits_.datagrams && (batch || !spare_.empty() || batches_ < max_batches_));
    });
    if (stopping_) return nullptr;
    room = limits_.datagrams - queued_;
    if (batch) return batch;
    if (!spare_.empty()) {
        batch = std::move(spare_.back());
        spare_.pop_back();
        return batch;
    }
    ++batches_;
    lock.unlock();
    return std::make_unique<DatagramBatch>(RECEIVE_BATCH, MAX_DATAGRAM_SIZE);
}

ReceiveThread::Batch ReceiveThread::hand_over(Batch batch, std::optional<P2PError> error) {
    {
        std::lock_guard lock(mutex_);
        const std::size_t count = batch ? batch->size() : 0;
        queued_ += count;
        // Datagrams that fit go into the last batch still waiting: under a backlog the queue is made
        // of full batches however few datagrams each receive call brought.
        Arrival* last = arrivals_.empty() ? nullptr : &arrivals_.back();
        if (!error && count > 0 && last != nullptr && last->batch && !last->error &&
            last->batch->size() + count <= last->batch->capacity()) {
            last->batch->append(*batch);
            batch->clear();
        } else {
            arrivals_.push_back({std::move(batch), std::move(error)});
        }
    }
    arrived_.notify_one();
    return batch;
}

void ReceiveThread::give_back(Batch batch) {
    batch->clear();
    {
        std::lock_guard lock(mutex_);
        if (spare_.size() < kSpareBatches) {
            spare_.push_back(std::move(batch));
        } else {
            --batches_;
        }
    }
    room_.notify_one();
    // A batch not kept is freed here, outside the lock.
}

void ReceiveThread::release(Batch batch) {
    std::vector<Batch> freed;
    {
        std::lock_guard lock(mutex_);
        freed.swap(spare_);
        batches_ -= freed.size() + (batch ? 1 : 0);
    }
    room_.notify_one();
    // Freed here, outside the lock.
}

bool ReceiveThread::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void ReceiveThread::run() {
    // Idle until the first datagram: no batch is held while the socket is silent.
    bool idle = true;
    Batch filling;
    for (;;) {
        if (idle) {
            pollfd socket{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&socket, 1, static_cast<int>(kStopCheckInterval.count())) == 0) {
                if (stopping()) return;
                continue;
            }
            idle = false;  // a datagram, an error or an interruption: the receive call tells
        }
        std::size_t room = 0;
        if (!(filling = batch_with_room(std::move(filling), room))) return;
        // Waits for the first datagram at most the stop check interval, then takes what is queued.
        const auto received = filling->receive(fd_, room);
        if (!received) {
            if (filling->size() > 0) {
                filling = hand_over(std::move(filling), received.error());
            } else {
                (void)hand_over(nullptr, received.error());
            }
            // A lasting error would be met again at once: look again only after a pause.
            std::unique_lock lock(mutex_);
            room_.wait_for(lock, kStopCheckInterval, [this] { return stopping_; });
            continue;
        }
        if (*received == 0) {
            // Silent for a stop check interval: the batches go until the next datagram.
            release(std::move(filling));
            idle = true;
            continue;
        }
        if (queued() >= limits_.handshakes_below) {
            filling->retain_from(
                0, [](std::span<const std::uint8_t> datagram) { return !is_handshake(datagram); });
        }
        const bool full = filling->full();
        if (filling->size() > 0) filling = hand_over(std::move(filling), std::nullopt);
        // A receive call that found less than a batch would, repeated at once, find a datagram or
        // two each time and wake the owner for each: a short pause lets the next call take many.
        if (!full) std::this_thread::sleep_for(kGatherPause);
    }
}

P2PResult<std::optional<ReceivedDatagram>> ReceiveThread::next(std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return fail(P2PError::io_errno(EINVAL));
    if (reading_ && next_ < reading_->size()) return TRY(reading_->datagram(next_++));
    if (reading_) give_back(std::move(reading_));

    Arrival arrival;
    {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [this] { return !arrivals_.empty(); })) return std::nullopt;
        arrival = std::move(arrivals_.front());
        arrivals_.pop_front();
        if (arrival.batch) queued_ -= arrival.batch->size();
    }
    room_.notify_one();  // the thread may have stopped at the bound
    reading_ = std::move(arrival.batch);
    next_ = 0;
    if (arrival.error) {
        // The datagrams received before the error come first; the error after them.
        if (reading_) {
            std::lock_guard lock(mutex_);
            arrivals_.push_front({nullptr, std::move(arrival.error)});
        } else {
            return fail(std::move(*arrival.error));
        }
    }
    return TRY(reading_->datagram(next_++));
}

}  // namespace zvm::p2p
