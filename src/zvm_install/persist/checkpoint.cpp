/*
 * Turns a log position into a sealed file and back. Writing builds a JSON record, encrypts it and
 * replaces the file in one step; reading undoes these steps in reverse order and gives up at the
 * first that fails. Both directions derive the same sealing key and build the same AAD, so a
 * change to either makes existing checkpoints unreadable. Nothing here compares the position with
 * the log: resume_ltr_log does that before it relies on one.
 */
#include "zvm_install/persist/checkpoint.hpp"

#include <cstring>
#include <vector>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/json.hpp"
#include "base/record_read.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// Far above any checkpoint: a file name and a few numbers.
constexpr std::size_t kCheckpointSizeLimit = 16384;

// The zero byte comes from filling the buffer with zeros and copying around it: the 29-byte schema
// and a 4-byte founder id give 34 bytes, with index 29 left at zero.
std::vector<std::uint8_t> checkpoint_aad(std::string_view founder_id) {
    std::vector<std::uint8_t> aad(kLtrCheckpointSchema.size() + 1 + founder_id.size(), 0);
    std::memcpy(aad.data(), kLtrCheckpointSchema.data(), kLtrCheckpointSchema.size());
    if (!founder_id.empty()) {
        std::memcpy(aad.data() + kLtrCheckpointSchema.size() + 1, founder_id.data(), founder_id.size());
    }
    return aad;
}

Result<LtrLogPosition> parse_position(std::string_view text) {
    const JsonObjectReader reader = TRY(JsonObjectReader::parse(text, DuplicateMembers::reject));
    if (TRY(reader.string("schema")) != kLtrCheckpointSchema) return fail(std::string("not a checkpoint"));
    LtrLogPosition position;
    // The numbers are taken as they stand, without a range check. A record with frames 0, as an
    // empty log gives, is returned too; locate in frames.cpp then turns it down.
    position.frames = TRY(reader.u64("frames"));
    position.last_digest = TRY(reader.string("last_digest"));
    position.file = TRY(reader.string("file"));
    position.end = TRY(reader.u64("end"));
    position.prior_files = TRY(reader.u64("prior_files"));
    position.prior_digest = TRY(reader.string("prior_digest"));
    // locate skips its comparison of the earlier files when this digest is empty, so accepting
    // such a record would let a start resume without noticing that an older file had changed.
    if (position.prior_digest.empty()) return fail(std::string("no prior digest"));
    return position;
}

Result<LtrLogPosition> read_checkpoint(const fs::path& persist_root, std::string_view founder_id,
                                       const Key32& key) {
    const std::string text = TRY(read_record(ltr_checkpoint_path(persist_root), kCheckpointSizeLimit));
    const IdentityEnvelope envelope = TRY(IdentityEnvelope::parse(text));
    if (envelope.version != kIdentityEnvelopeVersion) return fail(std::string("not a checkpoint"));
    const Key32 sealing = derive_key(key, kLtrCheckpointSchema);
    const SecretBytes plain =
        TRY(decrypt(sealing, checkpoint_aad(founder_id), envelope.nonce_b64, envelope.ciphertext_b64));
    return parse_position(plain.expose_text());
}

}  // namespace

fs::path ltr_checkpoint_path(const fs::path& persist_root) {
    return persist_root / kLtrCheckpointFile;
}

std::optional<LtrLogPosition> read_ltr_checkpoint(const fs::path& persist_root, std::string_view founder_id,
                                                  const Key32& key) {
    auto position = read_checkpoint(persist_root, founder_id, key);
    // The error text is dropped here, so the messages above never reach a caller, which sees a
    // damaged checkpoint just as it sees a missing one.
    if (!position) return std::nullopt;
    return std::move(*position);
}

Result<void> write_ltr_checkpoint(const fs::path& persist_root, std::string_view founder_id, const Key32& key,
                                  const LtrLogPosition& position) {
    Json record = Json::object();
    // The member names must stay those parse_position reads; each is required there.
    record["schema"] = kLtrCheckpointSchema;
    record["frames"] = position.frames;
    record["last_digest"] = position.last_digest;
    record["file"] = position.file;
    record["end"] = position.end;
    record["prior_files"] = position.prior_files;
    record["prior_digest"] = position.prior_digest;
    const std::string plain = TRY(dump_compact(record));
    const Key32 sealing = derive_key(key, kLtrCheckpointSchema);
    EncryptedPair sealed = TRY(encrypt(sealing, checkpoint_aad(founder_id), byte_view(plain)));
    const std::string envelope = TRY(IdentityEnvelope::seal(std::move(sealed)).to_json());
    return write_atomic_private(ltr_checkpoint_path(persist_root), envelope);
}

}  // namespace zvm::install
