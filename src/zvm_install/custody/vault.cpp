#include "zvm_install/custody/vault.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/record_read.hpp"
#include "base/single_line.hpp"
#include "base/utf8.hpp"
#include "os/process.hpp"
#include "zvm_install/foundation/build_settings.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// The plaintext of the list: install id to wrap key as 64 lower-case hexadecimal digits. std::map
// keeps the ids in ascending byte order, the order they are written in.
struct KeyStore {
    std::string schema = std::string(kKeyStoreSchema);
    std::map<std::string, SecretString, std::less<>> keys;
};

// The unlocked vault.
struct Session {
    KeyStore store;
    Key32 kek;
};

// --- the process-wide cache ----------------------------------------------------------------------

struct Cache {
    std::mutex mutex;
    bool broken = false;  // an operation left by an exception while holding the lock
    std::optional<Session> session;
    // Install ids whose deletion was asked for but could not be written (a full disk): every later
    // write of the list leaves them out, so the next one that succeeds forgets them for good.
    std::set<std::string, std::less<>> unwritten_deletions;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

// The cache lock for the length of one operation. Leaving by an exception breaks it, as a holder
// that fails while holding it would.
class CacheLock {
public:
    CacheLock() : lock_(cache().mutex), exceptions_(std::uncaught_exceptions()) {}
    ~CacheLock() {
        if (std::uncaught_exceptions() > exceptions_) cache().broken = true;
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    [[nodiscard]] bool broken() const noexcept { return cache().broken; }
    [[nodiscard]] std::optional<Session>& session() noexcept { return cache().session; }
    [[nodiscard]] std::set<std::string, std::less<>>& unwritten_deletions() noexcept {
        return cache().unwritten_deletions;
    }

private:
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

std::unexpected<std::string> cache_unavailable() {
    return fail(std::string(kVaultCacheUnavailable));
}

// Takes the session out of the cache (leaving it empty).
std::optional<Session> take(std::optional<Session>& cached) {
    std::optional<Session> session = std::move(cached);
    cached.reset();
    return session;
}

// --- the KeyStore JSON ---------------------------------------------------------------------------

std::unexpected<std::string> list_corrupt() {
    return fail(std::string(kWrapKeyListCorrupt));
}

// Reads a KeyStore: an object with a string "schema" and an object "keys" of strings (both required,
// other members skipped; of a member named twice the last counts). The values go straight into wiped
// buffers. Errors: kWrapKeyListCorrupt.
Result<KeyStore> parse_key_store(std::string_view text) {
    if (!is_valid_utf8(text)) return list_corrupt();
    json_scan::Scanner scanner(text);
    std::optional<std::string> schema;
    std::optional<std::map<std::string, SecretString, std::less<>>> keys;
    if (!scanner.consume('{')) return list_corrupt();
    if (!scanner.consume('}')) {
        std::string name;
        do {
            if (!scanner.string(name) || !scanner.consume(':')) return list_corrupt();
            if (name == "schema") {
                std::string value;
                if (!scanner.string(value)) return list_corrupt();
                schema = std::move(value);
            } else if (name == "keys") {
                std::map<std::string, SecretString, std::less<>> entries;
                if (!scanner.consume('{')) return list_corrupt();
                if (!scanner.consume('}')) {
                    std::string install_id;
                    do {
                        if (!scanner.string(install_id) || !scanner.consume(':')) return list_corrupt();
                        SecretString wrap_key;
                        if (!scanner.string_to(wrap_key)) return list_corrupt();
                        entries.insert_or_assign(install_id, std::move(wrap_key));
                    } while (scanner.consume(','));
                    if (!scanner.consume('}')) return list_corrupt();
                }
                keys = std::move(entries);
            } else if (!scanner.skip_value(1)) {
                return list_corrupt();
            }
        } while (scanner.consume(','));
        if (!scanner.consume('}')) return list_corrupt();
    }
    if (!scanner.at_end() || !schema || !keys) return list_corrupt();
    KeyStore store;
    store.schema = std::move(*schema);
    store.keys = std::move(*keys);
    return store;
}

// The compact JSON of a KeyStore, in a wiped buffer. Errors: the JSON writer's text for an install id
// that is not valid UTF-8.
Result<SecretBytes> serialize_key_store(const KeyStore& store) {
    SecretBytes out;
    out.append(R"({"schema":)");
    TRY(json_scan::check_writable(store.schema));
    json_scan::write_string(out, store.schema);
    out.append(R"(,"keys":{)");
    bool first = true;
    for (const auto& [install_id, wrap_key] : store.keys) {
        TRY(json_scan::check_writable(install_id));
        TRY(json_scan::check_writable(wrap_key.expose()));
        if (!first) out.append(",");
        first = false;
        json_scan::write_string(out, install_id);
        out.append(":");
        json_scan::write_string(out, wrap_key.expose());
    }
    out.append("}}");
    return out;
}

// --- the list file -------------------------------------------------------------------------------

// Drops the entries of the deletions not written yet, before the list is written again.
void drop_unwritten_deletions(KeyStore& store, const std::set<std::string, std::less<>>& deletions) {
    for (const std::string& install_id : deletions) {
        if (const auto entry = store.keys.find(install_id); entry != store.keys.end())
            store.keys.erase(entry);
    }
}

Result<void> save_list(const Key32& kek, const KeyStore& store) {
    const auto path = TRY(wrap_keys_path());
    if (store.schema != kKeyStoreSchema) return fail(std::string(kWrapKeyListSchemaWrong));
    const SecretBytes plaintext = TRY(serialize_key_store(store));
    EncryptedPair sealed = TRY(encrypt(kek, byte_view(kKeyStoreSchema), plaintext.expose()));
    Json envelope = Json::object();
    envelope["schema"] = std::string(kListEnvelopeSchema);
    envelope["version"] = kListEnvelopeVersion;
    envelope["nonce_b64"] = std::move(sealed.nonce_b64);
    envelope["ciphertext_b64"] = std::move(sealed.ciphertext_b64);
    return write_atomic_private(path, TRY(dump_compact(envelope)));
}

// The list sealed under `kek`, or an empty one when there is no file.
Result<KeyStore> load_list(const Key32& kek) {
    const auto path = TRY(wrap_keys_path());
    if (!is_regular_file_at(path)) return KeyStore{};
    const std::string text = TRY(read_record(path));

    auto parsed = JsonObjectReader::parse(text);
    if (!parsed) return list_corrupt();
    const JsonObjectReader& envelope = *parsed;
    const auto schema = envelope.string("schema");
    const auto version = envelope.number("version");
    const auto nonce_b64 = envelope.string("nonce_b64");
    const auto ciphertext_b64 = envelope.string("ciphertext_b64");
    if (!schema || !version || !nonce_b64 || !ciphertext_b64) return list_corrupt();
    if (*schema != kListEnvelopeSchema) return fail(std::string(kWrapKeyEnvelopeSchemaWrong));

    const SecretBytes plaintext = TRY(decrypt(kek, byte_view(kKeyStoreSchema), *nonce_b64, *ciphertext_b64));
    KeyStore store = TRY(parse_key_store(plaintext.expose_text()));
    if (store.schema != kKeyStoreSchema) return fail(std::string(kWrapKeyListSchemaWrong));
    return store;
}

// --- the keychain item ---------------------------------------------------------------------------

Result<SecretBytes> load_kek_bytes() {
    auto found = os::keychain().find_generic_password(network_service(), kNetworkAccount);
    if (!found) return fail(map_vault_error(found.error()));
    return std::move(*found);
}

// Add, or update the item when it exists.
Result<void> save_kek(const Key32& kek) {
    os::Keychain& keychain = os::keychain();
    const std::string service = network_service();
    os::KeychainStatus status = keychain.add_generic_password(service, kNetworkAccount, kek.expose());
    if (status == os::kStatusDuplicateItem) {
        status = keychain.update_generic_password(service, kNetworkAccount, kek.expose());
    }
    if (status != os::kStatusSuccess) return fail(map_vault_error(status));
    return {};
}

Session make_session(KeyStore store, Key32 kek) {
    return Session{std::move(store), std::move(kek)};
}

Result<Session> session_from_keychain_bytes(const SecretBytes& data) {
    if (auto legacy = parse_key_store(data.expose_text()); legacy && legacy->schema == kKeyStoreSchema) {
        // The item held the plain list. The list is sealed into the file before the item's data is
        // replaced by the new KEK: should either step fail, the item still holds the list and the
        // next load migrates again, so no wrap key is ever lost in between.
        Key32 kek = TRY(random_bytes());
        TRY(save_list(kek, *legacy));
        TRY(save_kek(kek));
        return make_session(std::move(*legacy), std::move(kek));
    }
    if (data.size() != kKeySize) return fail(std::string(kVaultKeyLengthWrong));
    Key32 kek(std::span<const std::uint8_t, kKeySize>(data.expose().data(), kKeySize));
    KeyStore store = TRY(load_list(kek));
    return make_session(std::move(store), std::move(kek));
}

Result<Session> load_session() {
    const SecretBytes data = TRY(load_kek_bytes());
    return session_from_keychain_bytes(data);
}

// --- a list whose KEK is gone --------------------------------------------------------------------

// Now in UTC, "20261218T053000Z", for the name of a kept list.
std::string utc_stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[sizeof "20261218T053000Z"] = {};
    if (::gmtime_r(&now, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts) == 0) {
        return "unknown-time";
    }
    return text;
}

// The install ids of the participants under this HOME other than `except` (the one being created,
// whose folder exists already): the ones whose wrap keys a list written here holds.
std::vector<std::string> installed_participants(std::string_view except) {
    std::vector<std::string> ids;
    if (auto roots = list_participant_roots()) {
        for (const fs::path& root : *roots) {
            const std::string id = root.filename().string();
            if (id != except) ids.push_back(single_line(id));  // any folder counts: print it safely
        }
    }
    return ids;
}

// Moves a list file that the missing item's KEK sealed out of the way of a new list, instead of
// letting the new one replace it: the item may come back (a keychain restored from a backup), and
// with it every wrap key the list holds. The kept file is 0600 and named list path + kKeptListInfix
// + the UTC time (with "-2", "-3", ... when that name is taken). Nothing to keep when there is no
// list file. Errors: the operating system's text; kNotRegularFile for something else in its place.
Result<void> keep_list_without_item(std::string_view new_install_id) {
    const fs::path path = TRY(wrap_keys_path());
    if (!entry_exists(path)) return {};
    const UniqueFd list = TRY(open_record(path));
    TRY(sys_fchmod(list.get(), kPrivateFileMode));
    const std::string stem = path.string() + std::string(kKeptListInfix) + utc_stamp_now();
    std::string kept = stem;
    for (int n = 2; entry_exists(kept); ++n) kept = stem + "-" + std::to_string(n);
    if (::rename(path.c_str(), kept.c_str()) != 0) return fail_errno();
    TRY(sync_directory(path.parent_path()));
    const std::string line = "zvm-connector-installer: " +
                             kept_list_notice(single_line(kept), installed_participants(new_install_id)) +
                             "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
}

// As load_session, but a missing item starts a new vault: a fresh KEK in the item, an empty list
// (an old list file kept aside first).
Result<Session> load_or_start_session(std::string_view install_id) {
    auto data = load_kek_bytes();
    if (data) return session_from_keychain_bytes(*data);
    if (data.error() != kVaultItemMissing) return fail(std::move(data).error());
    TRY(keep_list_without_item(install_id));
    Key32 kek = TRY(random_bytes());
    TRY(save_kek(kek));
    return make_session(KeyStore{}, std::move(kek));
}

void run_security_delete(std::string_view service, std::string_view account) {
    os::Command command;
    command.program = std::string(kSecurityProgram);
    command.arguments = {"delete-generic-password", "-s", std::string(service), "-a", std::string(account)};
    command.standard_output = os::Output::discard;
    command.standard_error = os::Output::discard;
    (void)os::run(command);
}

void remove_list_file() {
    if (const auto path = wrap_keys_path()) ::unlink(path->c_str());
}

// Removes the lists kept by keep_list_without_item (errors are ignored).
void remove_kept_lists() {
    const auto path = wrap_keys_path();
    if (!path) return;
    const std::string prefix = path->filename().string() + std::string(kKeptListInfix);
    const auto names = list_directory(path->parent_path());
    if (!names) return;
    for (const std::string& name : *names) {
        if (name.starts_with(prefix)) ::unlink((path->parent_path() / name).c_str());
    }
}

}  // namespace

std::string wrap_key_missing(std::string_view install_id) {
    return "wrapping key for " + std::string(install_id) + " is missing from the sealed vault list";
}

std::string kept_list_notice(std::string_view kept_path, const std::vector<std::string>& participants) {
    std::string notice = "os vault item is missing; kept the sealed wrap-key list as ";
    notice += kept_path;
    notice += " (participants: ";
    if (participants.empty()) notice += "none installed here";
    for (std::size_t i = 0; i < participants.size(); ++i) {
        if (i > 0) notice += ", ";
        notice += participants[i];
    }
    notice += ")";
    return notice;
}

std::string network_service() {
    return settings::bundle_id_prefix() + ".test.connector";
}

std::string legacy_platform_service() {
    return settings::bundle_id_prefix() + ".platform.connector";
}

Result<Key32> create_for_install(std::string_view install_id) {
    Key32 wrap_key = TRY(random_bytes());
    SecretString wrap_key_hex = hex_encode_secret(wrap_key.expose());

    CacheLock lock;
    if (lock.broken()) return cache_unavailable();
    std::optional<Session> session = take(lock.session());
    if (!session) session = TRY(load_or_start_session(install_id));
    if (session->store.keys.contains(install_id)) {
        lock.session() = std::move(session);
        return fail(std::string(kWrapKeyExists));
    }
    drop_unwritten_deletions(session->store, lock.unwritten_deletions());
    session->store.keys.emplace(std::string(install_id), std::move(wrap_key_hex));
    TRY(save_list(session->kek, session->store));  // on failure the cache stays empty
    lock.unwritten_deletions().clear();
    lock.session() = std::move(session);
    return wrap_key;
}

Result<Key32> unseal_for_install(std::string_view install_id) {
    CacheLock lock;
    if (lock.broken()) return cache_unavailable();
    std::optional<Session>& session = lock.session();
    if (!session) session = TRY(load_session());
    const auto entry = session->store.keys.find(install_id);
    if (entry == session->store.keys.end()) return fail(wrap_key_missing(install_id));
    const SecretBytes decoded = TRY(hex_decode_secret(entry->second.expose()));
    return key_from_secret(decoded, kWrapKeyLengthWrong);
}

Result<void> delete_for_install(std::string_view install_id) {
    CacheLock lock;
    if (lock.broken()) return cache_unavailable();
    std::optional<Session> session = take(lock.session());
    if (!session) {
        auto loaded = load_session();
        if (!loaded) return {};
        session = std::move(*loaded);
    }
    // Remembered first: should the list not be written now, the next write of it leaves the entry
    // out as well.
    lock.unwritten_deletions().emplace(install_id);
    drop_unwritten_deletions(session->store, lock.unwritten_deletions());
    if (!session->store.keys.empty()) {
        TRY(save_list(session->kek, session->store));  // on failure the cache stays empty
    } else {
        remove_list_file();
    }
    lock.unwritten_deletions().clear();
    lock.session() = std::move(session);
    return {};
}

Result<std::vector<std::string>> installs_with_wrap_keys() {
    CacheLock lock;
    if (lock.broken()) return cache_unavailable();
    std::optional<Session>& session = lock.session();
    if (!session) session = TRY(load_session());
    std::vector<std::string> ids;
    ids.reserve(session->store.keys.size());
    for (const auto& entry : session->store.keys) ids.push_back(entry.first);
    return ids;
}

Result<void> delete_network_vault() {
    return delete_network_vault(network_service());
}

Result<void> delete_network_vault(std::string_view service) {
    CacheLock lock;
    if (lock.broken()) return cache_unavailable();
    lock.session().reset();
    lock.unwritten_deletions().clear();
    const os::KeychainStatus status = os::keychain().delete_generic_password(service, kNetworkAccount);
    if (status == os::kStatusInvalidOwnerEdit) {
        run_security_delete(service, kNetworkAccount);
    } else if (status != os::kStatusSuccess && status != os::kStatusItemNotFound) {
        return fail(map_vault_error(status));
    }
    remove_list_file();
    remove_kept_lists();
    delete_legacy_platform_item();
    return {};
}

void delete_legacy_platform_item() {
    run_security_delete(legacy_platform_service(), kLegacyPlatformAccount);
}

bool account_is_ours(std::string_view account) {
    return account == kNetworkAccount || account == "master-secret" ||
           account.starts_with("master-secret:test:") || account == kLegacyPlatformAccount;
}

std::string map_vault_error(os::KeychainStatus status) {
    switch (status) {
        case os::kStatusItemNotFound:
            return std::string(kVaultItemMissing);
        case os::kStatusUserCanceled:
            return std::string(kVaultAccessCanceled);
        default:
            return std::string(kVaultUnavailablePrefix) + os::keychain().status_text(status);
    }
}

namespace vault_testing {
void reset_cache() {
    std::lock_guard lock(cache().mutex);
    cache().session.reset();
    cache().unwritten_deletions.clear();
    cache().broken = false;
}
}  // namespace vault_testing

}  // namespace zvm::install
