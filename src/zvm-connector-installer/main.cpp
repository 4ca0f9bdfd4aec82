// zvm-connector-installer: reads the request from the command line, runs its one handler and turns
// the outcome into the exit status (0 success, 1 any failure, including an invalid request).
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zvm-connector-installer/handlers.hpp"
#include "zvm_install/installer/cli.hpp"

namespace {

namespace cli = zvm::install::cli;
namespace installer = zvm::installer;
using zvm::install::fail;
using zvm::install::Result;

void print_usage() {
    std::fwrite(cli::kUsage.data(), 1, cli::kUsage.size(), stdout);
    std::fflush(stdout);
}

// Picks the handler at compile time by the type the request holds. The chain has no fallback, so a
// type added to cli::Request needs a branch here. The stated return type lets `{}` and fail() both
// become a Result.
Result<void> run(const cli::Request& request) {
    return std::visit(
        [](const auto& r) -> Result<void> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, cli::Install>) return installer::install();
            if constexpr (std::is_same_v<R, cli::AddParticipants>)
                return installer::add_participants(r.count);
            if constexpr (std::is_same_v<R, cli::Uninstall>) return installer::uninstall();
            if constexpr (std::is_same_v<R, cli::RunService>) return installer::run_service();
            if constexpr (std::is_same_v<R, cli::RemakeLocal>) return installer::remake_local();
            if constexpr (std::is_same_v<R, cli::RemakeFromZvmInfo>)
                return installer::remake_from_zvm_info(r.version);
            if constexpr (std::is_same_v<R, cli::Publish>) return installer::publish();
            if constexpr (std::is_same_v<R, cli::Notarize>) return installer::notarize_zip(r.zip);
            if constexpr (std::is_same_v<R, cli::Help>) {
                print_usage();
                return {};
            }
            // Usage goes to standard output, as for Help, but the failure makes main add an error
            // line and exit with 1.
            if constexpr (std::is_same_v<R, cli::Invalid>) {
                print_usage();
                return fail(std::string(cli::kInvalidRequest));
            }
        },
        request);
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name; with argc 0 there is none to skip and the range is empty. An argc of
    // 3 gives two arguments.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::optional<std::string> executable_name;
    // Looked up only when there are no arguments; otherwise the parser gets nullopt.
    if (args.empty()) executable_name = cli::running_executable_name();

    const auto request = cli::parse_request(args, executable_name);
    // A parse error becomes a failed Result without running a handler, so both kinds of failure
    // are reported below.
    const Result<void> outcome = request ? run(*request) : Result<void>(fail(request.error()));
    // Flushed before the error line is written, so that the two keep their order when both streams
    // lead to one place.
    std::fflush(stdout);
    if (outcome) return 0;

    std::string line(cli::kErrorPrefix);
    line.append(outcome.error()).push_back('\n');
    (void)std::fwrite(line.data(), 1, line.size(), stderr);  // a failure to report is ignored
    return 1;
}
