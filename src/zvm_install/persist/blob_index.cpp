#include "zvm_install/persist/blob_index.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/json.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/persist/blobs.hpp"
#include "zvm_install/persist/lmdb_env.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// How many records a catch-up writes in one transaction: what it holds in memory stays bounded
// however long the stretch of log it reads.
constexpr std::size_t kRecordsPerCommit = 4096;
// The Base64 of a 12-byte nonce, which begins every value.
constexpr std::size_t kNonceTextSize = 16;

constexpr std::string_view kIndexBroken = "blob index entry does not open";

// Seals and opens the index's values for one store.
class Sealer {
public:
    Sealer(const Key32& store_key, std::string_view founder_id)
        : key_(derive_key(store_key, kBlobIndexSchema)), founder_id_(founder_id) {}

    [[nodiscard]] Result<std::string> seal(std::string_view entry, std::span<const std::uint8_t> plain) {
        EncryptedPair sealed = TRY(encrypt(key_, aad(entry), plain));
        return sealed.nonce_b64 + sealed.ciphertext_b64;
    }

    [[nodiscard]] Result<SecretBytes> open(std::string_view entry, std::string_view value) {
        if (value.size() < kNonceTextSize) return fail(std::string(kIndexBroken));
        return decrypt(key_, aad(entry), value.substr(0, kNonceTextSize), value.substr(kNonceTextSize));
    }

private:
    const std::vector<std::uint8_t>& aad(std::string_view entry) {
        aad_.assign(kBlobIndexSchema.begin(), kBlobIndexSchema.end());
        aad_.push_back(0);
        aad_.insert(aad_.end(), founder_id_.begin(), founder_id_.end());
        aad_.push_back(0);
        aad_.insert(aad_.end(), entry.begin(), entry.end());
        return aad_;
    }

    const Key32 key_;
    const std::string_view founder_id_;
    std::vector<std::uint8_t> aad_;
};

// The records blob_records keeps.
bool is_listed(const BlobRecord& record) {
    return parse_blob_id(record.blob_id) &&
           (record.blob_class == kBlobClassBytes || record.blob_class == kBlobClassFeature);
}

// Where the index is level with the log, and how many entries it had then (the position's own
// included), so that an entry removed or added since shows.
struct IndexPosition {
    LtrLogPosition log;
    std::uint64_t entries = 0;
};

Result<std::uint64_t> entry_count(const Transaction& txn, MDB_dbi dbi) {
    MDB_stat stat{};
    if (const int rc = ::mdb_stat(txn.get(), dbi, &stat); rc != 0) return lmdb_error(rc);
    return static_cast<std::uint64_t>(stat.ms_entries);
}

bool is_level(const std::optional<IndexPosition>& position, const LtrChainHead& head, std::uint64_t entries) {
    return position && position->log.frames == head.frames && position->log.last_digest == head.last_digest &&
           position->entries == entries;
}

Result<Environment> open_index(const fs::path& persist_root) {
    const fs::path dir = blob_index_dir(persist_root);
    TRY(create_private_dirs(dir));
    return Environment::open(dir, kBlobIndexMapSize, 0, MDB_NOMETASYNC);
}

Result<MDB_dbi> main_database(const Transaction& txn) {
    MDB_dbi dbi = 0;
    if (const int rc = ::mdb_dbi_open(txn.get(), nullptr, 0, &dbi); rc != 0) return lmdb_error(rc);
    return dbi;
}

Result<void> put(const Transaction& txn, MDB_dbi dbi, std::string_view entry, std::string_view value) {
    MDB_val k = as_val(entry);
    MDB_val v = as_val(value);
    if (const int rc = ::mdb_put(txn.get(), dbi, &k, &v, 0); rc != 0) return lmdb_error(rc);
    return {};
}

// The value of `entry`, or nothing when there is none.
Result<std::optional<std::string_view>> get(const Transaction& txn, MDB_dbi dbi, std::string_view entry) {
    MDB_val k = as_val(entry);
    MDB_val v{};
    const int rc = ::mdb_get(txn.get(), dbi, &k, &v);
    if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
    if (rc != 0) return lmdb_error(rc);
    return std::optional<std::string_view>(as_text(v));
}

