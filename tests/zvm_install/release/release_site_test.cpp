/*
 * Checks how release paths are built and how a release manifest is read, compared and given a
 * signature. ReleaseManifest::parse turns JSON text into fields or an error, and the tests flatten
 * that result into one string so both outcomes compare with a literal. Parsing keeps the digest as
 * written; trimming and letter case are left to digest_matches. with_signature works on the JSON
 * text instead and returns it rewritten, with the other members kept in their order.
 */
#include "zvm_install/release/release_site.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace zvm::install::release_site {
namespace {

// A missing version prints as "(none)", so it can be told from an empty one, which would leave
// nothing after the last bar.
std::string parsed_or_error(std::string_view json) {
    const auto manifest = ReleaseManifest::parse(json);
    if (!manifest) return "error: " + manifest.error();
    return manifest->schema + "|" + manifest->artifact + "|" + manifest->sha256 + "|" +
           manifest->version.value_or("(none)");
}

TEST(ReleaseSite, ReleasePathsWithAndWithoutVersion) {
    // Without a version the file name starts with "zvm-" and has no suffix; with one, that prefix
    // is gone and "-" plus the version follows.
    EXPECT_EQ(release_path(std::nullopt), "releases/platform/zvm-basic-connector-macos-arm64");
    EXPECT_EQ(release_path("1.2.3"), "releases/platform/basic-connector-macos-arm64-1.2.3");
    // The version goes in unchanged: a space is not escaped, and an empty version still leaves its
    // dash.
    EXPECT_EQ(release_path("Beta 2"), "releases/platform/basic-connector-macos-arm64-Beta 2");
    EXPECT_EQ(release_path(""), "releases/platform/basic-connector-macos-arm64-");
    EXPECT_EQ(base_url("localhost:8443"), "https://localhost:8443");
}

TEST(ReleaseManifest, ReadsTheFourMembersAndToleratesOthers) {
    // The \n in the raw string is a JSON escape, so the parsed digest ends in a real line break.
    // It comes back untrimmed and still in upper case.
    EXPECT_EQ(parsed_or_error(R"({"schema":"zvm.platform.release.v1","artifact":"a.zip","sha256":"AB\n",
                                  "version":"1.0.0","notes":"x"})"),
              "zvm.platform.release.v1|a.zip|AB\n|1.0.0");
    EXPECT_EQ(parsed_or_error(R"({"schema":"zvm.platform.release.v1","artifact":"a.zip","sha256":"ab"})"),
              "zvm.platform.release.v1|a.zip|ab|(none)");
}

TEST(ReleaseManifest, ErrorsInOrder) {
    // The rows pin which error is reported and its exact text. The v2 row has two faults, a
    // foreign schema and an artifact that is no file name, and the schema is the one reported. The
    // schema must match exactly: a capital V or a leading space is enough to refuse it.
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "error: release manifest: "},
        {"[]", "error: release manifest: JSON value is not an object"},
        {R"({"artifact":"a.zip","sha256":"ab"})", "error: release manifest: missing member \"schema\""},
        {R"({"schema":"zvm.platform.release.v1","sha256":"ab"})",
         "error: release manifest: missing member \"artifact\""},
        {R"({"schema":"zvm.platform.release.v1","artifact":"a.zip"})",
         "error: release manifest: missing member \"sha256\""},
        {R"({"schema":"zvm.platform.release.v1","artifact":"a.zip","sha256":7})",
         "error: release manifest: member \"sha256\" is not a string"},
        {R"({"schema":"zvm.platform.release.v1","artifact":"a.zip","sha256":"ab","version":1})",
         "error: release manifest: member \"version\" is not a string"},
        {R"({"schema":"zvm.platform.release.V1","artifact":"a.zip","sha256":"ab"})",
         "error: release manifest schema is not this installer"},
        {R"({"schema":"zvm.platform.release.v2","artifact":"../../x","sha256":"ab"})",
         "error: release manifest schema is not this installer"},
        {R"({"schema":" zvm.platform.release.v1","artifact":"a.zip","sha256":"ab"})",
         "error: release manifest schema is not this installer"},
    };
    for (const auto& [json, expected] : cases) {
        const std::string got = parsed_or_error(json);
        // What follows the prefix for broken JSON is the parser's own wording, so this row only
        // asks that the prefix stands at the start and that some detail comes after it.
        if (std::string_view(expected) == "error: release manifest: ") {
            EXPECT_EQ(got.rfind(expected, 0), 0u) << json << " -> " << got;
            EXPECT_GT(got.size(), std::string_view(expected).size()) << json;
        } else {
            EXPECT_EQ(got, expected) << json;
        }
    }
}

