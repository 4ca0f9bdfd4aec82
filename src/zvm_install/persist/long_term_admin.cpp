/*
 * Creates the long-term store and adds or lists its secrets, as three commands over two functions
 * that take no terminal input, create and put_secret. create assembles a complete store in a fresh
 * folder beside the target and renames it into place, so the final path does not show a half-made
 * one. The commands that use an existing store ask for the phrase and open it through
 * long_term::open. Errors travel up as Result, and status lines are printed only after the work
 * has succeeded.
 */
#include "zvm_install/persist/long_term_admin.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/fresh_directory.hpp"
#include "base/os_error.hpp"
#include "base/os_random.hpp"
#include "base/single_line.hpp"
#include "base/unicode_space.hpp"
#include "zvm_install/custody/hidden_line.hpp"
#include "zvm_install/custody/phrase.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_install/installer/status.hpp"
#include "zvm_install/persist/long_term.hpp"

namespace zvm::install::long_term {
namespace {

namespace fs = std::filesystem;

// The compact kdf.json of phrase.hpp with `salt`, members in its order.
std::string kdf_json(const KdfSalt& salt) {
    // Joined by hand without escaping: base64 has no character that JSON must escape, and the
    // three parameters are plain numbers.
    std::string json = R"({"schema":")";
    json += kKdfSchema;
    json += R"(","algorithm":")";
    json += kKdfAlgorithm;
    json += R"(","salt_b64":")";
    json += base64_encode(salt);
    json += R"(","m_kib":)" + std::to_string(kKdfMemoryKib) + R"(,"t":)" + std::to_string(kKdfPasses) +
            R"(,"p":)" + std::to_string(kKdfLanes) + "}";
    return json;
}

// Writes the whole file `name` into the folder `dir`, 0600, flushed.
Result<void> write_new_file_at(int dir, const char* name, std::string_view bytes) {
    UniqueFd file = TRY(create_file_at(dir, name, kPrivateFileMode));
    TRY(write_all(file.get(), byte_view(bytes)));
    TRY(sys_fsync(file.get()));
    // Closed explicitly so that a failing close reaches the caller, which a destructor could not
    // report.
    return file.close();
}

// Removes a half-made store unless it was moved into place.
class FreshStoreCleanup {
public:
    explicit FreshStoreCleanup(fs::path path) : path_(std::move(path)) {}
    ~FreshStoreCleanup() {
        // An empty path means the store was placed. The removal's result is ignored because a
        // destructor has no way to return it.
        if (!path_.empty()) (void)remove_tree(path_);
    }
    FreshStoreCleanup(const FreshStoreCleanup&) = delete;
    FreshStoreCleanup& operator=(const FreshStoreCleanup&) = delete;
    void placed() noexcept { path_.clear(); }

private:
    fs::path path_;
};

bool is_valid_label(std::string_view label) {
    if (label.empty()) return false;
    for (const char c : label) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
        if (c <= ' ' || c >= 0x7f) return false;  // no control byte, space or non-ASCII byte
    }
    return true;
}

Result<SecretString> read_new_phrase() {
    const SecretString first = TRY(read_phrase(kChoosePhrasePrompt));
    const SecretString second = TRY(read_phrase(kRepeatPhrasePrompt));
    // Both are normalised: the same words give the same bytes.
    if (first.expose() != second.expose()) return fail(std::string(kPhrasesDiffer));
    return SecretString(first.expose());
}

// Standard input to its end, at most kValueLimit bytes (one more tells that there is more).
Result<SecretString> read_standard_input() {
    SecretString text;
    std::uint8_t chunk[4096];
    for (;;) {
        auto n = sys_read(STDIN_FILENO, std::span(chunk));
        if (!n) return fail(std::string(kValueUnreadable));
        if (*n == 0) break;
        text.append(std::string_view(reinterpret_cast<const char*>(chunk), *n));
        // The plain array would otherwise leave parts of the secret on the stack, so it is wiped
        // on each round.
        wipe(chunk, *n);
        // Checked after each chunk, so the text passes the limit by at most 4096 bytes before
        // reading stops. Raw bytes are counted, including a final newline that read_secret_value
        // would trim.
        if (text.size() > kValueLimit) return fail(std::string(kValueTooLong));
    }
    return text;
}

