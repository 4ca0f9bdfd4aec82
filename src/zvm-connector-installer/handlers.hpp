// The handlers the installer's requests run. Each returns nothing on success (after printing its own
// status lines on standard output) or the error message the entry point reports.
//
// Participant creation, the platform service and uninstall are the installer library's
// (zvm_install/installer); remake, publishing and notarization the release tools'
// (zvm_install/release).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zvm::installer {

using zvm::base::Result;

[[nodiscard]] Result<void> install();
[[nodiscard]] Result<void> add_participants(std::uint32_t count);
[[nodiscard]] Result<void> uninstall();
[[nodiscard]] Result<void> run_service();
[[nodiscard]] Result<void> remake_local();
[[nodiscard]] Result<void> remake_from_zvm_info(const std::optional<std::string>& version);
[[nodiscard]] Result<void> publish();
[[nodiscard]] Result<void> notarize_zip(const std::string& zip);

}  // namespace zvm::installer
