#include "base/background_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

BackgroundFlusher::BackgroundFlusher(int fd, std::uint64_t step)
    : fd_(fd), step_(step == 0 ? 1 : step), worker_([this] { run(); }) {}

BackgroundFlusher::~BackgroundFlusher() {
    (void)stop();
}

void BackgroundFlusher::written(std::uint64_t total) {
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        written_ = total;
        due = written_ - flushed_ >= step_;
    }
    if (due) wake_.notify_one();
}

std::uint64_t BackgroundFlusher::flushed() {
    std::lock_guard lock(mutex_);
    return flushed_;
}

Result<void> BackgroundFlusher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
    if (error_) return fail(os_error_text(*error_));
    return {};
}

void BackgroundFlusher::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || written_ - flushed_ >= step_; });
        if (stopping_) return;
        const std::uint64_t target = written_;
        lock.unlock();
        const int error = flush_data(fd_);
        lock.lock();
        flushed_ = target;
        if (error != 0 && !error_) error_ = error;
    }
}

}  // namespace zvm::base
