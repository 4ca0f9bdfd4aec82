#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "base/os_error.hpp"

extern char** environ;

namespace zvm::os {
namespace {

using base::UniqueFd;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, StartFailure> make_pipe() {
    int fds[2];
    if (!base::make_close_on_exec_pipe(fds)) return std::unexpected(StartFailure{errno});
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The spawn attributes and file actions, released on every path.
class SpawnSetup {
public:
    SpawnSetup() noexcept {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The child starts with no blocked signals and every signal at its default action, whatever this
// process blocks or ignores (an ignored SIGPIPE, for instance, would otherwise be inherited).
int reset_signals(posix_spawnattr_t& attributes) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (int rc = ::posix_spawnattr_setsigmask(&attributes, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attributes, &all); rc != 0) return rc;
    return ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// The child leads a new process group, whose id is its pid.
int lead_own_group(posix_spawnattr_t& attributes) {
    short flags = 0;
    if (int rc = ::posix_spawnattr_getflags(&attributes, &flags); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attributes, 0); rc != 0) return rc;
    return ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
}

int connect_output(posix_spawn_file_actions_t& actions, Output mode, const Pipe* pipe, int target) {
    if (mode == Output::inherit) return 0;
    if (mode == Output::discard) {
        return ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
    return ::posix_spawn_file_actions_adddup2(&actions, pipe->write.get(), target);
}

bool has_nul(const std::string& text) noexcept {
    return text.find('\0') != std::string::npos;
}

#if defined(__APPLE__)
// write(2) to a pipe whose reader may have gone. Apple systems raise the SIGPIPE of a write at the
// process rather than at the writing thread, so blocking it on this thread would not keep it away:
// the descriptor is told not to raise it, and the caller only sees EPIPE.
ssize_t write_without_sigpipe(int fd, const std::uint8_t* data, std::size_t size) {
    if (::fcntl(fd, F_SETNOSIGPIPE, 1) != 0) return -1;
    return ::write(fd, data, size);
}
#else
// write(2) to a pipe whose reader may have gone, with SIGPIPE blocked on this thread. A SIGPIPE the
// write raises is consumed (unless one was pending already), so the caller only sees EPIPE.
ssize_t write_without_sigpipe(int fd, const std::uint8_t* data, std::size_t size) {
    sigset_t pipe_signal, previous, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const ssize_t n = ::write(fd, data, size);
    const int write_error = errno;
    if (n < 0 && write_error == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = write_error;
    return n;
}
#endif

using Clock = std::chrono::steady_clock;

// The poll(2) time-out until `deadline`: -1 (none) without one, else the milliseconds left, rounded up.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

// Feeds the input and drains the captured streams until all are closed, keeping at most `limit`
// bytes of each, or until `deadline` passes (then false). The pipes are closed here.
bool exchange(std::span<const std::uint8_t> input, UniqueFd to_child, UniqueFd from_stdout,
              UniqueFd from_stderr, std::size_t limit, Completion& completion,
              const std::optional<Clock::time_point>& deadline) {
    if (to_child.valid()) {
        if (input.empty()) {
            to_child.reset();
        } else {
            ::fcntl(to_child.get(), F_SETFL, ::fcntl(to_child.get(), F_GETFL) | O_NONBLOCK);
        }
    }
    UniqueFd* ends[3] = {&to_child, &from_stdout, &from_stderr};
    base::SecretBytes* sinks[3] = {nullptr, &completion.standard_output, &completion.standard_error};
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        pollfd fds[3];
        int open_ends = 0;
        for (int i = 0; i < 3; ++i) {
            fds[i] = {ends[i]->get(), static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
            open_ends += ends[i]->valid() ? 1 : 0;
        }
        if (open_ends == 0) break;
        const int ready = ::poll(fds, 3, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;  // the child sees its pipes close; waiting for it still works
        }
        if (ready == 0 && deadline && Clock::now() >= *deadline) {
            base::wipe(buffer.data(), buffer.size());
            return false;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = write_without_sigpipe(to_child.get(), input.data(), input.size());
            if (n > 0) input = input.subspan(static_cast<std::size_t>(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) to_child.reset();
        }
        for (int i = 1; i < 3; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(ends[i]->get(), buffer.data(), buffer.size());
            if (n > 0) {
                const std::size_t room = limit - std::min(limit, sinks[i]->size());
                const std::size_t kept = std::min(room, static_cast<std::size_t>(n));
                if (kept < static_cast<std::size_t>(n)) completion.capture_cut = true;
                if (kept > 0) sinks[i]->append(std::span<const std::uint8_t>(buffer.data(), kept));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ends[i]->reset();
            }
        }
    }
    base::wipe(buffer.data(), buffer.size());
    return true;
}

// Waits for the child to end and takes its wait status; with a deadline, only until it passes (then
// false). A child reaped elsewhere (SIGCHLD ignored) counts as ended, its status unknown (none).
bool wait_for(pid_t pid, std::optional<int>& status, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        int raw = 0;
        const pid_t waited = ::waitpid(pid, &raw, deadline ? WNOHANG : 0);
        if (waited == pid) {
            status = raw;
            return true;
        }
        if (waited < 0 && errno != EINTR) return true;
        if (waited == 0) {
            if (Clock::now() >= *deadline) return false;
            // No portable way to wait for a child with a time-out: look again shortly.
            const timespec pause{0, 5'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace

std::string StartFailure::text() const {
    return base::os_error_text(error_number);
}

std::expected<Completion, StartFailure> run(const Command& command) {
    if (has_nul(command.program)) return std::unexpected(StartFailure{EINVAL});
    std::vector<char*> argv;
    argv.reserve(command.arguments.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& argument : command.arguments) {
        if (has_nul(argument)) return std::unexpected(StartFailure{EINVAL});
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    std::optional<Pipe> input, output, error;
    if (command.input) input = TRY(make_pipe());
    if (command.standard_output == Output::capture) output = TRY(make_pipe());
    if (command.standard_error == Output::capture) error = TRY(make_pipe());

    SpawnSetup setup;
    int rc = reset_signals(setup.attributes);
    if (rc == 0 && command.time_limit) rc = lead_own_group(setup.attributes);
    if (rc == 0) {
        rc = input
                 ? ::posix_spawn_file_actions_adddup2(&setup.actions, input->read.get(), STDIN_FILENO)
                 : ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0)
        rc = connect_output(setup.actions, command.standard_output, output ? &*output : nullptr,
                            STDOUT_FILENO);
    if (rc == 0)
        rc = connect_output(setup.actions, command.standard_error, error ? &*error : nullptr, STDERR_FILENO);
    if (rc == 0 && command.working_directory)
        rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_directory->c_str());
    if (rc != 0) return std::unexpected(StartFailure{rc});

    // Lines this process printed before the child starts must not come after the child's own.
    if (command.standard_output == Output::inherit || command.standard_error == Output::inherit) {
        std::fflush(stdout);
        std::fflush(stderr);
    }
    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                        environ);
    if (rc != 0) return std::unexpected(StartFailure{rc});
    std::optional<Clock::time_point> deadline;
    if (command.time_limit) deadline = Clock::now() + *command.time_limit;

    // Only the child keeps its ends: a stream reaches end of file when the child (and whatever it
    // started) closes it.
    Completion completion;
    UniqueFd to_child, from_stdout, from_stderr;
    if (input) {
        input->read.reset();
        to_child = std::move(input->write);
    }
    if (output) {
        output->write.reset();
        from_stdout = std::move(output->read);
    }
    if (error) {
        error->write.reset();
        from_stderr = std::move(error->read);
    }
    std::optional<int> status;
    const bool in_time = exchange(command.input.value_or(std::span<const std::uint8_t>()),
                                  std::move(to_child), std::move(from_stdout), std::move(from_stderr),
                                  command.capture_limit, completion, deadline) &&
                         wait_for(pid, status, deadline);
    if (!in_time) {
        // The child is not reaped yet, so its pid, which names its group, is still its own. The child
        // itself is signalled apart, since it may have left that group, and the wait below must end.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        completion.timed_out = true;
        (void)wait_for(pid, status, std::nullopt);
    }

    // Should the child be reaped elsewhere (SIGCHLD ignored), its status is unknown: exit_code stays
    // -1, which is not success.
    if (status && WIFEXITED(*status)) completion.exit_code = WEXITSTATUS(*status);
    if (status && WIFSIGNALED(*status)) completion.signal = WTERMSIG(*status);
    return completion;
}

namespace {

// Children started by start_detached that have not been reaped yet.
std::mutex detached_mutex;
std::vector<pid_t> detached_children;

}  // namespace

namespace {

enum class Lookup { path, none };

// Starts `executable` (looked up in PATH with Lookup::path unless its name holds a slash) as
// start_detached describes, with argv[0] `shown_as`.
std::expected<DetachedChild, StartFailure> spawn_detached(const std::string& executable, Lookup lookup,
                                                          const std::string& shown_as,
                                                          const std::vector<std::string>& arguments,
                                                          std::optional<int> standard_error) {
    reap_detached_children();
    if (has_nul(executable) || has_nul(shown_as)) return std::unexpected(StartFailure{EINVAL});
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(shown_as.c_str()));
    for (const std::string& argument : arguments) {
        if (has_nul(argument)) return std::unexpected(StartFailure{EINVAL});
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    Pipe input = TRY(make_pipe());
    SpawnSetup setup;
    short flags = 0;
    int rc = reset_signals(setup.attributes);
    if (rc == 0) rc = ::posix_spawnattr_getflags(&setup.attributes, &flags);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(&setup.attributes, static_cast<short>(flags | POSIX_SPAWN_SETSID));
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, input.read.get(), STDIN_FILENO);
    if (rc == 0) rc = connect_output(setup.actions, Output::discard, nullptr, STDOUT_FILENO);
    if (rc == 0) {
        rc = standard_error
                 ? ::posix_spawn_file_actions_adddup2(&setup.actions, *standard_error, STDERR_FILENO)
                 : connect_output(setup.actions, Output::discard, nullptr, STDERR_FILENO);
    }
    if (rc != 0) return std::unexpected(StartFailure{rc});

    pid_t pid = -1;
    rc = lookup == Lookup::path ? ::posix_spawnp(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                                                 argv.data(), environ)
                                : ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                                                argv.data(), environ);
    if (rc != 0) return std::unexpected(StartFailure{rc});
    {
        const std::lock_guard lock(detached_mutex);
        detached_children.push_back(pid);
    }
    return DetachedChild{pid, std::move(input.write)};
}

}  // namespace

std::expected<DetachedChild, StartFailure> start_detached(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::optional<int> standard_error) {
    return spawn_detached(program, Lookup::path, program, arguments, standard_error);
}

std::expected<DetachedChild, StartFailure> start_detached(const ProgramImage& image,
                                                          const std::string& shown_as,
                                                          const std::vector<std::string>& arguments,
                                                          std::optional<int> standard_error) {
    // The image's path is opened by exec itself: on Linux /proc/self/fd/N of the child, which holds
    // a copy of the image's descriptor until exec has opened the program and closes it.
    return spawn_detached(image.exec_path(), Lookup::none, shown_as, arguments, standard_error);
}

base::Result<void> write_to_child(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write_without_sigpipe(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail_errno();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

void reap_detached_children() {
    const std::lock_guard lock(detached_mutex);
    std::erase_if(detached_children, [](pid_t pid) {
        int status = 0;
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        return waited == pid || (waited < 0 && errno == ECHILD);
    });
}

}  // namespace zvm::os
