#include "zvm_install/persist/long_term.hpp"

#include "base/fileio.hpp"
#include "base/record_read.hpp"
#include "zvm_install/custody/phrase.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install::long_term {
namespace {

// Whether an opening error means the key did not fit: a wrong phrase fails to decrypt the identity,
// a damaged identity is corrupt.
bool means_locked(std::string_view error) {
    return error.find("corrupt") != std::string_view::npos || error.find("decrypt") != std::string_view::npos;
}

}  // namespace

bool exists_at(const std::filesystem::path& root) {
    return is_regular_file_at(root / names::kKdf) &&
           is_regular_file_at(root / names::kPersist / names::kIdentity);
}

Result<Persist> open(const std::filesystem::path& root, std::string_view phrase) {
    if (!exists_at(root)) return fail(std::string(kNotInstalled));
    const std::string text = TRY(read_record(root / names::kKdf));
    auto record = KdfRecord::parse(text);
    if (!record) return fail(std::string(kKdfCorrupt));
    const KdfSalt salt = TRY(parse_kdf(*record));
    Key32 key = TRY(derive_long_term_key(phrase, salt));
    auto store = Persist::open(root / names::kPersist, std::move(key));
    if (!store && means_locked(store.error())) return fail(std::string(kCouldNotUnlock));
    return store;
}

}  // namespace zvm::install::long_term
