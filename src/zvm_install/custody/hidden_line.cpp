#include "zvm_install/custody/hidden_line.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/os_error.hpp"

namespace zvm::install {
namespace {

// The settings to put back, for the signal handlers as well as for the normal path.
termios g_saved_terminal;
volatile sig_atomic_t g_restore_armed = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_reraise(int signal_number) {
    if (g_restore_armed != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    // SA_RESETHAND has put the default action back: the signal ends the process as it would have.
    ::raise(signal_number);
}

// Echo off on standard input until destroyed. While it is off, a terminating signal with its
// default action first puts the saved settings back.
class EchoOff {
public:
    // Fails when standard input is not a terminal, or its settings cannot be set.
    [[nodiscard]] static std::expected<std::unique_ptr<EchoOff>, HiddenLineError> engage() {
        termios saved{};
        if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::unexpected(HiddenLineError::not_a_terminal);
        auto guard = std::unique_ptr<EchoOff>(new EchoOff(saved));
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &silent) != 0) {
            return std::unexpected(HiddenLineError::not_a_terminal);
        }
        return guard;
    }

    ~EchoOff() { restore(); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    // Puts the saved settings back (a failure is ignored) and the signal actions as they were.
    void restore() noexcept {
        if (g_restore_armed == 0) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
        for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
            if (installed_[i]) ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
        }
        g_restore_armed = 0;
    }

private:
    explicit EchoOff(const termios& saved) noexcept {
        g_saved_terminal = saved;
        g_restore_armed = 1;
        struct sigaction action {};
        action.sa_handler = restore_terminal_and_reraise;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
            // A signal the process ignores or handles itself is left alone.
            if (::sigaction(kRestoringSignals[i], nullptr, &previous_[i]) != 0) continue;
            if (previous_[i].sa_handler != SIG_DFL || (previous_[i].sa_flags & SA_SIGINFO) != 0) continue;
            installed_[i] = ::sigaction(kRestoringSignals[i], &action, nullptr) == 0;
        }
    }

    struct sigaction previous_[std::size(kRestoringSignals)]{};
    bool installed_[std::size(kRestoringSignals)] = {};
};

}  // namespace

std::expected<SecretString, HiddenLineError> read_hidden_line(std::string_view prompt) {
    if (!write_all(STDERR_FILENO, byte_view(prompt))) return std::unexpected(HiddenLineError::unreadable);
    auto echo_off = EchoOff::engage();
    if (!echo_off) return std::unexpected(echo_off.error());

    SecretString line;
    bool read_failed = false;
    for (;;) {
        std::uint8_t byte = 0;
        auto n = sys_read(STDIN_FILENO, std::span(&byte, 1));
        if (!n) {
            read_failed = true;
            break;
        }
        if (*n == 0) break;
        line.push_back(static_cast<char>(byte));
        wipe(&byte, 1);
        if (line.expose().back() == '\n') break;
    }

    (*echo_off)->restore();
    (void)write_all(STDERR_FILENO, byte_view("\n"));
    if (read_failed) return std::unexpected(HiddenLineError::unreadable);
    return line;
}

}  // namespace zvm::install
