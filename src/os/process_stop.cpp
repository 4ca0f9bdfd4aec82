#include "os/process_stop.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#else
#include <fcntl.h>
#endif

namespace zvm::os {
namespace {

// How often an ending process is looked at: short against the time a process takes to exit.
constexpr std::chrono::milliseconds kPollInterval{2};

bool is_zombie(pid_t pid) {
#if defined(__APPLE__)
    static_assert(SZOMB == kDarwinZombieState);
    int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    kinfo_proc info{};
    std::size_t size = sizeof info;
    if (::sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) return false;
    return darwin_state_says_ended(info.kp_proc.p_stat);
#else
    char name[32];
    std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;  // gone between the signal test and here
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return false;
    return proc_stat_says_ended(std::string_view(buffer, static_cast<std::size_t>(n)));
#endif
}

// Waits until every process in `pids` has ended or the deadline passes; the ended ones are removed.
void wait_until_ended(std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        std::erase_if(pids, process_has_ended);
        if (pids.empty() || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace

bool proc_stat_says_ended(std::string_view stat) noexcept {
    // COMM may hold spaces and parentheses, so the state follows the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

bool darwin_state_says_ended(int p_stat) noexcept {
    return p_stat == kDarwinZombieState;
}

bool process_has_ended(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    return is_zombie(pid);
}

bool terminate_and_wait(std::span<const pid_t> pids, std::chrono::milliseconds grace) {
    std::vector<pid_t> running(pids.begin(), pids.end());
    for (const pid_t pid : running) ::kill(pid, SIGTERM);
    wait_until_ended(running, std::chrono::steady_clock::now() + grace);
    if (running.empty()) return true;
    for (const pid_t pid : running) ::kill(pid, SIGKILL);
    wait_until_ended(running, std::chrono::steady_clock::now() + grace);
    return running.empty();
}

}  // namespace zvm::os
