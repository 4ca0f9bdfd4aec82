/*
 * Tests the way from a typed phrase to the long-term key: normalising the text, checking the key
 * derivation record, deriving the key with Argon2id, and asking the user. The dialog tests put a
 * shell script named osascript on PATH and take standard input from /dev/null, so falling back to
 * the terminal ends in a known error. The terminal tests run read_phrase in a forked child on a
 * pseudo-terminal while the test types on the other side. Results are turned into strings, errors
 * with a prefix, so that tables can compare both kinds.
 */
#include "zvm_install/custody/phrase.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "os/process.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// A normalised phrase holds only letters and spaces, so the colon in the prefix keeps an error
// from ever passing for a phrase.
std::string phrase_or_error(const Result<SecretString>& phrase) {
    return phrase ? std::string(phrase->expose()) : "error: " + phrase.error();
}

// The prefix must stay the same as the one in phrase_or_error and salt_or_error, which produce the
// strings this is compared with.
std::string error_text(std::string_view message) {
    return "error: " + std::string(message);
}

// --- normalize -----------------------------------------------------------------------------------

TEST(Normalize, ThreeWordsToLowerCaseWithSingleSpaces) {
    // Covers leading, trailing and repeated white space, every ASCII white space character and
    // some Unicode ones. Words of one letter are accepted: only the number of words and their
    // characters count.
    const std::pair<std::string_view, std::string_view> table[] = {
        {"amber harbor lantern", "amber harbor lantern"},
        {"  Amber  HARBOR lanTern \n", "amber harbor lantern"},
        {"\tamber\r\nharbor\vlantern\f", "amber harbor lantern"},
        // Unicode white space separates words too: NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEL.
        {"amber\u00a0harbor\u3000lantern\u0085", "amber harbor lantern"},
        {"a b c", "a b c"},
        {"ZZ YY XX", "zz yy xx"},
    };
    for (const auto& [typed, normalised] : table) {
        EXPECT_EQ(phrase_or_error(normalize(typed)), normalised) << typed;
    }
}

TEST(Normalize, RejectsOtherWordCountsFirstThenNonLetters) {
    // "amber harbor lantern7 x" breaks both rules, with four words and a digit, and must report
    // the word count. The lone byte \xff is not valid UTF-8 but still counts as a word, so that
    // row fails on its letters instead.
    const std::pair<std::string_view, std::string_view> table[] = {
        {"", kPhraseNotThreeWords},
        {" \n\t ", kPhraseNotThreeWords},
        {"amber harbor", kPhraseNotThreeWords},
        {"amber harbor lantern ember", kPhraseNotThreeWords},
        {"amber-harbor lantern", kPhraseNotThreeWords},  // two words, one with a hyphen
        {"amber harbor lantern7 x", kPhraseNotThreeWords},
        {"amber harbor lantern7", kPhraseWordsNotLetters},
        {"amber harbor-x lantern", kPhraseWordsNotLetters},
        {"amber harbor o'clock", kPhraseWordsNotLetters},
        {"amber caf\u00e9 lantern", kPhraseWordsNotLetters},
        {"amber \xff lantern", kPhraseWordsNotLetters},
        {"amber harbor lantern\u200b", kPhraseWordsNotLetters},  // ZERO WIDTH SPACE is not white space
        {"1 2 3", kPhraseWordsNotLetters},
    };
    for (const auto& [typed, error] : table) {
        EXPECT_EQ(phrase_or_error(normalize(typed)), error_text(error)) << typed;
    }
}

// --- kdf.json ------------------------------------------------------------------------------------

constexpr std::string_view kSalt16 = "AAECAwQFBgcICQoLDA0ODw==";  // bytes 0..15

// The strings are inserted without escaping. The caller can therefore pass JSON escapes: a salt
// ending in \\n in the C++ source reaches the parser as the escape \n and becomes a real line feed
// in the parsed value.
std::string kdf_json(std::string_view schema, std::string_view algorithm, std::string_view salt,
                     std::uint32_t m_kib, std::uint32_t t, std::uint32_t p) {
    return R"({"schema":")" + std::string(schema) + R"(","algorithm":")" + std::string(algorithm) +
           R"(","salt_b64":")" + std::string(salt) + R"(","m_kib":)" + std::to_string(m_kib) + R"(,"t":)" +
           std::to_string(t) + R"(,"p":)" + std::to_string(p) + "}";
}