// Writes the position, with the entry count the index has once it is written.
Result<void> put_position(const Transaction& txn, MDB_dbi dbi, Sealer& sealer,
                          const LtrLogPosition& position) {
    const bool present = TRY(get(txn, dbi, kBlobIndexPositionKey)).has_value();
    Json record = Json::object();
    record["frames"] = position.frames;
    record["last_digest"] = position.last_digest;
    record["file"] = position.file;
    record["end"] = position.end;
    record["prior_files"] = position.prior_files;
    record["entries"] = TRY(entry_count(txn, dbi)) + (present ? 0 : 1);
    const std::string plain = TRY(dump_compact(record));
    return put(txn, dbi, kBlobIndexPositionKey, TRY(sealer.seal(kBlobIndexPositionKey, byte_view(plain))));
}

// The index's position; nothing when it has none or it does not open (the index then counts as
// empty: a catch-up from frame 1 replaces it).
std::optional<IndexPosition> read_position(const Transaction& txn, MDB_dbi dbi, Sealer& sealer) {
    auto read = [&]() -> Result<std::optional<IndexPosition>> {
        const auto value = TRY(get(txn, dbi, kBlobIndexPositionKey));
        if (!value) return std::optional<IndexPosition>();
        const SecretBytes plain = TRY(sealer.open(kBlobIndexPositionKey, *value));
        const JsonObjectReader reader =
            TRY(JsonObjectReader::parse(plain.expose_text(), DuplicateMembers::reject));
        IndexPosition position;
        position.log.frames = TRY(reader.u64("frames"));
        position.log.last_digest = TRY(reader.string("last_digest"));
        position.log.file = TRY(reader.string("file"));
        position.log.end = TRY(reader.u64("end"));
        position.log.prior_files = TRY(reader.u64("prior_files"));
        position.entries = TRY(reader.u64("entries"));
        return std::optional<IndexPosition>(std::move(position));
    };
    auto position = read();
    if (!position) return std::nullopt;
    return std::move(*position);
}

Result<void> put_record(const Transaction& txn, MDB_dbi dbi, Sealer& sealer, std::string_view blob_id,
                        std::span<const std::uint8_t> payload) {
    return put(txn, dbi, blob_id, TRY(sealer.seal(blob_id, payload)));
}

Result<std::optional<BlobRecord>> look_up(const Environment& env, Sealer& sealer, std::string_view blob_id) {
    const Transaction txn = TRY(Transaction::begin(env, MDB_RDONLY));
    const MDB_dbi dbi = TRY(main_database(txn));
    const auto value = TRY(get(txn, dbi, blob_id));
    if (!value) return std::optional<BlobRecord>();
    const SecretBytes plain = TRY(sealer.open(blob_id, *value));
    LtrPayload payload = TRY(decode_ltr_payload(plain.expose()));
    auto* record = std::get_if<BlobRecord>(&payload);
    if (record == nullptr || record->blob_id != blob_id) return fail(std::string(kIndexBroken));
    return std::optional<BlobRecord>(std::move(*record));
}

}  // namespace

fs::path blob_index_dir(const fs::path& persist_root) {
    return persist_root / kBlobIndexFolder;
}

Result<std::optional<BlobRecord>> Persist::indexed_blob_record(std::string_view blob_id) const {
    if (!head_record() || !ltr_head_holds(*head_record())) TRY(verify_log_locked());
    const Environment env = TRY(open_index(root_));
    Sealer sealer(key_, founder_id_);
    std::optional<LtrLogPosition> from;
    bool level = false;
    {
        const Transaction txn = TRY(Transaction::begin(env, MDB_RDONLY));
        const MDB_dbi dbi = TRY(main_database(txn));
        const std::optional<IndexPosition> position = read_position(txn, dbi, sealer);
        const std::uint64_t entries = TRY(entry_count(txn, dbi));
        level = is_level(position, *head_record(), entries);
        // An entry added or removed behind the index's back makes it as good as empty.
        if (position && position->entries == entries) from = position->log;
    }
    // (The read transaction is over: a thread holds one transaction at a time.)
    if (!level) TRY(catch_up_blob_index(env, from));
    return look_up(env, sealer, blob_id);
}

