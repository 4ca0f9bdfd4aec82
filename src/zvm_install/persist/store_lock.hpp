// The Connector's hold on its store: an advisory lock (flock, exclusive) on persist root/
// "connector.lock", taken when a Connector starts and held for its whole life, so that at most one
// Connector appends to a store. The lock goes with the process, however it ends; the file stays.
//
// The lock file is opened without following a link and must be a regular file; it holds no data
// (0600). A lock is advisory: it keeps apart the processes that ask for it, nothing else.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kStoreInUse = "store is in use by another Connector";
inline constexpr std::string_view kStoreLockFile = "connector.lock";  // in the persist root

class StoreLock {
public:
    // Takes the lock without waiting. Errors: kStoreInUse when another process holds it; the
    // operating system's text (the file cannot be opened or made, is a link or not a regular file).
    [[nodiscard]] static Result<StoreLock> take(const std::filesystem::path& persist_root);

private:
    explicit StoreLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
    base::UniqueFd fd_;
};

// Whether some process holds the store's lock now (a running Connector does). A missing or
// unreadable lock file counts as not held.
[[nodiscard]] bool store_lock_held(const std::filesystem::path& persist_root);

}  // namespace zvm::install