// Keeps the two stages apart: "corrupt: " when the JSON is not a record, "error: " when parse_kdf
// refuses a record that did parse. A table row that expects the second cannot pass because of the
// first.
std::string salt_or_error(std::string_view json) {
    auto record = KdfRecord::parse(json);
    if (!record) return "corrupt: " + record.error();
    auto salt = parse_kdf(*record);
    if (!salt) return "error: " + salt.error();
    return hex_encode(*salt);
}

TEST(ParseKdf, AcceptsThisInstallersRecordAndReturnsTheSalt) {
    const std::string good = kdf_json(kKdfSchema, "argon2id", kSalt16, 65536, 3, 1);
    EXPECT_EQ(salt_or_error(good), "000102030405060708090a0b0c0d0e0f");
    // Other members are ignored, wherever they stand, also when they repeat.
    EXPECT_EQ(
        salt_or_error(R"({"note":"x","schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id",)"
                      R"("salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":65536,"t":3,"p":1,"extra":[1,{}]})"),
        "000102030405060708090a0b0c0d0e0f");
    // The repeated "note" and the repeated "a" inside "extra" are accepted, while a repeated
    // member of the record itself is refused in the KdfRecord test below.
    EXPECT_EQ(salt_or_error(R"({"note":"x","schema":"zvm.founder-long-term.kdf.v1","note":"y","algorithm":)"
                            R"("argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":65536,"t":3,"p":1,)"
                            R"("extra":{"a":1,"a":2},"note":[]})"),
              "000102030405060708090a0b0c0d0e0f");
}

TEST(ParseKdf, ChecksSchemaAndAlgorithmThenParametersThenSalt) {
    // Rows with several faults fix the order of the checks: "other" with a bad salt and wrong
    // parameters reports only the schema. Among the salts, "Dw==" and "Dx==" differ in bits that
    // carry no data: w is 110000 and x is 110001, and a final character before "==" uses only its
    // top two bits. The decoder must refuse the second, although a lax one would return the same
    // 16 bytes.
    const std::pair<std::string, std::string_view> table[] = {
        {kdf_json("zvm.founder-long-term.kdf.v2", "argon2id", kSalt16, 65536, 3, 1), kKdfNotThisInstaller},
        {kdf_json("", "argon2id", kSalt16, 65536, 3, 1), kKdfNotThisInstaller},
        {kdf_json(kKdfSchema, "Argon2id", kSalt16, 65536, 3, 1), kKdfNotThisInstaller},
        {kdf_json(kKdfSchema, "argon2i", kSalt16, 65536, 3, 1), kKdfNotThisInstaller},
        {kdf_json(kKdfSchema, "argon2id ", kSalt16, 65536, 3, 1), kKdfNotThisInstaller},
        {kdf_json(kKdfSchema, "argon2ID", kSalt16, 65536, 3, 1), kKdfNotThisInstaller},
        // The schema is tested before the parameters and the salt.
        {kdf_json("other", "argon2id", "bad", 32768, 2, 2), kKdfNotThisInstaller},
        {kdf_json(kKdfSchema, "argon2id", kSalt16, 32768, 3, 1), kKdfParametersNotThisInstaller},
        {kdf_json(kKdfSchema, "argon2id", kSalt16, 65536, 3, 2), kKdfParametersNotThisInstaller},
        {kdf_json(kKdfSchema, "argon2id", kSalt16, 65536, 4, 1), kKdfParametersNotThisInstaller},
        {kdf_json(kKdfSchema, "argon2id", kSalt16, 65536, 0, 0), kKdfParametersNotThisInstaller},
        // The parameters are tested before the salt.
        {kdf_json(kKdfSchema, "argon2id", "bad", 65536, 3, 2), kKdfParametersNotThisInstaller},
        {kdf_json(kKdfSchema, "argon2id", "AAECAwQFBgcICQoLDA0O", 65536, 3, 1), kKdfSaltCorrupt},  // 15 bytes
        {kdf_json(kKdfSchema, "argon2id", "AAECAwQFBgcICQoLDA0ODxA=", 65536, 3, 1), kKdfSaltCorrupt},  // 17
        {kdf_json(kKdfSchema, "argon2id", "", 65536, 3, 1), kKdfSaltCorrupt},
        {kdf_json(kKdfSchema, "argon2id", "AAECAwQFBgcICQoLDA0ODw", 65536, 3, 1),
         kKdfSaltCorrupt},  // no padding
        {kdf_json(kKdfSchema, "argon2id", "AAECAwQFBgcICQoLDA0ODx==", 65536, 3, 1), kKdfSaltCorrupt},  // bits
        {kdf_json(kKdfSchema, "argon2id", "AAECAwQFBgcICQoLDA0OD*==", 65536, 3, 1), kKdfSaltCorrupt},
        {kdf_json(kKdfSchema, "argon2id", "AAECAwQFBgcICQoLDA0ODw==\\n", 65536, 3, 1), kKdfSaltCorrupt},
    };
    for (const auto& [json, error] : table) {
        EXPECT_EQ(salt_or_error(json), error_text(error)) << json;
    }
}