Result<void> Persist::catch_up_blob_index(const Environment& env,
                                          const std::optional<LtrLogPosition>& from) const {
    Sealer sealer(key_, founder_id_);
    std::optional<Transaction> txn;
    txn.emplace(TRY(Transaction::begin(env, 0)));
    const MDB_dbi dbi = TRY(main_database(*txn));

    // What the visitor met that ends the catch-up; the pass goes on, so that an error of the log
    // itself wins, as in visit_payloads.
    std::optional<std::string> failure;
    LtrResume how = LtrResume::whole_log;
    bool emptied = false;
    std::size_t pending = 0;
    std::vector<std::uint8_t> aad;
    const auto keep = [&](Result<void> step) {
        if (!step) failure = std::move(step).error();
    };
    const LtrFrameVisitor visit = [&](LtrFrame& frame) {
        if (failure) return;
        if (how == LtrResume::whole_log && !emptied) {
            // From frame 1: nothing of what the index held is known to be the log's.
            if (const int rc = ::mdb_drop(txn->get(), dbi, 0); rc != 0) return keep(lmdb_error(rc));
            emptied = true;
        }
        write_ltr_aad(aad, founder_id_, kLtrLogLabel, frame.sequence, frame.previous_digest);
        auto plain = decrypt(key_, aad, frame.nonce_b64, frame.ciphertext_b64);
        if (!plain) return keep(fail(std::move(plain).error()));
        auto payload = decode_ltr_payload(plain->expose());
        if (!payload) return keep(fail(std::move(payload).error()));
        const auto* record = std::get_if<BlobRecord>(&*payload);
        if (record == nullptr || !is_listed(*record)) return;
        keep(put_record(*txn, dbi, sealer, record->blob_id, plain->expose()));
        if (!failure && ++pending == kRecordsPerCommit) {
            pending = 0;
            keep(txn->commit());
            txn.reset();
            if (!failure) {
                auto next = Transaction::begin(env, 0);
                if (!next) return keep(fail(std::move(next).error()));
                txn.emplace(std::move(*next));
            }
        }
    };
    LtrChainHead head = TRY(resume_ltr_log(root_, from.value_or(LtrLogPosition{}), visit, &how));
    if (failure) return fail(std::move(*failure));
    if (how == LtrResume::whole_log && !emptied) {
        if (const int rc = ::mdb_drop(txn->get(), dbi, 0); rc != 0) return lmdb_error(rc);
    }
    LtrLogPosition position = position_of(root_, head, PriorFiles::unchecked);
    if (head.frames == 0) position = LtrLogPosition{0, std::string(kZeroDigest), {}, 0, 0, {}};
    TRY(put_position(*txn, dbi, sealer, position));
    TRY(txn->commit());
    head_record() = std::move(head);  // a verified pass, as good as the start's
    return {};
}

void Persist::index_appended_blob(const BlobRecord& record, const SecretBytes& payload,
                                  const LtrAppendedFrame& appended) const {
    // Without a head (the frame went where none follows it) the next lookup catches the index up.
    if (!head_record() || !path_exists(blob_index_dir(root_) / "data.mdb")) return;
    auto update = [&]() -> Result<void> {
        const Environment env = TRY(open_index(root_));
        Sealer sealer(key_, founder_id_);
        Transaction txn = TRY(Transaction::begin(env, 0));
        const MDB_dbi dbi = TRY(main_database(txn));
        const std::optional<IndexPosition> position = read_position(txn, dbi, sealer);
        // Behind already: the next lookup reads the frames it lacks, this one with them.
        if (!position || position->log.frames + 1 != appended.sequence ||
            position->log.last_digest != appended.previous_digest ||
            position->entries != TRY(entry_count(txn, dbi))) {
            return {};
        }
        if (is_listed(record)) TRY(put_record(txn, dbi, sealer, record.blob_id, payload.expose()));
        TRY(put_position(txn, dbi, sealer, position_of(root_, *head_record(), PriorFiles::unchecked)));
        return txn.commit();
    };
    (void)update();  // a failure leaves the index behind, which the next lookup mends
}

Result<std::optional<BlobRecord>> Persist::find_blob_record(std::string_view blob_id) const {
    {
        std::lock_guard lock(head_lock());
        if (auto found = indexed_blob_record(blob_id)) return std::move(*found);
    }
    // The index could not answer (LMDB failed, its map is full, an entry does not open): the log does.
    for (BlobRecord& recorded : TRY(blob_records())) {
        if (recorded.blob_id == blob_id) return std::optional<BlobRecord>(std::move(recorded));
    }
    return std::optional<BlobRecord>();
}

Result<void> Persist::append_blob_record(const BlobRecord& record) const {
    const SecretBytes payload = TRY(serialize_ltr_payload(record));
    std::lock_guard lock(head_lock());
    LtrAppendedFrame appended;
    TRY(append_locked(payload, &appended));
    index_appended_blob(record, payload, appended);
    return {};
}

}  // namespace zvm::install
