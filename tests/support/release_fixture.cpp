/*
 * Makes release archives and manifests, places them on a fake CDN, and looks at what an
 * installation left behind. bundle_entries gives JSON in the form make_zip hands to a Python
 * script, and publish_release stores archive and manifest side by side. connector_running searches
 * the system's process list, through ps on macOS and /proc elsewhere.
 */
#include "support/release_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/run_program.hpp"

namespace zvm::test {

namespace fs = std::filesystem;
using base::Json;

void make_zip(const fs::path& out, const Json& entries) {
    const fs::path script = fs::path(ZVM_TEST_SOURCE_DIR) / "support" / "make_zip.py";
    // The entries travel as one command-line argument, so the system's limit on argument size
    // bounds them.
    const auto made = run_program("/usr/bin/python3", {script.string(), out.string(), entries.dump()});
    // ASSERT_EQ leaves only this function; the caller runs on after a failure.
    ASSERT_EQ(made.status, 0) << made.err;
}

Json bundle_entries(std::string_view app, std::string_view installer, std::string_view connector) {
    const std::string macos = std::string(app) + "/Contents/MacOS/";
    // JSON has no octal numbers: 0755 is stored as 493.
    return Json::array({
        {{"name", std::string(app) + "/"}, {"kind", "dir"}},
        {{"name", std::string(app) + "/Contents/Info.plist"}, {"data", "<plist/>\n"}},
        {{"name", macos + "zvm-connector-installer"}, {"data", installer}, {"mode", 0755}},
        {{"name", macos + "zvm-connector"}, {"data", connector}, {"mode", 0755}},
    });
}

std::string release_manifest(std::string_view artifact, std::string_view sha256, std::string_view version) {
    Json manifest = {{"schema", "zvm.platform.release.v1"}, {"artifact", artifact}, {"sha256", sha256}};
    // An empty version leaves the key out instead of writing an empty string.
    if (!version.empty()) manifest["version"] = version;
    return manifest.dump(2) + "\n";
}

void publish_release(FakeCdn& cdn, std::string_view release_path, std::string_view artifact,
                     std::string_view archive_bytes, std::string_view manifest) {
    cdn.put_site_file(std::string(release_path) + "/" + std::string(artifact), archive_bytes);
    cdn.put_site_file(std::string(release_path) + "/manifest.json", manifest);
}

bool connector_running(const fs::path& install_root) {
#if defined(__APPLE__)
    // No /proc: the command lines of every process, as ps prints them.
    const auto listed = run_program("/bin/ps", {"-axww", "-o", "command="});
    const std::string wanted = "--root " + install_root.string();
    for (std::size_t at = listed.out.find(wanted); at != std::string::npos; at = listed.out.find(wanted, at + 1)) {
        // The match must end where the argument ends, or a root /x/ab would also match a process
        // started with /x/abc.
        const std::size_t end = at + wanted.size();
        if (end == listed.out.size() || listed.out[end] == '\n' || listed.out[end] == ' ') return true;
    }
    return false;
#else
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process folders have all-digit names; /proc also holds entries such as self and meminfo.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        // A process may end between the listing and this read; cmdline is then empty and matches
        // nothing.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Linux ends each argument in cmdline with a NUL byte. Including both NULs makes the whole
        // root argument match, so /x/ab does not find /x/abc.
        const std::string wanted = std::string("--root") + '\0' + install_root.string() + '\0';
        if (cmdline.find(wanted) != std::string::npos) return true;
    }
    return false;
#endif
}

fs::path participants_root(const fs::path& home) {
    return home / "Library" / "Application Support" / "Zorvanmire" / "test" / "participants";
}

std::vector<fs::path> participant_roots(const fs::path& home) {
    std::vector<fs::path> roots;
    std::error_code error;
    // A missing folder sets error and ends the loop at once, giving an empty list.
    for (const auto& entry : fs::directory_iterator(participants_root(home), error))
        roots.push_back(entry.path());
    std::sort(roots.begin(), roots.end());
    return roots;
}

}  // namespace zvm::test
