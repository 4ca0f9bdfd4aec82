// The download of `remake from-zvm-info`: http_get_bytes fetching a 64 MiB archive over HTTPS from
// a local server (tests/support/fake_cdn.py, certificate from a throwaway authority trusted through
// CURL_CA_BUNDLE), against the curl program fetching the same file from the same server in the same
// run. Rounds interleave the two, each first in every other round; the figure is the ratio of the medians.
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

    std::vector<double> ours, curl;
    const auto fetch_ours = [&] {
        const auto start = Clock::now();
        const auto body = must(zvm::install::http_get_bytes(url));
        if (body.size() != (mib << 20)) std::abort();
        ours.push_back(megabytes / std::chrono::duration<double>(Clock::now() - start).count());
    };
    const auto fetch_curl = [&] {
        const auto start = Clock::now();
        if (wait_for(spawn({"curl", "-sS", "--fail", "--cacert", ca, "-o", "/dev/null", url}, -1)) != 0)
            std::abort();
        curl.push_back(megabytes / std::chrono::duration<double>(Clock::now() - start).count());
    };
    for (int round = 0; round < rounds; ++round) {
        // Each goes first in every other round, so neither always meets a server just woken up.
        if (round % 2 == 0) {
            fetch_ours();
            fetch_curl();
        } else {
            fetch_curl();
            fetch_ours();
        }
        std::printf("round %d: http_get_bytes %.1f MB/s, curl %.1f MB/s\n", round + 1, ours.back(),
                    curl.back());
    }
    std::printf("download of %zu MiB: http_get_bytes %.1f MB/s, curl %.1f MB/s (medians), ratio %.2f\n", mib,
                median(ours), median(curl), median(ours) / median(curl));

    ::kill(server, SIGKILL);
    wait_for(server);
    ::close(pipe_fds[0]);
    fs::remove_all(dir);
    return 0;
}
