// The command line of zvm-connector-installer: the usage text, and the parsing of the argument list
// into one request. Running the request is the program's business (src/zvm-connector-installer).
//
// The arguments are matched first by their number, then word by word, exactly and case-sensitively;
// there are no options, prefixes or reordering:
//
//   (none)                              install, when the running executable is named
//                                       "Zorvanmire Connector" (the application bundle); else invalid
//   install | platform-install          Install
//   add-participants COUNT              AddParticipants
//   uninstall | platform-uninstall      Uninstall
//   platform-service                    RunService
//   remake                              RemakeLocal
//   remake from-zvm-info [VERSION]      RemakeFromZvmInfo
//   zvm-info-publish [VERSION]          Publish (VERSION must be there or not, and is not used)
//   macos-notarize ZIP                  Notarize
//   help | --help | -h                  Help
//   anything else                       Invalid
//
// An argument that is not valid UTF-8 can name no request: the request is Invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install::cli {

// Printed on standard output by help, and before the error of an invalid request.
inline constexpr std::string_view kUsage =
    "Zorvanmire Connector installer\n"
    "Installs bare Connectors only: no Viewer, no features.\n"
    "Usage:\n"
    "  zvm-connector-installer install\n"
    "  zvm-connector-installer add-participants COUNT\n"
    "  zvm-connector-installer uninstall\n"
    "  zvm-connector-installer remake\n"
    "  zvm-connector-installer remake from-zvm-info [VERSION]\n"
    "  zvm-connector-installer platform-service\n"
    "  zvm-connector-installer zvm-info-publish [VERSION]\n"
    "  zvm-connector-installer macos-notarize ZIP\n"
    "  zvm-connector-installer help\n"
    "Opening Zorvanmire Connector.app runs install (first participant).\n"
    "install = first participant on this device (keeps installer in runtime/).\n"
    "add-participants N = N more UUIDv7 participants (connector only, no installer).\n"
    "Participant folders are UUIDv7 and sort in creation order.\n"
    "Install roots:\n"
    "  ~/Library/Application Support/Zorvanmire/test/participants/<UUIDv7>\n";

inline constexpr std::string_view kInvalidRequest = "invalid request";
inline constexpr std::string_view kCountNotPositiveInteger =
    "add-participants COUNT must be a positive integer";
// A failed request is reported on standard error as this prefix, the message and a line feed.
inline constexpr std::string_view kErrorPrefix = "zvm-connector-installer: ";
// The executable's file name inside "Zorvanmire Connector.app".
inline constexpr std::string_view kBundleExecutableName = "Zorvanmire Connector";

struct Install {};
struct AddParticipants {
    std::uint32_t count;  // 0 passes here; the handler rejects it
};
struct Uninstall {};
struct RunService {};
struct RemakeLocal {};
struct RemakeFromZvmInfo {
    std::optional<std::string> version;
};
struct Publish {};
struct Notarize {
    std::string zip;
};
struct Help {};
struct Invalid {};

using Request = std::variant<Install, AddParticipants, Uninstall, RunService, RemakeLocal, RemakeFromZvmInfo,
                             Publish, Notarize, Help, Invalid>;

// COUNT as an unsigned 32-bit decimal: one optional leading '+', then ASCII digits only, at most
// 4294967295. Errors: kCountNotPositiveInteger.
[[nodiscard]] Result<std::uint32_t> parse_count(std::string_view text);

// The request named by `args` (the arguments after the program name). `executable_name` is the file
// name of the running executable, consulted only when there are no arguments; std::nullopt when it
// cannot be determined. Errors: kCountNotPositiveInteger (a bad COUNT is not an Invalid request: no
// usage text is printed for it).
[[nodiscard]] Result<Request> parse_request(std::span<const std::string_view> args,
                                            std::optional<std::string_view> executable_name);

// The last path component of the running executable (/proc/self/exe on Linux, the loader's path on
// macOS); std::nullopt when that path cannot be determined or has no file name. argv[0] is never
// consulted: the starting process chooses it freely, so it cannot make a request a bundle launch.
[[nodiscard]] std::optional<std::string> running_executable_name();

}  // namespace zvm::install::cli
