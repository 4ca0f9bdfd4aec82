#include "zvm_install/release/notarize.hpp"

#include "base/fileio.hpp"
#include "os/process.hpp"
#include "zvm_install/installer/status.hpp"
#include "zvm_install/release/credentials.hpp"

namespace zvm::install {
namespace {

// The command's copies of the credentials, wiped when it goes.
struct WipingCommand {
    os::Command command;
    ~WipingCommand() {
        for (std::string& argument : command.arguments) wipe(argument.data(), argument.size());
    }
};

}  // namespace

Result<void> notarize_zip(const std::string& zip) {
    if (!is_regular_file_at(zip)) return fail(std::string(kNotarizeZipMissingPrefix) + zip);
    const SecretString apple_id = TRY(load_secret("apple.notarization.apple_id"));
    const SecretString password = TRY(load_secret("apple.notarization.app_specific_password"));
    const SecretString team_id = TRY(load_secret("apple.notarization.team_id"));

    // Each argument is built in place in storage reserved up front, so no unwiped copy of a
    // credential is left behind by a temporary or a reallocation.
    WipingCommand xcrun;
    xcrun.command.program = "xcrun";
    std::vector<std::string>& arguments = xcrun.command.arguments;
    arguments.reserve(10);
    arguments.emplace_back("notarytool");
    arguments.emplace_back("submit");
    arguments.emplace_back(zip);
    arguments.emplace_back("--apple-id");
    arguments.emplace_back(apple_id.expose());
    arguments.emplace_back("--password");
    arguments.emplace_back(password.expose());
    arguments.emplace_back("--team-id");
    arguments.emplace_back(team_id.expose());
    arguments.emplace_back("--wait");
    xcrun.command.standard_output = os::Output::inherit;
    xcrun.command.standard_error = os::Output::inherit;
    const auto completion = os::run(xcrun.command);
    if (!completion) return fail(std::string(kNotarytoolStartFailedPrefix) + completion.error().text());
    if (!completion->succeeded()) return fail(std::string(kNotarytoolSubmitFailed));
    print_status("notarytool", "accepted");
    return {};
}

}  // namespace zvm::install
