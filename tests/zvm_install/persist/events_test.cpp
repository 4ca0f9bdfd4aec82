/*
 * Checks how log payloads are turned into JSON and back. Text goes through decode into
 * decode_ltr_payload, which yields a variant holding a blob record or a secret event, or else one
 * of two errors, unsupported or corrupt. The writing tests compare the output of
 * serialize_ltr_payload byte for byte with expected JSON and then decode it again, so a change to
 * one side alone shows up. Text that is not UTF-8 is refused on writing.
 */
#include "zvm_install/persist/events.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace zvm::install {
namespace {

// The view carries its own length, so empty text and text with a NUL byte inside reach the decoder
// whole.
Result<LtrPayload> decode(std::string_view text) {
    return decode_ltr_payload(byte_view(text));
}

// The sha256 of two characters decodes as it stands: the decoder takes the digest as text and does
// not check its length.
constexpr std::string_view kBlobJson =
    R"({"kind":"persist-blob","blob_id":"0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b","class":"feature",)"
    R"("url":"file:///tmp/blobs/0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b","encrypted":true,"sha256":"ab"})";

TEST(DecodeLtrPayload, ReadsBothRecords) {
    auto blob = decode(kBlobJson);
    ASSERT_TRUE(blob) << blob.error();
    const BlobRecord& record = std::get<BlobRecord>(*blob);
    EXPECT_EQ(record.blob_id, "0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b");
    EXPECT_EQ(record.blob_class, "feature");
    EXPECT_EQ(record.url, "file:///tmp/blobs/0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b");
    EXPECT_TRUE(record.encrypted);
    EXPECT_EQ(record.sha256, "ab");

    struct Case {
        std::string_view json;
        SecretKind kind;
        std::string_view label;
        std::string_view value;
    };
    const Case cases[] = {
        {R"({"kind":"connector-noise","label":"connector.noise","value":"00ff"})",
         SecretKind::connector_noise, "connector.noise", "00ff"},
        {R"({"kind":"third-party-secret","label":"bunny.api_key","value":"k"})",
         SecretKind::third_party_secret, "bunny.api_key", "k"},
        // Unknown members are ignored, white space and member order are free, escapes are decoded.
        {R"( {"value":"a\"b\\c\u00e9\ud83d\ude00","extra":{"n":[1,2,null]},"label":"l\/x","kind":"third-party-secret"} )",
         SecretKind::third_party_secret, "l/x", "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80"},
        // The later of two equal members counts, the kind as much as any other.
        {R"({"kind":"persist-blob","label":"first","kind":"connector-noise","value":"v","label":"second"})",
         SecretKind::connector_noise, "second", "v"},
        {R"({"kind":"connector-\u006eoise","label":"","value":""})", SecretKind::connector_noise, "", ""},
    };
    for (const Case& c : cases) {
        auto decoded = decode(c.json);
        ASSERT_TRUE(decoded) << c.json << ": " << decoded.error();
        const SecretEvent& event = std::get<SecretEvent>(*decoded);
        EXPECT_EQ(event.kind, c.kind) << c.json;
        EXPECT_EQ(event.label, c.label) << c.json;
        EXPECT_EQ(event.value.expose(), c.value) << c.json;
    }
}

