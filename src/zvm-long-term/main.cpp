// zvm-long-term: makes the founder's long-term store and puts the maintainer's credentials in it.
// Exit status 0 on success and for help, 1 for any failure, a command line it does not understand
// included.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zvm_install/persist/long_term_admin.hpp"

namespace {

namespace long_term = zvm::install::long_term;
using zvm::install::fail;
using zvm::install::Result;

// Printed by run() for the help words. The commands are matched by hand in run(), so one added or
// renamed there has to be changed here too.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  zvm-long-term init          create the founder's long-term store (asks for a new phrase twice)\n"
    "  zvm-long-term set LABEL     store a secret under LABEL (asks for the phrase, then the value)\n"
    "  zvm-long-term labels        list the labels of the stored secrets (never their values)\n"
    "  zvm-long-term help\n"
    "\n"
    "The store lies in ~/Library/Application Support/Zorvanmire/foundation-install-info/founder-long-term\n"
    "and opens with the three-word phrase that zvm-info-publish, macos-notarize and zvm-release-sign\n"
    "ask for. A value is typed with echo off, or read from standard input when that is not a terminal;\n"
    "it is never taken from the command line. Labels the release tools read: bunny.api_key,\n"
    "apple.notarization.apple_id, apple.notarization.app_specific_password,\n"
    "apple.notarization.team_id, release.signing_key.\n";

constexpr std::string_view kUnknownCommand = "unknown command; run zvm-long-term help";

// The branches test the number of arguments along with the word, so a command with too many or too
// few is never started: set without a LABEL, init with an extra word and an empty command line all
// end in kUnknownCommand.
Result<void> run(const std::vector<std::string_view>& args) {
    if (args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return {};
    }
    if (args.size() == 1 && args[0] == "init") return long_term::init_command();
    if (args.size() == 2 && args[0] == "set") return long_term::set_command(args[1]);
    if (args.size() == 1 && args[0] == "labels") return long_term::labels_command();
    return fail(std::string(kUnknownCommand));
}

}  // namespace

int main(int argc, char** argv) {
    // argc may be 0, and then there is no program name to skip: both ends of the range are argv
    // and the list is empty. The views point into argv, which outlives them.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const Result<void> outcome = run(args);
    // What a command left in stdout's buffer goes out before the error line, so the two keep their
    // order when both streams end in one place.
    std::fflush(stdout);
    if (outcome) return 0;
    const std::string line = "zvm-long-term: " + outcome.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}
