#include "base/background_flush.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/os_error.hpp"
#include "support/temp_dir.hpp"

namespace zvm::base {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kStep = 4096;

// Waits (up to 10 s) until the flusher's background flushes cover `bytes`.
bool flushed_up_to(BackgroundFlusher& flusher, std::uint64_t bytes) {
    for (int i = 0; i < 10'000; ++i) {
        if (flusher.flushed() >= bytes) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(BackgroundFlusher, FlushesEachStepOfAGrowingFile) {
    test::TempDir dir;
    auto fd = sys_open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd) << fd.error();
    FlushWorker worker;
    BackgroundFlusher flusher(worker, fd->get(), kStep);
    const std::vector<std::uint8_t> piece(kStep / 2, 0x5A);
    std::uint64_t total = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(write_all(fd->get(), piece));
        flusher.written(total += piece.size());
    }
    EXPECT_TRUE(flushed_up_to(flusher, 3 * kStep));
    EXPECT_TRUE(flusher.stop());
    EXPECT_TRUE(flusher.stop());
}

TEST(BackgroundFlusher, LessThanAStepIsLeftToTheFinalFlush) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    FlushWorker worker;
    BackgroundFlusher flusher(worker, write_end.get(), kStep);
    flusher.written(kStep - 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(flusher.flushed(), 0u);
    EXPECT_FALSE(worker.running());  // nothing was ever due
    EXPECT_TRUE(flusher.stop());     // a flush of the pipe would have failed
}

// A failed background flush is not lost: the final flush on the same descriptor may not see it.
TEST(BackgroundFlusher, StopReportsAFailedBackgroundFlush) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    FlushWorker worker;
    BackgroundFlusher flusher(worker, write_end.get(), kStep);
    flusher.written(kStep);
    ASSERT_TRUE(flushed_up_to(flusher, kStep));
    const auto stopped = flusher.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Invalid argument");
    EXPECT_EQ(flusher.stop().error(), "Invalid argument");
}

// The threads of this process, from /proc/self/status; -1 where there is no /proc.
int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
}

// However many files grow at once, one thread flushes them all, each file's steps in turn, and a
// file stopped while others go on is off the worker at once.
TEST(BackgroundFlusher, ManyFilesShareOneThread) {
    test::TempDir dir;
    constexpr int kFiles = 64;
    const int threads_before = thread_count();
    FlushWorker worker;
    std::vector<UniqueFd> fds;
    std::vector<std::unique_ptr<BackgroundFlusher>> flushers;
    for (int i = 0; i < kFiles; ++i) {
        auto fd = sys_open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_TRUE(fd) << fd.error();
        fds.push_back(std::move(*fd));
        flushers.push_back(std::make_unique<BackgroundFlusher>(worker, fds.back().get(), kStep));
    }
    const std::vector<std::uint8_t> piece(kStep, 0x5A);
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_TRUE(write_all(fds[i].get(), piece));
            flushers[i]->written(static_cast<std::uint64_t>(round) * kStep);
        }
        if (threads_before > 0) {
            EXPECT_EQ(thread_count(), threads_before + 1);
        }
        EXPECT_TRUE(flushers[round]->stop());  // stopped in the middle of it all
    }
    for (int i = 0; i < kFiles; ++i) {
        if (i >= 1 && i <= 3) continue;
        EXPECT_TRUE(flushed_up_to(*flushers[i], 3 * kStep)) << i;
        EXPECT_TRUE(flushers[i]->stop());
    }
    EXPECT_TRUE(worker.running());
}

}  // namespace
}  // namespace zvm::base
