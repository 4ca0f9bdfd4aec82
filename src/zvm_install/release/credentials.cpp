/*
 * Turns a credential label into a wiped-on-drop string, trying the cheap source first. load_secret
 * derives the variable name and returns its value if usable; only otherwise does
 * load_long_term_secret prompt, open the store and look up the label, each step ending the lookup
 * on failure.
 */
#include "zvm_install/release/credentials.hpp"

#include <cstdlib>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "zvm_install/custody/phrase.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/persist/lmdb_index.hpp"
#include "zvm_install/persist/long_term.hpp"

namespace zvm::install {

std::string environment_variable_of(std::string_view label) {
    std::string name(label);
    for (char& c : name) {
        if (c == '.') c = '_';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

std::optional<SecretString> environment_value(std::string_view variable) {
    const char* value = std::getenv(std::string(variable).c_str());
    // The null test must come first, since the UTF-8 check needs a real string. A malformed value
    // counts as unset, so load_secret moves on to the store instead of failing.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    const std::string_view trimmed = trim_unicode_space(value);
    if (trimmed.empty()) return std::nullopt;
    return SecretString(trimmed);
}

Result<SecretString> load_secret(std::string_view label) {
    if (auto value = environment_value(environment_variable_of(label))) return std::move(*value);
    return load_long_term_secret(label);
}

Result<SecretString> load_long_term_secret(std::string_view label) {
    const SecretString phrase = TRY(read_phrase(kLongTermPhrasePrompt));
    const std::filesystem::path root = TRY(long_term_root());
    Persist store = TRY(long_term::open(root, phrase.expose()));
    auto secret = store.get_secret(label);
    // Only the store's "no such label" error is reworded; other failures keep their own text.
    if (!secret && secret.error() == secret_not_in_lmdb(label))
        return fail(std::string(label) + std::string(kMissingFromLongTermSuffix));
    return secret;
}

}  // namespace zvm::install
