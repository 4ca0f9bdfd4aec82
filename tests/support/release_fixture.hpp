// Fixtures for the release tools' end-to-end tests: zip archives with any entries, releases laid out
// on the fake CDN's site, and a look at the Connectors of an installation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/fake_cdn.hpp"

namespace zvm::test {

// Writes a zip archive with the entries (see tests/support/make_zip.py for their form).
void make_zip(const std::filesystem::path& out, const base::Json& entries);

// The entries of an app bundle `app` (for example "Zorvanmire Connector.app") whose Contents/MacOS
// holds an installer and a Connector with the given contents (mode 0755).
base::Json bundle_entries(std::string_view app, std::string_view installer, std::string_view connector);

// The release manifest of an archive.
std::string release_manifest(std::string_view artifact, std::string_view sha256,
                             std::string_view version = "0.1.0");

// Puts the archive and its manifest into the release folder `release_path` of the site.
void publish_release(FakeCdn& cdn, std::string_view release_path, std::string_view artifact,
                     std::string_view archive_bytes, std::string_view manifest);

// Whether a process runs whose command line holds "--root" followed by the install root: the
// install root's Connector.
bool connector_running(const std::filesystem::path& install_root);

// HOME/Library/Application Support/Zorvanmire/test/participants and its folders, in name order.
std::filesystem::path participants_root(const std::filesystem::path& home);
std::vector<std::filesystem::path> participant_roots(const std::filesystem::path& home);

}  // namespace zvm::test
