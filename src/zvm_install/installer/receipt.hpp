// The install receipt, "install-receipt.json" in an install root: which program copies the installer
// placed under runtime/, with the SHA-256 of each, and whose install they belong to. Written once per
// placement, never read back by this system; it is there for people and later tools.
//
//   {
//     "schema": "zvm.connector-installer.receipt.v1",
//     "username": "connector",
//     "install_id": "<founder id>",
//     "system_role": "platform",
//     "install_root": "<install root>",
//     "payloads": [
//       {
//         "role": "connector",
//         "path": "<install root>/runtime/zvm-connector",
//         "sha256": "<64 lower-case hex>"
//       }
//     ]
//   }
//
// Pretty JSON, two-space indentation, no line feed after the closing brace, default permissions.
// Paths are written as text with invalid UTF-8 bytes replaced by U+FFFD.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kReceiptSchema = "zvm.connector-installer.receipt.v1";
inline constexpr std::string_view kPayloadRoleConnector = "connector";
inline constexpr std::string_view kPayloadRoleInstaller = "installer";

// One placed program copy.
struct PayloadRecord {
    std::string role;    // kPayloadRoleConnector or kPayloadRoleInstaller
    std::string path;    // the copy's path as text
    std::string sha256;  // of the copy's bytes, 64 lower-case hex characters

    friend bool operator==(const PayloadRecord&, const PayloadRecord&) = default;
};

namespace receipt {

// install root/install-receipt.json.
[[nodiscard]] std::filesystem::path path(const std::filesystem::path& install_root);

// The record of the file at `path`. Errors: the read error's text.
[[nodiscard]] Result<PayloadRecord> record(std::string_view role, const std::filesystem::path& path);

// The receipt's bytes.
[[nodiscard]] Result<std::string> text(const std::filesystem::path& install_root,
                                       const InstallIdentity& identity,
                                       std::span<const PayloadRecord> records);

// Writes the receipt, replacing any earlier one. Errors: the operating system's text.
[[nodiscard]] Result<void> write(const std::filesystem::path& install_root, const InstallIdentity& identity,
                                 std::span<const PayloadRecord> records);

}  // namespace receipt
}  // namespace zvm::install
