// The user's home folder, the root of every path the programs keep.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace zvm::base {

inline constexpr std::string_view kHomeNotSet = "HOME is not set";

// The home folder from HOME. Errors: kHomeNotSet when HOME is absent, empty or not valid UTF-8.
[[nodiscard]] Result<std::filesystem::path> home_dir();

}  // namespace zvm::base
