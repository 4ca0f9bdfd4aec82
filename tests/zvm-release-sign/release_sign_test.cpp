// zvm-release-sign, run as the real program under a temporary HOME: signing a manifest with a key
// from the environment or from a long-term store made by the test, making a key pair, and its
// refusals. Signatures are compared with ones computed outside this code base (Python's
// "cryptography" package); Ed25519 signatures are deterministic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "support/environment.hpp"
#include "support/fake_program.hpp"
#include "support/long_term_store.hpp"
#include "support/release_signing.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// ZVM_BUILD_ROOT is a macro the build must define. The tests start the executable found there, so
// it has to be built before they run.
const fs::path kSign = fs::path(ZVM_BUILD_ROOT) / "zvm-release-sign";
using test::kReleaseArchive;
using test::kReleaseArchiveSha256;
using test::kReleaseArtifact;
using test::kReleasePublicKeyHex;
using test::kReleaseSeedHex;
using test::kReleaseSignature;

// The manifest as the packaging script writes it.
std::string manifest_text(std::string_view sha256 = kReleaseArchiveSha256) {
    // Layout matters here, not only content: the first test compares the signed file byte for byte
    // with this text plus one more member. Keep the two-space indent, the member order and the
    // final newline in step with that test. Passing another `sha256` gives a well-formed manifest
    // that does not fit the archive.
    return "{\n  \"schema\": \"zvm.platform.release.v1\",\n  \"artifact\": \"" +
           std::string(kReleaseArtifact) + "\",\n  \"sha256\": \"" + std::string(sha256) +
           "\",\n  \"version\": \"0.1.0\"\n}\n";
}

std::string upper(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Whether the seed shows anywhere in `text`, in either letter case.
bool holds_seed(const std::string& text) {
    // Finds the seed written wholly as in the constant or wholly in upper case; a mix of both
    // cases would not be found.
    return text.find(kReleaseSeedHex) != std::string::npos ||
           text.find(upper(kReleaseSeedHex)) != std::string::npos;
}

// Gives each test its own HOME and a release directory with a matching manifest and archive, so a
// test only has to supply the key. The members are initialised in the order they are declared and
// several are built from earlier ones (dir_, then release_, then manifest_; bin_ before path_), so
// that order must stay.
class ReleaseSign : public testing::Test {
protected:
    ReleaseSign() {
        fs::create_directories(release_);
        test::write_file_or_fail(manifest_, manifest_text());
        test::write_file_or_fail(release_ / kReleaseArtifact, kReleaseArchive);
        // Sets the mode outright, so that the later check for 0644 does not depend on the umask or
        // on the helper that wrote the file.
        fs::permissions(manifest_, static_cast<fs::perms>(0644), fs::perm_options::replace);
        // A key in the developer's or build machine's own environment must not reach the program,
        // or the tests of the long-term store would never get as far as the store.
        environment_.unset("ZVM_RELEASE_SIGNING_KEY");
    }

    // Passes only the manifest's path; the key has to reach the program through environment_ or
    // the store under HOME. The exit status is not checked here, so a caller must look at it.
    test::ProgramOutput sign() { return test::run_program(kSign, {manifest_.string()}); }

    test::ScopedHome home_;
    test::TempDir dir_;
    const fs::path release_ = dir_ / "dist/platform/zvm-basic-connector-macos-arm64";
    const fs::path manifest_ = release_ / "manifest.json";
    const fs::path bin_ = dir_ / "bin";
    const fs::path calls_ = dir_ / "calls.txt";
    test::ScopedPath path_{bin_};
    test::ScopedEnvironment environment_;
};

TEST_F(ReleaseSign, SignsWithTheKeyFromTheEnvironmentAndKeepsTheManifest) {
    // The blank before and the line feed after the key show that surrounding white space is
    // dropped before the 64 digits are counted.
    environment_.set("ZVM_RELEASE_SIGNING_KEY", " " + std::string(kReleaseSeedHex) + "\n");
    const auto run = sign();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "signature=written\npublic_key=" + std::string(kReleasePublicKeyHex) + "\n");
    // Compares the whole text, not the parsed JSON: the signature has to become the last member,
    // with the old members, their order and the indentation kept.
    EXPECT_EQ(test::read_file_or_fail(manifest_),
              "{\n  \"schema\": \"zvm.platform.release.v1\",\n  \"artifact\": \"" +
                  std::string(kReleaseArtifact) + "\",\n  \"sha256\": \"" +
                  std::string(kReleaseArchiveSha256) + "\",\n  \"version\": \"0.1.0\",\n  \"signature\": \"" +
                  std::string(kReleaseSignature) + "\"\n}\n");
    EXPECT_EQ(test::mode_of(manifest_), 0644u);  // the published manifest stays readable
    EXPECT_FALSE(fs::exists(release_ / "manifest.json.tmp"));
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 0);

    // Signing again gives the same manifest: the signature is replaced, not added twice.
    const auto again = sign();
    EXPECT_EQ(again.status, 0) << again.err;
    // Five members are schema, artifact, sha256, version and signature. A second signature member
    // would not be caught by the lookup on the next line alone.
    EXPECT_EQ(base::Json::parse(test::read_file_or_fail(manifest_)).size(), 5u);
    EXPECT_EQ(base::Json::parse(test::read_file_or_fail(manifest_)).at("signature"), kReleaseSignature);

    // An upper-case key is the same key.
    environment_.set("ZVM_RELEASE_SIGNING_KEY", upper(kReleaseSeedHex));
    EXPECT_EQ(sign().out, "signature=written\npublic_key=" + std::string(kReleasePublicKeyHex) + "\n");
}

