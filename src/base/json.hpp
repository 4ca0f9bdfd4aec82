// Strict typed JSON reading and ordered writing over nlohmann::ordered_json.
//
// Reading: `parse_json` turns text into a value, `JsonObjectReader` reads the members of one object
// with exact types (a number with a fraction or a sign is never an integer, integers are range
// checked) and ignores members it is not asked for. The errors below are descriptive; each format
// reports its own fixed text for a record that does not fit.
//
//   auto r = TRY(JsonObjectReader::parse(text));
//   auto version = TRY(r.u32("version"));
//   auto nonce = TRY(r.string("nonce_b64"));
//
// Read each member in a statement of its own, as above: a TRY that returns from inside a braced
// initialiser (`Record{TRY(a), TRY(b)}`) skips destroying the members already built (GCC statement
// expressions), and LeakSanitizer reports it.
//
// Writing: build an `Json` object member by member (insertion order is kept) and serialise it with
// `dump_compact` (hashed, encrypted or stored JSON) or `dump_pretty` (two-space indentation, for
// files meant for people; `dump_pretty_sorted` orders every object's members by name). Nothing here
// throws: nlohmann's exceptions are caught at this boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zvm::base {

using Json = nlohmann::ordered_json;

// Whether an object may name the same member twice (the last one then wins).
enum class DuplicateMembers { allow, reject };

// The deepest nesting every JSON reader here accepts (this one and json_scan's): objects and arrays
// open at once, the outermost counting 1. Far beyond every record of this system, and far below
// what would take a recursive walk over the tree (writing, copying, comparing) to the end of the
// stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether `text` opens more than `limit` objects and arrays at once somewhere (brackets inside
// strings do not count). Looks at nothing else: malformed text may pass.
[[nodiscard]] bool nesting_exceeds(std::string_view text, std::size_t limit) noexcept;

// The reader's text for input nested deeper than kMaxJsonDepth levels.
inline constexpr std::string_view kJsonTooDeep = "JSON nesting is deeper than 256 levels";

// Parses one JSON text (nothing but white space may follow the value).
// Errors: kJsonTooDeep; the reader's own text for malformed input; "duplicate member \"NAME\""
// under `reject`.
[[nodiscard]] Result<Json> parse_json(std::string_view text,
                                      DuplicateMembers duplicates = DuplicateMembers::allow);

// Compact serialisation: no white space, members in insertion order, no trailing line feed.
// Errors: the writer's text (a string that is not valid UTF-8).
[[nodiscard]] Result<std::string> dump_compact(const Json& value);

// Pretty serialisation with two-space indentation and no trailing line feed.
// Errors: as dump_compact.
[[nodiscard]] Result<std::string> dump_pretty(const Json& value);

// Pretty serialisation as dump_pretty, but with the members of every object, at every depth, in
// ascending byte order of their names (for files rewritten as sorted maps). Errors: as dump_compact.
[[nodiscard]] Result<std::string> dump_pretty_sorted(const Json& value);

// Typed access to single values (array elements, for instance). Errors name the expected type.
[[nodiscard]] Result<std::string> json_string(const Json& value);
[[nodiscard]] Result<std::uint32_t> json_u32(const Json& value);
// Whether `value` is an object whose member `name` is the string `expected` (a schema check).
[[nodiscard]] bool has_string_member(const Json& value, std::string_view name, std::string_view expected);

// Reads the members of one JSON object.
//
// A reader made by `parse` owns its document; readers for nested objects (`object`) share that
// ownership and stay valid on their own. A reader made by `view` borrows the value it is given,
// which must outlive it.
//
// Each accessor fails with "missing member \"NAME\"" when the member is absent and with
// "member \"NAME\" is not TYPE" when it has another type (TYPE: "a string", "a boolean", "an object",
// "an array", "a number", "an unsigned 16-bit integer", ...). The `optional_` forms return
// std::nullopt for an absent member and fail only on a wrong type (null counts as a wrong type).
class JsonObjectReader {
public:
    // Errors: as parse_json; "JSON value is not an object".
    [[nodiscard]] static Result<JsonObjectReader> parse(
        std::string_view text, DuplicateMembers duplicates = DuplicateMembers::allow);
    // The same for a record whose members named in `unique` may appear only once; any other member
    // (of the object or nested deeper) may repeat, and then the last one counts.
    // Errors: as parse_json; "JSON value is not an object"; "duplicate member \"NAME\"" for a
    // member of `unique` named twice.
    [[nodiscard]] static Result<JsonObjectReader> parse_with_unique(std::string_view text,
                                                                    std::span<const std::string_view> unique);
    // Errors: "JSON value is not an object".
    [[nodiscard]] static Result<JsonObjectReader> view(const Json& value);

    [[nodiscard]] bool has(std::string_view name) const;
    // The member's value of any type. Errors: missing member.
    [[nodiscard]] Result<const Json*> value(std::string_view name) const;

    [[nodiscard]] Result<std::string> string(std::string_view name) const;
    [[nodiscard]] Result<bool> boolean(std::string_view name) const;
    [[nodiscard]] Result<std::uint16_t> u16(std::string_view name) const;
    [[nodiscard]] Result<std::uint32_t> u32(std::string_view name) const;
    [[nodiscard]] Result<std::uint64_t> u64(std::string_view name) const;
    // Any JSON number (integer or not) as a double.
    [[nodiscard]] Result<double> number(std::string_view name) const;
    [[nodiscard]] Result<JsonObjectReader> object(std::string_view name) const;
    [[nodiscard]] Result<std::span<const Json>> array(std::string_view name) const;
    // The elements of an array member, each read by `read` (const Json& -> Result<T>): errors as
    // `array`, then the first element's error.
    template <class Read>
    [[nodiscard]] auto array_of(std::string_view name, Read&& read) const
        -> Result<std::vector<typename std::invoke_result_t<Read&, const Json&>::value_type>>;

    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view name) const;
    [[nodiscard]] Result<std::optional<bool>> optional_boolean(std::string_view name) const;
    [[nodiscard]] Result<std::optional<std::uint32_t>> optional_u32(std::string_view name) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view name) const;

    // The object itself.
    [[nodiscard]] const Json& json() const noexcept { return *object_; }

private:
    JsonObjectReader(std::shared_ptr<const Json> owner, const Json* object) noexcept
        : owner_(std::move(owner)), object_(object) {}
    [[nodiscard]] const Json* find(std::string_view name) const;

    std::shared_ptr<const Json> owner_;  // null for a view
    const Json* object_;
};

template <class Read>
auto JsonObjectReader::array_of(std::string_view name, Read&& read) const
    -> Result<std::vector<typename std::invoke_result_t<Read&, const Json&>::value_type>> {
    const std::span<const Json> values = TRY(array(name));
    std::vector<typename std::invoke_result_t<Read&, const Json&>::value_type> elements;
    elements.reserve(values.size());
    for (const Json& value : values) {
        auto element = TRY(read(value));
        elements.push_back(std::move(element));
    }
    return elements;
}

}  // namespace zvm::base