TEST(KdfRecord, MissingDuplicatedOrMistypedMembersAreNotARecord) {
    // The numbers must be written as unsigned 32-bit integers: 65536.0 is refused despite its
    // whole value, -3 for its sign, and 4294967296 because it is 2^32, one more than the type can
    // hold. A quoted number is refused as well.
    const std::string_view table[] = {
        "",
        "[]",
        "not json",
        R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":65536,"t":3})",
        R"({"algorithm":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":65536,"t":3,"p":1})",
        R"({"schema":"zvm.founder-long-term.kdf.v1","schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":65536,"t":3,"p":1})",
        R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":65536,"t":3,"p":1,"p":1})",
        R"({"schema":1,"algorithm":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":65536,"t":3,"p":1})",
        R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":null,"m_kib":65536,"t":3,"p":1})",
        R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":"65536","t":3,"p":1})",
        R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":65536.0,"t":3,"p":1})",
        R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":65536,"t":-3,"p":1})",
        R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","m_kib":4294967296,"t":3,"p":1})",
    };
    for (std::string_view json : table) EXPECT_FALSE(KdfRecord::parse(json)) << json;
}

// --- derivation ----------------------------------------------------------------------------------

// Computed with the reference implementation's command-line tool (Debian package argon2):
//   echo -n "amber harbor lantern" | argon2 zvmsaltzvmsalt16 -id -t 3 -m 16 -p 1 -l 32 -r
constexpr std::string_view kKnownPhrase = "amber harbor lantern";
// Sixteen ASCII characters, used directly as the sixteen salt bytes without any decoding.
constexpr std::string_view kKnownSalt = "zvmsaltzvmsalt16";
// 64 hex digits for the 32 bytes that "-l 32" asks for.
constexpr std::string_view kKnownKey = "de073c0bd859a30060129645122381f9f4be111cb2107df92e1f1e2d11b7e830";

// The salt must be exactly kKdfSaltSize bytes long: the span has a fixed extent and takes that
// many bytes from the start of the text. The phrase goes in as it is, without normalize.
std::string derive_hex(std::string_view phrase, std::string_view salt) {
    EXPECT_EQ(salt.size(), kKdfSaltSize);
    auto key = derive_long_term_key(
        phrase, std::span<const std::uint8_t, kKdfSaltSize>(byte_view(salt).data(), kKdfSaltSize));
    return key ? hex_encode(key->expose()) : "error: " + key.error();
}

TEST(DeriveLongTermKey, MatchesTheReferenceArgon2Tool) {
    EXPECT_EQ(derive_hex(kKnownPhrase, kKnownSalt), kKnownKey);

    // And for another phrase and salt, against the tool run now (when it is installed).
    constexpr std::string_view phrase = "quiet copper meadow";
    constexpr std::string_view salt = "0123456789abcdef";
    os::Command command;
    command.program = "argon2";
    // The tool's -m is a power of two, so 16 means 2^16 = 65536 KiB, the same memory as m_kib in
    // the record; -t 3 and -p 1 match it too. The salt is given as text, and -r prints only the
    // hex digits.
    command.arguments = {std::string(salt), "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-r"};
    // The phrase goes to standard input without a line feed, which the tool would otherwise hash
    // as part of the password.
    command.input = byte_view(phrase);
    auto reference = os::run(command);
    // Only the comparison with the tool is skipped; the known answer above has been checked by
    // then. A tool that starts but fails is a test failure, not a skip.
    if (!reference) GTEST_SKIP() << "argon2 is not installed: " << reference.error().text();
    ASSERT_TRUE(reference->succeeded()) << reference->standard_error.expose_text();
    // The tool ends its hex digits with a line feed, which derive_hex does not add.
    EXPECT_EQ(derive_hex(phrase, salt) + "\n", reference->standard_output.expose_text());
}