TEST_F(ReleaseSign, WithoutTheVariableTheKeyComesFromTheLongTermStore) {
    // The store lies under the temporary HOME, where the program looks for it once the variable is
    // unset.
    test::make_long_term_store(test::founder_long_term_root(home_.path()),
                               {{"release.signing_key", std::string(kReleaseSeedHex)}});
    test::fake_phrase_dialog(bin_, calls_);
    const auto run = sign();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "signature=written\npublic_key=" + std::string(kReleasePublicKeyHex) + "\n");
    EXPECT_EQ(base::Json::parse(test::read_file_or_fail(manifest_)).at("signature"), kReleaseSignature);
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 1);
    // Standard output and standard error are joined, so one search covers everything the program
    // printed.
    EXPECT_FALSE(holds_seed(run.out + run.err));
}

TEST_F(ReleaseSign, RefusalsLeaveTheManifestAsItWas) {
    // All cases share this store with its malformed key. Only the case with no variable and a
    // matching archive gets as far as reading it, hence its one dialog.
    test::make_long_term_store(test::founder_long_term_root(home_.path()),
                               {{"release.signing_key", "not a key"}});
    test::fake_phrase_dialog(bin_, calls_);
    struct Case {
        const char* what;
        std::string key;  // the variable's value; empty: unset
        std::string manifest;
        std::string archive;
        std::string error;
        int dialogs;  // how often the phrase was asked for
    };
    // The right length and valid hex digits, so the refusal comes from comparing digests and not
    // from the digest's form.
    const std::string other_digest(64, 'a');
    // Each case spoils one thing. Dropping the seed's first digit leaves 63; putting "z" in its
    // place gives 64 characters again, so there the digit check must refuse, not the length check.
    // The mismatch case without a key expects no dialog, which shows that the archive is checked
    // before the phrase is asked for.
    const std::vector<Case> cases = {
        {"a key of 63 digits", std::string(kReleaseSeedHex.substr(1)), manifest_text(),
         std::string(kReleaseArchive), "ZVM_RELEASE_SIGNING_KEY is not 64 hex characters", 0},
        {"a key that is not hex", "z" + std::string(kReleaseSeedHex.substr(1)), manifest_text(),
         std::string(kReleaseArchive), "ZVM_RELEASE_SIGNING_KEY is not 64 hex characters", 0},
        {"a stored key that is not one", "", manifest_text(), std::string(kReleaseArchive),
         "release.signing_key is not 64 hex characters", 1},
        {"an archive that is not the manifest's", std::string(kReleaseSeedHex), manifest_text(other_digest),
         std::string(kReleaseArchive),
         "archive sha256 mismatch (got " + std::string(kReleaseArchiveSha256) + ", expected " + other_digest +
             ")",
         0},
        {"the same without a key: the phrase is not asked for", "", manifest_text(other_digest),
         std::string(kReleaseArchive),
         "archive sha256 mismatch (got " + std::string(kReleaseArchiveSha256) + ", expected " + other_digest +
             ")",
         0},
        {"no archive", std::string(kReleaseSeedHex), manifest_text(), "",
         (release_ / kReleaseArtifact).string() + ": No such file or directory", 0},
        {"another schema", std::string(kReleaseSeedHex),
         R"({"schema":"zvm.platform.release.v2","artifact":"a.zip","sha256":"ab"})",
         std::string(kReleaseArchive), "release manifest schema is not this installer", 0},
    };
    for (const Case& c : cases) {
        // Dialog calls are counted from this file, so a call left over from the case before would
        // be added to this one.
        fs::remove(calls_);
        if (c.key.empty())
            environment_.unset("ZVM_RELEASE_SIGNING_KEY");
        else
            environment_.set("ZVM_RELEASE_SIGNING_KEY", c.key);
        test::write_file_or_fail(manifest_, c.manifest);
        // Removed first, because the case with an empty `archive` needs the file to be absent and
        // an earlier case has written it.
        fs::remove(release_ / kReleaseArtifact);
        if (!c.archive.empty()) test::write_file_or_fail(release_ / kReleaseArtifact, c.archive);
        const auto run = sign();
        EXPECT_EQ(run.err, "zvm-release-sign: " + c.error + "\n") << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(test::read_file_or_fail(manifest_), c.manifest) << c.what;
        EXPECT_EQ(test::phrase_dialog_calls(calls_), c.dialogs) << c.what;
    }

    // The last case left the seed in the variable. Without it, the missing manifest must still be
    // the error reported, not the bad key in the store.
    environment_.unset("ZVM_RELEASE_SIGNING_KEY");
    const auto missing = test::run_program(kSign, {(dir_ / "absent.json").string()});
    EXPECT_EQ(missing.err,
              "zvm-release-sign: " + (dir_ / "absent.json").string() + ": No such file or directory\n");
    EXPECT_EQ(missing.status, 1);
}

