/*
 * Turns JSON text into checked C++ values and writes values back as text, handing parse, type and
 * range problems to the caller as failed Results rather than nlohmann exceptions. Text is scanned
 * for nesting depth first, then parsed, with or without a watch for duplicate names. A parsed
 * document sits behind a shared pointer, which a reader passes on to the readers of its nested
 * objects. The typed getters look their member up through one function and then check its kind, so
 * a missing member and one of the wrong type give different messages.
 */
#include "base/json.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

namespace zvm::base {
namespace {

constexpr std::string_view kNotAnObject = "JSON value is not an object";

// Returns the bare error rather than a Result of one type, so getters with different value types
// can all return it. For `port` and `a string` the text is: member "port" is not a string.
std::unexpected<std::string> wrong_type(std::string_view name, std::string_view type) {
    std::string message = "member \"";
    message.append(name).append("\" is not ").append(type);
    return fail(std::move(message));
}

// nlohmann keeps non-negative integer literals as number_unsigned; a literal with a sign, a fraction
// or an exponent is another kind of number, and one beyond 64 bits becomes a float.
template <class T>
bool fits_unsigned(const Json& value, T& out) {
    if (!value.is_number_unsigned()) return false;
    const auto v = value.get<std::uint64_t>();
    // Must come before the cast, which would wrap: 70000 read as 16 bits would become 4464. On
    // failure `out` is left untouched.
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

// Chosen by width alone; a width other than 2 or 4 bytes gets the 64-bit wording, so a new one
// needs its own branch.
template <class T>
constexpr std::string_view unsigned_type_name() {
    if constexpr (sizeof(T) == 2) return "an unsigned 16-bit integer";
    if constexpr (sizeof(T) == 4) return "an unsigned 32-bit integer";
    return "an unsigned 64-bit integer";
}

template <class T>
Result<T> unsigned_value(const Json& value) {
    T out{};
    if (!fits_unsigned(value, out)) return fail("JSON value is not " + std::string(unsigned_type_name<T>()));
    return out;
}

template <class T>
Result<T> unsigned_member(const Json& value, std::string_view name) {
    T out{};
    if (!fits_unsigned(value, out)) return wrong_type(name, unsigned_type_name<T>());
    return out;
}

}  // namespace

namespace {

// Parses `text`, failing on a second member of one object whose name `must_be_unique(depth, name)`
// holds for (depth 1: the members of the outermost object). The reader itself keeps the last of two
// equal member names without a word, so the names of every open object are tracked while parsing.
template <class MustBeUnique>
Result<Json> parse_tracking_duplicates(std::string_view text, const MustBeUnique& must_be_unique) {
    // Checked before parsing, so text nested too deeply never builds a value.
    if (nesting_exceeds(text, kMaxJsonDepth)) return fail(std::string(kJsonTooDeep));
    try {
        // One set of names for each object still open, the innermost last. Sibling objects get
        // separate sets, so `[{"a":1},{"a":2}]` holds no duplicate.
        std::vector<std::unordered_set<std::string>> open_objects;
        std::size_t depth = 0;
        std::optional<std::string> duplicate;
        Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& parsed) {
            switch (event) {
                case Json::parse_event_t::object_start:
                    open_objects.emplace_back();
                    ++depth;
                    break;
                case Json::parse_event_t::object_end:
                    open_objects.pop_back();
                    --depth;
                    break;
                case Json::parse_event_t::array_start:
                    // Arrays count towards the depth but add no set: members of an object directly
                    // inside an outermost array are at depth 2.
                    ++depth;
                    break;
                case Json::parse_event_t::array_end:
                    --depth;
                    break;
                case Json::parse_event_t::key: {
                    const std::string& name = parsed.get_ref<const std::string&>();
                    if (must_be_unique(depth, name) && !open_objects.back().insert(name).second &&
                        !duplicate) {
                        duplicate = name;
                    }
                    break;
                }
                default:
                    break;
            }
            // True keeps the value in the result; the callback only observes.
            return true;
        };
        Json value = Json::parse(text.begin(), text.end(), track);
        // Looked at once the whole text has parsed, so a syntax error after the duplicate is the
        // one reported.
        if (duplicate) return fail("duplicate member \"" + *duplicate + "\"");
        return value;
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

// Counts open brackets of both kinds without matching them or checking syntax, which is left to
// the parser. With limit 2, `[{}]` passes and `[[[` is stopped at its third bracket.
bool nesting_exceeds(std::string_view text, std::size_t limit) noexcept {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '{':
            case '[':
                if (++depth > limit) return true;
                break;
            case '}':
            case ']':
                // A stray closing bracket must not take the unsigned depth below zero, where it
                // would wrap and make later openings count one too few.
                if (depth > 0) --depth;
                break;
            case '"':
                // To the closing quote: a backslash escapes the byte after it.
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    // If the text ends inside a string, `i` stops at the size or one past it; both
                    // loops compare with `<`, so they end there.
                    if (text[i] == '\\') ++i;
                }
                break;
            default:
                break;
        }
    }
    return false;
}

Result<Json> parse_json(std::string_view text, DuplicateMembers duplicates) {
    if (duplicates == DuplicateMembers::allow) {
        if (nesting_exceeds(text, kMaxJsonDepth)) return fail(std::string(kJsonTooDeep));
        try {
            return Json::parse(text.begin(), text.end());
        } catch (const Json::exception& e) {
            return fail(e.what());
        }
    }
    // Holds for every name at every depth, so a repeat in any object fails the parse.
    return parse_tracking_duplicates(text, [](std::size_t, const std::string&) { return true; });
}

// nlohmann throws when a string in the value is not valid UTF-8; that becomes the error here.
Result<std::string> dump_compact(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> dump_pretty(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> dump_pretty_sorted(const Json& value) {
    try {
        // nlohmann::json keeps object members in a std::map, so converting sorts every object.
        return nlohmann::json(value).dump(2);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> json_string(const Json& value) {
    if (!value.is_string()) return fail("JSON value is not a string");
    return value.get<std::string>();
}

Result<std::uint32_t> json_u32(const Json& value) {
    return unsigned_value<std::uint32_t>(value);
}

bool has_string_member(const Json& value, std::string_view name, std::string_view expected) {
    if (!value.is_object()) return false;
    const auto member = value.find(name);
    return member != value.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

Result<JsonObjectReader> JsonObjectReader::parse(std::string_view text, DuplicateMembers duplicates) {
    auto owner = std::make_shared<const Json>(TRY(parse_json(text, duplicates)));
    if (!owner->is_object()) return fail(std::string(kNotAnObject));
    // Taken before the move below, since the order in which arguments are initialised is not fixed
    // and `owner` could already be empty. Moving the pointer does not move the document.
    const Json* object = owner.get();
    return JsonObjectReader(std::move(owner), object);
}

Result<JsonObjectReader> JsonObjectReader::parse_with_unique(std::string_view text,
                                                             std::span<const std::string_view> unique) {
    const auto named = [unique](std::size_t depth, const std::string& name) {
        // With `id` in `unique`, `{"id":1,"id":2}` fails, while `{"a":{"id":1,"id":2}}` parses and
        // keeps the 2.
        return depth == 1 && std::find(unique.begin(), unique.end(), name) != unique.end();
    };
    auto owner = std::make_shared<const Json>(TRY(parse_tracking_duplicates(text, named)));
    if (!owner->is_object()) return fail(std::string(kNotAnObject));
    const Json* object = owner.get();
    return JsonObjectReader(std::move(owner), object);
}

// No owner is passed, so the caller must keep `value` alive and in place while this reader, or one
// obtained from it by object(), is in use.
Result<JsonObjectReader> JsonObjectReader::view(const Json& value) {
    if (!value.is_object()) return fail(std::string(kNotAnObject));
    return JsonObjectReader(nullptr, &value);
}

// A member that is present with the value null gives a non-null pointer; only an absent one gives
// nullptr.
const Json* JsonObjectReader::find(std::string_view name) const {
    const auto it = object_->find(name);
    return it == object_->end() ? nullptr : &*it;
}

bool JsonObjectReader::has(std::string_view name) const {
    return find(name) != nullptr;
}

Result<const Json*> JsonObjectReader::value(std::string_view name) const {
    const Json* member = find(name);
    if (member == nullptr) {
        std::string message = "missing member \"";
        message.append(name).append("\"");
        return fail(std::move(message));
    }
    return member;
}

Result<std::string> JsonObjectReader::string(std::string_view name) const {
    const Json& member = *TRY(value(name));
    if (!member.is_string()) return wrong_type(name, "a string");
    return member.get<std::string>();
}

Result<bool> JsonObjectReader::boolean(std::string_view name) const {
    const Json& member = *TRY(value(name));
    if (!member.is_boolean()) return wrong_type(name, "a boolean");
    return member.get<bool>();
}

Result<std::uint16_t> JsonObjectReader::u16(std::string_view name) const {
    const Json& member = *TRY(value(name));
    return unsigned_member<std::uint16_t>(member, name);
}

Result<std::uint32_t> JsonObjectReader::u32(std::string_view name) const {
    const Json& member = *TRY(value(name));
    return unsigned_member<std::uint32_t>(member, name);
}

Result<std::uint64_t> JsonObjectReader::u64(std::string_view name) const {
    const Json& member = *TRY(value(name));
    return unsigned_member<std::uint64_t>(member, name);
}

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 comes back as
// 9007199254740992.
Result<double> JsonObjectReader::number(std::string_view name) const {
    const Json& member = *TRY(value(name));
    if (!member.is_number()) return wrong_type(name, "a number");
    return member.get<double>();
}

Result<JsonObjectReader> JsonObjectReader::object(std::string_view name) const {
    const Json& member = *TRY(value(name));
    if (!member.is_object()) return wrong_type(name, "an object");
    // Sharing the owner lets the nested reader outlive this one when the document came from a
    // parse.
    return JsonObjectReader(owner_, &member);
}

Result<std::span<const Json>> JsonObjectReader::array(std::string_view name) const {
    const Json& member = *TRY(value(name));
    if (!member.is_array()) return wrong_type(name, "an array");
    const auto& elements = member.get_ref<const Json::array_t&>();
    // The span points into the document and does not keep it alive, so a reader that owns it must
    // outlast the span's use.
    return std::span<const Json>(elements.data(), elements.size());
}

// Only absence gives an empty optional; a member that is present but null or of another type is an
// error, as in the other optional getters.
Result<std::optional<std::string>> JsonObjectReader::optional_string(std::string_view name) const {
    if (!has(name)) return std::nullopt;
    return TRY(string(name));
}

Result<std::optional<bool>> JsonObjectReader::optional_boolean(std::string_view name) const {
    if (!has(name)) return std::nullopt;
    return TRY(boolean(name));
}

Result<std::optional<std::uint32_t>> JsonObjectReader::optional_u32(std::string_view name) const {
    if (!has(name)) return std::nullopt;
    return TRY(u32(name));
}

Result<std::optional<std::uint64_t>> JsonObjectReader::optional_u64(std::string_view name) const {
    if (!has(name)) return std::nullopt;
    return TRY(u64(name));
}

}  // namespace zvm::base
