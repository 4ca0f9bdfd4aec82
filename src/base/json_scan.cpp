/*
 * Reads JSON tokens in place by moving one cursor, pos_, forward over the text, checking grammar
 * as it goes. The token readers skip leading white space themselves, except literal, which peek
 * has to precede. String reading rests on find_string_stop, which tries the widest vector loop
 * available and hands the remainder to narrower ones, so all of them must agree on the same set of
 * stop bytes. The writing side reuses that search to find bytes to escape. skip_value ties the
 * readers together, using an explicit stack in place of recursion.
 */
#include "base/json_scan.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/cpu_features.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(ZVM_X86_VECTORS)
#include <immintrin.h>
#endif

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace zvm::base::json_scan {
namespace {

// Multiplying kOnes by a byte copies it into all eight lanes, so 0x20 becomes 0x2020202020202020.
// kHighs keeps one result bit per lane.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Bit 7 of a byte set for every byte of `word` below `n` (n <= 128); exact for "any", the position
// of the first hit is found bytewise.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t n) noexcept {
    // Per lane, 0x1F - 0x20 wraps to 0xFF and sets bit 7, while 0x41 - 0x20 = 0x21 does not. The
    // ~word term drops bytes from 0x80 up, such as 0xC3, whose difference 0xA3 would otherwise
    // count. A real hit borrows from the next higher lane and can flag a 0x20 there too, so a
    // nonzero result proves a hit but its bits don't locate it.
    return (word - kOnes * n) & ~word & kHighs;
}

constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t c) noexcept {
    // The exclusive or turns a matching byte into zero, and zero is the one value below 1.
    return bytes_below(word ^ (kOnes * c), 1);
}

// True for the bytes that end the plain run of a string: '"', '\\' and control characters.
constexpr bool is_string_stop(unsigned char c) noexcept {
    return c == '"' || c == '\\' || c < 0x20;
}

}  // namespace

namespace detail {

// Requires from <= text.size(), since n - i is unsigned and would wrap. The word loop only decides
// whether a block of eight holds a stop; the byte loop then finds it, and also handles the last
// seven bytes or fewer.
std::size_t find_string_stop_portable(std::string_view text, std::size_t from) noexcept {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = from;
    while (n - i >= 8) {
        std::uint64_t word;
        // Copying through memcpy permits any alignment and avoids aliasing trouble. Byte order
        // does not matter, because the word is only tested for having a hit at all.
        std::memcpy(&word, p + i, 8);
        if ((bytes_equal(word, '"') | bytes_equal(word, '\\') | bytes_below(word, 0x20)) != 0) break;
        i += 8;
    }
    while (i < n && !is_string_stop(static_cast<unsigned char>(p[i]))) ++i;
    return i;
}

#if defined(ZVM_X86_VECTORS)
// Thirty-two bytes per step, as the sixteen-byte loop below does it, on processors with AVX2 (long
// Base64 members of the store's lines); returns the offset of the first stop, or where fewer than
// thirty-two bytes are left.
__attribute__((target("avx2"))) std::size_t find_string_stop_avx2(std::string_view text,
                                                                  std::size_t from) noexcept {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = from;
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    // The byte comparison for "greater" is signed and would take UTF-8 bytes from 0x80 up for
    // negative numbers, hence for controls. The unsigned maximum avoids this: max(v, 0x1F) equals
    // 0x1F exactly when v <= 0x1F.
    const __m256i last_control = _mm256_set1_epi8(0x1F);
    while (n - i >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i stops =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                            _mm256_cmpeq_epi8(_mm256_max_epu8(v, last_control), last_control));
        // Bit k of the mask belongs to byte k, so the count of trailing zeros is the offset of the
        // first stop: mask 0b1000 gives i + 3.
        if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(stops)); mask != 0)
            return i + static_cast<unsigned>(__builtin_ctz(mask));
        i += 32;
    }
    return i;
}
#endif

std::size_t find_string_stop(std::string_view text, std::size_t from) noexcept {
#if defined(ZVM_X86_VECTORS)
    // The processor check must come before the call, as that function is compiled to AVX2
    // instructions that other processors cannot execute.
    if (text.size() - from >= 64 && cpu_has_avx2()) {
        from = find_string_stop_avx2(text, from);
        // The loop runs out only with fewer than 32 bytes left, so 32 or more left means it found
        // a stop. A stop nearer the end falls through and is found again by the code below.
        if (text.size() - from >= 32) return from;  // stopped at a stop
    }
#endif
#if defined(__SSE2__)
    // Sixteen bytes per step: '"', '\\' and bytes up to 0x1F (unsigned maximum with 0x1F is 0x1F).
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = from;
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (n - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control));
        if (const int mask = _mm_movemask_epi8(stops); mask != 0)
            return i + static_cast<unsigned>(__builtin_ctz(mask));
        i += 16;
    }
    // At most 15 bytes are left here, none of the earlier ones being a stop.
    return find_string_stop_portable(text, i);
