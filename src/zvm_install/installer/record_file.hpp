// Whole-file writes for the installer's records that people read (the install receipt, the removal
// manifest, the LaunchAgent): created or truncated with the permissions the file-creation mask
// allows, every byte written. They hold no key and no store data, so they are not flushed to stable
// storage one by one (the store's own files are).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

// Errors: the operating system's text.
[[nodiscard]] Result<void> write_record_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zvm::install
