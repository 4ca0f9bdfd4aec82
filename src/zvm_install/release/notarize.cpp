#include "zvm_install/release/notarize.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/fileio.hpp"
#include "base/json.hpp"
#include "base/single_line.hpp"
#include "os/process.hpp"
#include "zvm_install/installer/status.hpp"
#include "zvm_install/release/credentials.hpp"

namespace zvm::install {
namespace {

// notarytool's answer is one small JSON object; more than this is not an answer.
constexpr std::size_t kMaxAnswer = 64 * 1024;
// What the verdict of an archive the notary service accepted says.
constexpr std::string_view kAccepted = "Accepted";
// Shown in place of the app-specific password wherever the tool's output repeats it.
constexpr std::string_view kPasswordShown = "(hidden)";

// The command's copies of the credentials, wiped when it goes.
struct WipingCommand {
    os::Command command;
    ~WipingCommand() {
        for (std::string& argument : command.arguments) wipe(argument.data(), argument.size());
    }
};

// What notarytool answered on its standard output with --output-format json:
// {"id":"...","status":"Accepted","message":"Processing complete"}. Nothing when the output is not
// such an object with a string "status" (a plain-text error, for instance).
struct Answer {
    std::string status;
    std::optional<std::string> id;
    std::optional<std::string> message;
};

std::optional<Answer> read_answer(std::string_view output) {
    const auto reader = JsonObjectReader::parse(output);
    if (!reader) return std::nullopt;
    auto status = reader->string("status");
    if (!status) return std::nullopt;
    Answer answer{.status = std::move(*status), .id = std::nullopt, .message = std::nullopt};
    if (auto id = reader->optional_string("id"); id) answer.id = std::move(*id);
    if (auto message = reader->optional_string("message"); message) answer.message = std::move(*message);
    return answer;
}

// `text` made one printable line, with every copy of the password replaced.
std::string shown(std::string_view text, std::string_view password) {
    std::string line;
    while (!password.empty()) {
        const std::size_t at = text.find(password);
        if (at == std::string_view::npos) break;
        append_single_line(line, text.substr(0, at));
        line.append(kPasswordShown);
        text.remove_prefix(at + password.size());
    }
    append_single_line(line, text);
    return line;
}

// Shows on standard output what the tool printed there, which this process read instead of the
// terminal: the answer in the tool's own layout, or else every line as it came.
void show_output(std::string_view output, bool cut, const std::optional<Answer>& answer,
                 std::string_view password) {
    std::string text;
    if (answer) {
        if (answer->message) text += shown(*answer->message, password) + "\n";
        if (answer->id) text += "  id: " + shown(*answer->id, password) + "\n";
        text += "  status: " + shown(answer->status, password) + "\n";
    } else {
        while (!output.empty()) {
            const std::size_t end = output.find('\n');
            text += shown(output.substr(0, end), password) + "\n";
            output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        }
        if (cut) text += "(the rest of notarytool's output is not shown)\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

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
    arguments.reserve(12);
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
    arguments.emplace_back("--output-format");
    arguments.emplace_back("json");
    // The exit status says only that the submission was made and waited for, whatever the verdict:
    // the verdict is read from the answer on standard output. Progress and messages on standard
    // error reach the terminal as they come.
    xcrun.command.standard_output = os::Output::capture;
    xcrun.command.capture_limit = kMaxAnswer;
    xcrun.command.standard_error = os::Output::inherit;
    const auto completion = os::run(xcrun.command);
    if (!completion) return fail(std::string(kNotarytoolStartFailedPrefix) + completion.error().text());

    const std::string_view output = completion->standard_output.expose_text();
    const std::optional<Answer> answer = completion->capture_cut ? std::nullopt : read_answer(output);
    show_output(output, completion->capture_cut, answer, password.expose());
    if (!completion->succeeded() || !answer || answer->status != kAccepted)
        return fail(std::string(kNotarytoolSubmitFailed));
    print_status("notarytool", "accepted");
    return {};
}

}  // namespace zvm::install
