/*
 * Pins how JSON text is read, queried and written back. Text enters through parse_json, which
 * gives a raw tree, or through a JsonObjectReader factory, which also insists on an object at the
 * top; typed getters then turn members into C++ values. Failures travel as Result values, and many
 * tests compare the whole message, so a reworded error breaks them. The entry points differ on
 * repeated names: parse_json lets them pass unless told otherwise, JsonObjectReader::parse refuses
 * them, and parse_with_unique refuses just the listed ones at the top.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvm::base {
namespace {

TEST(Json, ParseFailureCarriesTheReaderText) {
    // In turn: empty text, an unclosed object, a trailing comma, text after the value, a byte that
    // is not UTF-8 and a cut-off literal.
    for (std::string_view text : {"", "{", "{\"a\":1,}", "[1] x", "{\"a\":\"\xff\"}", "nul"}) {
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
    }
}

TEST(Json, DuplicateMembersRejectedOnlyWhenAsked) {
    const std::string_view text = R"({"a":1,"b":{"x":1,"x":2},"c":[{"y":1},{"y":2}]})";
    auto allowed = parse_json(text);
    ASSERT_TRUE(allowed);
    EXPECT_EQ((*allowed)["b"]["x"], 2);  // the reader keeps the last one
    auto rejected = parse_json(text, DuplicateMembers::reject);
    ASSERT_FALSE(rejected);
    // Only x inside b repeats within one object. The message gives the name without its path.
    EXPECT_EQ(rejected.error(), "duplicate member \"x\"");

    // Equal names in different objects, and equal names at different depths, are not duplicates.
    const std::string_view distinct = R"({"y":1,"c":[{"y":1},{"y":2}],"d":{"y":{"y":3}}})";
    EXPECT_TRUE(parse_json(distinct, DuplicateMembers::reject));
    EXPECT_FALSE(JsonObjectReader::parse(R"({"a":1,"a":1})", DuplicateMembers::reject));
}

TEST(JsonObjectReader, OnlyTheNamedMembersMustBeUnique) {
    constexpr std::string_view kUnique[] = {"a", "b"};
    // Other names may repeat, at the top and deeper; so may a named one inside a nested object.
    auto reader = JsonObjectReader::parse_with_unique(
        R"({"a":1,"z":1,"b":{"a":1,"a":2},"z":[{"b":1,"b":2}],"z":3})", kUnique);
    ASSERT_TRUE(reader) << reader.error();
    // The top-level a is still 1 although b holds two members of that name: nested members neither
    // count as duplicates nor replace the outer one.
    EXPECT_EQ(*reader->u32("a"), 1u);
    EXPECT_EQ(*reader->u32("z"), 3u);  // the last one counts

    // Repeats need not be adjacent. In the last row the array at the top decides the error, not
    // the repeated a inside it.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"a":1,"b":2,"a":1})", "duplicate member \"a\""},
        {R"({"b":{},"z":0,"b":{}})", "duplicate member \"b\""},
        {R"([{"a":1,"a":2}])", "JSON value is not an object"},
    };
    for (const auto& [text, error] : refused) {
        auto parsed = JsonObjectReader::parse_with_unique(text, kUnique);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
    EXPECT_FALSE(JsonObjectReader::parse_with_unique(R"({"a":1,)", kUnique));
}

TEST(JsonObjectReader, TypedMembersAreExact) {
    // big is 2^64 - 1, the largest value a u64 can hold, and huge is one more.
    auto r = JsonObjectReader::parse(R"({"s":"text","t":true,"n":65535,"big":18446744073709551615,
        "neg":-1,"negzero":-0,"f":1.0,"e":1e3,"huge":18446744073709551616,"o":{"k":"v"},"a":[1,"x"],"z":null})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->string("s"), "text");
    EXPECT_EQ(*r->boolean("t"), true);
    EXPECT_EQ(*r->u16("n"), 65535);
    EXPECT_EQ(*r->u64("big"), 18446744073709551615ull);
    EXPECT_EQ(*r->number("f"), 1.0);
    EXPECT_EQ(*r->number("neg"), -1.0);
    EXPECT_EQ(*r->object("o")->string("k"), "v");
    EXPECT_EQ(r->array("a")->size(), 2u);

    // The narrower results convert to Result<std::uint64_t>, so one table can hold them all. The
    // unsigned getters go by how a number is written, not by its value: 1.0, 1e3 and -0 are
    // refused although each equals an unsigned integer.
    const std::pair<Result<std::uint64_t>, std::string_view> wrong[] = {
        {r->u16("big"), "member \"big\" is not an unsigned 16-bit integer"},
        {r->u32("big"), "member \"big\" is not an unsigned 32-bit integer"},
        {r->u64("neg"), "member \"neg\" is not an unsigned 64-bit integer"},
        {r->u64("negzero"), "member \"negzero\" is not an unsigned 64-bit integer"},
        {r->u64("f"), "member \"f\" is not an unsigned 64-bit integer"},
        {r->u64("e"), "member \"e\" is not an unsigned 64-bit integer"},
        {r->u64("huge"), "member \"huge\" is not an unsigned 64-bit integer"},
        {r->u64("s"), "member \"s\" is not an unsigned 64-bit integer"},
        {r->u64("z"), "member \"z\" is not an unsigned 64-bit integer"},
        {r->u64("absent"), "missing member \"absent\""},
    };
    for (const auto& [result, message] : wrong) {
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(result.error(), message);
    }
    EXPECT_EQ(r->string("n").error(), "member \"n\" is not a string");
    EXPECT_EQ(r->boolean("s").error(), "member \"s\" is not a boolean");
    EXPECT_EQ(r->object("a").error(), "member \"a\" is not an object");
    EXPECT_EQ(r->array("o").error(), "member \"o\" is not an array");
    EXPECT_EQ(r->number("s").error(), "member \"s\" is not a number");
    EXPECT_EQ(r->u32("n").value(), 65535u);
    EXPECT_EQ(r->u16("n").value(), 65535u);
}

TEST(JsonObjectReader, OptionalMembersAndNonObjects) {
    auto r = JsonObjectReader::parse(R"({"s":"x","n":null})");
    ASSERT_TRUE(r);
    // Two layers: the Result tells whether the read was acceptable, the optional inside it whether
    // the member was there. Absence is thus a success holding nullopt, while a null member is an
    // error.
    EXPECT_EQ(*r->optional_string("s"), std::optional<std::string>("x"));
    EXPECT_EQ(*r->optional_string("absent"), std::nullopt);
    EXPECT_FALSE(r->optional_string("n"));  // null is not an absent member
    EXPECT_EQ(*r->optional_u32("absent"), std::nullopt);

    for (std::string_view text : {"[]", "1", "\"s\"", "null"}) {
        auto not_object = JsonObjectReader::parse(text);
        ASSERT_FALSE(not_object);
        EXPECT_EQ(not_object.error(), "JSON value is not an object");
    }
}

TEST(JsonObjectReader, NestedReaderOutlivesItsParent) {
    // outer is destroyed when the lambda returns, so the nested reader must not depend on storage
    // that dies with its parent.
    Result<JsonObjectReader> inner = [] {
        auto outer = JsonObjectReader::parse(R"({"o":{"k":"v"}})");
        return outer->object("o");
    }();
    ASSERT_TRUE(inner);
    EXPECT_EQ(*inner->string("k"), "v");
}

TEST(JsonObjectReader, ArrayElementsReadThroughViews) {
    auto r = JsonObjectReader::parse(R"({"items":[{"id":1},{"id":2}],"nums":[7,-1]})");
    ASSERT_TRUE(r);
    std::uint32_t sum = 0;
    const std::span<const Json> items = *r->array("items");
    for (const Json& item : items) sum += *(*JsonObjectReader::view(item)).u32("id");
    EXPECT_EQ(sum, 3u);
    const auto nums = *r->array("nums");
    EXPECT_EQ(*json_u32(nums[0]), 7u);
    // An element has no name, so these free functions say "JSON value" where the getters quote the
    // member.
    EXPECT_EQ(json_u32(nums[1]).error(), "JSON value is not an unsigned 32-bit integer");
    EXPECT_EQ(json_string(nums[0]).error(), "JSON value is not a string");
}

TEST(JsonObjectReader, ArrayOfReadsEveryElementOrGivesTheFirstError) {
    auto r = JsonObjectReader::parse(R"({"ids":[{"id":1},{"id":2}],"mixed":[3,"a",true],"object":{}})");
    ASSERT_TRUE(r);
    const auto read_id = [](const Json& value) -> Result<std::uint32_t> {
        const auto item = TRY(JsonObjectReader::view(value));
        return item.u32("id");
    };
    EXPECT_EQ(r->array_of("ids", read_id), (std::vector<std::uint32_t>{1, 2}));
    // The leading 3 already fails, and the string after it does not save the read: the caller gets
    // an error, not a partial list.
    EXPECT_EQ(r->array_of("mixed", json_string).error(), "JSON value is not a string");
    EXPECT_EQ(r->array_of("object", json_string).error(), r->array("object").error());
    EXPECT_EQ(r->array_of("absent", json_string).error(), r->array("absent").error());
}

TEST(Json, HasStringMemberWantsAnObjectWithThatExactString) {
    // The refused rows are near misses: another value, a trailing space, a number, the string
    // wrapped in an array, and both strings present but not as name and value. Each text must
    // parse, since the result is dereferenced unchecked.
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"schema":"zvm.a.v1"})", true},
        {R"({"other":1,"schema":"zvm.a.v1"})", true},
        {R"({"schema":"zvm.a.v2"})", false},
        {R"({"schema":"zvm.a.v1 "})", false},
        {R"({"schema":1})", false},
        {R"({"schema":["zvm.a.v1"]})", false},
        {R"({})", false},
        {R"(["schema","zvm.a.v1"])", false},
        {R"("zvm.a.v1")", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(has_string_member(*parse_json(text), "schema", "zvm.a.v1"), expected) << text;
    }
}

TEST(Json, WritersKeepInsertionOrder) {
    Json j;
    j["version"] = 1;
    j["zeta"] = "last letter";
    j["alpha"] = Json::array({1, 2});
    j["nested"] = Json::object();
    j["nested"]["b"] = true;
    j["nested"]["a"] = nullptr;
    EXPECT_EQ(*dump_compact(j),
              R"({"version":1,"zeta":"last letter","alpha":[1,2],"nested":{"b":true,"a":null}})");
    EXPECT_EQ(*dump_pretty(j),
              "{\n  \"version\": 1,\n  \"zeta\": \"last letter\",\n  \"alpha\": [\n    1,\n    2\n  ],\n"
              "  \"nested\": {\n    \"b\": true,\n    \"a\": null\n  }\n}");
    Json escapes = {{"s", "a\"b\\c\n\x01/é"}};
    EXPECT_EQ(*dump_compact(escapes), "{\"s\":\"a\\\"b\\\\c\\n\\u0001/é\"}");
}

TEST(Json, SortedWriterOrdersEveryObjectByName) {
    Json j;
    j["zeta"] = Json::array({Json{{"b", 1}, {"a", Json::object()}}, "x"});
    // Names compare by byte, so the capital Z sorts before alpha and zeta comes last. Sorting also
    // reaches objects inside arrays, but array elements keep their order: the object stays ahead
    // of "x".
    j["Zeta"] = Json::array();
    j["alpha"] = Json{{"y", true}, {"x", nullptr}};
    EXPECT_EQ(*dump_pretty_sorted(j),
              "{\n  \"Zeta\": [],\n  \"alpha\": {\n    \"x\": null,\n    \"y\": true\n  },\n"
              "  \"zeta\": [\n    {\n      \"a\": {},\n      \"b\": 1\n    },\n    \"x\"\n  ]\n}");
    EXPECT_FALSE(dump_pretty_sorted(Json{{"s", std::string("\xff")}}));
}

// Nested n levels deep: arrays, objects, or both in turn, with a bracket-laden string at the bottom
// that must not count.
std::string nested(std::size_t levels, std::string_view kind) {
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < levels; ++i) {
        const bool object = kind == "object" || (kind == "mixed" && i % 2 == 1);
        open += object ? "{\"a\":" : "[";
        // Closers are gathered in opening order and reversed below. Two mixed levels open as
        // [{"a": and gather ]}, which becomes }] and closes the inner object first.
        close += object ? '}' : ']';
    }
    std::reverse(close.begin(), close.end());
    // The bottom string holds four brackets and an escaped quote. Counting those brackets would
    // push the deepest accepted text over the cap, and taking the escaped quote for the end of the
    // string would misread what follows.
    return open + "\"[[{{\\\"\"" + close;
}

TEST(Json, NestingIsCappedAt256LevelsInEveryReader) {
    for (std::string_view kind : {"array", "object", "mixed"}) {
        const std::string deepest = nested(kMaxJsonDepth, kind);
        EXPECT_TRUE(parse_json(deepest)) << kind;
        EXPECT_TRUE(parse_json(deepest, DuplicateMembers::reject)) << kind;
        // 257 is the first depth refused; 200000 must end in the same error rather than exhaust
        // the stack.
        for (const std::size_t levels : {kMaxJsonDepth + 1, std::size_t{200000}}) {
            const std::string deep = nested(levels, kind);
            for (const auto duplicates : {DuplicateMembers::allow, DuplicateMembers::reject}) {
                const auto parsed = parse_json(deep, duplicates);
                ASSERT_FALSE(parsed) << kind << levels;
                EXPECT_EQ(parsed.error(), "JSON nesting is deeper than 256 levels");
            }
            // The array kind has no object at the top, yet the expected error is the depth one:
            // the nesting check comes before the check for an object.
            const auto record = JsonObjectReader::parse(deep);
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error(), "JSON nesting is deeper than 256 levels");
            const std::string_view unique[] = {"a"};
            const auto with_unique = JsonObjectReader::parse_with_unique(deep, unique);
            ASSERT_FALSE(with_unique);
            EXPECT_EQ(with_unique.error(), "JSON nesting is deeper than 256 levels");
        }
    }
    // Brackets in strings and escaped quotes are text, however many.
    const std::string text = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
    EXPECT_TRUE(parse_json(text));
    EXPECT_FALSE(nesting_exceeds(text, 1));
    // Depth is what counts, not the number of brackets: [[]] has two containers open at once and
    // exceeds 1, while [][] closes the first before opening the second.
    EXPECT_TRUE(nesting_exceeds("[[]]", 1));
    EXPECT_FALSE(nesting_exceeds("[][]", 1));
}

TEST(Json, WriterRejectsInvalidUtf8WithoutThrowing) {
    Json j = {{"s", std::string("\xff")}};
    // Building the value accepts the bad byte; the failure shows only here, as an error in the
    // Result.
    auto text = dump_compact(j);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().find("invalid UTF-8"), std::string::npos) << text.error();
    EXPECT_FALSE(dump_pretty(j));
}

}  // namespace
}  // namespace zvm::base
