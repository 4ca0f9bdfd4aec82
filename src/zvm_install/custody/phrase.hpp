// The founder's three-word long-term phrase and the key derived from it.
//
// The long-term store's key is never kept anywhere: it is derived on every open from a phrase the
// user types, with Argon2id (RFC 9106, version 0x13, 64 MiB, 3 passes, 1 lane, 32-byte tag) over the
// phrase and the 16-byte salt of kdf.json in the long-term root:
//
//   {"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"<16 bytes>",
//    "m_kib":65536,"t":3,"p":1}
//
// All six members are required (others are ignored); the parameters in the file are only compared
// with the fixed ones, never used. The tool that creates the long-term store writes the file.
//
// A phrase, once normalised, is three words of lower-case ASCII letters joined by single spaces.
// Every copy of typed text is wiped when released; the caller wipes the phrase it gets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kPhraseCanceled = "long-term phrase was canceled";
inline constexpr std::string_view kPhraseUnreadable = "long-term phrase could not be read";
inline constexpr std::string_view kPhraseNeedsTerminal = "long-term phrase needs a terminal";
inline constexpr std::string_view kPhraseNotThreeWords = "long-term phrase must be exactly three words";
inline constexpr std::string_view kPhraseWordsNotLetters = "long-term phrase words must be letters";
inline constexpr std::string_view kKdfNotThisInstaller = "long-term persist KDF is not this installer";
inline constexpr std::string_view kKdfParametersNotThisInstaller =
    "long-term persist KDF parameters are not this installer";
inline constexpr std::string_view kKdfSaltCorrupt = "long-term persist KDF salt is corrupt";
inline constexpr std::string_view kKeyDerivationFailed = "long-term persist key derivation failed";

// The prompt the release tools ask with.
inline constexpr std::string_view kLongTermPhrasePrompt = "Enter the three-word long-term phrase.";
// The dialog's title, and the prompt of the terminal fallback (written to standard error).
inline constexpr std::string_view kPhraseDialogTitle = "Zorvanmire long-term phrase";
inline constexpr std::string_view kPhraseTerminalPrompt = "long-term phrase: ";

inline constexpr std::string_view kKdfSchema = "zvm.founder-long-term.kdf.v1";
inline constexpr std::string_view kKdfAlgorithm = "argon2id";
inline constexpr std::uint32_t kKdfMemoryKib = 65536;
inline constexpr std::uint32_t kKdfPasses = 3;
inline constexpr std::uint32_t kKdfLanes = 1;
inline constexpr std::size_t kKdfSaltSize = 16;

using KdfSalt = std::array<std::uint8_t, kKdfSaltSize>;

// The content of kdf.json, as read (nothing checked but the JSON types).
struct KdfRecord {
    std::string schema;
    std::string algorithm;
    std::string salt_b64;
    std::uint32_t m_kib = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;

    // Members with other names are ignored, also when they repeat. Errors (descriptive JSON reader
    // texts): not a JSON object, one of the six members missing or named twice, a string that is not
    // a string, a number that is not an unsigned 32-bit integer.
    [[nodiscard]] static Result<KdfRecord> parse(std::string_view json);
};

// Asks for the phrase: first in a dialog (`osascript` with a hidden-answer "display dialog" showing
// `prompt`), and where no dialog can be shown, on the terminal of standard input with echo off
// (prompt kPhraseTerminalPrompt on standard error). The terminal's settings are restored on every
// path that changed them, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process meanwhile
// (where those signals have their default action). Blocks until the user answers; not for concurrent
// use with another reader of standard input.
// Errors: kPhraseCanceled (Cancel, or OK with an empty answer; no terminal fallback then),
// kPhraseNeedsTerminal, kPhraseUnreadable, and those of normalize.
[[nodiscard]] Result<SecretString> read_phrase(std::string_view prompt);

// Three words of ASCII letters, separated by Unicode white space of any length and surrounded by any,
// to lower case joined by single spaces. Errors: kPhraseNotThreeWords, kPhraseWordsNotLetters.
[[nodiscard]] Result<SecretString> normalize(std::string_view text);

// Checks the record against this installer's derivation, in this order: schema and algorithm, the
// three parameters, the salt. Errors: kKdfNotThisInstaller, kKdfParametersNotThisInstaller,
// kKdfSaltCorrupt (not canonical Base64, or not 16 bytes).
[[nodiscard]] Result<KdfSalt> parse_kdf(const KdfRecord& record);

// Argon2id v1.3 with 65536 KiB, 3 passes, 1 lane, no secret and no associated data, 32-byte tag,
// over the phrase's bytes exactly as given. Errors: kKeyDerivationFailed (also when the memory
// cannot be had).
[[nodiscard]] Result<Key32> derive_long_term_key(std::string_view phrase,
                                                 std::span<const std::uint8_t, kKdfSaltSize> salt);

}  // namespace zvm::install
