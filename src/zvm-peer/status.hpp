// zvm-peer status [ROOT]: what runs, for the participants under this HOME (in creation order, as
// the installer lists them) or for ROOT alone. One block of key=value lines per participant, a blank
// line after each block, then the platform service's line:
//
//   participant=<install id>        the name of the root's folder
//   root=<install root>
//   connector=running|stopped       a zvm-connector of this user on the root, its endpoint record,
//                                   its store's lock held
//   endpoint=<HOST:PORT>|none       what the endpoint record names (a stopped Connector's record
//                                   stays behind)
//   answers=yes|no                  a handshake there, answered in kAnswerTimeout by a responder
//                                   that names this participant and proves the key of its
//                                   peer-static-key.json when there is one (all roots are asked at
//                                   once)
//   started=<UTC time>|none         the start line of connector.log
//   last_error=<line>|none          the last error line of connector.log, time stamp and all, with
//                                   control bytes and backslashes as \xNN
//   admissions=<n>|unknown          entries of features-manifest.json, counted by a scan that builds
//                                   no document
//   blobs=<n>                       blob files in the blobs folder (one per blob id; the log, which
//                                   zvm-peer has no key for, is not read)
//
//   platform_service=running|stopped   a platform service process of this user (an install root's
//                                      installer copy run with "platform-service"), or on Linux its
//                                      systemd user unit active
//
// Exit status 0 when every listed participant's Connector answers, 1 otherwise (also when there is
// no participant, with kNoParticipantsHint).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zvm::peer {

inline constexpr std::chrono::milliseconds kAnswerTimeout{250};

// "no participants under PATH: create one with zvm-connector-installer install".
[[nodiscard]] std::string no_participants_under(std::string_view participants_root);
// "ROOT: TEXT: not an install root (zvm-peer status lists those of this HOME)".
[[nodiscard]] std::string not_an_install_root(std::string_view root, std::string_view text);

// Prints the status and returns the exit status.
int run_status(const std::optional<std::string>& root);

}  // namespace zvm::peer
