/*
 * Pins the JSON text form of a feature pack from both sides: which texts decode, which error a
 * refused text gives, and the exact bytes encoding writes. Accepted texts are compared with two
 * canonical constants after a decode and encode pass, so both directions are held to one spelling.
 * Many of the refused texts come from the minimal pack with a single member replaced or removed,
 * which ties the reported error to that one change. The last test starts from a decoded pack and
 * alters its fields in memory, reaching states that the text rules would have stopped.
 */
#include "zvm_install/delivery/feature_pack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace zvm::install {
namespace {

// Repeats the id spelled inside both canonical texts, so a change here has to be made there as
// well.
constexpr std::string_view kGeonamesId = "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0";

// The canonical form of a pack with every member.
constexpr std::string_view kFullCanonical = R"({
  "schema": "zvm.feature.pack.v1",
  "id": "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0",
  "blob": "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8",
  "class": "feature",
  "short_name": "geonames",
  "description": "Places \"of\" the world\n",
  "geonames_id": 18446744073709551615,
  "features": [
    "01a0b0d4-97dc-74a1-8e12-6c5f90b4d2e8",
    "é"
  ],
  "actions": [
    {
      "id": 65535,
      "name": "search"
    },
    {
      "id": 0,
      "name": ""
    }
  ]
})";

// Holds just the seven required members. The two lists are absent rather than written as [],
// because encoding a pack whose lists are empty must give exactly these bytes.
constexpr std::string_view kMinimalCanonical = R"({
  "schema": "zvm.feature.pack.v1",
  "id": "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0",
  "blob": "b",
  "class": "feature",
  "short_name": "g",
  "description": "",
  "geonames_id": 0
})";

Result<FeaturePack> decode(std::string_view text) {
    return FeaturePack::decode(byte_view(text));
}

// A minimal admitted pack as JSON text, with `member` set to the raw JSON `value` (or removed when
// `value` is empty).
std::string minimal_with(const std::string& member, const std::string& value) {
    Json j = *parse_json(kMinimalCanonical);
    // An empty C++ string removes the member, while the two-character text "" sets it to an empty
    // JSON string. For description the first is refused and the second admitted.
    if (value.empty()) {
        j.erase(member);
    } else {
        // The value is parsed as JSON, so text needs its own quotes: 1 sets a number, "1" a
        // string.
        j[member] = *parse_json(value);
    }
    return *dump_compact(j);
}

TEST(FeaturePack, CanonicalEncodingIsAFixedPoint) {
    const auto full = decode(kFullCanonical);
    ASSERT_TRUE(full) << full.error();
    // The largest unsigned 64-bit value; reading it through a signed integer or a double would not
    // give it back exactly.
    EXPECT_EQ(full->geonames_id, UINT64_MAX);
    // List order is kept, 65535 is the highest action id admitted, and an action, unlike the pack,
    // may have an empty name.
    EXPECT_EQ(full->actions, (std::vector<FeaturePackAction>{{65535, "search"}, {0, ""}}));
    // Compared byte for byte: the quotes and line feed in the description are escaped again, é
    // stays unescaped, and no line feed follows the closing brace.
    EXPECT_EQ(*full->encode(), kFullCanonical);

    const auto minimal = decode(kMinimalCanonical);
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_TRUE(minimal->features.empty() && minimal->actions.empty());
    EXPECT_EQ(*minimal->encode(), kMinimalCanonical);

    // Any member order, white space, empty lists and unknown members (at both levels) decode to the
    // same pack, whose encoding is the canonical one.
    const std::string scrambled =
        "\n { \"actions\" : [ ], \"features\":[], \"x-extra\": {\"a\": 1}, \"geonames_id\":0,"
        "\"description\":\"\",\"short_name\":\"g\",\"class\":\"feature\",\"blob\":\"b\","
        "\"id\":\"01a0b0d4-97d6-7083-bd74-ab53fb6f92a0\",\"schema\":\"zvm.feature.pack.v1\"}\t\n";
    const auto read = decode(scrambled);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *minimal);
    // The unknown member is dropped, so decoding and encoding a text does not carry it through.
    EXPECT_EQ(*read->encode(), kMinimalCanonical);

    const auto with_action_extra = decode(minimal_with("actions", R"([{"name":"n","x":true,"id":7}])"));
    ASSERT_TRUE(with_action_extra) << with_action_extra.error();
    EXPECT_EQ(with_action_extra->actions, (std::vector<FeaturePackAction>{{7, "n"}}));
}

