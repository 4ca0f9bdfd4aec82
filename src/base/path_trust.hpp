// Whether a path can be changed by another user: the question to ask before running a program from
// a folder, or building one there.
//
// A path is open to another user when the entry itself, or any folder above it up to "/", is
// writable by its group or by everyone, or is owned by a user other than this one and root (who
// could change its mode). The one exception is a folder of root's with the sticky bit (as /tmp is):
// there others may add entries but not rename or remove ours. The path is examined as written, and
// again as the real path its links lead to, so a link is only as safe as both its folder and its
// target.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace zvm::base {

// The first entry of `path` (the path itself, then each folder above it) that another user could
// change, or none. Errors: the operating system's text when an entry cannot be examined.
[[nodiscard]] Result<std::optional<std::filesystem::path>> first_entry_open_to_others(
    const std::filesystem::path& path);

}  // namespace zvm::base
