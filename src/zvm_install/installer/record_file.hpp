// Whole-file writes for the installer's records that people read (the install receipt, the removal
// manifest, the LaunchAgent): 0644 whatever the file-creation mask, replaced atomically through a
// temporary file of unpredictable name, so that a link planted at the record's name (or at any
// name beside it) is replaced, never written through.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr mode_t kRecordFileMode = 0644;

// Errors: the operating system's text.
[[nodiscard]] Result<void> write_record_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zvm::install
