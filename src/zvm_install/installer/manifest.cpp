/*
 * Keeps the record of which files belong to an install, and checks it before handing it back.
 * create gathers the items and returns a manifest without writing it; write turns it into JSON
 * through text and stores it in the install root. read and read_for_removal share read_checked,
 * which first parses the members and then compares schema, root and vault entry with what is
 * expected. The two differ only in how strictly the vault service must match.
 */
#include "zvm_install/installer/manifest.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/fileio.hpp"
#include "base/json.hpp"
#include "base/record_read.hpp"
#include "base/utf8.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/record_file.hpp"

namespace zvm::install::manifest {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The components a path reader sees: repeated and trailing separators and "." components other
// than a leading one do not count.
std::vector<std::string_view> components(std::string_view text, bool& rooted) {
    // Kept apart from the parts, because "/a" and "a" both yield the single part "a".
    rooted = !text.empty() && text.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        // Without a further slash find returns npos, which min cuts to the end of the text, so the
        // last component is taken whole and the loop then ends.
        const std::size_t end = std::min(text.find('/', i), text.size());
        const std::string_view part = text.substr(i, end - i);
        if (!part.empty() && (part != "." || (!rooted && i == 0))) parts.push_back(part);
        i = end + 1;
    }
    return parts;
}

// Compares spelling only and never asks the file system: "/a//b/./" equals "/a/b", but ".." and
// links are not resolved, and "./a" differs from "a".
bool same_path(std::string_view a, std::string_view b) {
    bool a_rooted = false;
    bool b_rooted = false;
    const auto a_parts = components(a, a_rooted);
    const auto b_parts = components(b, b_rooted);
    return a_rooted == b_rooted && a_parts == b_parts;
}

}  // namespace

fs::path path(const fs::path& install_root) {
    return install_root / names::kRemovalManifest;
}

// Appends to files and recurses into subfolders. Folders themselves are not listed, so an empty
// one leaves no item, and a missing folder adds nothing and is no error.
Result<void> collect_files(const fs::path& folder, std::vector<std::string>& files) {
    if (!path_exists(folder)) return {};
    std::vector<std::string> entries = TRY(list_directory(folder));
    for (const std::string& name : entries) {
        const fs::path entry = folder / name;
        if (is_folder(entry)) {
            TRY(collect_files(entry, files));
        } else {
            files.push_back(utf8_lossy(entry.native()));
        }
    }
    return {};
}

Result<RemovalManifest> create(const fs::path& install_root, const InstallIdentity& identity,
                               std::span<const fs::path> extra_paths) {
    std::vector<std::string> items;
    TRY(collect_files(install_root, items));
    // On the first run the manifest does not exist yet, so the walk misses it; it is added by hand
    // because it must list itself.
    items.push_back(utf8_lossy(path(install_root).native()));
    for (const fs::path& extra : extra_paths) items.push_back(utf8_lossy(extra.native()));
    // On a rewrite the walk has already found the manifest, so it is in the list twice. Sorting
    // comes first because unique drops only neighbouring duplicates.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    if (!is_connector_install_root(install_root)) return fail(std::string(kManifestOnlyForParticipants));
    return RemovalManifest{
        .schema = std::string(kRemovalManifestSchema),
        .username = identity.username,
        .install_id = identity.founder_id,
        .system_role = SystemRole::platform,
        .install_root = utf8_lossy(install_root.native()),
        .vault_service = network_service(),
        .vault_account = std::string(kNetworkAccount),
        .items = std::move(items),
    };
}

// The member names must stay in step with those read_checked looks up. The id is written as
// install_id only; founder_id is accepted on reading alone.
Result<std::string> text(const RemovalManifest& m) {
    Json items = Json::array();
    for (const std::string& item : m.items) items.push_back(item);
    Json j = Json::object();
    j["schema"] = m.schema;
    j["username"] = m.username;
    j["install_id"] = m.install_id;
    j["system_role"] = to_string(m.system_role);
    j["install_root"] = m.install_root;
    j["vault_service"] = m.vault_service;
    j["vault_account"] = m.vault_account;
    j["items"] = std::move(items);
    return dump_pretty(j);
}

Result<void> write(const fs::path& install_root, const RemovalManifest& m) {
    const std::string bytes = TRY(text(m));
    return write_record_file(path(install_root), bytes);
}

// Accepts a non-empty prefix of ASCII letters, digits, "-", "_" and "." before the suffix:
// "ab.c.test.connector" passes, ".test.connector" alone does not.
bool is_network_service_form(std::string_view service) {
    constexpr std::string_view kSuffix = ".test.connector";
    if (!service.ends_with(kSuffix) || service.size() == kSuffix.size()) return false;
    const std::string_view prefix = service.substr(0, service.size() - kSuffix.size());
    return std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    });
}

namespace {

// this_build demands exactly the service name this build uses; any_prefix accepts names made with
// another bundle id prefix.
enum class ServiceCheck { this_build, any_prefix };

Result<RemovalManifest> read_checked(const fs::path& install_root, ServiceCheck check) {
    const std::string bytes = TRY(read_record(path(install_root)));
    const auto reader = TRY(JsonObjectReader::parse(bytes));
    RemovalManifest m;
    m.schema = TRY(reader.string("schema"));
    m.username = TRY(reader.string("username"));
    // founder_id is read only when install_id is absent; with both present install_id wins, and
    // with neither the lookup uses install_id.
    const std::string_view id_member =
        reader.has("install_id") || !reader.has("founder_id") ? "install_id" : "founder_id";
    m.install_id = TRY(reader.string(id_member));
    const std::string role = TRY(reader.string("system_role"));
    m.system_role = TRY(parse_system_role(role));
    m.install_root = TRY(reader.string("install_root"));
    m.vault_service = TRY(reader.string("vault_service"));
    m.vault_account = TRY(reader.string("vault_account"));
    m.items = TRY(reader.array_of("items", json_string));

    if (m.schema != kRemovalManifestSchema) return fail(std::string(kManifestSchemaMismatch));
    // The manifest must name the folder it was read from, so one copied from another install root
    // is refused and its items are not returned.
    if (!same_path(m.install_root, install_root.native())) return fail(std::string(kManifestRootMismatch));
    const bool service_ours = check == ServiceCheck::this_build ? m.vault_service == network_service()
                                                                 : is_network_service_form(m.vault_service);
    // The account is checked in both modes; any_prefix relaxes the service name alone.
    if (!service_ours || !account_is_ours(m.vault_account)) return fail(std::string(kManifestVaultForeign));
    return m;
}

}  // namespace

Result<RemovalManifest> read(const fs::path& install_root) {
    return read_checked(install_root, ServiceCheck::this_build);
}

// Lets an install made under a different bundle id prefix still be read, where read would refuse
// it as foreign.
Result<RemovalManifest> read_for_removal(const fs::path& install_root) {
    return read_checked(install_root, ServiceCheck::any_prefix);
}

}  // namespace zvm::install::manifest
