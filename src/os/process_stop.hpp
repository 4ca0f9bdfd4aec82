// Stopping processes and telling when they have really ended.
//
// A signal only asks a process to end; until it has ended it may still be writing files. Callers
// that take over what the process worked on (a store that only one process may append to) wait for
// the end, boundedly, and force it with SIGKILL when the polite request is not enough.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string_view>

namespace zvm::os {

// Whether the process has ended: it no longer exists, or it has exited and waits for its parent to
// collect its status (a zombie; it holds no files any more). A child of this process that has
// ended is reaped here.
[[nodiscard]] bool process_has_ended(pid_t pid);

// Sends SIGTERM to each process, then waits until all have ended, for up to `grace`; sends SIGKILL
// to those still running and waits up to `grace` again. Returns whether all have ended. Processes
// that are gone already, or may not be signalled, are not an error.
bool terminate_and_wait(std::span<const pid_t> pids, std::chrono::milliseconds grace);

// The decisions behind process_has_ended for a process that still has an entry, one per platform,
// as plain functions so both are tested everywhere:
// Linux: the text of /proc/<pid>/stat ("PID (COMM) STATE ..."); zombie (Z) or dead (X) is ended.
[[nodiscard]] bool proc_stat_says_ended(std::string_view stat) noexcept;
// macOS: the process's state (kinfo_proc.kp_proc.p_stat) from sysctl KERN_PROC_PID, when the call
// filled an entry; SZOMB is ended.
inline constexpr int kDarwinZombieState = 5;  // SZOMB of <sys/proc.h>
[[nodiscard]] bool darwin_state_says_ended(int p_stat) noexcept;

}  // namespace zvm::os
