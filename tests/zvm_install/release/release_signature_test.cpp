/*
 * Checks the signing half of a release manifest: the exact text that gets signed, the Ed25519 keys
 * that sign it, and the check an installer makes with a public key. A seed in hex becomes a
 * SigningKey, the key signs the output of message(), and check_manifest() rebuilds that text from
 * the manifest's own fields before verifying. Fixed seeds and signatures anchor the results
 * outside this code, so a change to the signed layout shows up as a mismatch. The rejection cases
 * start from one good manifest and alter it in a single respect.
 */
#include "zvm_install/release/release_signature.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "support/release_signing.hpp"
#include "zvm_install/foundation/crypto.hpp"

namespace zvm::install::release_signature {
namespace {

using test::kOtherReleaseSeedHex;
using test::kReleaseArchiveSha256;
using test::kReleaseArtifact;
using test::kReleasePublicKeyHex;
using test::kReleaseSeedHex;
using test::kReleaseSignature;
using test::release_signing_key;

// The release's signature without a version (computed as the shared vectors were).
constexpr std::string_view kSignatureWithoutVersion =
    "a2LmcIFIDw9wSMKOLJU5Z7JfKwCMOUtzYFs4tMlnVg3RclBnwMgoTDiMKE5AI9OPKVE9MRla8Ws3+gYxnMSVBA==";

PublicKey public_key_of(std::string_view hex) {
    PublicKey key{};
    const auto bytes = hex_decode(hex);
    EXPECT_TRUE(bytes && bytes->size() == key.size());
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Schema and artifact are fixed to the values the shared signature was made over, so a case built
// here differs from the signed release only in the digest, version or signature it passes.
release_site::ReleaseManifest manifest(std::string_view sha256, std::optional<std::string> version,
                                       std::optional<std::string> signature) {
    release_site::ReleaseManifest m;
    m.schema = "zvm.platform.release.v1";
    m.artifact = std::string(kReleaseArtifact);
    m.sha256 = std::string(sha256);
    m.version = std::move(version);
    m.signature = std::move(signature);
    return m;
}

TEST(ReleaseSignature, TheMessageIsTheContextArtifactDigestAndVersionOnLines) {
    EXPECT_EQ(message("a.zip", "ab", "1.2.3"), "zvm.platform.release.v1\na.zip\nab\n1.2.3");
    // The line break before the version is written even when the version is empty, so the text
    // ends in a newline.
    EXPECT_EQ(message("a.zip", "ab", ""), "zvm.platform.release.v1\na.zip\nab\n");
    // A manifest's digest as remake compares it: trimmed, lower case; no version is "".
    EXPECT_EQ(manifest_message(manifest(" CC9C340301AD4BA5E54AA24B442FF938D1ED84F7F32C4C5A73773C58AF37BD1B\n",
                                        std::nullopt, std::nullopt)),
              "zvm.platform.release.v1\nzvm-basic-connector-macos-arm64.zip\n"
              "cc9c340301ad4ba5e54aa24b442ff938d1ed84f7f32c4c5a73773c58af37bd1b\n");
}

TEST(ReleaseSignature, TheFirstTestVectorOfRfc8032) {
    const SigningKey key =
        release_signing_key("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    EXPECT_EQ(base::hex_encode(key.public_key()),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Ed25519 signing uses no randomness, so the same seed and message give the same 64 bytes and
    // can be compared with a literal. sign() returns them as Base64, hence the decoding before the
    // hex comparison.
    const std::string signature = key.sign("");
    EXPECT_EQ(
        base::hex_encode(*base::base64_decode(signature)),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd"
        "25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(verify(key.public_key(), "", signature));
}

TEST(ReleaseSignature, SignsReleasesAsAnIndependentImplementationDoes) {
    const SigningKey key = release_signing_key(kReleaseSeedHex);
    EXPECT_EQ(base::hex_encode(key.public_key()), kReleasePublicKeyHex);
    // The digest here is already trimmed and in lower case. message() gets it as is, while
    // check_manifest() below takes it from a manifest.
    EXPECT_EQ(key.sign(message(kReleaseArtifact, kReleaseArchiveSha256, "0.1.0")), kReleaseSignature);
    EXPECT_EQ(key.sign(message(kReleaseArtifact, kReleaseArchiveSha256, "")), kSignatureWithoutVersion);
    EXPECT_TRUE(check_manifest(manifest(kReleaseArchiveSha256, "0.1.0", std::string(kReleaseSignature)),
                               public_key_of(kReleasePublicKeyHex)));
    EXPECT_TRUE(
        check_manifest(manifest(kReleaseArchiveSha256, std::nullopt, std::string(kSignatureWithoutVersion)),
                       public_key_of(kReleasePublicKeyHex)));
    // An empty version and none are the same message.
    EXPECT_TRUE(check_manifest(manifest(kReleaseArchiveSha256, "", std::string(kSignatureWithoutVersion)),
                               public_key_of(kReleasePublicKeyHex)));
}

TEST(ReleaseSignature, EveryChangeToTheManifestOrTheSignatureFailsTheCheck) {
    const PublicKey key = public_key_of(kReleasePublicKeyHex);
    const std::string good(kReleaseSignature);
    // A well-formed signature over exactly the right message; only the key differs.
    const std::string other_key_signature =
        release_signing_key(kOtherReleaseSeedHex)
            .sign(message(kReleaseArtifact, kReleaseArchiveSha256, "0.1.0"));
    std::string flipped = good;
    // Picks a different letter whatever stood there, and the text stays valid Base64. Character 10
    // carries bits 60 to 65 of the signature, so bytes 7 and 8 are the ones touched; the failure
    // has to come from verifying, not from decoding.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    // Has the length and alphabet of a SHA-256 digest, so only its value is wrong.
    const std::string another_digest(64, 'a');

    struct Case {
        const char* what;
        release_site::ReleaseManifest manifest;
    };
    std::vector<Case> cases;
    cases.push_back({"another digest", manifest(another_digest, "0.1.0", good)});
    cases.push_back({"another version", manifest(kReleaseArchiveSha256, "0.1.1", good)});
    // Without a version the rebuilt message ends after the digest's line break, while the
    // signature covers a message ending in 0.1.0.
    cases.push_back({"the version removed", manifest(kReleaseArchiveSha256, std::nullopt, good)});
    cases.push_back({"no signature", manifest(kReleaseArchiveSha256, "0.1.0", std::nullopt)});
    cases.push_back({"an empty signature", manifest(kReleaseArchiveSha256, "0.1.0", "")});
    cases.push_back(
        {"another key's signature", manifest(kReleaseArchiveSha256, "0.1.0", other_key_signature)});
    cases.push_back({"one character changed", manifest(kReleaseArchiveSha256, "0.1.0", flipped)});
    cases.push_back({"not Base64", manifest(kReleaseArchiveSha256, "0.1.0", "not a signature!")});
    // 64 bytes encode to 88 characters ending in "==". Cutting those two leaves the data complete,
    // yet the text is refused: one signature has one accepted spelling.
    cases.push_back({"Base64 without padding",
                     manifest(kReleaseArchiveSha256, "0.1.0", good.substr(0, good.size() - 2))});
    // The digest is trimmed before use, the signature is not.
    cases.push_back({"white space around it", manifest(kReleaseArchiveSha256, "0.1.0", " " + good + "\n")});
    // The 128 hex digits are also Base64 letters and decode to 96 bytes, so the length has to be
    // checked after decoding.
    cases.push_back({"hex instead of Base64",
                     manifest(kReleaseArchiveSha256, "0.1.0", base::hex_encode(*base::base64_decode(good)))});
    cases.push_back({"63 bytes", manifest(kReleaseArchiveSha256, "0.1.0", [&] {
                         auto bytes = *base::base64_decode(good);
                         bytes.pop_back();
                         return base::base64_encode(bytes);
                     }())});
    // 65 bytes also encode to 88 characters, the same as a real signature, and the first 64 bytes
    // are the good signature. Only the decoded length gives it away.
    cases.push_back({"65 bytes", manifest(kReleaseArchiveSha256, "0.1.0", [&] {
                         auto bytes = *base::base64_decode(good);
                         bytes.push_back(0);
                         return base::base64_encode(bytes);
                     }())});
    // manifest() sets the artifact itself, so it is replaced afterwards.
    cases.push_back({"another artifact", [&] {
                         auto m = manifest(kReleaseArchiveSha256, "0.1.0", good);
                         m.artifact = "other.zip";
                         return m;
                     }()});
    for (const Case& c : cases) {
        const auto checked = check_manifest(c.manifest, key);
        ASSERT_FALSE(checked) << c.what;
        // The text is the same for a missing, malformed or wrong signature; a new kind of failure
        // has to report it too.
        EXPECT_EQ(checked.error(), "release manifest signature is not valid") << c.what;
    }
    // The same manifest under another key.
    EXPECT_FALSE(check_manifest(manifest(kReleaseArchiveSha256, "0.1.0", good),
                                release_signing_key(kOtherReleaseSeedHex).public_key()));
}

TEST(ReleaseSignature, GeneratedKeysDifferAndSignForTheirPublicKey) {
    auto first = SigningKey::generate();
    auto second = SigningKey::generate();
    // Generating a key can fail, and both results are dereferenced below, so the test stops here
    // if either is empty.
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->public_key(), second->public_key());
    EXPECT_FALSE(first->seed() == second->seed());
    const std::string signature = first->sign("release");
    EXPECT_TRUE(verify(first->public_key(), "release", signature));
    EXPECT_FALSE(verify(second->public_key(), "release", signature));
    // The public key follows from the seed alone.
    EXPECT_EQ(release_signing_key(base::hex_encode(first->seed().expose())).public_key(),
              first->public_key());
}

}  // namespace
}  // namespace zvm::install::release_signature
