/*
 * Finds this user's running processes by program name and exact arguments. ProcessSnapshot::take
 * gathers the candidates once, and matching and matching_program then filter the stored entries
 * without asking the system again. On Apple platforms the candidates come from running pgrep,
 * whose output holds each command line as one joined text; elsewhere they are read from /proc,
 * where the arguments are still separate. That difference is why there are two matchers,
 * command_line_matches for joined text and command_matches for argument lists.
 */
#include "os/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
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

// A positive decimal number, every character a digit.
template <class Number>
std::optional<Number> parse_decimal(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12a". An out-of-range number comes back as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

#if !defined(__APPLE__)
struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Picks the process folders out of /proc, where names such as "self" and "meminfo" also stand.
bool all_digits(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole of one small /proc file into `buffer`; false when it cannot be read (the process has
// just gone) or is empty (a zombie's or a kernel thread's cmdline).
bool read_proc_file(int pid_fd, const char* name, std::string& buffer) {
    // The caller reuses one buffer for many processes, so the previous one's text must go even
    // when the open below fails.
    buffer.clear();
    const base::UniqueFd fd(::openat(pid_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return !buffer.empty();
}

// Splits at the NUL bytes: "zvm\0run\0" gives "zvm" and "run". The result is `argv` itself, with
// views into the bytes behind `cmdline`, so it holds only until either is changed. It has at least
// one element, which lets callers read the first without a check.
const std::vector<std::string_view>& split_cmdline(std::string_view cmdline,
                                                   std::vector<std::string_view>& argv) {
    argv.clear();
    // Only one terminator is dropped, so an empty last argument survives: "a\0\0" gives "a" and
    // "".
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
    // The size test comes first: it refuses an empty argv before argv[0] is read, and std::equal
    // below relies on equal lengths.
    if (argv.size() != arguments.size() + 1 || last_component(argv[0]) != program_name) return false;
    return std::equal(arguments.begin(), arguments.end(), argv.begin() + 1);
}

// Takes the first number of the "Uid:" line, which is the real user id: "Uid:\t1000\t1001" gives
// 1000. No such line, or no valid number in it, gives nullopt.
std::optional<uid_t> status_real_uid(std::string_view status) {
    constexpr std::string_view kUidKey = "Uid:";
    std::size_t at = 0;
    while (at < status.size()) {
        // A last line without a newline ends at the text's size; `at` then lands one past it and
        // the loop stops.
        const std::size_t end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(kUidKey)) continue;
        line.remove_prefix(kUidKey.size());
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::nullopt;
        line.remove_prefix(first);
        return parse_decimal<uid_t>(line.substr(0, line.find_first_of(" \t")));
    }
    return std::nullopt;
}

std::string pgrep_failed(int exit_code, int signal) {
    return signal != 0 ? "pgrep ended by signal " + std::to_string(signal)
                       : "pgrep exited with status " + std::to_string(exit_code);
}

// pgrep takes the name as a pattern and, with -f, looks for it anywhere in the command line, so
// the listing may hold unrelated processes. The exact test is left to command_line_matches.
std::vector<std::string> pgrep_arguments(uid_t uid, std::string_view program_name) {
    return {"-U", std::to_string(uid), "-lf", std::string(program_name)};
}

base::Result<std::vector<ListedProcess>> read_pgrep_listing(int exit_code, int signal,
                                                            std::string_view output) {
    // pgrep: 0 some matched, 1 none matched, 2 a bad command line, 3 a fatal error.
    if (signal != 0 || (exit_code != 0 && exit_code != 1)) return base::fail(pgrep_failed(exit_code, signal));
    std::vector<ListedProcess> listed;
    if (exit_code == 1) return listed;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the first space separates: "412 /opt/zvm run" gives pid 412 and "/opt/zvm run".
        // Lines that do not have this form are skipped.
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const auto pid = parse_decimal<pid_t>(line.substr(0, space));
        // from_chars accepts a minus sign for a signed type, hence the test for a positive id.
        if (pid && *pid > 0) listed.push_back(ListedProcess{*pid, std::string(line.substr(space + 1))});
    }
    return listed;
}

// Strips the arguments from the end, because a program path may itself hold spaces. With "run" and
// "x", "/my apps/zvm run x" shrinks to "/my apps/zvm", whose last component is then compared.
bool command_line_matches(std::string_view command_line, std::string_view program_name,
                          std::span<const std::string> arguments, std::optional<std::string_view> program_path) {
    for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument) {
        if (!command_line.ends_with(*argument)) return false;
        command_line.remove_suffix(argument->size());
        // The space shows that the argument started there: "zvm prerun" ends with "run" but is
        // refused here.
        if (!command_line.ends_with(' ')) return false;
        command_line.remove_suffix(1);
    }
    if (program_path) return command_line == *program_path && last_component(command_line) == program_name;
    return last_component(command_line) == program_name;
}

#if defined(__APPLE__)
base::Result<ProcessSnapshot> ProcessSnapshot::take(std::string_view program_name) {
    auto listed = run(Command{.program = "pgrep",
                              .arguments = pgrep_arguments(::getuid(), program_name),
                              .input = std::nullopt,
                              .standard_error = Output::discard});
    if (!listed) return base::fail(listed.error().text());
    auto processes =
        TRY(read_pgrep_listing(listed->exit_code, listed->signal, listed->standard_output.expose_text()));
    ProcessSnapshot snapshot;
    snapshot.program_name_ = program_name;
    // Each entry holds a single text, the whole command line, which the matching methods read with
    // front().
    for (ListedProcess& process : processes)
        snapshot.entries_.push_back(Entry{process.pid, {std::move(process.command_line)}});
    return snapshot;
}

std::vector<pid_t> ProcessSnapshot::matching(std::span<const std::string> arguments) const {
    std::vector<pid_t> pids;
    for (const Entry& entry : entries_) {
        if (command_line_matches(entry.arguments.front(), program_name_, arguments)) pids.push_back(entry.pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<pid_t> ProcessSnapshot::matching_program(std::string_view program_path,
                                                     std::span<const std::string> arguments) const {
    std::vector<pid_t> pids;
    for (const Entry& entry : entries_) {
        if (command_line_matches(entry.arguments.front(), program_name_, arguments, program_path))
            pids.push_back(entry.pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}
#else
base::Result<ProcessSnapshot> ProcessSnapshot::take(std::string_view program_name) {
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) return base::fail_errno();
    const uid_t self = ::getuid();
    ProcessSnapshot snapshot;
    snapshot.program_name_ = program_name;
    std::string cmdline;
    std::string status;
    std::vector<std::string_view> argv;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // The loop body may set errno, so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(proc.get());
        if (entry == nullptr) {
            if (errno != 0) return base::fail_errno();
            break;
        }
        if (!all_digits(entry->d_name)) continue;
        // Both files through one descriptor of the process's folder: should the process end and
        // its id be reused in between, the reads fail rather than describe two processes.
        const base::UniqueFd pid_fd(
            ::openat(::dirfd(proc.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!pid_fd.valid() || !read_proc_file(pid_fd.get(), "cmdline", cmdline)) continue;
        const auto& args = split_cmdline(cmdline, argv);
        if (last_component(args[0]) != program_name) continue;
        // An unknown user id is an empty optional, which differs from `self`, so that process is
        // skipped too.
        if (!read_proc_file(pid_fd.get(), "status", status) || status_real_uid(status) != self) continue;
        // `args` points into `cmdline`, which the next process overwrites, so the entry needs its
        // own strings.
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

std::vector<pid_t> ProcessSnapshot::matching_program(std::string_view program_path,
                                                     std::span<const std::string> arguments) const {
    std::vector<pid_t> pids;
    std::vector<std::string_view> argv;
    for (const Entry& entry : entries_) {
        argv.assign(entry.arguments.begin(), entry.arguments.end());
        // The path is compared as text with argv[0], what the process was given as its name, not
        // with the file it runs.
        if (argv.front() == program_path && command_matches(argv, program_name_, arguments))
            pids.push_back(entry.pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}
#endif

// Takes a new snapshot on each call. The ids are in ascending order, and a process may have ended
// by the time they are used.
base::Result<std::vector<pid_t>> find_processes(std::string_view program_name,
                                                std::span<const std::string> arguments) {
    const ProcessSnapshot snapshot = TRY(ProcessSnapshot::take(program_name));
    return snapshot.matching(arguments);
}

}  // namespace zvm::os
