// The archive download of `remake from-zvm-info`: http_get_file streaming a 64 MiB archive over
// HTTPS from a local server (tests/support/fake_cdn.py, certificate from a throwaway authority
// trusted through CURL_CA_BUNDLE) into a file, hashing it as it arrives, against the curl program
// fetching the same file from the same server in the same run, into a file and into /dev/null.
// Rounds rotate the three, each first in turn; the figures are the ratios of the medians.
// Target: 0.8 or better.
//
// Run it from a release build:  build/release/bench_release_download [--rounds N] [--mib N]
// Not run by CI.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "must.hpp"
#include "zvm_install/release/remake.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kScript = fs::path(ZVM_SOURCE_DIR) / "tests" / "support" / "fake_cdn.py";

pid_t spawn(std::vector<std::string> args, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the server's first line ("https_port=N").
int server_port(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.rfind("https_port=", 0) != 0) std::abort();
    return std::stoi(line.substr(11));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::size_t mib = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (flag == "--mib") mib = static_cast<std::size_t>(std::atol(argv[i + 1]));
    }

    char pattern[] = "/tmp/zvm-bench-download-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path zone = dir / "storage" / "zvm-info";
    fs::create_directories(zone);
    {
        std::vector<char> bytes(mib << 20);
        std::mt19937_64 random(7);
        for (char& b : bytes) b = static_cast<char>(random());
        std::ofstream(zone / "archive.zip", std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t server = spawn({"/usr/bin/python3", kScript.string(), dir.string()}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    const int port = server_port(pipe_fds[0]);
    const std::string ca = (dir / "ca.pem").string();
    ::setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
    const std::string url = "https://localhost:" + std::to_string(port) + "/archive.zip";
    const double megabytes = static_cast<double>(mib << 20) / 1e6;

    const fs::path ours_file = dir / "ours.zip";
    const std::string curl_file = (dir / "curl.zip").string();
    std::vector<double> ours, curl_to_file, curl_to_null;
    const auto rate_since = [&](Clock::time_point start) {
        return megabytes / std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto fetch_ours = [&] {
        const auto start = Clock::now();
        must(zvm::install::http_get_file(url, ours_file, zvm::install::kMaxArchiveBytes,
                                         zvm::install::kArchiveTooLarge));
        ours.push_back(rate_since(start));
        if (fs::file_size(ours_file) != (mib << 20)) std::abort();
    };
    const auto fetch_curl = [&](const std::string& out, std::vector<double>& rates) {
        const auto start = Clock::now();
        if (wait_for(spawn({"curl", "-sS", "--fail", "--cacert", ca, "-o", out, url}, -1)) != 0) std::abort();
        rates.push_back(rate_since(start));
    };
    const std::vector<std::function<void()>> fetches = {
        fetch_ours, [&] { fetch_curl(curl_file, curl_to_file); }, [&] { fetch_curl("/dev/null", curl_to_null); }};
    for (int round = 0; round < rounds; ++round) {
        // Each goes first in turn, so none always meets a server just woken up.
        for (std::size_t i = 0; i < fetches.size(); ++i) fetches[(i + round) % fetches.size()]();
        std::printf("round %d: http_get_file %.1f MB/s, curl to a file %.1f MB/s, curl to /dev/null %.1f MB/s\n",
                    round + 1, ours.back(), curl_to_file.back(), curl_to_null.back());
    }
    std::printf(
        "download of %zu MiB (medians): http_get_file %.1f MB/s, curl to a file %.1f MB/s (ratio %.2f), "
        "curl to /dev/null %.1f MB/s (ratio %.2f)\n",
        mib, median(ours), median(curl_to_file), median(ours) / median(curl_to_file), median(curl_to_null),
        median(ours) / median(curl_to_null));

    ::kill(server, SIGKILL);
    wait_for(server);
    ::close(pipe_fds[0]);
    fs::remove_all(dir);
    return 0;
}
