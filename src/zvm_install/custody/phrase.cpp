/*
 * Turns a typed phrase into the 32-byte long-term key. read_phrase asks in a dialog, or on the
 * terminal when no dialog can be shown, and passes either answer through normalize, so that letter
 * case and spacing do not change the key. On the other side KdfRecord::parse reads the JSON
 * record, and parse_kdf checks it and yields the salt. derive_long_term_key joins phrase and salt;
 * it does not normalise, so its caller must pass a phrase that already is.
 */
#include "zvm_install/custody/phrase.hpp"

#include <sodium.h>

#include <optional>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/unicode_space.hpp"
#include "os/process.hpp"
#include "zvm_install/custody/hidden_line.hpp"

namespace zvm::install {
namespace {

constexpr std::string_view kTextReturned = "text returned:";
constexpr std::string_view kButtonReturned = ", button returned:";
constexpr std::string_view kUserCanceled = "User canceled";
constexpr std::string_view kCanceledStatus = "(-128)";

// crypto_pwhash takes the salt as a bare pointer and reads this many bytes, so the two sizes must
// agree.
static_assert(crypto_pwhash_SALTBYTES == kKdfSaltSize);

// --- the dialog --------------------------------------------------------------------------------------

std::string dialog_script(std::string_view prompt) {
    std::string script = "display dialog \"";
    script += prompt;
    script +=
        "\" default answer \"\" with hidden answer buttons {\"Cancel\", \"OK\"} default button \"OK\" with "
        "title \"";
    script += kPhraseDialogTitle;
    script += "\"";
    return script;
}

// The typed text; std::nullopt when no dialog could be shown (the terminal is asked instead).
// Errors: kPhraseCanceled.
//
// osascript's output is searched as bytes: only ASCII markers are looked for, and an invalid byte of
// the answer fails normalisation whether or not it were first replaced by U+FFFD.
Result<std::optional<SecretString>> ask_dialog(std::string_view prompt) {
    os::Command command;
    command.program = "osascript";
    command.arguments = {"-e", dialog_script(prompt)};
    auto done = os::run(command);
    // An empty optional is no error: it sends read_phrase on to the terminal, while a failure ends
    // the asking.
    if (!done) return std::nullopt;
    if (!done->succeeded()) {
        // Either marker is enough, so a message without the English words still counts as a cancel
        // if it carries the number. Any other failure means that no dialog was shown.
        const std::string_view err = done->standard_error.expose_text();
        if (err.find(kUserCanceled) != std::string_view::npos ||
            err.find(kCanceledStatus) != std::string_view::npos) {
            return fail(std::string(kPhraseCanceled));
        }
        return std::nullopt;
    }
    std::string_view answer = done->standard_output.expose_text();
    const std::size_t marker = answer.find(kTextReturned);
    if (marker == std::string_view::npos) return std::nullopt;
    answer.remove_prefix(marker + kTextReturned.size());
    // Works whichever field comes first: when no button field follows the text, find returns npos
    // and substr keeps everything to the end.
    answer = answer.substr(0, answer.find(kButtonReturned));
    answer = trim_unicode_space(answer);
    if (answer.empty()) return fail(std::string(kPhraseCanceled));
    return SecretString(answer);
}

// --- the terminal ------------------------------------------------------------------------------------

Result<SecretString> ask_terminal() {
    auto line = read_hidden_line(kPhraseTerminalPrompt);
    if (!line) {
        switch (line.error()) {
            case HiddenLineError::not_a_terminal:
                return fail(std::string(kPhraseNeedsTerminal));
            case HiddenLineError::unreadable:
                return fail(std::string(kPhraseUnreadable));
        }
    }
    // The line still ends in its line feed, which normalize drops as white space.
    return normalize(line->expose());
}

bool is_ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

Result<KdfRecord> KdfRecord::parse(std::string_view json) {
    // Members with other names are ignored, also when they repeat; only these six must be unique.
    static constexpr std::string_view kMembers[] = {"schema", "algorithm", "salt_b64", "m_kib", "t", "p"};
    // Checks that the members are unique before any is read; the reads below then stop at the
    // first one that is missing or has the wrong type.
    const auto reader = TRY(JsonObjectReader::parse_with_unique(json, kMembers));
    KdfRecord record;
    record.schema = TRY(reader.string("schema"));
    record.algorithm = TRY(reader.string("algorithm"));
    record.salt_b64 = TRY(reader.string("salt_b64"));
    record.m_kib = TRY(reader.u32("m_kib"));
    record.t = TRY(reader.u32("t"));
    record.p = TRY(reader.u32("p"));
    return record;
}

Result<SecretString> read_phrase(std::string_view prompt) {
    // A cancel leaves through TRY. A typed answer that normalize refuses is returned as that
    // error, without asking again.
    if (auto typed = TRY(ask_dialog(prompt))) return normalize(typed->expose());
    return ask_terminal();
}

Result<SecretString> normalize(std::string_view text) {
    // Views into the caller's text, so no further copy of the secret exists until the words have
    // passed the checks.
    std::string_view words[3];
    std::size_t count = 0;
    for (;;) {
        while (const std::size_t space = unicode_space_prefix(text)) text.remove_prefix(space);
        if (text.empty()) break;
        std::size_t length = 0;
        while (length < text.size() && unicode_space_prefix(text.substr(length)) == 0) ++length;
        // Words past the third are counted but not stored: "a b c d" ends with a count of 4 and is
        // refused below, not cut to three.
        if (count < std::size(words)) words[count] = text.substr(0, length);
        ++count;
        text.remove_prefix(length);
    }
    if (count != std::size(words)) return fail(std::string(kPhraseNotThreeWords));
    for (std::string_view word : words) {
        // Goes byte by byte, so a letter outside ASCII fails on its first UTF-8 byte. The
        // lower-casing below relies on this check, as setting bit 0x20 is right for ASCII letters
        // only: 'A' 0x41 becomes 'a' 0x61.
        for (char c : word) {
            if (!is_ascii_letter(c)) return fail(std::string(kPhraseWordsNotLetters));
        }
    }
    SecretString phrase;
    for (std::size_t i = 0; i < std::size(words); ++i) {
        if (i > 0) phrase.push_back(' ');
        for (char c : words[i]) phrase.push_back(static_cast<char>(c | 0x20));  // ASCII letter to lower case
    }
    return phrase;
}

Result<KdfSalt> parse_kdf(const KdfRecord& record) {
    if (record.schema != kKdfSchema || record.algorithm != kKdfAlgorithm) {
        return fail(std::string(kKdfNotThisInstaller));
    }
    // A record with other parameters is refused, not followed, because derive_long_term_key uses
    // the constants whatever the record says.
    if (record.m_kib != kKdfMemoryKib || record.t != kKdfPasses || record.p != kKdfLanes) {
        return fail(std::string(kKdfParametersNotThisInstaller));
    }
    KdfSalt salt{};
    // The decoder's own error text is dropped; each decoding failure is reported as the same salt
    // error.
    if (!base64_decode_to(record.salt_b64, salt)) return fail(std::string(kKdfSaltCorrupt));
    return salt;
}

Result<Key32> derive_long_term_key(std::string_view phrase,
                                   std::span<const std::uint8_t, kKdfSaltSize> salt) {
    // Returns 1 when libsodium is already initialised, so only a negative result is a failure and
    // repeated calls are fine.
    if (::sodium_init() < 0) return fail(std::string(kKeyDerivationFailed));
    Key32 key;
    // The memory limit is in bytes: 65536 KiB * 1024 = 67108864. The lane count is not passed
    // because crypto_pwhash always uses one. Changing the passes, the memory or the algorithm
    // gives another key for the same phrase, and what was sealed under the old one no longer
    // opens.
    if (::crypto_pwhash(key.expose_mut().data(), key.size(), phrase.data(), phrase.size(), salt.data(),
                        kKdfPasses, std::size_t{kKdfMemoryKib} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return fail(std::string(kKeyDerivationFailed));
    }
    return key;
}

}  // namespace zvm::install