TEST(DeriveLongTermKey, EveryInputBitMatters) {
    const std::string base = derive_hex(kKnownPhrase, kKnownSalt);
    // One changed letter in the phrase, then one changed digit in the salt, must each give another
    // key. An empty phrase still derives a full 32-byte key, since the rule of three words belongs
    // to normalize and not to the derivation.
    EXPECT_NE(derive_hex("amber harbor lanterm", kKnownSalt), base);
    EXPECT_NE(derive_hex(kKnownPhrase, "zvmsaltzvmsalt17"), base);
    EXPECT_NE(derive_hex("", kKnownSalt), base);
    EXPECT_EQ(derive_hex("", kKnownSalt).size(), 64u);
}

// --- read_phrase: the dialog ---------------------------------------------------------------------

// Points a descriptor at another file for the life of the object.
class RedirectFd {
public:
    // Duplicates the target before overwriting it, because dup2 closes what the target referred
    // to. The replacement still belongs to the caller, who closes it after this object has gone.
    RedirectFd(int target, int replacement) : target_(target), saved_(::dup(target)) {
        EXPECT_GE(saved_, 0);
        EXPECT_EQ(::dup2(replacement, target), target);
    }
    // Puts the saved file back before closing the duplicate; the other way round there would be
    // nothing left to restore from.
    ~RedirectFd() {
        ::dup2(saved_, target_);
        ::close(saved_);
    }
    // A copy would restore the target a second time and close a descriptor number that may by then
    // belong to another file.
    RedirectFd(const RedirectFd&) = delete;
    RedirectFd& operator=(const RedirectFd&) = delete;

private:
    int target_;
    int saved_;
};

// read_phrase with standard input from /dev/null (never a terminal) and standard error into a file.
struct PhraseRun {
    std::string phrase_or_error;
    std::string standard_error;
};

// `scratch` must be an existing directory; stderr.txt in it is truncated on every call, so
// standard_error holds only this run's output.
PhraseRun read_phrase_without_terminal(const fs::path& scratch,
                                       std::string_view prompt = kLongTermPhrasePrompt) {
    const fs::path err_path = scratch / "stderr.txt";
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    PhraseRun result;
    {
        // The inner block ends both redirections before the file is read, so whatever the test
        // framework prints afterwards goes to the real standard error.
        RedirectFd in(STDIN_FILENO, null_fd);
        RedirectFd err(STDERR_FILENO, err_fd);
        result.phrase_or_error = phrase_or_error(read_phrase(prompt));
    }
    ::close(null_fd);
    ::close(err_fd);
    result.standard_error = test::read_file_or_fail(err_path);
    return result;
}

class PhraseDialog : public testing::Test {
protected:
    // An osascript that records its arguments and answers as `body` says.
    void fake_osascript(std::string_view body) {
        // Writes one argument per line and overwrites args.txt on every run, so the file shows the
        // latest call only. The recording comes before `body`, because a body may exit or kill the
        // shell.
        std::string script =
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir_ / "args.txt").string() + "'\n";
        script += body;
        test::write_script(bin_, "osascript", script);
    }

    test::TempDir dir_;
    const fs::path bin_ = dir_ / "bin";
    // A member only for its effect: it creates the directory after bin_ has its value and before
    // path_ uses it. Moving it changes that order.
    const bool made_ = fs::create_directories(bin_);
    test::ScopedPath path_{bin_};
};

