// The founder's long-term store: a persist store whose key is never kept anywhere but derived on
// every open from the three-word phrase (phrase.hpp). The release tools open it once per command to
// read the credentials its log carries as secrets (for example "bunny.api_key").
//
//   <long-term root>/
//     kdf.json                       the phrase derivation's record and salt (phrase.hpp)
//     persist/                       the persist root of the founder's store (identity.json inside)
//
// Opening costs one Argon2id derivation: 64 MiB of memory and three passes over it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::install::long_term {

inline constexpr std::string_view kNotInstalled = "long-term persist is not installed";
inline constexpr std::string_view kKdfCorrupt = "long-term persist KDF is corrupt";
inline constexpr std::string_view kCouldNotUnlock = "long-term persist could not be unlocked";

// True when kdf.json is a regular file in `root` and identity.json one in root/persist (symbolic
// links followed). Never an error.
[[nodiscard]] bool exists_at(const std::filesystem::path& root);

// Opens the store at root/persist with the key derived from `phrase` (its bytes exactly as given)
// and the salt of root/kdf.json.
// Errors: kNotInstalled; the operating system's text (kdf.json unreadable); kKdfCorrupt (not a KDF
// record); "long-term persist KDF is not this installer", "long-term persist KDF parameters are not
// this installer", "long-term persist KDF salt is corrupt"; "long-term persist key derivation failed";
// kCouldNotUnlock (a wrong phrase, or a damaged identity: any opening error that speaks of
// "corrupt" or "decrypt"); any other error of Persist::open unchanged.
[[nodiscard]] Result<Persist> open(const std::filesystem::path& root, std::string_view phrase);

}  // namespace zvm::install::long_term