TEST(ReleaseManifest, AnArtifactMustBeAPlainFileName) {
    for (const char* artifact :
         {"", ".", "..", "../x.zip", "a/b.zip", "/etc/passwd", "a\\b.zip", "a\nb.zip"}) {
        // dump() quotes and escapes the name. Pasted in raw, the backslash or line break would
        // make the JSON itself invalid, and the test would see a parse error instead of the file
        // name rule.
        const std::string json = R"({"schema":"zvm.platform.release.v1","sha256":"ab","artifact":)" +
                                 base::Json(artifact).dump() + "}";
        EXPECT_EQ(parsed_or_error(json), "error: release manifest: member \"artifact\" is not a file name")
            << artifact;
    }
    // Only the exact names "." and ".." are refused as such; a longer name may begin with two dots
    // and contain a space.
    EXPECT_EQ(parsed_or_error(R"({"schema":"zvm.platform.release.v1","sha256":"ab","artifact":"..a b.zip"})"),
              "zvm.platform.release.v1|..a b.zip|ab|(none)");
}

TEST(ReleaseManifest, DigestsCompareTrimmedIgnoringLetterCase) {
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(digest_matches(digest, digest));
    EXPECT_TRUE(digest_matches(digest, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n"));
    EXPECT_TRUE(digest_matches(digest, "  " + digest + "\t\r\n"));
    // 63 digits, then 65: neither a suffix nor a prefix of the other digest counts as a match.
    EXPECT_FALSE(digest_matches(digest, digest.substr(1)));
    EXPECT_FALSE(digest_matches(digest, digest + "0"));
    EXPECT_FALSE(digest_matches(digest, "1" + digest.substr(1)));
    // Trimming touches the ends only, so a space in the middle still makes the digests differ.
    EXPECT_FALSE(digest_matches(digest, digest.substr(0, 32) + " " + digest.substr(32)));
    EXPECT_FALSE(digest_matches(digest, ""));
}

TEST(ReleaseManifest, TheSignatureIsOptionalAndAnythingButTextCountsAsNone) {
    // Reads the signature alone. A wrong type must not become an error here, unlike the version,
    // where a number fails the whole parse.
    const auto signature_of = [](std::string_view json) {
        const auto manifest = ReleaseManifest::parse(json);
        if (!manifest) return "error: " + manifest.error();
        return manifest->signature.value_or("(none)");
    };
    EXPECT_EQ(signature_of(R"({"schema":"zvm.platform.release.v1","artifact":"a.zip","sha256":"ab",
                               "signature":"c2ln"})"),
              "c2ln");
    EXPECT_EQ(signature_of(R"({"schema":"zvm.platform.release.v1","artifact":"a.zip","sha256":"ab"})"),
              "(none)");
    // Readers that do not check signatures read such a manifest as before.
    for (const char* value : {"5", "null", "[\"c2ln\"]", "{}"}) {
        // Each value is valid JSON but not a string; even an array holding a string counts as no
        // signature.
        EXPECT_EQ(signature_of(std::string(R"({"schema":"zvm.platform.release.v1","artifact":"a.zip",)") +
                               R"("sha256":"ab","signature":)" + value + "}"),
                  "(none)")
            << value;
    }
}

TEST(ReleaseManifest, WithSignatureKeepsEveryMemberInOrder) {
    // with_signature does not check that the input is a complete manifest: the second input below
    // has schema "s" and no artifact or digest, and is still rewritten.
    const auto signed_or_error = [](std::string_view json, std::string_view signature) {
        const auto text = with_signature(json, signature);
        return text ? *text : "error: " + text.error();
    };
    // As the packaging script writes it.
    const std::string written =
        "{\n"
        "  \"schema\": \"zvm.platform.release.v1\",\n"
        "  \"artifact\": \"zvm-basic-connector-macos-arm64.zip\",\n"
        "  \"sha256\": \"cc9c340301ad4ba5e54aa24b442ff938d1ed84f7f32c4c5a73773c58af37bd1b\",\n"
        "  \"version\": \"0.1.0\"\n"
        "}\n";
    // The new member goes last, so the version line gains a comma. Indent of two spaces and the
    // final line break match the input, which leaves the other lines byte for byte as they were.
    EXPECT_EQ(signed_or_error(written, "c2ln"),
              "{\n"
              "  \"schema\": \"zvm.platform.release.v1\",\n"
              "  \"artifact\": \"zvm-basic-connector-macos-arm64.zip\",\n"
              "  \"sha256\": \"cc9c340301ad4ba5e54aa24b442ff938d1ed84f7f32c4c5a73773c58af37bd1b\",\n"
              "  \"version\": \"0.1.0\",\n"
              "  \"signature\": \"c2ln\"\n"
              "}\n");
    // Signing again replaces the signature where it stands; other members stay.
    EXPECT_EQ(signed_or_error(R"({"signature":"old","schema":"s","notes":[1]})", "new"),
              "{\n  \"signature\": \"new\",\n  \"schema\": \"s\",\n  \"notes\": [\n    1\n  ]\n}\n");
    EXPECT_EQ(signed_or_error("[]", "x"), "error: release manifest: JSON value is not an object");
    // Only the prefix is compared, because the rest is the JSON parser's wording.
    EXPECT_EQ(signed_or_error("{", "x").rfind("error: release manifest: ", 0), 0u);
}

}  // namespace
}  // namespace zvm::install::release_site