// The expected text shows two arguments, "-e" and the whole AppleScript as one, and it breaks on
// any change in quoting or button order. Nothing may reach standard error, as the dialog gave an
// answer and no terminal prompt is due.
TEST_F(PhraseDialog, RunsTheHiddenAnswerDialogExactly) {
    fake_osascript("printf 'button returned:OK, text returned:amber harbor lantern\\n'");
    const PhraseRun run = read_phrase_without_terminal(dir_.path(), "Enter the three-word long-term phrase.");
    EXPECT_EQ(run.phrase_or_error, "amber harbor lantern");
    EXPECT_EQ(run.standard_error, "");
    EXPECT_EQ(
        test::read_file_or_fail(dir_ / "args.txt"),
        "-e\n"
        "display dialog \"Enter the three-word long-term phrase.\" default answer \"\" with hidden answer "
        "buttons {\"Cancel\", \"OK\"} default button \"OK\" with title \"Zorvanmire long-term phrase\"\n");
}

TEST_F(PhraseDialog, AnswersInEitherOrderAreNormalised) {
    // The answer runs from the first "text returned:" up to ", button returned:" or, as in the
    // last row, to the end of the output. In the third row the later "other words here" is
    // therefore ignored. Blanks around the answer fall away when it is normalised.
    const std::string_view outputs[] = {
        "button returned:OK, text returned:Amber  Harbor LANTERN\n",
        "text returned:  amber harbor lantern , button returned:OK\n",
        "text returned:amber harbor lantern, button returned:OK, text returned:other words here\n",
        "noise before text returned:amber\tharbor lantern",
    };
    for (std::string_view output : outputs) {
        // The answer goes through a file and cat, so that neither the shell nor printf can change
        // its characters.
        test::write_file_or_fail(dir_ / "answer.txt", output);
        fake_osascript("cat '" + (dir_ / "answer.txt").string() + "'");
        EXPECT_EQ(read_phrase_without_terminal(dir_.path()).phrase_or_error, "amber harbor lantern")
            << output;
    }
}

// An answer that breaks the phrase rules is final: the error is the phrase's own, not the one that
// the terminal fallback would give with /dev/null as input. The second answer starts its last word
// with the digit 1.
TEST_F(PhraseDialog, AnswersThatAreNotAPhraseFailAsPhrases) {
    fake_osascript("printf 'button returned:OK, text returned:amber harbor\\n'");
    EXPECT_EQ(read_phrase_without_terminal(dir_.path()).phrase_or_error, error_text(kPhraseNotThreeWords));
    fake_osascript("printf 'button returned:OK, text returned:amber harbor 1antern\\n'");
    EXPECT_EQ(read_phrase_without_terminal(dir_.path()).phrase_or_error, error_text(kPhraseWordsNotLetters));
}

TEST_F(PhraseDialog, CancelEndsWithoutATerminalPrompt) {
    // Cancelling is recognised by the message or by the number -128: the first body has both, the
    // next two have one each. The empty standard error shows that no terminal prompt followed and
    // that osascript's own message was not passed on.
    const std::string_view bodies[] = {
        "echo '0:1: execution error: User canceled. (-128)' >&2; exit 1",
        "echo 'User canceled' >&2; exit 1",
        "echo 'error (-128)' >&2; exit 1",
        // OK with an empty (or blank) answer counts as Cancel.
        "printf 'button returned:OK, text returned:\\n'",
        "printf 'text returned: \\t , button returned:OK\\n'",
    };
    for (std::string_view body : bodies) {
        fake_osascript(body);
        const PhraseRun run = read_phrase_without_terminal(dir_.path());
        EXPECT_EQ(run.phrase_or_error, error_text(kPhraseCanceled)) << body;
        EXPECT_EQ(run.standard_error, "") << body;
    }
}

TEST_F(PhraseDialog, NoUsableDialogFallsBackToTheTerminal) {
    // What these have in common is that they give neither an answer nor a sign of cancelling:
    // another error number, success without answer text, no output at all, and death by a signal.
    // Each must lead to the prompt on standard error, then to an error because /dev/null is no
    // terminal.
    const std::string_view bodies[] = {
        "echo 'execution error: no user interaction allowed (-1713)' >&2; exit 1",
        "printf 'button returned:OK\\n'",  // succeeded, but no answer in the output
        "exit 0",
        "kill -KILL $$",
    };
    for (std::string_view body : bodies) {
        fake_osascript(body);
        const PhraseRun run = read_phrase_without_terminal(dir_.path());
        EXPECT_EQ(run.phrase_or_error, error_text(kPhraseNeedsTerminal)) << body;
        EXPECT_EQ(run.standard_error, kPhraseTerminalPrompt) << body;
    }
}