#else
    return find_string_stop_portable(text, from);
#endif
}

}  // namespace detail

namespace {

using detail::find_string_stop;

constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

}  // namespace

namespace detail {

// The caller must make sure four bytes are readable at p. On failure `value` holds the digits read
// so far, so it counts only when the result is true.
bool hex4(const char* p, std::uint32_t& value) noexcept {
    value = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = p[k];
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    return true;
}

// `out` needs room for four bytes. Surrogates are not refused here; decode_escapes pairs or
// rejects them first. For example U+20AC takes the three-byte branch and gives E2 82 AC.
std::size_t utf8_encode(std::uint32_t cp, char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | cp >> 12);
        out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

std::string_view escape_of(unsigned char c) noexcept {
    static constexpr char kControl[32][7] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    if (c < 0x20) return kControl[c];
    if (c == '"') return "\\\"";
    if (c == '\\') return "\\\\";
    return {};
}

// The bytes that end a plain run when reading are exactly those escape_of has an escape for, so
// one search serves both directions. A byte added to one set must be added to the other.
std::size_t first_to_escape(std::string_view text) noexcept {
    return find_string_stop(text, 0);
}

}  // namespace detail

void Scanner::skip_space() noexcept {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

// A zero byte in the text gives the same result as the end; at_end tells them apart.
char Scanner::peek() noexcept {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

// On a mismatch the white space stays skipped, but the byte itself is left for the next attempt,
// which lets callers try one token after another.
bool Scanner::consume(char c) noexcept {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
        ++pos_;
        return true;
    }
    return false;
}

bool Scanner::at_end() noexcept {
    skip_space();
    return pos_ == text_.size();
}

// Every escape is validated here, so decode_escapes can later read the byte after a backslash
// without a bounds check. `raw` and the final position are stored only on success; after a failure
// inside the string the cursor stands just behind the opening quote.
bool Scanner::raw_string(std::string_view& raw, bool& escaped) noexcept {
    if (!consume('"')) return false;
    const std::size_t start = pos_;
    escaped = false;
    std::size_t i = start;
    for (;;) {
        i = find_string_stop(text_, i);
        if (i == text_.size()) return false;  // unterminated
        const auto c = static_cast<unsigned char>(text_[i]);
        if (c == '"') break;
        if (c < 0x20) return false;  // raw control character
        // An escape: check it completely, surrogate pairing included.
        escaped = true;
        if (text_.size() - i < 2) return false;
        const char kind = text_[i + 1];
        if (kind != 'u') {
            // strchr also matches the terminator of its list, so a zero byte after the backslash
            // has to be excluded separately.
            if (std::strchr("\"\\/bfnrt", kind) == nullptr || kind == '\0') return false;
            // Stepping over both bytes keeps an escaped quote from ending the string and an
            // escaped backslash from starting another escape.
            i += 2;
            continue;
        }
        std::uint32_t unit = 0;
        if (text_.size() - i < 6 || !detail::hex4(text_.data() + i + 2, unit)) return false;
        i += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.size() - i < 6 || text_[i] != '\\' || text_[i + 1] != 'u' ||
                !detail::hex4(text_.data() + i + 2, low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            i += 6;
        }
    }
    raw = text_.substr(start, i - start);
    pos_ = i + 1;
    return true;
}

bool Scanner::string(std::string& out) {
    // string_to appends, so the old content has to go first.
    out.clear();
    return string_to(out);
}

// A grammar error leaves the cursor at the token's start, whereas a number refused for overflow
// has already been passed. `value` is written only for unsigned_integer.
NumberKind Scanner::number(std::uint64_t& value) noexcept {
    skip_space();
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    const bool negative = i < n && text_[i] == '-';
    if (negative) ++i;
    if (i == n || !is_digit(text_[i])) return NumberKind::invalid;
    const std::size_t int_start = i;
    // A leading zero ends the integer part. "01" therefore reads as 0 and leaves "1" behind, which
    // the caller's next consume or at_end refuses.
    if (text_[i] == '0') {
        ++i;
    } else {
        while (i < n && is_digit(text_[i])) ++i;
    }
    const std::size_t int_end = i;
    if (i < n && text_[i] == '.') {
        ++i;
        if (i == n || !is_digit(text_[i])) return NumberKind::invalid;
        while (i < n && is_digit(text_[i])) ++i;
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
        ++i;
        if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
        if (i == n || !is_digit(text_[i])) return NumberKind::invalid;
        while (i < n && is_digit(text_[i])) ++i;
    }
    pos_ = i;
    const std::size_t digits = int_end - int_start;
    const bool integer = i == int_end;  // no fraction, no exponent
    // UINT64_MAX has 20 digits, so longer integers cannot fit and skip the loop.
    if (!negative && integer && digits <= 20) {
        std::uint64_t v = 0;
        bool fits = true;
        for (std::size_t k = int_start; k < int_end && fits; ++k) {
            const auto digit = static_cast<std::uint64_t>(text_[k] - '0');
            // Tests v * 10 + digit <= UINT64_MAX without overflowing. For 18446744073709551616 the
            // last step compares 1844674407370955161 with (UINT64_MAX - 6) / 10 =
            // 1844674407370955160 and fails; with a final 5 it passes. The product below may wrap
            // after a failure, but v is then discarded.
            fits = v <= (UINT64_MAX - digit) / 10;
            v = v * 10 + digit;
        }
        if (fits) {
            value = v;
            return NumberKind::unsigned_integer;
        }
    }
    // Only negative integers get here with so few digits, and 18 digits always stay within the
    // signed range, so no conversion is needed.
    if (integer && digits <= 18) return NumberKind::other;  // a signed 64-bit integer
    // Every other number becomes a double in the general reader, which refuses one that overflows.
    const std::string copy(text_.substr(start, i - start));
    // strtod needs a terminated string, which a view does not provide, hence the copy. 1e400
    // becomes infinite and is refused; 1e-400 merely underflows and is accepted.
    return std::isinf(std::strtod(copy.c_str(), nullptr)) ? NumberKind::invalid : NumberKind::other;
}

// Does not look at what follows the word: "truex" matches and leaves "x" for the caller's next
// token to reject.
bool Scanner::literal(std::string_view word) noexcept {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
}

bool Scanner::boolean(bool& value) noexcept {
    const char c = peek();
    if (c == 't' && literal("true")) {
        value = true;
        return true;
    }
    if (c == 'f' && literal("false")) {
        value = false;
        return true;
    }
    return false;
}

// Alternates between two states: the outer loop expects a value, the inner one follows a completed
// value. In {"a":[1,2]} the brace and bracket are pushed, 1 is read, the comma leads back for 2,
// then ']' and '}' pop both and depth 0 ends the walk. Whatever follows the value, such as the
// caller's comma, is not consumed.
bool Scanner::skip_value(std::size_t enclosing) {
    // Open containers, innermost last: '{' or '['. Iterative, and the depth is capped, so nesting
    // cannot exhaust any stack.
    if (enclosing >= kMaxJsonDepth) enclosing = kMaxJsonDepth;
    char stack[kMaxJsonDepth];
    // The clamp above keeps this from wrapping. With no room left, scalars still pass and any
    // container is refused.
    const std::size_t room = kMaxJsonDepth - enclosing;
    std::size_t depth = 0;
    auto push = [&](char c) { stack[depth++] = c; };
    auto top = [&]() { return stack[depth - 1]; };
    auto pop = [&]() { --depth; };
    auto member_name = [&]() {
        std::string_view raw;
        bool escaped = false;
        return raw_string(raw, escaped) && consume(':');
    };

    for (;;) {
        // A value is expected here.
        switch (peek()) {
            case '{':
                ++pos_;
                // Tested before looking for the closing brace, so an empty object counts as a
                // level too, although it is never pushed.
                if (depth == room) return false;
                if (consume('}')) break;
                push('{');
                if (!member_name()) return false;
                continue;
            case '[':
                ++pos_;
                if (depth == room) return false;
                if (consume(']')) break;
                push('[');
                continue;
            case '"': {
                std::string_view raw;
                bool escaped = false;
                if (!raw_string(raw, escaped)) return false;
                break;
            }
            case 't':
                if (!literal("true")) return false;
                break;
            case 'f':
                if (!literal("false")) return false;
                break;
            case 'n':
                if (!literal("null")) return false;
                break;
            // Also catches the end of the text, a stray ']' after a trailing comma as in [1,], and
            // any other byte that starts no value; number refuses them all.
            default: {
                std::uint64_t unused = 0;
                if (number(unused) == NumberKind::invalid) return false;
                break;
            }
        }
        // After a value: close containers until one continues with another element.
        for (;;) {
            if (depth == 0) return true;
            const char open = top();
            if (consume(',')) {
                // An object needs the next name and colon before its value, so {"a":1,} fails
                // here. An array goes straight back to expecting a value.
                if (open == '{' && !member_name()) return false;
                break;
            }
            if (!consume(open == '{' ? '}' : ']')) return false;
            pop();
        }
    }
}

// The costly path through a Json value runs only for invalid text, where its error message is
// wanted. The result is a failure even if that writer should accept the string.
Result<void> check_writable(std::string_view text) {
    if (is_valid_utf8(text)) return {};
    // The general writer's own message names the offending byte and its offset within the string.
    auto written = dump_compact(Json(std::string(text)));
    return fail(written ? std::string("invalid UTF-8") : std::move(written).error());
}

}  // namespace zvm::base::json_scan
