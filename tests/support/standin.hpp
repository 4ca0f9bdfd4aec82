// The zvm-connector stand-in (tests/standin) and environment settings for the processes a test
// starts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zvm::test {

// Copies the stand-in program into `dir` as `name` (mode 0755) and returns its path.
std::filesystem::path install_standin(const std::filesystem::path& dir,
                                      const std::string& name = "zvm-connector");

// Sets (or, with std::nullopt, unsets) an environment variable for the life of the object and
// restores the previous state afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Polls `done` every few milliseconds until it is true or `timeout` passes; returns its last answer.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

}  // namespace zvm::test