// The row with both a foreign schema and class "bytes" expects the schema error, which fixes that
// check ahead of the class check.
TEST(FeaturePack, DecodeRulesInOrder) {
    const std::vector<std::tuple<std::string, std::string, std::string_view>> rows = {
        {"other schema", minimal_with("schema", R"("zvm.feature.pack.v2")"), kFeaturePackSchemaNotAdmitted},
        {"other schema and class",
         R"({"schema":"x","id":"i","blob":"b","class":"bytes","short_name":"s",)"
         R"("description":"","geonames_id":1})",
         kFeaturePackSchemaNotAdmitted},
        {"class bytes", minimal_with("class", R"("bytes")"), kFeaturePackClassNotAdmitted},
        {"class capitalised", minimal_with("class", R"("Feature")"), kFeaturePackClassNotAdmitted},
        {"empty id", minimal_with("id", R"("")"), kFeaturePackIdentityNotAdmitted},
        {"empty blob", minimal_with("blob", R"("")"), kFeaturePackIdentityNotAdmitted},
        {"empty short_name", minimal_with("short_name", R"("")"), kFeaturePackIdentityNotAdmitted},
        {"not json", "{", kFeaturePackNotParsed},
        {"not an object", "[]", kFeaturePackNotParsed},
        {"trailing text", std::string(kMinimalCanonical) + " x", kFeaturePackNotParsed},
        {"two objects", std::string(kMinimalCanonical) + std::string(kMinimalCanonical),
         kFeaturePackNotParsed},
        {"geonames_id negative", minimal_with("geonames_id", "-1"), kFeaturePackNotParsed},
        {"geonames_id fraction", minimal_with("geonames_id", "1.5"), kFeaturePackNotParsed},
        {"geonames_id text", minimal_with("geonames_id", R"("1")"), kFeaturePackNotParsed},
        {"geonames_id beyond 64 bits", minimal_with("geonames_id", "18446744073709551616"),
         kFeaturePackNotParsed},
        {"features null", minimal_with("features", "null"), kFeaturePackNotParsed},
        {"features of numbers", minimal_with("features", "[1]"), kFeaturePackNotParsed},
        {"actions an object", minimal_with("actions", "{}"), kFeaturePackNotParsed},
        {"action id 65536", minimal_with("actions", R"([{"id":65536,"name":"n"}])"), kFeaturePackNotParsed},
        {"action without name", minimal_with("actions", R"([{"id":1}])"), kFeaturePackNotParsed},
        {"schema a number", minimal_with("schema", "1"), kFeaturePackNotParsed},
    };
    for (const auto& [name, text, error] : rows) {
        const auto r = decode(text);
        // Stops at the first text that is wrongly admitted, since there is no error to compare
        // then; the label tells which row it was.
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), error) << name;
    }
    // A missing schema, class or id counts as not parsed, not as "not admitted": presence is
    // settled before values are judged.
    for (const char* member : {"schema", "id", "blob", "class", "short_name", "description", "geonames_id"}) {
        const auto r = decode(minimal_with(member, ""));
        ASSERT_FALSE(r) << member;
        EXPECT_EQ(r.error(), kFeaturePackNotParsed) << member;
    }
    // An empty description with a short name is admitted.
    EXPECT_TRUE(decode(minimal_with("description", R"("")")));
    EXPECT_TRUE(decode(minimal_with("id", R"("not even a uuid")")));  // only emptiness is checked
}

TEST(FeaturePack, EncodeVerifiesFirstAndReportsUnwritableText) {
    FeaturePack pack = *decode(kMinimalCanonical);
    pack.short_name.clear();
    // Encoding returns the verification error itself, the same one decoding gives for an empty
    // short_name.
    EXPECT_EQ(pack.encode().error(), kFeaturePackIdentityNotAdmitted);
    // The byte 0xff never occurs in valid UTF-8. The name is not empty, so it passes verification
    // and fails only when the text is written.
    pack.short_name = "\xff";
    EXPECT_EQ(pack.encode().error(), kFeaturePackNotEncoded);
    // Restores a valid name so that the schema is the only thing wrong in the next check.
    pack.short_name = "g";
    pack.schema = "x";
    EXPECT_EQ(pack.verify().error(), kFeaturePackSchemaNotAdmitted);
    EXPECT_EQ(std::string(kGeonamesId), pack.id);
}

}  // namespace
}  // namespace zvm::install
