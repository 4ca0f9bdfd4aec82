/*
 * Checks that 12-byte values drawn through draw_os_random do not repeat, neither within one
 * process nor between a parent and its forked child. Both tests draw through one helper, which
 * marks the test failed when a draw reports failure.
 */
#include "base/random_reserve.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

namespace zvm::base {
namespace {

using Nonce = std::array<std::uint8_t, 12>;

Nonce draw() {
    Nonce nonce{};
    EXPECT_TRUE(draw_os_random(nonce));
    return nonce;
}

TEST(DrawOsRandom, EveryDrawIsNewAcrossManyRefills) {
    std::set<Nonce> seen;
    const int draws = 5 * static_cast<int>(kReserveSize / sizeof(Nonce));
    for (int i = 0; i < draws; ++i) EXPECT_TRUE(seen.insert(draw()).second) << i;
    std::vector<std::uint8_t> large(kReserveDraw + 1);
    EXPECT_TRUE(draw_os_random(large));  // taken from the source directly
}

TEST(DrawOsRandom, AForkedChildNeverDrawsWhatItsParentDraws) {
    (void)draw();  // the reserve is filled, and most of it not yet handed out
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe and its exit status and leaves with _exit, so no gtest
    // teardown runs a second time.
    if (child == 0) {
        const Nonce nonce = draw();
        const bool written =
            ::write(fds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    Nonce from_child{};
    EXPECT_EQ(::read(fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Parent and child start from the same copied memory, so a child still using the inherited
    // reserve would have drawn these same bytes.
    EXPECT_NE(draw(), from_child);
}

}  // namespace
}  // namespace zvm::base