TEST(DecodeLtrPayload, TellsUnsupportedFromCorrupt) {
    // Broken syntax outweighs the kind: {"kind":"other",} is corrupt for its trailing comma, while
    // valid JSON without a known kind is unsupported, even an array or null. A known kind with a
    // member missing or of the wrong type is corrupt; encrypted must be true or false, not 1. The
    // row with the length 52 needs it because a plain literal would end at its NUL.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"kind":"other","label":"l","value":"v"})", kUnsupportedLtrEvent},
        {R"({"kind":7})", kUnsupportedLtrEvent},
        {R"({"kind":null})", kUnsupportedLtrEvent},
        {R"({"label":"l","value":"v"})", kUnsupportedLtrEvent},
        {R"({"Kind":"connector-noise"})", kUnsupportedLtrEvent},
        {"{}", kUnsupportedLtrEvent},
        {"[1,2]", kUnsupportedLtrEvent},
        {R"("persist-blob")", kUnsupportedLtrEvent},
        {"null", kUnsupportedLtrEvent},
        {R"({"kind":"persist-blob"})", kCorruptLtrEvent},
        {R"({"kind":"persist-blob","blob_id":"b","class":"bytes","url":"u","encrypted":"yes","sha256":"s"})",
         kCorruptLtrEvent},
        {R"({"kind":"persist-blob","blob_id":"b","class":"bytes","url":"u","encrypted":1,"sha256":"s"})",
         kCorruptLtrEvent},
        {R"({"kind":"persist-blob","blob_id":5,"class":"bytes","url":"u","encrypted":false,"sha256":"s"})",
         kCorruptLtrEvent},
        {R"({"kind":"connector-noise","label":"l"})", kCorruptLtrEvent},
        {R"({"kind":"connector-noise","label":"l","value":null})", kCorruptLtrEvent},
        {R"({"kind":"connector-noise","label":["l"],"value":"v"})", kCorruptLtrEvent},
        // Not JSON at all: corrupt, whatever kind it would name.
        {"", kCorruptLtrEvent},
        {"{", kCorruptLtrEvent},
        {R"({"kind":"other",})", kCorruptLtrEvent},
        {R"({"kind":"connector-noise","label":"l","value":"v"} x)", kCorruptLtrEvent},
        {R"({"kind":"connector-noise","label":"l","value":"v","n":1e999})", kCorruptLtrEvent},
        {"{\"kind\":\"connector-noise\",\"label\":\"l\",\"value\":\"\xff\"}", kCorruptLtrEvent},
        {R"({"kind":"connector-noise","label":"l","value":"\ud800"})", kCorruptLtrEvent},
        {std::string_view("{\"kind\":\"connector-noise\",\"label\":\"l\",\"value\":\"v\"}\0x", 52),
         kCorruptLtrEvent},
    };
    for (const auto& [json, error] : cases) {
        auto decoded = decode(json);
        ASSERT_FALSE(decoded) << json;
        EXPECT_EQ(decoded.error(), error) << json;
    }
}

TEST(SerializeLtrPayload, WritesCompactMembersInOrderAndReadsBack) {
    // The quotes and the control byte 0x01 in the url give both writers something to escape.
    BlobRecord record{"0190b6a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b", "bytes", "file:///a \"quoted\" path\x01", false,
                      "0123456789abcdef"};
    for (const bool encrypted : {false, true}) {
        record.encrypted = encrypted;
        Json reference;
        reference["kind"] = "persist-blob";
        reference["blob_id"] = record.blob_id;
        reference["class"] = record.blob_class;
        reference["url"] = record.url;
        reference["encrypted"] = record.encrypted;
        reference["sha256"] = record.sha256;
        auto bytes = serialize_ltr_payload(record);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->expose_text(), *dump_compact(reference));
        EXPECT_EQ(std::get<BlobRecord>(*decode_ltr_payload(bytes->expose())), record);
    }

    const SecretEvent event{SecretKind::connector_noise, "connector.noise", SecretString("a\nb\xc3\xa9")};
    auto bytes = serialize_ltr_payload(event);
    ASSERT_TRUE(bytes);
    // In the raw part \n is a backslash and an n, the escape the writer must produce. The bytes c3
    // a9 come from an ordinary literal, since a raw one would keep the backslashes; the writer
    // leaves them unescaped.
    EXPECT_EQ(bytes->expose_text(), R"({"kind":"connector-noise","label":"connector.noise","value":"a\nb)"
                                    "\xc3\xa9\"}");
    const SecretEvent back = std::get<SecretEvent>(*decode_ltr_payload(bytes->expose()));
    EXPECT_EQ(back.value.expose(), event.value.expose());
    EXPECT_EQ(back.label, event.label);
}

TEST(SerializeLtrPayload, RefusesTextThatIsNotUtf8WithoutQuotingTheSecret) {
    const SecretEvent bad_value{SecretKind::third_party_secret, "label", SecretString("secret\xff")};
    // The byte 0xff occurs nowhere in UTF-8. A bad secret value gives a fixed error, whereas a bad
    // label or url passes on the text of the general writer's error.
    EXPECT_EQ(serialize_ltr_payload(bad_value).error(), kSecretValueNotUtf8);

    const SecretEvent bad_label{SecretKind::third_party_secret, "label\xff", SecretString("v")};
    EXPECT_EQ(serialize_ltr_payload(bad_label).error(), dump_compact(Json("label\xff")).error());

    const BlobRecord bad_url{"id", "bytes", "file:///\xfe", false, "s"};
    EXPECT_EQ(serialize_ltr_payload(bad_url).error(), dump_compact(Json("file:///\xfe")).error());
}

}  // namespace
}  // namespace zvm::install
