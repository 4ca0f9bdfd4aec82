/*
 * Builds and reads an encrypted map from label to secret that is derived wholly from the log.
 * rebuild_lmdb replays the log's secrets into a new environment, while read_lmdb_secret and
 * lmdb_labels share open_for_reading and open_value to get them back. The methods above these
 * choose how to recover: secret_labels rebuilds after a failed read, get_secret asks the cache
 * first and builds the index when its folder is absent, and read_connector_noise lets the log
 * settle whether a key exists. A new key is appended to the log before the index is rebuilt from
 * it.
 */
#include "zvm_install/persist/lmdb_index.hpp"

#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/persist/lmdb_env.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLmdbAadPrefix = "lmdb:";

// The read side of the index: environment, read-only transaction and the "secrets" database.
struct ReadView {
    // The order matters: members are destroyed in reverse, so the transaction is aborted before
    // its environment closes, as LMDB requires.
    Environment env;
    Transaction txn;
    MDB_dbi dbi;
};

Result<ReadView> open_for_reading(const fs::path& persist_root) {
    // Checked first because the environment is opened without MDB_RDONLY, and mdb_env_open would
    // then create an absent data file instead of reporting it.
    if (!path_exists(lmdb_data_file(persist_root))) return fail(std::string(kLmdbMissing));
    Environment env = TRY(Environment::open(lmdb_dir(persist_root), kLmdbMapSize, 1));
    Transaction txn = TRY(Transaction::begin(env, MDB_RDONLY));
    MDB_dbi dbi = 0;
    // mdb_dbi_open needs a terminated C string, which a string_view does not promise.
    const std::string name(kLmdbSecretsDatabase);
    // Without MDB_CREATE a missing database gives MDB_NOTFOUND, which gets its own message.
    if (const int rc = ::mdb_dbi_open(txn.get(), name.c_str(), 0, &dbi); rc != 0) {
        if (rc == MDB_NOTFOUND) return fail(std::string(kLmdbSecretsMissing));
        return lmdb_error(rc);
    }
    return ReadView{std::move(env), std::move(txn), dbi};
}

// Opens one index value. The plaintext is returned in a wiped buffer.
Result<SecretBytes> open_value(const Key32& key, std::string_view label, std::string_view value) {
    // A malformed envelope gets one fixed text; decrypt's errors pass through unchanged.
    auto envelope = IdentityEnvelope::parse(value);
    if (!envelope) return fail(std::string(kCorruptLmdbEnvelope));
    return decrypt(key, lmdb_secret_aad(label), envelope->nonce_b64, envelope->ciphertext_b64);
}

// Sorting comes first because std::unique drops only neighbouring equals: b, a, b becomes a, b, b
// and then a, b.
void sort_unique(std::vector<std::string>& labels) {
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
}

}  // namespace

std::string secret_not_in_lmdb(std::string_view label) {
    std::string message = "secret label ";
    message.append(label).append(" is not in LMDB");
    return message;
}

std::vector<std::uint8_t> lmdb_secret_aad(std::string_view label) {
    // The label is part of the authenticated data, so a value copied under another label fails to
    // decrypt. For "a.b" the result is the 5 bytes of "lmdb:" and 3 of the label, 8 in all.
    std::vector<std::uint8_t> aad(kLmdbAadPrefix.size() + label.size());
    std::memcpy(aad.data(), kLmdbAadPrefix.data(), kLmdbAadPrefix.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!label.empty()) std::memcpy(aad.data() + kLmdbAadPrefix.size(), label.data(), label.size());
    return aad;
}

fs::path lmdb_data_file(const fs::path& persist_root) {
    return lmdb_dir(persist_root) / "data.mdb";
}

Result<std::vector<std::string>> Persist::rebuild_lmdb() const {
    // The log first: if it cannot be read, the index stays as it is. Only its secrets are kept.
    std::vector<SecretEvent> secrets;
    TRY(visit_payloads([&secrets](LtrPayload& payload) {
        if (auto* secret = std::get_if<SecretEvent>(&payload)) secrets.push_back(std::move(*secret));
    }));

    const fs::path dir = lmdb_dir(root_);
    std::error_code error;
    // A folder that does not exist is no error here, so the first build takes the same path as a
    // later one.
    fs::remove_all(dir, error);
    if (error) return fail(error.message());
    TRY(create_private_dirs(dir));

    std::vector<std::string> labels;
    // With no secrets the folder stays empty, without a data file, so a read reports kLmdbMissing.
    if (secrets.empty()) return labels;

    Environment env = TRY(Environment::open(dir, kLmdbMapSize, 1));
    {
        // One write transaction covers all entries: a failure at any secret returns early, and the
        // destructor aborts the lot.
        Transaction txn = TRY(Transaction::begin(env, 0));
        MDB_dbi dbi = 0;
        const std::string name(kLmdbSecretsDatabase);
        if (const int rc = ::mdb_dbi_open(txn.get(), name.c_str(), MDB_CREATE, &dbi); rc != 0)
            return lmdb_error(rc);
        // In log order, so a later secret of a label replaces the earlier one.
        for (const SecretEvent& secret : secrets) {
            EncryptedPair sealed =
                TRY(encrypt(key_, lmdb_secret_aad(secret.label), byte_view(secret.value.expose())));
            const std::string envelope = TRY(IdentityEnvelope::seal(std::move(sealed)).to_json());
            MDB_val k = as_val(secret.label);
            MDB_val v = as_val(envelope);
            // Flags of 0 let mdb_put overwrite. A log of x=1, y=2, x=3 leaves x=3 and y=2, while
            // labels holds x, y, x until sort_unique.
            if (const int rc = ::mdb_put(txn.get(), dbi, &k, &v, 0); rc != 0) return lmdb_error(rc);
            labels.push_back(secret.label);
        }
        TRY(txn.commit());
    }
    if (const int rc = ::mdb_env_sync(env.get(), 1); rc != 0) return lmdb_error(rc);
    sort_unique(labels);
    return labels;
}

