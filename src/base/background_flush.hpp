// Flushing a file while it is still being written, so that the flush after its last write finds
// little left to do.
//
// A file appended to for a while and flushed once at the end makes that one flush wait for all of
// its data to be written back and for the file system to commit the blocks allocated meanwhile.
// BackgroundFlusher moves that work off the writer's thread while the writes go on: each time
// `step` more bytes have been reported written, a worker thread flushes the file's data
// (fdatasync, or fsync where there is none). It never replaces the final flush (sys_fsync): it only
// shortens it, and its flushes are not full flushes where F_FULLFSYNC exists.
//
// A failed background flush is kept and returned by stop(): a write-back error is reported once per
// open file, so the final flush on the same descriptor may no longer see it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.hpp"

namespace zvm::base {

class BackgroundFlusher {
public:
    // Flushes `fd` (owned by the caller, open until stop() returns) every `step` bytes written.
    BackgroundFlusher(int fd, std::uint64_t step);
    // stop(), its error dropped.
    ~BackgroundFlusher();
    BackgroundFlusher(const BackgroundFlusher&) = delete;
    BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;

    // The file now holds `total` bytes written through the caller's descriptor.
    void written(std::uint64_t total);

    // Bytes covered by the background flushes done so far.
    [[nodiscard]] std::uint64_t flushed();

    // Ends the worker after the flush it is running, if any, and returns the first background
    // flush's error (the operating system's text). Later calls return the same.
    [[nodiscard]] Result<void> stop();

private:
    void run();

    int fd_;
    std::uint64_t step_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_.
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;
    bool stopping_ = false;
    std::optional<int> error_;
    std::thread worker_;  // last: started once the state above exists
};

}  // namespace zvm::base
