/*
 * Maps an argument list to one Request value and runs nothing itself. parse_request first requires
 * valid UTF-8, then branches on the number of arguments and compares words, so a word accepted
 * alone may be Invalid with another after it. The executable's name comes in as a parameter, which
 * running_executable_name can supply, so the parsing itself makes no system calls.
 */
#include "zvm_install/installer/cli.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/utf8.hpp"
#include "os/executable_path.hpp"

namespace zvm::install::cli {
namespace {

// The file name of a path: its last component, ignoring trailing separators; none for "", "/",
// "." and "..".
std::optional<std::string> file_name_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // For "/" the loop above keeps the single slash, so the name is empty here; "/usr/bin/" is
    // trimmed to "/usr/bin" and gives "bin".
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

}  // namespace

Result<std::uint32_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A lone "+" is empty by now and fails here, while "++5" fails at its second plus.
    if (text.empty()) return fail(std::string(kCountNotPositiveInteger));
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fail(std::string(kCountNotPositiveInteger));
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is at most 4294967295 before the next multiplication
        // and 64 bits cannot overflow, however long the text; 4294967296 is refused at its last
        // digit.
        if (value > std::numeric_limits<std::uint32_t>::max())
            return fail(std::string(kCountNotPositiveInteger));
    }
    return static_cast<std::uint32_t>(value);
}

Result<Request> parse_request(std::span<const std::string_view> args,
                              std::optional<std::string_view> executable_name) {
    if (!std::all_of(args.begin(), args.end(), [](std::string_view a) { return is_valid_utf8(a); })) {
        return Invalid{};
    }
    switch (args.size()) {
        case 0:
            // An absent name compares unequal, so an executable that cannot be determined gives
            // Invalid and starts no install.
            if (executable_name == kBundleExecutableName) return Install{};
            return Invalid{};
        case 1: {
            const std::string_view word = args[0];
            if (word == "-h" || word == "help" || word == "--help") return Help{};
            if (word == "remake") return RemakeLocal{};
            if (word == "install" || word == "platform-install") return Install{};
            if (word == "uninstall" || word == "platform-uninstall") return Uninstall{};
            if (word == "platform-service") return RunService{};
            if (word == "zvm-info-publish") return Publish{};
            return Invalid{};
        }
        case 2: {
            const std::string_view word = args[0];
            if (word == "remake" && args[1] == "from-zvm-info") return RemakeFromZvmInfo{std::nullopt};
            // Copied into the request, which therefore does not depend on the argument text
            // staying alive.
            if (word == "macos-notarize") return Notarize{std::string(args[1])};
            if (word == "add-participants") return AddParticipants{TRY(parse_count(args[1]))};
            if (word == "zvm-info-publish") return Publish{};
            return Invalid{};
        }
        case 3:
            if (args[0] == "remake" && args[1] == "from-zvm-info")
                return RemakeFromZvmInfo{std::string(args[2])};
            return Invalid{};
        default:
            return Invalid{};
    }
}

std::optional<std::string> running_executable_name() {
    const auto path = os::running_executable_path();
    if (!path) return std::nullopt;
    return file_name_of(path->native());
}

}  // namespace zvm::install::cli
