#include "os/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/os_error.hpp"
#include "os/process.hpp"

namespace zvm::os {
namespace {

std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

#if !defined(__APPLE__)
struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

bool all_digits(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The argument vector of one process, NUL-separated as the kernel keeps it; empty for a zombie, a
// kernel thread or a process that has just gone.
bool read_cmdline(int proc_fd, const char* pid, std::string& buffer) {
    buffer.clear();
    std::array<char, 64> name{};
    std::snprintf(name.data(), name.size(), "%s/cmdline", pid);
    const int fd = ::openat(proc_fd, name.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return !buffer.empty();
}

const std::vector<std::string_view>& split_cmdline(std::string_view cmdline,
                                                   std::vector<std::string_view>& argv) {
    argv.clear();
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = cmdline.find('\0', start);
        argv.push_back(cmdline.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return argv;
}
#endif

}  // namespace

bool command_matches(std::span<const std::string_view> argv, std::string_view program_name,
                     std::span<const std::string> arguments) {
    if (argv.size() != arguments.size() + 1 || last_component(argv[0]) != program_name) return false;
    return std::equal(arguments.begin(), arguments.end(), argv.begin() + 1);
}

#if defined(__APPLE__)
base::Result<ProcessSnapshot> ProcessSnapshot::take(std::string_view program_name) {
    auto listed = run(Command{.program = "pgrep",
                              .arguments = {"-lf", std::string(program_name)},
                              .input = std::nullopt,
                              .standard_error = Output::discard});
    if (!listed) return base::fail(listed.error().text());
    ProcessSnapshot snapshot;
    snapshot.program_name_ = program_name;
    std::string_view text = listed->standard_output.expose_text();
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        pid_t pid = 0;
        for (const char c : line.substr(0, space)) {
            if (c < '0' || c > '9') {
                pid = 0;
                break;
            }
            pid = pid * 10 + (c - '0');
        }
        if (pid > 0) snapshot.entries_.push_back(Entry{pid, {std::string(line.substr(space + 1))}});
    }
    return snapshot;
}

std::vector<pid_t> ProcessSnapshot::matching(std::span<const std::string> arguments) const {
    std::string tail;
    for (const std::string& argument : arguments) tail.append(" ").append(argument);
    std::vector<pid_t> pids;
    for (const Entry& entry : entries_) {
        const std::string_view command = entry.arguments.front();
        if (!command.ends_with(tail)) continue;
        if (last_component(command.substr(0, command.size() - tail.size())) == program_name_)
            pids.push_back(entry.pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}
#else
base::Result<ProcessSnapshot> ProcessSnapshot::take(std::string_view program_name) {
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) return base::fail_errno();
    ProcessSnapshot snapshot;
    snapshot.program_name_ = program_name;
    std::string cmdline;
    std::vector<std::string_view> argv;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(proc.get());
        if (entry == nullptr) {
            if (errno != 0) return base::fail_errno();
            break;
        }
        if (!all_digits(entry->d_name)) continue;
        if (!read_cmdline(::dirfd(proc.get()), entry->d_name, cmdline)) continue;
        const auto& args = split_cmdline(cmdline, argv);
        if (last_component(args[0]) != program_name) continue;
        snapshot.entries_.push_back(Entry{static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)),
                                          std::vector<std::string>(args.begin(), args.end())});
    }
    return snapshot;
}

std::vector<pid_t> ProcessSnapshot::matching(std::span<const std::string> arguments) const {
    std::vector<pid_t> pids;
    std::vector<std::string_view> argv;
    for (const Entry& entry : entries_) {
        argv.assign(entry.arguments.begin(), entry.arguments.end());
        if (command_matches(argv, program_name_, arguments)) pids.push_back(entry.pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}
#endif

base::Result<std::vector<pid_t>> find_processes(std::string_view program_name,
                                                std::span<const std::string> arguments) {
    const ProcessSnapshot snapshot = TRY(ProcessSnapshot::take(program_name));
    return snapshot.matching(arguments);
}

}  // namespace zvm::os
