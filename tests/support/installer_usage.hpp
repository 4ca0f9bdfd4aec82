// The installer's help text, copied here by hand so that a wrong character in the program's own
// constant fails a test: 18 lines, each ending in a line feed.
#pragma once

#include <string_view>

namespace zvm::test {

inline constexpr std::string_view kInstallerUsage = R"(Zorvanmire Connector installer
Installs bare Connectors only: no Viewer, no features.
Usage:
  zvm-connector-installer install
  zvm-connector-installer add-participants COUNT
  zvm-connector-installer uninstall
  zvm-connector-installer remake
  zvm-connector-installer remake from-zvm-info [VERSION]
  zvm-connector-installer platform-service
  zvm-connector-installer zvm-info-publish [VERSION]
  zvm-connector-installer macos-notarize ZIP
  zvm-connector-installer help
Opening Zorvanmire Connector.app runs install (first participant).
install = first participant on this device (keeps installer in runtime/).
add-participants N = N more UUIDv7 participants (connector only, no installer).
Participant folders are UUIDv7 and sort in creation order.
Install roots:
  ~/Library/Application Support/Zorvanmire/test/participants/<UUIDv7>
)";

}  // namespace zvm::test
