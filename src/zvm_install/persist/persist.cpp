#include "zvm_install/persist/persist.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include "base/fileio.hpp"
#include "base/os_error.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/persist/checkpoint.hpp"
#include "zvm_install/persist/segments.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// Blob files of an older layout kept the blobs folder inside the persist root.
Result<void> move_legacy_blobs(const fs::path& persist_root) {
    const fs::path legacy = persist_root / names::kBlobs;
    const fs::path blobs = blobs_root(persist_root);
    struct stat st {};
    if (::stat(legacy.c_str(), &st) != 0 || legacy == blobs) return {};
    std::error_code ignored;
    if (!S_ISDIR(st.st_mode)) {
        fs::remove_all(legacy, ignored);
        return {};
    }
    for (const std::string& name : TRY(list_directory(legacy))) {
        if (entry_exists(blobs / name)) continue;  // the copy beside the root wins
        if (::rename((legacy / name).c_str(), (blobs / name).c_str()) != 0) return fail_errno();
    }
    fs::remove_all(legacy, ignored);
    return {};
}

}  // namespace

// Secrets learned during the handle's life. A holder that fails (throws) while holding the lock
// marks it broken; from then on the cache refuses service rather than risk a half-updated map.
struct Persist::SecretCache {
    std::mutex mutex;
    bool broken = false;
    std::map<std::string, SecretString, std::less<>> values;

    // Holds the lock; marks the cache broken when the scope is left by an exception.
    class Guard {
    public:
        explicit Guard(SecretCache& cache)
            : cache_(cache), lock_(cache.mutex), exceptions_(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) cache_.broken = true;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        SecretCache& cache_;
        std::lock_guard<std::mutex> lock_;
        int exceptions_;
    };
};

// Where the log ended after this handle's last verified pass or append. Appends hold the lock from
// start to end, so two appends through one handle never build on the same head.
struct Persist::HeadCache {
    std::mutex mutex;
    std::optional<LtrChainHead> head;
    // The frame count of the checkpoint this handle last found or wrote.
    std::uint64_t checkpointed = 0;
};

namespace {

// How many frames an append lets the log grow past its checkpoint before it writes a new one: the
// most a start has to verify beyond the checkpoint of a Connector that ran until it was killed.
constexpr std::uint64_t kCheckpointInterval = 4096;

}  // namespace

Result<void> ensure_layout(const fs::path& persist_root) {
    TRY(create_private_dirs(persist_root));
    for (const fs::path& dir : {ltr_dir(persist_root), segment_dir(persist_root), lmdb_dir(persist_root),
                                blobs_root(persist_root)}) {
        TRY(create_private_dirs(dir));
    }
    return move_legacy_blobs(persist_root);
}

Persist::Persist(fs::path root, std::string founder_id, Key32 key)
    : root_(std::move(root)),
      founder_id_(std::move(founder_id)),
      key_(std::move(key)),
      cache_(std::make_unique<SecretCache>()),
      head_(std::make_unique<HeadCache>()),
      clock_([] { return std::chrono::system_clock::now(); }) {}

Persist::Persist(Persist&&) noexcept = default;
Persist& Persist::operator=(Persist&&) noexcept = default;
Persist::~Persist() = default;  // Key32 and every cached SecretString wipe themselves

Result<Persist> Persist::create(fs::path persist_root, InstallIdentity identity, Key32 key) {
    TRY(ensure_layout(persist_root));
    TRY(write_identity(persist_root, identity, key));
    TRY(migrate_ltr_names(persist_root));
    return Persist(std::move(persist_root), std::move(identity.founder_id), std::move(key));
}

Result<Persist> Persist::open(fs::path persist_root, Key32 key) {
    TRY(ensure_layout(persist_root));
    TRY(migrate_ltr_names(persist_root));
    PersonRecord person = TRY(read_identity(persist_root, key));
    return Persist(std::move(persist_root), std::move(person.founder_id), std::move(key));
}

fs::path Persist::blobs_root() const {
    return install::blobs_root(root_);
}

Result<void> Persist::remember(std::string label, SecretString value) {
    SecretCache::Guard guard(*cache_);
    if (cache_->broken) return fail(std::string(kSecretCacheUnavailable));  // `value` is wiped on return
    auto found = cache_->values.find(label);
    if (found != cache_->values.end()) {
        found->second = std::move(value);  // the replaced value is wiped by the move
    } else {
        cache_->values.emplace(std::move(label), std::move(value));
    }
    return {};
}

Result<std::optional<SecretString>> Persist::cached_secret(std::string_view label) {
    SecretCache::Guard guard(*cache_);
    if (cache_->broken) return fail(std::string(kSecretCacheUnavailable));
    const auto found = cache_->values.find(label);
    if (found == cache_->values.end()) return std::optional<SecretString>();
    return std::optional<SecretString>(SecretString(found->second.expose()));
}

