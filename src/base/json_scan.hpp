// A strict JSON scanner and string writer for the records of the store: LTR frame lines, which are
// read by the hundred thousand on every pass over the log, and decrypted events, whose secret
// values must land in wiped buffers only.
//
// The scanner walks one text in place without building a tree and without allocating. Nesting is
// capped at kMaxJsonDepth levels (json.hpp), as in the general reader, so that no input can exhaust
// a stack: deeper text is refused like malformed text. It accepts exactly what RFC 8259 allows,
// as the general reader (json.hpp) does: strings without raw control characters and with valid
// escapes (a \u escape of a UTF-16 surrogate only as a high-low pair), numbers by the JSON grammar
// and finite as doubles, literals true/false/null. It does not check UTF-8: callers validate the
// whole text once beforehand.
//
// The writer produces the compact form the general writer produces: '"', '\\', \b \f \n \r \t
// escaped by name, other control characters as \u00xx, everything else (DEL, non-ASCII) as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zvm::base::json_scan {

// What a number token turned out to be.
enum class NumberKind {
    invalid,           // not a JSON number, or one that overflows a double
    unsigned_integer,  // digits only, within 64 bits: `value` holds it
    other,             // any other valid number (sign, fraction, exponent, beyond 64 bits)
};

class Scanner {
public:
    explicit Scanner(std::string_view text) noexcept : text_(text) {}

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    void seek(std::size_t position) noexcept { pos_ = position; }

    // Skips JSON white space (space, tab, line feed, carriage return).
    void skip_space() noexcept;
    // The next byte after white space, or '\0' at the end.
    [[nodiscard]] char peek() noexcept;
    // Skips white space and consumes `c` if it comes next.
    [[nodiscard]] bool consume(char c) noexcept;
    // True when nothing but white space is left.
    [[nodiscard]] bool at_end() noexcept;
    // Consumes `literal` if the text goes on with exactly it, white space not skipped: a reader that
    // expects a document's usual form takes a whole known token this way at once.
    [[nodiscard]] bool consume_literal(std::string_view literal) noexcept {
        if (text_.substr(pos_).starts_with(literal)) {
            pos_ += literal.size();
            return true;
        }
        return false;
    }

    // Reads a string token (after white space). `raw` is the text between the quotes as written;
    // `escaped` tells whether it holds escapes (then decode_escapes gives its value). Any other token
    // is refused with `raw` and `escaped` left as they were.
    [[nodiscard]] bool raw_string(std::string_view& raw, bool& escaped) noexcept;
    // Reads a string token and stores its value in `out` (replacing what was there; on failure `out`
    // holds nothing of use).
    [[nodiscard]] bool string(std::string& out);
    // Reads a string token and appends its value to `out` (any type with append(std::string_view));
    // any other token is refused with `out` untouched.
    template <class Out>
    [[nodiscard]] bool string_to(Out& out) {
        std::string_view raw;
        bool escaped = false;
        if (!raw_string(raw, escaped)) return false;
        if (!escaped) {
            out.append(raw);
            return true;
        }
        return decode_escapes(raw, [&out](std::string_view piece) { out.append(piece); });
    }

    // Reads a number token (after white space).
    [[nodiscard]] NumberKind number(std::uint64_t& value) noexcept;
    // Reads true or false (after white space).
    [[nodiscard]] bool boolean(bool& value) noexcept;
    // Reads and checks one value of any type, nested values included, that sits inside `enclosing`
    // open objects and arrays (1 for a member of the outermost object): refused when that makes
    // more than kMaxJsonDepth levels.
    [[nodiscard]] bool skip_value(std::size_t enclosing = 0);

    // Decodes the escapes of a raw string (already checked by raw_string), passing the value on in
    // pieces. False for a malformed \u escape or an unpaired surrogate.
    template <class Emit>
    [[nodiscard]] static bool decode_escapes(std::string_view raw, Emit&& emit);

private:
    [[nodiscard]] bool literal(std::string_view word) noexcept;

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Appends the compact JSON form of a string (quotes included). `text` must be valid UTF-8.
template <class Out>
void write_string(Out& out, std::string_view text);

// Whether a string can be written: valid UTF-8. Errors: the general JSON writer's own text for it.
[[nodiscard]] Result<void> check_writable(std::string_view text);

// --- implementation of the templates ---------------------------------------------------------------

namespace detail {
// Reads four hexadecimal digits; false when one is not a digit.
[[nodiscard]] bool hex4(const char* p, std::uint32_t& value) noexcept;
// Writes the UTF-8 form of a code point (at most U+10FFFF) to `out`; returns its length.
std::size_t utf8_encode(std::uint32_t code_point, char* out) noexcept;
// The escape that stands for a byte in written JSON, or an empty view when the byte stands as is.
[[nodiscard]] std::string_view escape_of(unsigned char c) noexcept;
// Offset of the first '"', '\\' or control character in text[from..], or text.size(): the end of a
// plain run inside a string. The portable form is what the vector form falls back on.
[[nodiscard]] std::size_t find_string_stop(std::string_view text, std::size_t from) noexcept;
[[nodiscard]] std::size_t find_string_stop_portable(std::string_view text, std::size_t from) noexcept;
// Offset of the first byte of `text` that write_string must escape, or text.size().
[[nodiscard]] std::size_t first_to_escape(std::string_view text) noexcept;
}  // namespace detail

template <class Emit>
bool Scanner::decode_escapes(std::string_view raw, Emit&& emit) {
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t backslash = raw.find('\\', i);
        if (backslash == std::string_view::npos) {
            emit(raw.substr(i));
            break;
        }
        if (backslash > i) emit(raw.substr(i, backslash - i));
        const char kind = raw[backslash + 1];  // raw_string guarantees an escape is complete
        i = backslash + 2;
        char simple = 0;
        switch (kind) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            default:
                break;
        }
        if (simple != 0) {
            emit(std::string_view(&simple, 1));
            continue;
        }
        // \uXXXX, with a surrogate pair as two escapes in a row.
        std::uint32_t unit = 0;
        if (raw.size() - i < 4 || !detail::hex4(raw.data() + i, unit)) return false;
        i += 4;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (raw.size() - i < 6 || raw[i] != '\\' || raw[i + 1] != 'u' ||
                !detail::hex4(raw.data() + i + 2, low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            i += 6;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        char utf8[4];
        emit(std::string_view(utf8, detail::utf8_encode(unit, utf8)));
    }
    return true;
}

template <class Out>
void write_string(Out& out, std::string_view text) {
    out.append(std::string_view("\"", 1));
    for (;;) {
        const std::size_t plain = detail::first_to_escape(text);
        if (plain > 0) out.append(text.substr(0, plain));
        if (plain == text.size()) break;
        out.append(detail::escape_of(static_cast<unsigned char>(text[plain])));
        text.remove_prefix(plain + 1);
    }
    out.append(std::string_view("\"", 1));
}

}  // namespace zvm::base::json_scan
