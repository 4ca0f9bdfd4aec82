/*
 * Turns an install identity into a sealed JSON file and back. Writing passes the identity's JSON
 * through encrypt into an envelope, whose own JSON goes to disk; reading runs these steps
 * backwards and yields a PersonRecord. Both directions must use the same store key and
 * kIdentityAad, or the tag does not verify. The member names are written by one type and read by
 * another, so renaming one means changing both.
 */
#include "zvm_install/foundation/identity.hpp"

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/json.hpp"
#include "base/record_read.hpp"
#include "base/uuid.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {

Result<InstallIdentity> InstallIdentity::create(std::string username) {
    const Uuid founder = TRY(Uuid::now_v7());
    return InstallIdentity{std::move(username), founder.to_string()};
}

Result<std::string> InstallIdentity::to_json() const {
    Json json = Json::object();
    json["username"] = username;
    json["founder_id"] = founder_id;
    return dump_compact(json);
}

Result<PersonRecord> PersonRecord::parse(std::string_view json) {
    const auto r = TRY(JsonObjectReader::parse(json));
    // One member per statement: a TRY that returns from inside a braced initialiser would skip the
    // destruction of the members already built.
    PersonRecord record;
    record.username = TRY(r.string("username"));
    record.founder_id = TRY(r.string("founder_id"));
    return record;
}

IdentityEnvelope IdentityEnvelope::seal(EncryptedPair pair) {
    return IdentityEnvelope{kIdentityEnvelopeVersion, std::move(pair.nonce_b64),
                            std::move(pair.ciphertext_b64)};
}

Result<std::string> IdentityEnvelope::to_json() const {
    Json json = Json::object();
    json["version"] = version;
    json["nonce_b64"] = nonce_b64;
    json["ciphertext_b64"] = ciphertext_b64;
    return dump_compact(json);
}

Result<IdentityEnvelope> IdentityEnvelope::parse(std::string_view json) {
    const auto r = TRY(JsonObjectReader::parse(json));
    IdentityEnvelope envelope;
    envelope.version = TRY(r.u32("version"));
    envelope.nonce_b64 = TRY(r.string("nonce_b64"));
    envelope.ciphertext_b64 = TRY(r.string("ciphertext_b64"));
    return envelope;
}

std::filesystem::path identity_path(const std::filesystem::path& persist_root) {
    return persist_root / names::kIdentity;
}

Result<void> write_identity(const std::filesystem::path& persist_root, const InstallIdentity& identity,
                            const Key32& store_key) {
    std::string plaintext = TRY(identity.to_json());
    // The result is held rather than unwrapped here, because a TRY on this line would return on a
    // failed encryption before the wipe below ran.
    auto sealed = encrypt(store_key, byte_view(kIdentityAad), byte_view(plaintext));
    wipe(plaintext.data(), plaintext.size());
    const IdentityEnvelope envelope = IdentityEnvelope::seal(TRY(std::move(sealed)));
    const std::string text = TRY(envelope.to_json());
    return write_private(identity_path(persist_root), text);
}

Result<PersonRecord> read_identity(const std::filesystem::path& persist_root, const Key32& store_key) {
    const std::string text = TRY(read_record(identity_path(persist_root)));
    // The reader's own error text is dropped: a file that is no envelope reports kIdentityCorrupt,
    // while errors from decrypt further down pass through unchanged.
    const auto envelope = IdentityEnvelope::parse(text);
    if (!envelope) return fail(std::string(kIdentityCorrupt));
    // The plaintext is wiped when it goes out of scope, on every path.
    const SecretBytes plaintext =
        TRY(decrypt(store_key, byte_view(kIdentityAad), envelope->nonce_b64, envelope->ciphertext_b64));
    // The record owns its strings, so it stays valid after the plaintext is wiped on return. Bytes
    // that authenticate but lack a member still end as kIdentityCorrupt.
    auto record = PersonRecord::parse(plaintext.expose_text());
    if (!record) return fail(std::string(kIdentityCorrupt));
    return record;
}

}  // namespace zvm::install
