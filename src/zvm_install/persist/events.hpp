// The events that LTR frames carry: the plaintext of every frame's ciphertext is the compact JSON of
// one of these records, members in the order below.
//
//   SecretEvent  {"kind":"connector-noise"|"third-party-secret","label":"...","value":"..."}
//   BlobRecord   {"kind":"persist-blob","blob_id":"<UUIDv7>","class":"bytes"|"feature",
//                 "url":"file:///...","encrypted":false,"sha256":"<64 hex>"}
//
// Reading ignores unknown members; a missing member or one of the wrong type is an error. When a
// member appears twice the later one counts. Secret values are decoded straight into wiped buffers:
// no copy of a value is left behind in freed memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kCorruptLtrEvent = "corrupt LTR event";
inline constexpr std::string_view kUnsupportedLtrEvent = "unsupported LTR event";
// A secret value that is not UTF-8 cannot be written as JSON. (The general writer's message would
// quote one of its bytes.)
inline constexpr std::string_view kSecretValueNotUtf8 = "secret value is not valid UTF-8";

inline constexpr std::string_view kConnectorNoiseKind = "connector-noise";
inline constexpr std::string_view kThirdPartySecretKind = "third-party-secret";
inline constexpr std::string_view kPersistBlobKind = "persist-blob";

inline constexpr std::string_view kBlobClassBytes = "bytes";
inline constexpr std::string_view kBlobClassFeature = "feature";

enum class SecretKind { connector_noise, third_party_secret };

// A secret carried by the log. The value is wiped when the event is dropped.
struct SecretEvent {
    SecretKind kind = SecretKind::third_party_secret;
    std::string label;
    SecretString value;
};

// The announcement of one stored blob (its kind is always "persist-blob"). `sha256` is the digest
// of the plaintext bytes, also for an encrypted blob. `blob_class` is "bytes" or "feature" when
// written; reading keeps whatever text the log holds.
struct BlobRecord {
    std::string blob_id;
    std::string blob_class;
    std::string url;
    bool encrypted = false;
    std::string sha256;

    friend bool operator==(const BlobRecord&, const BlobRecord&) = default;
};

using LtrPayload = std::variant<SecretEvent, BlobRecord>;

[[nodiscard]] std::string_view secret_kind_text(SecretKind kind) noexcept;

// The compact JSON of an event, in a wiped buffer.
// Errors: kSecretValueNotUtf8; the JSON writer's text for another member that is not valid UTF-8.
[[nodiscard]] Result<SecretBytes> serialize_ltr_payload(const SecretEvent& event);
[[nodiscard]] Result<SecretBytes> serialize_ltr_payload(const BlobRecord& record);

// Reads the plaintext of a frame: one JSON value whose string member "kind" chooses the record.
// Errors: kCorruptLtrEvent (not JSON, or not fitting its record); kUnsupportedLtrEvent (no "kind",
// "kind" not a string, or a kind other than the three above).
[[nodiscard]] Result<LtrPayload> decode_ltr_payload(std::span<const std::uint8_t> bytes);

}  // namespace zvm::install
