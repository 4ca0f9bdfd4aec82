#include "base/background_flush.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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
    BackgroundFlusher flusher(fd->get(), kStep);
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
    BackgroundFlusher flusher(write_end.get(), kStep);
    flusher.written(kStep - 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(flusher.flushed(), 0u);
    EXPECT_TRUE(flusher.stop());  // a flush of the pipe would have failed
}

// A failed background flush is not lost: the final flush on the same descriptor may not see it.
TEST(BackgroundFlusher, StopReportsAFailedBackgroundFlush) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    BackgroundFlusher flusher(write_end.get(), kStep);
    flusher.written(kStep);
    ASSERT_TRUE(flushed_up_to(flusher, kStep));
    const auto stopped = flusher.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Invalid argument");
    EXPECT_EQ(flusher.stop().error(), "Invalid argument");
}

}  // namespace
}  // namespace zvm::base
