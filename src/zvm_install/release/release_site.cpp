/*
 * Maps a release to its place on the site and turns manifest JSON into checked values. A
 * ReleaseManifest returned by parse has the expected schema and an artifact that is a single file
 * name, while sha256 and version are passed on as written. The sha256 text is therefore judged
 * only when digest_matches compares it with a computed digest. with_signature edits the JSON
 * itself and checks neither schema nor artifact.
 */
#include "zvm_install/release/release_site.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/unicode_space.hpp"

namespace zvm::install::release_site {
namespace {

using base::fail;
using base::Result;

// The range test ignores the locale and is defined for negative char values, which std::tolower is
// not.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The artifact becomes a file name in the staging folder: it must not reach outside it.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // count as below 0x20 and get the name refused.
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

std::string manifest_error(std::string_view text) {
    return std::string(kManifestErrorPrefix) + std::string(text);
}

}  // namespace

std::string release_path(const std::optional<std::string>& version) {
    if (!version) return std::string(kCurrentReleasePath);
    return std::string(kNamedReleasePathPrefix) + *version;
}

std::string base_url(std::string_view host) {
    return "https://" + std::string(host);
}

Result<ReleaseManifest> ReleaseManifest::parse(std::string_view json) {
    auto reader = base::JsonObjectReader::parse(json);
    if (!reader) return fail(manifest_error(reader.error()));
    ReleaseManifest manifest;
    auto schema = reader->string("schema");
    if (!schema) return fail(manifest_error(schema.error()));
    manifest.schema = std::move(*schema);
    auto artifact = reader->string("artifact");
    if (!artifact) return fail(manifest_error(artifact.error()));
    manifest.artifact = std::move(*artifact);
    auto sha256 = reader->string("sha256");
    if (!sha256) return fail(manifest_error(sha256.error()));
    manifest.sha256 = std::move(*sha256);
    auto version = reader->optional_string("version");
    if (!version) return fail(manifest_error(version.error()));
    manifest.version = std::move(*version);
    // Unlike with version, an error here is dropped: the field stays empty, and check_manifest
    // then refuses the manifest where a key is in use.
    if (auto signature = reader->optional_string("signature")) manifest.signature = std::move(*signature);

    // The schema is judged after the members are read, so a manifest of another schema that also
    // lacks sha256 reports the missing member.
    if (manifest.schema != kManifestSchema) return fail(std::string(kManifestSchemaNotThisInstaller));
    if (!is_plain_file_name(manifest.artifact)) return fail(manifest_error(kArtifactNotAFileName));
    return manifest;
}

Result<std::string> with_signature(std::string_view json, std::string_view signature) {
    auto reader = base::JsonObjectReader::parse(json);
    if (!reader) return fail(manifest_error(reader.error()));
    base::Json manifest = reader->json();
    manifest["signature"] = std::string(signature);
    std::string text = TRY(base::dump_pretty(manifest));
    text.push_back('\n');
    return text;
}

bool digest_matches(std::string_view computed, std::string_view manifest_sha256) {
    const std::string_view expected = base::trim_unicode_space(manifest_sha256);
    // The length test has to come first, because this form of std::equal reads as many characters
    // from expected as computed has.
    return computed.size() == expected.size() &&
           std::equal(computed.begin(), computed.end(), expected.begin(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

}  // namespace zvm::install::release_site
