#include "zvm_install/delivery/features_manifest.hpp"

#include <charconv>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/fileio.hpp"
#include "base/in_place_append.hpp"
#include "base/record_read.hpp"
#include "zvm_install/delivery/manifest_text.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// The note an admission waiting for its landing leaves in the manifest's undo record: the number of
// frames the store's log held before the landing.
constexpr std::string_view kLogFramesNote = "ltr-frames=";

// The manifest an update of this process wrote last, open for appending, and the stamp the file had
// right after. While the file at that path keeps the stamp, its bytes are the ones written (the log's
// chain head is trusted the same way): the next entry is inserted in place, without reading,
// parsing or writing the entries before it.
struct KnownManifest {
    fs::path path;
    FileStamp stamp;
    bool features_empty = false;
    InPlaceAppender appender;
};

std::mutex g_known_mutex;
std::optional<KnownManifest> g_known;  // guarded by g_known_mutex
// Set while a pending entry that was to be taken back may still stand in the manifest (its undo
// failed): the next settle of this process undoes it, whatever the log holds. Guarded by
// g_known_mutex.
bool g_abort_unfinished = false;

std::string log_frames_note(std::uint64_t log_frames) {
    std::string note(kLogFramesNote);
    char digits[24];
    note.append(digits, std::to_chars(digits, digits + sizeof digits, log_frames).ptr);
    return note;
}

// Whether a pending entry a crash left stands: its landing reached the log, which then holds more
// frames than the note says it held before.
base::KeepInsertion keep_landed(std::optional<std::uint64_t> log_frames) {
    return [log_frames](std::string_view note) {
        if (g_abort_unfinished) return false;
        if (!log_frames || !note.starts_with(kLogFramesNote)) return true;
        note.remove_prefix(kLogFramesNote.size());
        std::uint64_t before = 0;
        const auto [end, ec] = std::from_chars(note.data(), note.data() + note.size(), before);
        if (ec != std::errc{} || end != note.data() + note.size()) return true;
        return *log_frames > before;
    };
}

Result<void> settle_locked(const fs::path& path, std::optional<std::uint64_t> log_frames) {
    TRY(base::settle_in_place_append(path, keep_landed(log_frames)));
    g_abort_unfinished = false;
    return {};
}

// The manifest at `path` in the rewritten form, open for inserting: from what this process wrote
// last, from the point the last update recorded, or else from one pass over the file (rewriting it
// when it is in another form).
Result<KnownManifest> place_manifest(const fs::path& path, std::optional<std::uint64_t> log_frames) {
    // Whatever happens below, the known manifest is spent: only a completed update leaves one.
    std::optional<KnownManifest> known = std::exchange(g_known, std::nullopt);
    if (known && known->path == path && !g_abort_unfinished) {
        const auto stamp = file_stamp(path);
        if (stamp && *stamp == known->stamp) return std::move(*known);
    }
    known.reset();
    TRY(settle_locked(path, log_frames));
    if (const auto point = base::recorded_insertion_point(path);
        point && point->stamp.size - point->prefix_size <= kFeaturesManifestValueLimit) {
        // Only an update of a filled manifest records its point, just before the array's close.
        auto file = base::open_record(path);
        std::string tail;
        if (file &&
            read_manifest_bytes(file->get(), point->prefix_size, point->stamp.size - point->prefix_size,
                                tail) &&
            tail.starts_with(kFeaturesClose)) {
            auto appender = InPlaceAppender::open(path, point->stamp, point->prefix_size, std::move(tail));
            if (appender) {
                return KnownManifest{.path = path,
                                     .stamp = point->stamp,
                                     .features_empty = false,
                                     .appender = std::move(*appender)};
            }
        }
    }
    RewrittenManifest placed = TRY(bring_to_rewritten_form(path));
    auto appender =
        TRY(InPlaceAppender::open(path, placed.stamp, placed.features_end, std::move(placed.tail)));
    return KnownManifest{.path = path,
                         .stamp = placed.stamp,
                         .features_empty = placed.features_empty,
                         .appender = std::move(appender)};
}

