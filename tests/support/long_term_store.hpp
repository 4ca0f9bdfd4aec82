// A founder's long-term store made by the product's own long_term::create and put_secret (what
// zvm-long-term runs), holding the given secrets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvm::test {

inline constexpr std::string_view kLongTermPhrase = "amber harbor lantern";

// Makes the store at `root` (which must not exist; its parent is created). Fails the test on any error.
void make_long_term_store(const std::filesystem::path& root,
                          const std::vector<std::pair<std::string, std::string>>& secrets,
                          std::string_view phrase = kLongTermPhrase);

// An osascript stand-in in `bin` that answers the phrase dialog with `answer` and appends one line
// to `calls` each time it is run.
void fake_phrase_dialog(const std::filesystem::path& bin, const std::filesystem::path& calls,
                        std::string_view answer = kLongTermPhrase);

// How many times the stand-in of fake_phrase_dialog has run (0 before its first run).
int phrase_dialog_calls(const std::filesystem::path& calls);

// Where the installer looks for the founder's long-term store under the home folder `home`.
std::filesystem::path founder_long_term_root(const std::filesystem::path& home);

}  // namespace zvm::test
