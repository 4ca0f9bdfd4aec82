#include "zvm_install/foundation/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// The components of a path as a path reader sees them: a leading "/" is the root, empty components
// (repeated or trailing separators) do not count, and "." counts only at the start of a relative
// path. So "a/persist/" and "a/./persist" both have the parent "a".
struct Components {
    bool rooted = false;
    std::vector<std::string_view> parts;  // "", never; "." only as parts[0] of a relative path
};

Components split(const std::string& text) {
    Components c;
    c.rooted = !text.empty() && text.front() == '/';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = std::min(text.find('/', i), text.size());
        const std::string_view part(text.data() + i, end - i);
        const bool leading_dot = part == "." && !c.rooted && i == 0;
        if (!part.empty() && (part != "." || leading_dot)) c.parts.push_back(part);
        i = end + 1;
    }
    return c;
}

fs::path join(const Components& c, std::size_t count) {
    fs::path p = c.rooted ? fs::path("/") : fs::path();
    for (std::size_t i = 0; i < count; ++i) p /= fs::path(std::string(c.parts[i]));
    return p;
}

Result<fs::path> under_home(std::initializer_list<std::string_view> parts) {
    fs::path p = TRY(home_dir());
    for (std::string_view part : parts) p /= part;
    return p;
}

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

Result<fs::path> product_root() {
    return under_home({names::kLibrary, names::kApplicationSupport, names::kProductRoot});
}

Result<fs::path> launch_agents_dir() {
    return under_home({names::kLibrary, names::kLaunchAgents});
}

Result<fs::path> network_dir() {
    return TRY(product_root()) / kNetworkName;
}

Result<fs::path> participants_root() {
    return TRY(network_dir()) / names::kParticipants;
}

Result<fs::path> wrap_keys_path() {
    return TRY(network_dir()) / names::kWrapKeys;
}

Result<fs::path> long_term_root() {
    return TRY(product_root()) / names::kFoundationInstallInfo / names::kFounderLongTerm;
}

fs::path persist_root(const fs::path& install_root) {
    return install_root / names::kPersist;
}

fs::path peer_endpoint_path(const fs::path& install_root) {
    return install_root / names::kPeerEndpoint;
}

fs::path lmdb_dir(const fs::path& persist_root) {
    return persist_root / names::kLmdb;
}

fs::path blobs_root(const fs::path& persist_root) {
    const Components c = split(persist_root.native());
    if (c.parts.empty()) return persist_root / names::kBlobs;  // "/" or "": no parent
    return join(c, c.parts.size() - 1) / names::kBlobs;
}

Result<fs::path> blob_path(const fs::path& persist_root, const fs::path& relative) {
    const Components c = split(relative.native());
    if (c.rooted || std::find(c.parts.begin(), c.parts.end(), "..") != c.parts.end()) {
        return fail(std::string(kBlobPathNotRelative));
    }
    return blobs_root(persist_root) / relative;
}

Result<std::vector<fs::path>> list_participant_roots() {
    const fs::path root = TRY(participants_root());
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<fs::path>{};

    const std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
    if (!dir) return fail_errno();
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail_errno();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            // Follow links: a link to a folder counts, a dangling link does not.
            struct stat target {};
            is_dir = ::fstatat(::dirfd(dir.get()), entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        if (is_dir) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());  // byte order: std::string compares as unsigned char
    std::vector<fs::path> roots;
    roots.reserve(names.size());
    for (const std::string& name : names) roots.push_back(root / name);
    return roots;
}

Result<fs::path> first_participant_root() {
    auto roots = TRY(list_participant_roots());
    if (roots.empty()) return fail(std::string(kNoParticipants));
    return std::move(roots.front());
}

bool is_connector_install_root(const fs::path& path) {
    const Components c = split(path.native());
    const std::size_t n = c.parts.size();
    // The path itself (any last component), its parent "participants", that one's parent "test".
    if (n < 3) return false;
    return c.parts[n - 2] == names::kParticipants && c.parts[n - 3] == kNetworkName;
}

}  // namespace zvm::install
