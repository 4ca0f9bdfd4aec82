// Unpacking a downloaded zip archive into a folder.
//
// Before anything is written, our own zip reader reads the whole archive once (os/zip_measure) and
// refuses it unless every entry is a file, a folder or a symbolic link, named inside the folder (a
// relative name with no ".." component), every link's target stays inside the folder, and its
// entries stay within the limits: their number, and the bytes they unpack to (the sizes the entries
// declare, and the bytes actually decompressed, whichever tells first). A damaged archive, an entry
// whose unpacked size or CRC-32 is not what it declares, and local headers that disagree with the
// central directory are refused too. An archive refused then is not extracted at all.
//
// Then, on macOS, the platform's own tool extracts it (`ditto -x -k ARCHIVE FOLDER`). Elsewhere
// libarchive does it in-process, and only into the folder it is given: it holds every entry to the
// same checks and counts again as it writes, since the file may change in between, and no entry is
// written through a symbolic link (libarchive's secure extraction flags). An archive refused while
// it is written may leave the entries before the refused one in the folder. Permission bits are
// kept (without set-user-ID, set-group-ID and sticky bits), so programs stay executable. ditto
// opens the archive by its path once more: it must lie where nobody else can replace it in between.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "os/extraction.hpp"

namespace zvm::os {

// Extracts `archive` into the existing folder `into`, within `limits`.
// Errors: the operating system's text when the extracting program cannot be started (macOS); an
// extraction that ran and failed, or was refused, is an ExtractOutcome, not an error.
[[nodiscard]] std::expected<ExtractOutcome, std::string> extract_zip(const std::filesystem::path& archive,
                                                                     const std::filesystem::path& into,
                                                                     const ExtractionLimits& limits);

// The arguments of `ditto` that extract `archive` into `into` (macOS): -x -k ARCHIVE FOLDER, a
// relative path led by "./" so that it cannot be taken for an option.
[[nodiscard]] std::vector<std::string> ditto_extract_arguments(const std::filesystem::path& archive,
                                                               const std::filesystem::path& into);

}  // namespace zvm::os
