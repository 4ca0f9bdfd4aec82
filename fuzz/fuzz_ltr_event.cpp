// The event decoder against the general JSON reader: not JSON means "corrupt LTR event"; JSON without
// a string "kind" naming a known event means "unsupported LTR event"; otherwise the record is read
// from the general reader's value (the later of two equal members counts), or is corrupt when a
// member is missing or of another type. Whatever decodes is written back to JSON that decodes again
// to the same record. The general reader takes a NUL byte for the end of the text; the event reader
// refuses every text holding one (JSON has no place for it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "check.hpp"
#include "zvm_install/persist/events.hpp"

using namespace zvm::install;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto decoded = decode_ltr_payload(bytes);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = parse_json(text);
    if (!value || text.find('\0') != std::string_view::npos) {
        FUZZ_CHECK(!decoded && decoded.error() == kCorruptLtrEvent);
        return 0;
    }
    const Json* kind = value->is_object() && value->contains("kind") ? &(*value)["kind"] : nullptr;
    const bool known =
        kind != nullptr && kind->is_string() &&
        (*kind == kPersistBlobKind || *kind == kConnectorNoiseKind || *kind == kThirdPartySecretKind);
    if (!known) {
        FUZZ_CHECK(!decoded && decoded.error() == kUnsupportedLtrEvent);
        return 0;
    }
    const auto reader = *JsonObjectReader::view(*value);
    if (*kind == kPersistBlobKind) {
        auto id = reader.string("blob_id");
        auto blob_class = reader.string("class");
        auto url = reader.string("url");
        auto encrypted = reader.boolean("encrypted");
        auto sha = reader.string("sha256");
        if (!id || !blob_class || !url || !encrypted || !sha) {
            FUZZ_CHECK(!decoded && decoded.error() == kCorruptLtrEvent);
            return 0;
        }
        FUZZ_CHECK(decoded.has_value());
        const BlobRecord& record = std::get<BlobRecord>(*decoded);
        FUZZ_CHECK(record == (BlobRecord{*id, *blob_class, *url, *encrypted, *sha}));
        const auto again = decode_ltr_payload(serialize_ltr_payload(record)->expose());
        FUZZ_CHECK(again && std::get<BlobRecord>(*again) == record);
        return 0;
    }
    auto label = reader.string("label");
    auto secret = reader.string("value");
    if (!label || !secret) {
        FUZZ_CHECK(!decoded && decoded.error() == kCorruptLtrEvent);
        return 0;
    }
    FUZZ_CHECK(decoded.has_value());
    const SecretEvent& event = std::get<SecretEvent>(*decoded);
    FUZZ_CHECK(event.label == *label && event.value.expose() == *secret);
    FUZZ_CHECK(secret_kind_text(event.kind) == kind->get<std::string>());
    const auto again = decode_ltr_payload(serialize_ltr_payload(event)->expose());
    FUZZ_CHECK(again && std::get<SecretEvent>(*again).value.expose() == *secret);
    return 0;
}