TEST(PhraseWithoutDialog, NoOsascriptMeansTheTerminal) {
    test::TempDir empty;
    // With Mode::only the search path is nothing but the empty directory, so a real osascript on
    // macOS cannot be found and open a dialog during the test.
    test::ScopedPath path(empty.path(), test::ScopedPath::Mode::only);
    const PhraseRun run = read_phrase_without_terminal(empty.path());
    EXPECT_EQ(run.phrase_or_error, error_text(kPhraseNeedsTerminal));
    EXPECT_EQ(run.standard_error, kPhraseTerminalPrompt);
}

TEST(PhraseWithoutDialog, APromptThatCannotBeWrittenFailsToRead) {
    test::TempDir empty;
    test::ScopedPath path(empty.path(), test::ScopedPath::Mode::only);
    // A descriptor opened for reading only makes every write fail, even on /dev/null, so the
    // prompt cannot be shown. Standard input is left alone here, and the expected error is the
    // unreadable one, not the missing terminal.
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::string answer;
    {
        RedirectFd err(STDERR_FILENO, read_only);
        // Stored and compared only after the block, when standard error works again and a failure
        // can be reported.
        answer = phrase_or_error(read_phrase(kLongTermPhrasePrompt));
    }
    ::close(read_only);
    EXPECT_EQ(answer, error_text(kPhraseUnreadable));
}

// --- read_phrase: the terminal -------------------------------------------------------------------

