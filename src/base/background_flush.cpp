/*
 * Writers report their totals, and a file that has fallen a full step behind joins a queue that a
 * single thread drains. All shared state sits behind the worker's mutex, which is released only
 * around the flush itself so that writers do not wait for the disk. Stopping a file takes it off
 * the queue or waits out its running flush.
 */
#include "base/background_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/os_error.hpp"

namespace zvm::base {
namespace {

// The data (and the metadata needed to read it back) of `fd`; 0 or an error number.
int flush_data(int fd) {
    for (;;) {
#if defined(__APPLE__)
        const int result = ::fsync(fd);  // macOS declares no fdatasync
#else
        const int result = ::fdatasync(fd);
#endif
        if (result == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

FlushWorker::~FlushWorker() {
    {
        // Set under the mutex, so the thread cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

bool FlushWorker::running() {
    std::lock_guard lock(mutex_);
    return worker_.joinable();
}

void FlushWorker::queue_if_due(const std::shared_ptr<File>& file, std::unique_lock<std::mutex>& lock) {
    // With step 100 and 250 flushed, a total of 340 is not due and 350 is. Totals must not shrink,
    // as the unsigned difference would wrap.
    if (file->stopped || file->queued || file->flushing || file->written - file->flushed < file->step) return;
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return;  // no thread to be had: the final flush does it all
        }
    }
    file->queued = true;
    due_.push_back(file);
    lock.unlock();
    wake_.notify_one();
}

void FlushWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !due_.empty(); });
        if (stopping_) return;
        const std::shared_ptr<File> file = std::move(due_.front());
        due_.pop_front();
        file->queued = false;
        file->flushing = true;
        // Taken before unlocking: bytes written during the flush may not be covered by it, so they
        // count towards the next.
        const std::uint64_t target = file->written;
        lock.unlock();
        const int error = flush_data(file->fd);
        lock.lock();
        file->flushing = false;
        // Advances even on failure; otherwise the check below would requeue the file at once,
        // again and again.
        file->flushed = target;
        if (error != 0 && !file->error) file->error = error;
        flushed_.notify_all();
        // Repeats the check written() skipped during the flush; joining at the back gives other
        // files their turn.
        if (!file->stopped && file->written - file->flushed >= file->step) {
            file->queued = true;
            due_.push_back(file);
        }
    }
}

BackgroundFlusher::BackgroundFlusher(FlushWorker& worker, int fd, std::uint64_t step)
    : worker_(worker), file_(std::make_shared<FlushWorker::File>()) {
    file_->fd = fd;
    // A step of 0 would always be due and keep the thread flushing without end.
    file_->step = step == 0 ? 1 : step;
}

BackgroundFlusher::~BackgroundFlusher() {
    (void)stop();
}

void BackgroundFlusher::written(std::uint64_t total) {
    std::unique_lock lock(worker_.mutex_);
    file_->written = total;
    worker_.queue_if_due(file_, lock);
}

std::uint64_t BackgroundFlusher::flushed() {
    std::lock_guard lock(worker_.mutex_);
    return file_->flushed;
}

Result<void> BackgroundFlusher::stop() {
    std::unique_lock lock(worker_.mutex_);
    if (!file_->stopped) {
        file_->stopped = true;
        if (file_->queued) {
            // run() does not look at stopped when it takes a file, so the entry itself must go.
            std::erase(worker_.due_, file_);
            file_->queued = false;
        }
        // After this the descriptor is the caller's alone again.
        worker_.flushed_.wait(lock, [this] { return !file_->flushing; });
    }
    if (file_->error) return fail(os_error_text(*file_->error));
    return {};
}

}  // namespace zvm::base
