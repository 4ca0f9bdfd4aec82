// Unpacking a downloaded zip archive into a folder.
//
// On macOS the platform's own tool does it (`ditto -x -k ARCHIVE FOLDER`). Elsewhere libarchive
// does it in-process, and only into the folder it is given: an entry whose name is absolute or has a
// ".." component, a symbolic link whose target is absolute or leads outside the folder, a hard link
// to a name outside it, and any entry that is not a file, a folder or a link are refused, and no
// entry is written through a symbolic link (libarchive's secure extraction flags). Permission bits
// are kept (without set-user-ID, set-group-ID and sticky bits), so programs stay executable.
// A refused archive may leave the entries before the refused one in the folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zvm::os {

enum class Extraction {
    extracted,  // every entry is in the folder
    failed,     // the archive is not a readable zip, an entry was refused, or writing failed
};

struct ExtractOutcome {
    Extraction status = Extraction::failed;
    std::string reason;  // why it failed (for tests and diagnostics); empty when extracted
};

// Extracts `archive` into the existing folder `into`.
// Errors: the operating system's text when the extracting program cannot be started (macOS); an
// extraction that ran and failed is an ExtractOutcome, not an error.
// The arguments of `ditto` that extract `archive` into `into` (macOS): -x -k ARCHIVE FOLDER, a
// relative path led by "./" so that it cannot be taken for an option.
[[nodiscard]] std::vector<std::string> ditto_extract_arguments(const std::filesystem::path& archive,
                                                               const std::filesystem::path& into);

[[nodiscard]] std::expected<ExtractOutcome, std::string> extract_zip(const std::filesystem::path& archive,
                                                                     const std::filesystem::path& into);

}  // namespace zvm::os
