// Draining a socket on a thread of its own.
//
// A receiver whose owner spends a while on one message (writing a segment to disk, a handshake's
// key agreements) leaves later datagrams in the socket's receive buffer, which the system keeps
// small (net.core.rmem_max on Linux); those beyond it are dropped, and a stream without
// retransmission loses a chunk. A ReceiveThread takes datagrams off the socket as they come, in
// batches (DatagramBatch), into a queue in memory that the owner reads with next().
//
// The queue is bounded: at most `datagrams` wait in it (in batches of RECEIVE_BATCH buffers of
// MAX_DATAGRAM_SIZE bytes, a receive call's datagrams added to the last batch waiting where they
// fit); when it is full the thread stops taking datagrams and the socket's own buffer fills as
// before. A receive call that does not fill a batch is followed by a short pause (a fifth of a
// millisecond), so that under a steady flow the thread and its owner wake for many datagrams at
// once instead of one or two. Handshake packets, the costly ones to answer and the ones a flood is
// made of, are dropped on arrival while `handshakes_below` or more of them wait, so that a backlog
// of them never delays the sessions already established by more than that many handshakes' work;
// a backlog of data packets drops none (a peer whose handshake came behind other peers' streams
// completes it and is served in turn). Batches a
// drained queue no longer needs are freed, beyond a few kept for the next burst; those go too once
// the socket has been silent for kReleaseAfter, so an idle receiver holds no buffers.
//
// Nothing here wakes on a clock while the socket is silent: the thread sleeps in poll(2) on the
// socket and on a pipe its owner writes to when it ends, and the owner sleeps in next() until a
// datagram is queued or its own deadline, if it gives one, passes. Once the buffers are released
// an idle receiver is woken by nothing but a datagram or its end.
//
// Where the system counts the datagrams a socket drops because its buffer is full (Linux), the
// thread tells of them, and of the handshake packets it dropped itself: an error Other
// "N" TEXT_DATAGRAMS_DROPPED and/or "M" TEXT_HANDSHAKES_DROPPED (joined by "; "), after the
// datagrams received with it, at most once every kDropReportInterval (and when the socket falls
// silent), counting every drop since the last report. A stream whose chunk the socket dropped never
// completes; this is where the loss shows.
//
// The thread only receives (without waiting: poll tells it when there is something), so the
// socket's read timeout does not matter to it; the owner may send on the same socket meanwhile, but
// must not receive. A receive error is handed to the owner by next() in the queue's order, once; the
// thread then goes on after a pause of kErrorPause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/os_error.hpp"
#include "zvm_p2p/error.hpp"
#include "zvm_p2p/udp_socket.hpp"

namespace zvm::p2p {

// Follows the number of datagrams dropped.
inline constexpr std::string_view TEXT_DATAGRAMS_DROPPED =
    " datagrams dropped by the socket: its receive buffer was full";
// Follows the number of handshake packets dropped on arrival (see the top).
inline constexpr std::string_view TEXT_HANDSHAKES_DROPPED =
    " handshake packets dropped: too many were waiting";

struct ReceiveQueueLimits {
    // The most datagrams waiting at once.
    std::size_t datagrams = 16384;
    // Handshake packets are dropped while this many handshake packets wait.
    std::size_t handshakes_below = 1024;
};

class ReceiveThread {
public:
    // Starts draining `socket` (the caller's, open until this object ends). Errors: Io (the wake
    // pipe cannot be made, the thread cannot start).
    [[nodiscard]] static P2PResult<std::unique_ptr<ReceiveThread>> start(UdpSocket& socket,
                                                                         ReceiveQueueLimits limits);
    ~ReceiveThread();
    ReceiveThread(const ReceiveThread&) = delete;
    ReceiveThread& operator=(const ReceiveThread&) = delete;

    // The next datagram, waiting at most `timeout` for one; nothing when none came. The datagram is
    // valid until the next call. Errors: Io (a zero or negative timeout; the receive error the
    // thread met; a source address of another family).
    [[nodiscard]] P2PResult<std::optional<ReceivedDatagram>> next(std::chrono::nanoseconds timeout);
    // The next datagram, waiting for one however long that takes. Errors: Io (the receive error
    // the thread met; a source address of another family).
    [[nodiscard]] P2PResult<ReceivedDatagram> next();

