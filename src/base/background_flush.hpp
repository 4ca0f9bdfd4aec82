// Flushing files while they are still being written, so that the flush after a file's last write
// finds little left to do.
//
// A file appended to for a while and flushed once at the end makes that one flush wait for all of
// its data to be written back and for the file system to commit the blocks allocated meanwhile.
// BackgroundFlusher moves that work off the writer's thread while the writes go on: each time
// `step` more bytes have been reported written, the file's data is flushed (fdatasync, or fsync
// where there is none) on the thread of a FlushWorker. It never replaces the final flush
// (sys_fsync): it only shortens it, and its flushes are not full flushes where F_FULLFSYNC exists.
//
// One FlushWorker serves every file flushed through it, one flush at a time, in the order the files
// fell due: however many files are being written, it is one thread. The thread starts with the
// first flush due; when it cannot be started (the process or the user is out of threads), nothing
// is flushed in the background and the final flush does all of it, and the next flush due tries
// again. Nothing here throws.
//
// A failed background flush is kept and returned by stop(): a write-back error is reported once per
// open file, so the final flush on the same descriptor may no longer see it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.hpp"

namespace zvm::base {

class BackgroundFlusher;

class FlushWorker {
public:
    FlushWorker() = default;
    // Ends the thread after the flush it is running, if any. Every BackgroundFlusher of the worker
    // must have stopped.
    ~FlushWorker();
    FlushWorker(const FlushWorker&) = delete;
    FlushWorker& operator=(const FlushWorker&) = delete;

    // Whether the thread is running (it starts with the first flush due).
    [[nodiscard]] bool running();

private:
    friend class BackgroundFlusher;
    // One file's flushing; guarded by the worker's mutex.
    struct File {
        int fd = -1;
        std::uint64_t step = 1;
        std::uint64_t written = 0;
        std::uint64_t flushed = 0;
        bool queued = false;    // in due_
        bool flushing = false;  // the thread is flushing it now
        bool stopped = false;
        std::optional<int> error;
    };

    // Queues `file` when a step is due and it is not queued or being flushed. Called locked.
    void queue_if_due(const std::shared_ptr<File>& file, std::unique_lock<std::mutex>& lock);
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;     // the thread waits for a file due
    std::condition_variable flushed_;  // stop() waits for its file's flush to end
    // Guarded by mutex_.
    std::deque<std::shared_ptr<File>> due_;
    bool stopping_ = false;
    std::thread worker_;
};

class BackgroundFlusher {
public:
    // Flushes `fd` (owned by the caller, open until stop() returns) every `step` bytes written, on
    // `worker`'s thread (`worker` must outlive this).
    BackgroundFlusher(FlushWorker& worker, int fd, std::uint64_t step);
    // stop(), its error dropped.
    ~BackgroundFlusher();
    BackgroundFlusher(const BackgroundFlusher&) = delete;
    BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;

    // The file now holds `total` bytes written through the caller's descriptor.
    void written(std::uint64_t total);

    // Bytes covered by the background flushes done so far.
    [[nodiscard]] std::uint64_t flushed();

    // Takes the file off the worker after the flush of it that is running, if any, and returns the
    // first background flush's error (the operating system's text). Later calls return the same.
    [[nodiscard]] Result<void> stop();

private:
    FlushWorker& worker_;
    std::shared_ptr<FlushWorker::File> file_;
};

}  // namespace zvm::base
