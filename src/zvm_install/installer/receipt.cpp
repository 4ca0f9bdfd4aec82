/*
 * Hashes placed program copies and lays the results out as the JSON receipt of one install root.
 * The record function makes one entry per file, text assembles the entries, and write stores the
 * result, so the copies must be in place before they are recorded.
 */
#include "zvm_install/installer/receipt.hpp"

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/foundation/role.hpp"
#include "zvm_install/installer/record_file.hpp"

namespace zvm::install::receipt {

namespace fs = std::filesystem;

fs::path path(const fs::path& install_root) {
    return install_root / names::kInstallReceipt;
}

Result<PayloadRecord> record(std::string_view role, const fs::path& path) {
    // An unreadable file returns its error here, so no entry exists without a digest.
    std::string digest = TRY(sha256_file(path));
    return PayloadRecord{std::string(role), utf8_lossy(path.native()), std::move(digest)};
}

Result<std::string> text(const fs::path& install_root, const InstallIdentity& identity,
                         std::span<const PayloadRecord> records) {
    Json payloads = Json::array();
    // Entries keep the caller's order; an empty span still yields a "payloads" array.
    for (const PayloadRecord& r : records) {
        Json entry = Json::object();
        entry["role"] = r.role;
        entry["path"] = r.path;
        entry["sha256"] = r.sha256;
        payloads.push_back(std::move(entry));
    }
    Json receipt = Json::object();
    receipt["schema"] = kReceiptSchema;
    receipt["username"] = identity.username;
    receipt["install_id"] = identity.founder_id;
    receipt["system_role"] = to_string(SystemRole::platform);
    receipt["install_root"] = utf8_lossy(install_root.native());
    receipt["payloads"] = std::move(payloads);
    return dump_pretty(receipt);
}

Result<void> write(const fs::path& install_root, const InstallIdentity& identity,
                   std::span<const PayloadRecord> records) {
    // Built completely before the write, so a failure here leaves an earlier receipt untouched.
    const std::string bytes = TRY(text(install_root, identity, records));
    return write_record_file(path(install_root), bytes);
}

}  // namespace zvm::install::receipt