TEST_F(ReleaseSign, AStoreWithoutTheKeySaysSo) {
    // The store opens with the phrase and holds a secret, but under another label. This is a
    // different refusal from the malformed key above and has its own message.
    test::make_long_term_store(test::founder_long_term_root(home_.path()), {{"bunny.api_key", "x"}});
    test::fake_phrase_dialog(bin_, calls_);
    const auto run = sign();
    EXPECT_EQ(run.err, "zvm-release-sign: release.signing_key is missing from long-term persist\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(test::read_file_or_fail(manifest_), manifest_text());
}

TEST_F(ReleaseSign, GenerateMakesAFreshKeyPairThatSigns) {
    const auto first = test::run_program(kSign, {"--generate"});
    const auto second = test::run_program(kSign, {"--generate"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // The two labels with their line feeds take 25 characters and the two 64-digit values 128, so
    // 153 in all. Being an ASSERT, it also keeps the substr calls below within the text.
    ASSERT_EQ(first.out.size(), std::string("signing_key=\npublic_key=\n").size() + 128) << first.out;
    ASSERT_EQ(first.out.rfind("signing_key=", 0), 0u);
    const std::string seed = first.out.substr(12, 64);
    // The public key starts at 88: 12 for "signing_key=", 64 digits, 1 line feed and 11 for
    // "public_key=".
    const std::string public_key = first.out.substr(12 + 64 + 1 + 11, 64);
    EXPECT_EQ(first.out, "signing_key=" + seed + "\npublic_key=" + public_key + "\n");
    EXPECT_TRUE(
        std::all_of(seed.begin(), seed.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    // Two runs must differ, which a fixed or repeated seed would fail.
    EXPECT_NE(second.out, first.out);

    // The printed key signs, and its public key is the one printed.
    environment_.set("ZVM_RELEASE_SIGNING_KEY", seed);
    const auto run = sign();
    EXPECT_EQ(run.out, "signature=written\npublic_key=" + public_key + "\n") << run.err;
}

// Help that was asked for goes to standard output with status 0. Wrong arguments get the same text
// on standard error with status 2, which sets them apart from the refusals above with their status
// 1.
TEST_F(ReleaseSign, UsageAndExitStatus) {
    const auto help = test::run_program(kSign, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    const std::string usage =
        "Usage:\n"
        "  zvm-release-sign MANIFEST     sign a release manifest.json (the archive it names lies beside it)\n"
        "  zvm-release-sign --generate   print a new signing key and its public key\n"
        "  zvm-release-sign --help\n"
        "\n"
        "The signing key (64 hex digits) comes from the environment variable ZVM_RELEASE_SIGNING_KEY,\n"
        "or else from the long-term store under release.signing_key after asking for the long-term\n"
        "phrase. It is never taken from the command line.\n";
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(test::run_program(kSign, {"-h"}).out, usage);
    // The first entry is a call with no arguments at all. The "--key" entry passes a valid seed
    // and must still be refused as wrong usage.
    const std::vector<std::vector<std::string>> wrong = {{},
                                                         {"--key", std::string(kReleaseSeedHex)},
                                                         {manifest_.string(), "extra"},
                                                         {"--generate", "x"},
                                                         {"-x"}};
    for (const auto& args : wrong) {
        const auto run = test::run_program(kSign, args);
        EXPECT_EQ(run.status, 2) << args.size();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, usage);
    }
    // One of the wrong calls names the real manifest before its extra argument; it must not have
    // been signed.
    EXPECT_EQ(test::read_file_or_fail(manifest_), manifest_text());
}

}  // namespace
}  // namespace zvm::install
