// A stand-in for zvm-connector in tests: copied into a test folder under the name "zvm-connector", it
// runs as the installer starts a Connector ("--root" ROOT, keys on standard input) without being
// one. It reads standard input to its end, then, as its environment asks:
//
//   ZVM_STANDIN_STDIN_COPY=PATH   writes the bytes it read to PATH
//   ZVM_STANDIN_ENDPOINT=1        takes the store's lock (ROOT/persist/connector.lock, ROOT: its
//                                 second argument) and writes ROOT/peer-endpoint.json, as a
//                                 Connector that has bound its socket does; ends when the lock is
//                                 held by another
//   ZVM_STANDIN_IGNORE_TERM=1     ignores SIGTERM, as a Connector too busy to end would
//   ZVM_STANDIN_PID_FILE=PATH     writes its process id to PATH first thing (after ignoring
//                                 SIGTERM, when asked to)
//
// and then waits for a signal forever.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool write_text(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* ignore = std::getenv("ZVM_STANDIN_IGNORE_TERM"); ignore && std::string(ignore) == "1")
        ::signal(SIGTERM, SIG_IGN);
    // After the signal set-up: a test that sees the file may rely on SIGTERM being ignored.
    if (const char* pid_file = std::getenv("ZVM_STANDIN_PID_FILE"))
        write_text(pid_file, std::to_string(::getpid()));
    std::string input;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    if (const char* copy = std::getenv("ZVM_STANDIN_STDIN_COPY")) write_text(copy, input);
    if (const char* endpoint = std::getenv("ZVM_STANDIN_ENDPOINT");
        endpoint && std::string(endpoint) == "1" && argc == 3) {
        const std::string persist = std::string(argv[2]) + "/persist";
        ::mkdir(persist.c_str(), 0700);
        const int lock = ::open((persist + "/connector.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 1;
        write_text(std::string(argv[2]) + "/peer-endpoint.json", "{}");
    }
    for (;;) ::pause();
}