// An entry, given as its own rewritten form, as the array element a rewrite of the whole document
// with the entry added would give: the entry's lines after the first move in by the entry's level,
// as they do when the writer reaches them inside the array. The first element of an empty array
// also gives the array's close a line of its own ("[]" becomes "[" element "\n  ]"): kCloseLine,
// the last bytes of that insertion, which the next entry goes before.
constexpr std::string_view kCloseLine = kFeaturesClose.substr(0, 3);

std::string array_element(std::string_view entry, bool first) {
    std::string element = first ? "\n" : ",\n";
    element.reserve(element.size() + entry.size() + 64);
    element += kEntryIndent;
    append_indented(element, entry, kEntryIndent);
    if (first) element += kCloseLine;
    return element;
}

}  // namespace

struct PendingInventory::State {
    std::unique_lock<std::mutex> lock;
    std::optional<KnownManifest> manifest;
    bool first = false;
};

PendingInventory::PendingInventory(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingInventory::PendingInventory(PendingInventory&&) noexcept = default;
PendingInventory& PendingInventory::operator=(PendingInventory&&) noexcept = default;

PendingInventory::~PendingInventory() {
    if (state_ && state_->manifest) (void)abort();
}

Result<void> PendingInventory::commit() {
    if (!state_ || !state_->manifest) return fail(std::string(base::kNoInsertionPending));
    State& state = *state_;
    KnownManifest manifest = std::move(*state.manifest);
    state.manifest.reset();
    const auto stamp =
        manifest.appender.commit(InPlaceAppender::Point::record, state.first ? kCloseLine.size() : 0);
    // The entry is in the manifest either way; without a stamp the next update reads the file.
    if (stamp) {
        manifest.stamp = *stamp;
        manifest.features_empty = false;
        g_known = std::move(manifest);
    }
    state.lock.unlock();
    return {};
}

Result<void> PendingInventory::abort() {
    if (!state_ || !state_->manifest) return fail(std::string(base::kNoInsertionPending));
    State& state = *state_;
    KnownManifest manifest = std::move(*state.manifest);
    state.manifest.reset();
    const auto stamp = manifest.appender.abort(manifest.features_empty ? InPlaceAppender::Point::forget
                                                                       : InPlaceAppender::Point::record);
    if (!stamp) {
        g_abort_unfinished = true;
        state.lock.unlock();
        return std::unexpected(stamp.error());
    }
    manifest.stamp = *stamp;
    g_known = std::move(manifest);
    state.lock.unlock();
    return {};
}

fs::path features_manifest_path(const fs::path& install_root) {
    return install_root / names::kFeaturesManifest;
}

Result<PendingInventory> begin_inventory(const fs::path& install_root, const Json& entry,
                                         std::optional<std::uint64_t> log_frames) {
    const fs::path path = features_manifest_path(install_root);
    const std::string dumped_entry = TRY(dump_pretty_sorted(entry));
    auto state = std::make_unique<PendingInventory::State>();
    state->lock = std::unique_lock(g_known_mutex);
    KnownManifest manifest = TRY(place_manifest(path, log_frames));
    state->first = manifest.features_empty;
    auto inserted = manifest.appender.insert_pending(
        array_element(dumped_entry, state->first), log_frames ? log_frames_note(*log_frames) : std::string());
    if (!inserted) {
        // A failed insertion that was undone leaves the manifest as it was (a full disk refuses every
        // landing alike): the next update goes on from it without reading it again.
        if (manifest.appender.intact()) {
            if (const auto stamp = file_stamp(path)) {
                manifest.stamp = *stamp;
                g_known = std::move(manifest);
            }
        }
        return std::unexpected(std::move(inserted).error());
    }
    state->manifest = std::move(manifest);
    return PendingInventory(std::move(state));
}

Result<void> record_inventory(const fs::path& install_root, const Json& entry) {
    PendingInventory pending = TRY(begin_inventory(install_root, entry, std::nullopt));
    return pending.commit();
}

Result<void> settle_features_manifest(const fs::path& install_root, std::optional<std::uint64_t> log_frames) {
    const std::lock_guard lock(g_known_mutex);
    return settle_locked(features_manifest_path(install_root), log_frames);
}

Result<void> write_empty_features_status(const fs::path& install_root) {
    return write_atomic_private(features_manifest_path(install_root), kEmptyFeaturesManifest);
}

}  // namespace zvm::install
