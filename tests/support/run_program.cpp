#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/os_error.hpp"

extern char** environ;

namespace zvm::test {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (!zvm::base::make_close_on_exec_pipe(fds)) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
    // Takes over a read end and a write end made elsewhere (a terminal's two sides).
    Pipe(int read_end, int write_end) : read(read_end), write(write_end) {}
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    void close_write() {
        ::close(write);
        write = -1;
    }
};

// Runs the program; with a time limit, as the leader of a process group that is killed when the
// limit passes or the leader has ended.
// `err` carries the child's standard error; `new_session` makes the child lead a session of its own
// (and with it a process group) instead of only a process group.
ProgramOutput run(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::optional<std::string>& argv0, std::optional<std::chrono::milliseconds> timeout,
                  Pipe& err, bool new_session) {
    Pipe out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (new_session) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    } else if (timeout) {
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }

    std::string name = argv0.value_or(program.string());
    std::vector<char*> argv;
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
    out.close_write();
    err.close_write();

    ProgramOutput result;
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    bool group_killed = false;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    while (open_streams > 0) {
        int wait_ms = -1;
        if (timeout) {
            // The group is the child's own, made at spawn. The child is not reaped before the end,
            // so its pid, and with it the group id, cannot pass to another process meanwhile.
            siginfo_t info{};
            if (!group_killed &&
                ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                ::kill(-pid, SIGKILL);  // helpers left behind, which may hold the output open
                group_killed = true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timed_out = !group_killed;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 100));
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    if (timeout && !group_killed) {
        // Output closed early, or the time ran out: the child gets what is left of the time.
        siginfo_t info{};
        while (!result.timed_out &&
               !(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == pid)) {
            if (std::chrono::steady_clock::now() >= deadline)
                result.timed_out = true;
            else
                ::usleep(10'000);
        }
        ::kill(-pid, SIGKILL);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    return result;
}

}  // namespace

ProgramOutput run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::optional<std::string>& argv0) {
    Pipe err;
    return run(program, args, argv0, std::nullopt, err, false);
}

ProgramOutput run_program_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
    Pipe err;
    return run(program, args, std::nullopt, timeout, err, false);
}

ProgramOutput run_program_in_session(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, int err_read, int err_write,
                                     std::chrono::milliseconds timeout) {
    Pipe err(err_read, err_write);
    return run(program, args, std::nullopt, timeout, err, true);
}

}  // namespace zvm::test