    // Datagrams waiting in the queue (not counting those of the batch next() is handing out).
    [[nodiscard]] std::size_t queued();

    // How long the socket stays silent before the batches kept for the next burst are freed.
    static constexpr std::chrono::milliseconds kReleaseAfter{100};
    // How long the thread waits after a receive error before it receives again (a lasting error
    // would otherwise be met again at once).
    static constexpr std::chrono::milliseconds kErrorPause{100};
    // The least time between two reports of datagrams the socket dropped.
    static constexpr std::chrono::seconds kDropReportInterval{1};

private:
    using Batch = std::unique_ptr<DatagramBatch>;
    // What the thread hands over: a batch of datagrams, or the receive error met after them.
    struct Arrival {
        Batch batch;
        std::optional<P2PError> error;
        std::size_t handshakes = 0;  // handshake packets in the batch
    };

    // What woke the thread.
    enum class Wake { readable, silent, stop };

    ReceiveThread(int fd, int wake_read, int wake_write, ReceiveQueueLimits limits);
    void run();
    // Sleeps until the socket is readable, the owner ends, or (when `hold` is set) the socket has
    // been silent for that long.
    Wake wait_for_socket(std::optional<std::chrono::milliseconds> hold);
    // Takes the next arrival off the queue and hands out its first datagram (or its error); waits
    // at most `timeout` for one, or without end when there is none. Nothing when none came.
    P2PResult<std::optional<ReceivedDatagram>> take_arrival(std::optional<std::chrono::nanoseconds> timeout);
    // Waits until the queue is below its bound, then returns `batch`, or else a batch to receive
    // into: a spare one, a new one while the bound allows, or the first one next() gives back; and
    // sets `room` to how many datagrams the queue may still take. Null when stopping.
    Batch batch_with_room(Batch batch, std::size_t& room);
    // Queues what the thread received (and the error met after it, if any), `handshakes` of them
    // handshake packets. Returns the batch emptied when its datagrams were added to the last one
    // waiting, else null.
    Batch hand_over(Batch batch, std::optional<P2PError> error, std::size_t handshakes = 0);
    // Handshake packets waiting in the queue.
    [[nodiscard]] std::size_t queued_handshakes();
    // Gives the batch next() has finished with back to the thread.
    void give_back(Batch batch);
    // Frees `batch` (empty, or null) and the spare batches: the socket has gone silent.
    void release(Batch batch);
    [[nodiscard]] bool stopping();
    // Takes in the socket's drop count as a receive call saw it (nothing: it saw none) and the
    // handshakes the call's datagrams lost; the report due, if any (see the top): at once when the
    // socket has fallen `silent`.
    std::optional<P2PError> note_drops(std::optional<std::uint32_t> drops, std::size_t handshakes_dropped,
                                       bool silent);

    const int fd_;
    // The wake pipe's ends: written to once, when the owner ends; the thread's poll wakes on it.
    const base::UniqueFd wake_read_;
    const base::UniqueFd wake_write_;
    const ReceiveQueueLimits limits_;
    const std::size_t max_batches_;

    std::mutex mutex_;
    std::condition_variable arrived_;  // the owner waits for an arrival
    std::condition_variable room_;     // the thread waits for a batch to receive into
    // Guarded by mutex_.
    std::deque<Arrival> arrivals_;
    std::vector<Batch> spare_;
    std::size_t batches_ = 0;            // batches in existence (queued, spare, being filled, being read)
    std::size_t queued_ = 0;             // datagrams in arrivals_
    std::size_t queued_handshakes_ = 0;  // of them handshake packets
    bool stopping_ = false;

    // The thread's: the socket's drop count last seen, and the drops not yet reported.
    std::uint32_t drops_seen_ = 0;
    std::uint64_t drops_unreported_ = 0;
    std::uint64_t handshakes_unreported_ = 0;
    std::chrono::steady_clock::time_point drops_reported_at_{};

    // The owner's: the batch being handed out and the next datagram of it.
    Batch reading_;
    std::size_t next_ = 0;

    std::thread thread_;  // last: started once everything above exists
};

}  // namespace zvm::p2p
