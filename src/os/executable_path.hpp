// The path of the running executable, as the loader knows it: /proc/self/exe on Linux,
// _NSGetExecutablePath on macOS. Never argv[0], which the starting process chooses freely.
#pragma once

#include <filesystem>
#include <optional>

namespace zvm::os {

// The running executable's path; std::nullopt when the platform cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> running_executable_path();

}  // namespace zvm::os