Result<SecretString> read_secret_value(std::string_view label) {
    SecretString raw;
    // A terminal gives one hidden line. Other input is read to its end, so inner line breaks
    // survive: "a\nb\n" becomes "a\nb" after trimming.
    if (::isatty(STDIN_FILENO) == 1) {
        auto line = read_hidden_line(value_prompt(label));
        if (!line) return fail(std::string(kValueUnreadable));
        raw = std::move(*line);
    } else {
        raw = TRY(read_standard_input());
    }
    // This is a view into raw, which must stay alive until the value is copied at the end.
    const std::string_view value = trim_unicode_space(raw.expose());
    // The terminal branch has not been measured yet, so the limit is applied here for both.
    if (value.size() > kValueLimit) return fail(std::string(kValueTooLong));
    if (value.empty()) return fail(std::string(kValueEmpty));
    return SecretString(value);
}

// The store under HOME, opened with a phrase asked for as the release tools ask.
Result<Persist> open_with_phrase(const fs::path& root) {
    const SecretString phrase = TRY(read_phrase(kLongTermPhrasePrompt));
    return open(root, phrase.expose());
}

}  // namespace

std::string already_exists(const fs::path& root) {
    return "long-term store already exists at " + root_display_text(root) + "; it is kept as it is";
}

std::string value_prompt(std::string_view label) {
    return "secret value for " + std::string(label) + ": ";
}

Result<void> create(const fs::path& root, std::string_view phrase) {
    if (entry_exists(root)) return fail(already_exists(root));
    const fs::path parent = root.parent_path();
    TRY(create_dirs(parent, kPrivateDirMode));
    // Made in the same parent because rename cannot move a folder across file systems.
    const FreshDirectory fresh = TRY(create_fresh_directory(parent, root.filename().string() + ".new"));
    FreshStoreCleanup cleanup(fresh.path);

    KdfSalt salt{};
    if (!fill_os_random(salt)) return fail(std::string(kRandomGenerationFailed));
    TRY(write_new_file_at(fresh.fd.get(), std::string(names::kKdf).c_str(), kdf_json(salt)));
    // The key comes from the same salt that was just written, so long_term::open can derive it
    // again from kdf.json and the phrase.
    Key32 key = TRY(derive_long_term_key(phrase, salt));
    InstallIdentity identity = TRY(InstallIdentity::create(std::string(kFounderUsername)));
    {
        // The block ends the store's life before its folder is renamed.
        const Persist store =
            TRY(Persist::create(fresh.path / names::kPersist, std::move(identity), std::move(key)));
    }
    TRY(sync_directory(fresh.path));

    // A store made meanwhile by someone else is not replaced: renaming onto a folder that is not
    // empty fails.
    if (::rename(fresh.path.c_str(), root.c_str()) != 0) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        if (error == EEXIST || error == ENOTEMPTY) return fail(already_exists(root));
        return fail(os_error_text(error));
    }
    // From here the store is kept: if the sync below fails, the caller gets an error but the store
    // stays in place.
    cleanup.placed();
    return sync_directory(parent);
}

Result<void> put_secret(Persist& store, std::string_view label, const SecretString& value) {
    if (!is_valid_label(label)) return fail(std::string(kLabelInvalid));
    SecretEvent event;
    event.kind = SecretKind::third_party_secret;
    event.label = std::string(label);
    event.value = SecretString(value.expose());
    // The log is written before the index. If the rebuild fails, an error is returned although the
    // secret is already logged, and a later rebuild will pick it up.
    TRY(store.append_ltr_payload(event));
    TRY(store.rebuild_lmdb());
    return {};
}

Result<void> init_command() {
    const fs::path root = TRY(long_term_root());
    // create checks this again; asking here spares the user from choosing a phrase in vain.
    if (entry_exists(root)) return fail(already_exists(root));
    const SecretString phrase = TRY(read_new_phrase());
    TRY(create(root, phrase.expose()));
    print_status("long_term", "created");
    print_status("root", root_display_text(root));
    return {};
}

Result<void> set_command(std::string_view label) {
    // Tested before the prompts and the costly key derivation, though put_secret tests it too.
    if (!is_valid_label(label)) return fail(std::string(kLabelInvalid));
    const fs::path root = TRY(long_term_root());
    Persist store = TRY(open_with_phrase(root));
    // Read only after the store has opened, so a wrong phrase ends the command before the secret
    // is asked for.
    const SecretString value = TRY(read_secret_value(label));
    TRY(put_secret(store, label, value));
    print_status("secret_set", label);
    return {};
}

Result<void> labels_command() {
    const fs::path root = TRY(long_term_root());
    const Persist store = TRY(open_with_phrase(root));
    // Labels come from the log, which may hold ones that never passed is_valid_label, so each is
    // made a single line before printing.
    for (const std::string& label : TRY(store.secret_labels())) print_status("label", single_line(label));
    return {};
}

}  // namespace zvm::install::long_term