std::mutex& Persist::head_lock() const {
    return head_->mutex;
}

std::optional<LtrChainHead>& Persist::head_record() const {
    return head_->head;
}

void Persist::keep_head(LtrChainHead head) const {
    std::lock_guard lock(head_->mutex);
    head_->head = std::move(head);
}

Result<std::uint64_t> Persist::visit_frames(const LtrFrameVisitor& visit) const {
    LtrChainHead head = TRY(scan_ltr_log(root_, visit));
    const std::uint64_t frames = head.frames;
    keep_head(std::move(head));
    return frames;
}

Result<void> Persist::verify_log() const {
    std::lock_guard lock(head_->mutex);
    return verify_log_locked();
}

Result<void> Persist::verify_log_locked() const {
    const std::optional<LtrLogPosition> checkpoint = read_ltr_checkpoint(root_, founder_id_, key_);
    LtrResume how = LtrResume::whole_log;
    LtrChainHead head =
        checkpoint ? TRY(resume_ltr_log(root_, *checkpoint, {}, &how)) : TRY(scan_ltr_log(root_));
    if (head.frames > 0) {
        // Resumed with the last frame in the checkpoint's file, the files before it are the ones the
        // checkpoint's digest was just found to cover.
        const bool same_prior =
            how == LtrResume::from_position && head.last_frame_file == checkpoint->prior_files;
        LtrLogPosition position =
            position_of(root_, head, same_prior ? PriorFiles::unchecked : PriorFiles::digested);
        if (same_prior) position.prior_digest = checkpoint->prior_digest;
        // A best effort: without a checkpoint the next start reads the whole log, as ever.
        if (checkpoint == position || write_ltr_checkpoint(root_, founder_id_, key_, position)) {
            head_->checkpointed = head.frames;
        }
    }
    head_->head = std::move(head);
    return {};
}

Result<std::uint64_t> Persist::log_frames() const {
    {
        std::lock_guard lock(head_->mutex);
        if (head_->head) return head_->head->frames;
    }
    return visit_frames({});
}

Result<std::vector<LtrFrame>> Persist::read_frames() const {
    std::vector<LtrFrame> frames;
    TRY(visit_frames([&frames](LtrFrame& frame) { frames.push_back(std::move(frame)); }));
    return frames;
}

Result<void> Persist::append_payload_bytes(const SecretBytes& payload) const {
    std::lock_guard lock(head_->mutex);
    return append_locked(payload, nullptr);
}

Result<void> Persist::append_locked(const SecretBytes& payload, LtrAppendedFrame* appended) const {
    TRY(append_ltr_frame(root_, founder_id_, key_, payload.expose(), clock_(), head_->head, appended));
    const std::optional<LtrChainHead>& head = head_->head;
    if (head && head->frames >= head_->checkpointed + kCheckpointInterval) {
        // A best effort, as at the start; a failure is tried again at the next append.
        const LtrLogPosition position = position_of(root_, *head, PriorFiles::digested);
        if (write_ltr_checkpoint(root_, founder_id_, key_, position)) head_->checkpointed = head->frames;
    }
    return {};
}

Result<void> Persist::append_ltr_payload(const SecretEvent& event) const {
    const SecretBytes payload = TRY(serialize_ltr_payload(event));
    return append_payload_bytes(payload);
}

Result<void> Persist::append_ltr_payload(const BlobRecord& record) const {
    const SecretBytes payload = TRY(serialize_ltr_payload(record));
    return append_payload_bytes(payload);
}

Result<std::uint64_t> Persist::visit_payloads(const LtrPayloadVisitor& visit) const {
    // Each frame is opened as soon as the chain has reached it; the frames themselves are not kept.
    std::optional<std::string> first_failure;
    std::vector<std::uint8_t> aad;
    const std::uint64_t frames = TRY(visit_frames([&](LtrFrame& frame) {
        if (first_failure) return;
        write_ltr_aad(aad, founder_id_, kLtrLogLabel, frame.sequence, frame.previous_digest);
        auto plaintext = decrypt(key_, aad, frame.nonce_b64, frame.ciphertext_b64);
        if (!plaintext) {
            first_failure = std::move(plaintext).error();
            return;
        }
        auto payload = decode_ltr_payload(plaintext->expose());
        if (!payload) {
            first_failure = std::move(payload).error();
            return;
        }
        visit(*payload);
    }));
    if (first_failure) return fail(std::move(*first_failure));
    return frames;
}

Result<std::vector<LtrPayload>> Persist::read_payloads() const {
    std::vector<LtrPayload> payloads;
    TRY(visit_payloads([&payloads](LtrPayload& payload) { payloads.push_back(std::move(payload)); }));
    return payloads;
}

}  // namespace zvm::install
