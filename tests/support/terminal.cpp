#include "support/terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace zvm::test {

TerminalOutput run_program_on_terminal(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) throw std::runtime_error("cannot make a pseudo-terminal");
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        throw std::runtime_error("cannot make a pseudo-terminal");
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        throw std::runtime_error("cannot open the pseudo-terminal's slave side");
    }
    // The terminal is read like a pipe: once the child has exited and only it held the slave side,
    // reading the master side ends (with EIO rather than end of file).
    ProgramOutput run = run_program_in_session(program, args, master, slave, timeout);
    TerminalOutput result;
    result.screen = std::move(run.err);
    run.err.clear();
    result.timed_out = run.timed_out;
    result.program = std::move(run);
    return result;
}

}  // namespace zvm::test
