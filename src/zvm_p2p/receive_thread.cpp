#include "zvm_p2p/receive_thread.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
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

// By the first byte alone: the receive step checks the rest, and a datagram that only looks like a
// handshake here is at most dropped with the handshakes.
bool is_handshake(std::span<const std::uint8_t> datagram) noexcept {
    return !datagram.empty() && datagram[0] == static_cast<std::uint8_t>(MsgType::Handshake);
}

}  // namespace

ReceiveThread::ReceiveThread(int fd, int wake_read, int wake_write, ReceiveQueueLimits limits)
    : fd_(fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      limits_(limits),
      // The batch being filled and the one being read come on top of the queue's own.
      max_batches_((limits.datagrams + RECEIVE_BATCH - 1) / RECEIVE_BATCH + 2) {}

P2PResult<std::unique_ptr<ReceiveThread>> ReceiveThread::start(UdpSocket& socket, ReceiveQueueLimits limits) {
    int wake[2];
    if (!base::make_close_on_exec_pipe(wake)) return fail(P2PError::io_errno(errno));
    (void)socket.count_drops();  // a best effort: without it drops go untold, as before
    std::unique_ptr<ReceiveThread> receiver(new ReceiveThread(socket.descriptor(), wake[0], wake[1], limits));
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
    // The byte is never read: the pipe stays readable and every later poll returns at once.
    const std::uint8_t stop = 1;
    while (::write(wake_write_.get(), &stop, 1) < 0 && errno == EINTR) {
    }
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

std::size_t ReceiveThread::queued_handshakes() {
    std::lock_guard lock(mutex_);
    return queued_handshakes_;
}

ReceiveThread::Batch ReceiveThread::hand_over(Batch batch, std::optional<P2PError> error,
                                              std::size_t handshakes) {
    {
        std::lock_guard lock(mutex_);
        const std::size_t count = batch ? batch->size() : 0;
        queued_ += count;
        queued_handshakes_ += handshakes;
        // Datagrams that fit go into the last batch still waiting: under a backlog the queue is made
        // of full batches however few datagrams each receive call brought.
        Arrival* last = arrivals_.empty() ? nullptr : &arrivals_.back();
        if (!error && count > 0 && last != nullptr && last->batch && !last->error &&
            last->batch->size() + count <= last->batch->capacity()) {
            last->batch->append(*batch);
            last->handshakes += handshakes;
            batch->clear();
        } else {
            arrivals_.push_back({std::move(batch), std::move(error), handshakes});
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

std::optional<P2PError> ReceiveThread::note_drops(std::optional<std::uint32_t> drops,
                                                  std::size_t handshakes_dropped, bool silent) {
    if (drops && *drops != drops_seen_) {
        drops_unreported_ += static_cast<std::uint32_t>(*drops - drops_seen_);  // the count wraps
        drops_seen_ = *drops;
    }
    handshakes_unreported_ += handshakes_dropped;
    if (drops_unreported_ == 0 && handshakes_unreported_ == 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (!silent && now - drops_reported_at_ < kDropReportInterval) return std::nullopt;
    drops_reported_at_ = now;
    std::string text;
    if (drops_unreported_ > 0) {
        text = std::to_string(std::exchange(drops_unreported_, 0)) + std::string(TEXT_DATAGRAMS_DROPPED);
    }
    if (handshakes_unreported_ > 0) {
        if (!text.empty()) text += "; ";
        text +=
            std::to_string(std::exchange(handshakes_unreported_, 0)) + std::string(TEXT_HANDSHAKES_DROPPED);
    }
    return P2PError::other(std::move(text));
}

bool ReceiveThread::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

ReceiveThread::Wake ReceiveThread::wait_for_socket(std::optional<std::chrono::milliseconds> hold) {
    pollfd waits[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                       {.fd = wake_read_.get(), .events = POLLIN, .revents = 0}};
    const int timeout = hold ? static_cast<int>(hold->count()) : -1;
    const int ready = ::poll(waits, 2, timeout);
    if (waits[1].revents != 0 || stopping()) return Wake::stop;
    // An interruption or a poll error counts as readable: the receive call then tells.
    if (ready == 0) return Wake::silent;
    return Wake::readable;
}

void ReceiveThread::run() {
    // While `holding` the thread has batches (spare or being filled) that the next silence frees;
    // until the first datagram it holds none, and waits without a time limit.
    bool holding = false;
    // Whether the socket may have datagrams queued: then the thread receives without polling first.
    bool maybe_queued = false;
    Batch filling;
    for (;;) {
        if (!maybe_queued) {
            const Wake wake = wait_for_socket(holding ? std::optional(kReleaseAfter) : std::nullopt);
            if (wake == Wake::stop) return;
            if (wake == Wake::silent) {
                release(std::move(filling));
                holding = false;
                if (auto dropped = note_drops(std::nullopt, 0, true))
                    (void)hand_over(nullptr, std::move(dropped));
                continue;
            }
        }
        std::size_t room = 0;
        if (!(filling = batch_with_room(std::move(filling), room))) return;
        holding = true;
        const auto received = filling->receive(fd_, room, ReceiveWait::none);
        if (!received) {
            maybe_queued = false;
            if (filling->size() > 0) {
                filling = hand_over(std::move(filling), received.error());
            } else {
                (void)hand_over(nullptr, received.error());
            }
            std::unique_lock lock(mutex_);
            if (room_.wait_for(lock, kErrorPause, [this] { return stopping_; })) return;
            continue;
        }
        if (*received == 0) {
            maybe_queued = false;  // the socket is empty: poll until it is not
            continue;
        }
        std::size_t handshakes = 0;
        for (std::size_t i = 0; i < filling->size(); ++i)
            handshakes += is_handshake(filling->bytes(i)) ? 1 : 0;
        std::size_t handshakes_dropped = 0;
        if (handshakes > 0 && queued_handshakes() >= limits_.handshakes_below) {
            filling->retain_from(
                0, [](std::span<const std::uint8_t> datagram) { return !is_handshake(datagram); });
            handshakes_dropped = std::exchange(handshakes, 0);
        }
        const bool full = filling->full();
        auto dropped = note_drops(filling->socket_drops(), handshakes_dropped, false);
        if (filling->size() > 0) {
            filling = hand_over(std::move(filling), std::move(dropped), handshakes);
        } else if (dropped) {
            (void)hand_over(nullptr, std::move(dropped));
        }
        maybe_queued = true;
        // A receive call that found less than a batch would, repeated at once, find a datagram or
        // two each time and wake the owner for each: a short pause lets the next call take many.
        if (!full) std::this_thread::sleep_for(kGatherPause);
    }
}

P2PResult<std::optional<ReceivedDatagram>> ReceiveThread::next(std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return fail(P2PError::io_errno(EINVAL));
    return take_arrival(timeout);
}

P2PResult<ReceivedDatagram> ReceiveThread::next() {
    // Without a time limit the wait ends only with an arrival: a datagram or an error.
    for (;;) {
        if (auto datagram = TRY(take_arrival(std::nullopt))) return *datagram;
    }
}

P2PResult<std::optional<ReceivedDatagram>> ReceiveThread::take_arrival(
    std::optional<std::chrono::nanoseconds> timeout) {
    if (reading_ && next_ < reading_->size()) return TRY(reading_->datagram(next_++));
    if (reading_) give_back(std::move(reading_));

    Arrival arrival;
    {
        std::unique_lock lock(mutex_);
        const auto arrived = [this] { return !arrivals_.empty(); };
        if (timeout) {
            if (!arrived_.wait_for(lock, *timeout, arrived)) return std::nullopt;
        } else {
            arrived_.wait(lock, arrived);
        }
        arrival = std::move(arrivals_.front());
        arrivals_.pop_front();
        if (arrival.batch) queued_ -= arrival.batch->size();
        queued_handshakes_ -= arrival.handshakes;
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