Result<SecretString> Persist::read_lmdb_secret(std::string_view label) const {
    // The value found below points into LMDB's mapped memory and is valid only while this view's
    // transaction lives, so it is decrypted before the view goes.
    ReadView view = TRY(open_for_reading(root_));
    MDB_val k = as_val(label);
    MDB_val v{};
    if (const int rc = ::mdb_get(view.txn.get(), view.dbi, &k, &v); rc != 0) {
        if (rc == MDB_NOTFOUND) return fail(secret_not_in_lmdb(label));
        return lmdb_error(rc);
    }
    const SecretBytes plaintext = TRY(open_value(key_, label, as_text(v)));
    if (!is_valid_utf8(plaintext.expose_text())) return fail(std::string(kLmdbValueNotUtf8));
    if (plaintext.empty()) return fail(std::string(kLmdbValueEmpty));
    return SecretString(plaintext.expose_text());
}

Result<std::vector<std::string>> Persist::lmdb_labels() const {
    ReadView view = TRY(open_for_reading(root_));
    MDB_cursor* cursor = nullptr;
    if (const int rc = ::mdb_cursor_open(view.txn.get(), view.dbi, &cursor); rc != 0) return lmdb_error(rc);
    // LMDB does not free a read-only transaction's cursor with the transaction, so it needs its
    // own closer. Declared after the view, it runs before the transaction ends.
    const struct CursorCloser {
        MDB_cursor* cursor;
        ~CursorCloser() { ::mdb_cursor_close(cursor); }
    } closer{cursor};

    std::vector<std::string> labels;
    MDB_val k{};
    MDB_val v{};
    // An empty database gives MDB_NOTFOUND at once, which yields an empty list, not an error.
    for (int rc = ::mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc != MDB_NOTFOUND;
         rc = ::mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
        if (rc != 0) return lmdb_error(rc);
        const std::string_view label = as_text(k);
        if (!is_valid_utf8(label)) return fail(std::string(kLmdbLabelNotUtf8));
        // Only labels are returned, yet each value is decrypted too: one bad entry fails the whole
        // listing, and secret_labels then rebuilds.
        const SecretBytes plaintext = TRY(open_value(key_, label, as_text(v)));
        if (plaintext.empty()) return fail(std::string(kLmdbValueEmpty));
        labels.emplace_back(label);
    }
    sort_unique(labels);
    return labels;
}

Result<std::vector<std::string>> Persist::secret_labels() const {
    if (path_exists(lmdb_dir(root_))) {
        // The read error is dropped on purpose; the caller sees only what the rebuild reports.
        if (auto labels = lmdb_labels()) return labels;
    }
    return rebuild_lmdb();
}

Result<SecretString> Persist::get_secret(std::string_view label) {
    if (label.empty()) return fail(std::string(kSecretLabelRequired));
    if (auto cached = TRY(cached_secret(label))) return std::move(*cached);
    if (!path_exists(lmdb_dir(root_))) TRY(rebuild_lmdb());
    SecretString value = TRY(read_lmdb_secret(label));
    TRY(remember(std::string(label), SecretString(value.expose())));
    return value;
}

Result<std::optional<Key32>> Persist::read_connector_noise() const {
    auto value = read_lmdb_secret(kConnectorNoiseLabel);
    if (!value) {
        // No usable index entry: the log decides whether there is a key at all.
        if (TRY(visit_frames({})) == 0) return std::optional<Key32>();
        const std::vector<std::string> labels = TRY(rebuild_lmdb());
        if (std::find(labels.begin(), labels.end(), kConnectorNoiseLabel) == labels.end()) {
            return std::optional<Key32>();
        }
        value = TRY(read_lmdb_secret(kConnectorNoiseLabel));
    }
    // 64 digits decode to 32 bytes; 62 would give 31 and end in kNoiseWrongLength.
    const SecretBytes bytes = TRY(hex_decode_secret(value->expose()));
    return std::optional<Key32>(TRY(key_from_secret(bytes, kNoiseWrongLength)));
}

Result<void> Persist::write_connector_noise(const Key32& noise_key) {
    // Asked before the log is counted, so a repeated write reports the key as present, not as out
    // of place.
    if (TRY(read_connector_noise())) return fail(std::string(kNoiseAlreadyPresent));
    if (TRY(visit_frames({})) != 0) return fail(std::string(kNoiseNotFirst));

    SecretEvent event{SecretKind::connector_noise, std::string(kConnectorNoiseLabel),
                      hex_encode_secret(noise_key.expose())};
    // The log entry comes first. If a later step fails, the caller gets an error although the key
    // is already logged, and read_connector_noise can still recover it by a rebuild.
    TRY(append_ltr_payload(event));
    TRY(remember(event.label, SecretString(event.value.expose())));
    TRY(rebuild_lmdb());
    ::unlink((root_ / kLegacyNoiseKeyFile).c_str());  // an older layout's copy; its removal may fail
    return {};
}

}  // namespace zvm::install