// A pseudo-terminal whose slave side is the standard input and standard error of a child process
// running read_phrase (with no osascript on PATH). The test plays the user on the master side.
class PhraseTerminal : public testing::Test {
protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        // The slave side cannot be opened until grantpt and unlockpt have been called on the
        // master, in this order.
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        // The test keeps its own slave descriptor open for the whole run, so it can still ask for
        // the echo setting after the child has ended, and the terminal does not hang up at that
        // moment.
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
        int fds[2];
        // The child returns its answer through this pipe and not the terminal, so screen_ holds
        // only what a user would see. The parent closes its write end after the fork; otherwise
        // the reading loop in answer() would never reach the end of the pipe.
        ASSERT_TRUE(zvm::base::make_close_on_exec_pipe(fds));
        result_read_ = fds[0];

        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::setsid();
            ::dup2(slave_, STDIN_FILENO);
            ::dup2(slave_, STDERR_FILENO);
            ::setenv("PATH", empty_.path().c_str(), 1);
            // By now the child has its own session, so it has no controlling terminal, and its
            // PATH holds only the empty directory. It leaves through _exit, which skips the exit
            // handlers and buffered output it inherited from the test program.
            const std::string answer = phrase_or_error(read_phrase(kLongTermPhrasePrompt));
            (void)!::write(fds[1], answer.data(), answer.size());
            ::_exit(0);
        }
        ::close(fds[1]);
    }

    void TearDown() override {
        // After a failed assertion the child may still be waiting for keys, so it is killed and
        // collected. Once answer() has waited for it, its process number may belong to another
        // process and must not be signalled, hence reaped_.
        if (child_ > 0 && !reaped_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        // Googletest runs TearDown even if SetUp stopped at an assertion, so some descriptors may
        // still be -1.
        for (int fd : {master_, slave_, result_read_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // What the child has written to the terminal so far, read until `until` appears or `timeout`.
    std::string read_terminal(std::string_view until,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // One deadline for the whole call: each round polls only for the time that is left, so
        // output arriving in small pieces cannot stretch the wait. screen_ is kept between calls,
        // so text read earlier is part of the result, and `until` may already be there. On timeout
        // the caller gets what has arrived, without an error.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen_.find(until) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{master_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            screen_.append(buffer, static_cast<std::size_t>(n));
        }
        return screen_;
    }

    // The settings belong to the terminal and not to a descriptor, so the test sees through its
    // own slave_ what the child has changed.
    bool echo_on() const {
        termios settings{};
        EXPECT_EQ(::tcgetattr(slave_, &settings), 0);
        return (settings.c_lflag & ECHO) != 0;
    }

    // Waits until the child has switched echo off (it does so right after its prompt).
    bool wait_for_echo_off() const {
        // 2000 rounds of 10 ms are about 20 seconds, the same limit as in read_terminal. Tests
        // must wait here before typing, as keys sent while echo is on would appear on the screen.
        for (int i = 0; i < 2000; ++i) {
            if (!echo_on()) return true;
            ::usleep(10'000);
        }
        return false;
    }

    void type(std::string_view keys) const {
        // An ASSERT in a helper returns only from the helper; the test that called type() goes on
        // after a failed write.
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // The child's answer, after it has ended; and how it ended.
    std::string answer(int* wait_status = nullptr) {
        std::string text;
        char buffer[256];
        ssize_t n;
        // Reads until the child's end of the pipe closes, which happens when it exits or is
        // killed, and only then waits for it. A child ended by a signal before it could write
        // gives an empty text.
        while ((n = ::read(result_read_, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(child_, &status, 0);
        reaped_ = true;
        if (wait_status != nullptr) *wait_status = status;
        return text;
    }

    test::TempDir empty_;
    int master_ = -1;
    int slave_ = -1;
    int result_read_ = -1;
    pid_t child_ = -1;
    bool reaped_ = false;
    // Everything read from the master so far, across calls of read_terminal.
    std::string screen_;
};

TEST_F(PhraseTerminal, EchoIsOffWhileTypingAndRestoredAfter) {
    ASSERT_TRUE(echo_on());
    EXPECT_NE(read_terminal(kPhraseTerminalPrompt).find(kPhraseTerminalPrompt), std::string::npos);
    ASSERT_TRUE(wait_for_echo_off());
    type("Amber  harbor LANTERN\n");
    EXPECT_EQ(answer(), "amber harbor lantern");
    EXPECT_TRUE(echo_on());
    // The terminal showed the prompt and the line feed written after the answer, never the answer.
    EXPECT_EQ(read_terminal("\n", std::chrono::milliseconds(500)), "long-term phrase: \r\n");
}

TEST_F(PhraseTerminal, EchoIsRestoredWhenTheAnswerIsRejected) {
    read_terminal(kPhraseTerminalPrompt);
    ASSERT_TRUE(wait_for_echo_off());
    type("only two\n");
    EXPECT_EQ(answer(), error_text(kPhraseNotThreeWords));
    EXPECT_TRUE(echo_on());
}

TEST_F(PhraseTerminal, EchoIsRestoredAtEndOfInput) {
    read_terminal(kPhraseTerminalPrompt);
    ASSERT_TRUE(wait_for_echo_off());
    // The end-of-input character is taken from the terminal's own settings. Sent at the start of a
    // line it makes the child's read return nothing, and this empty answer is reported as not
    // three words, whereas an empty dialog answer counts as cancelled.
    termios settings{};
    ASSERT_EQ(::tcgetattr(slave_, &settings), 0);
    type(std::string(1, static_cast<char>(settings.c_cc[VEOF])));
    EXPECT_EQ(answer(), error_text(kPhraseNotThreeWords));
    EXPECT_TRUE(echo_on());
}

class PhraseTerminalSignal : public PhraseTerminal, public testing::WithParamInterface<int> {};

TEST_P(PhraseTerminalSignal, EchoIsRestoredWhenTheSignalEndsTheProcess) {
    read_terminal(kPhraseTerminalPrompt);
    ASSERT_TRUE(wait_for_echo_off());
    ASSERT_EQ(::kill(child_, GetParam()), 0);
    // The child must really die of the signal after restoring echo: WIFSIGNALED would be false if
    // a handler simply exited. The empty answer shows that read_phrase did not return.
    int status = 0;
    EXPECT_EQ(answer(&status), "");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_TRUE(echo_on());
}

// The parameters are signals a process can catch. SIGKILL could not be added, since no code of the
// process runs after it to restore echo.
INSTANTIATE_TEST_SUITE_P(TerminatingSignals, PhraseTerminalSignal, testing::Values(SIGINT, SIGTERM, SIGHUP));

}  // namespace
}  // namespace zvm::install
