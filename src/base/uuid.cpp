/*
 * Makes version 7 UUIDs, reads UUID text and writes it back. now_v7 takes random bytes from the
 * system, settles a millisecond and a counter under a process-wide lock, then lays the counter
 * over the first two random bytes and lets v7_from_parts place everything. parse picks the form by
 * length and passes the 36 hyphenated characters on to parse_hyphenated, while the 32-digit form
 * goes straight to decode_digits.
 */
#include "base/uuid.hpp"

#include <chrono>
#include <mutex>

#include "base/hex.hpp"
#include "base/os_random.hpp"

namespace zvm::base {
namespace {

constexpr std::uint16_t kMaxCounter = 0x0FFF;  // rand_a holds 12 bits

// The last version 7 value handed out in this process, for the in-millisecond counter.
struct V7Clock {
    // Guards both fields below: they are read and replaced as one pair, or two threads could hand
    // out the same value.
    std::mutex mutex;
    std::uint64_t last_ms = 0;
    std::uint16_t counter = 0;
};

V7Clock& v7_clock() {
    static V7Clock clock;
    return clock;
}

// 32 hexadecimal digits at the given offsets of `text` into bytes; false on any non-digit.
bool decode_digits(std::string_view text, const std::size_t (&offsets)[16],
                   std::array<std::uint8_t, 16>& out) {
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t hi = hex_digit_value(text[offsets[i]]);
        const std::uint8_t lo = hex_digit_value(text[offsets[i] + 1]);
        // A value above 15 marks a non-digit. `out` may be partly filled by then, so callers drop
        // it on false.
        if (hi > 15 || lo > 15) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Where each byte's first digit stands. The steps of 3 (6 to 9, 11 to 14, 16 to 19, 21 to 24) skip
// the hyphens at 8, 13, 18 and 23.
constexpr std::size_t kHyphenatedOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
constexpr std::size_t kSimpleOffsets[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

Result<Uuid> parse_hyphenated(std::string_view text) {
    // The length is tested first, so the indexes after it exist.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return fail(std::string(kInvalidUuid));
    }
    std::array<std::uint8_t, 16> bytes{};
    if (!decode_digits(text, kHyphenatedOffsets, bytes)) return fail(std::string(kInvalidUuid));
    return Uuid(bytes);
}

}  // namespace

Uuid Uuid::v7_from_parts(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random) noexcept {
    std::array<std::uint8_t, 16> b{};
    // Big-endian, shifts 40 down to 0: 0x0123456789AB becomes 01 23 45 67 89 AB. Bits above the
    // 48th are dropped.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
    for (int i = 0; i < 10; ++i) b[6 + i] = random[i];
    b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0F));  // version 7
    b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));  // variant 10
    return Uuid(b);
}

Result<Uuid> Uuid::now_v7() {
    std::array<std::uint8_t, 10> random{};
    if (!fill_os_random(random)) return fail(std::string(kRandomGenerationFailed));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());

    std::uint16_t counter;
    {
        V7Clock& clock = v7_clock();
        std::lock_guard lock(clock.mutex);
        if (ms > clock.last_ms) {
            // A fresh millisecond starts the counter at a random value with its top bit clear, which
            // leaves at least 2048 steps before it runs out.
            counter = static_cast<std::uint16_t>((random[0] << 8 | random[1]) & 0x07FF);
        } else if (clock.counter < kMaxCounter) {
            // Same millisecond (or the clock stepped back): count on from the last value.
            ms = clock.last_ms;
            counter = static_cast<std::uint16_t>(clock.counter + 1);
        } else {
            // Counter exhausted: borrow the next millisecond.
            ms = clock.last_ms + 1;
            // last_ms now runs ahead of the system clock. Later calls keep counting from it until
            // the clock passes it, so the order holds.
            counter = static_cast<std::uint16_t>((random[0] << 8 | random[1]) & 0x07FF);
        }
        clock.last_ms = ms;
        clock.counter = counter;
    }
    // The counter fits 12 bits, so only the high nibble that the version replaces is lost: 0x0ABC
    // is stored as 0A BC and ends up as 7A BC.
    random[0] = static_cast<std::uint8_t>(counter >> 8);
    random[1] = static_cast<std::uint8_t>(counter);
    return v7_from_parts(ms, random);
}

Result<Uuid> Uuid::parse(std::string_view text) {
    // Each form has its own length: 32 digits, 36 with hyphens, 38 with two braces, 45 with the
    // nine-character prefix.
    switch (text.size()) {
        case 32: {
            std::array<std::uint8_t, 16> bytes{};
            if (!decode_digits(text, kSimpleOffsets, bytes)) break;
            return Uuid(bytes);
        }
        case 36:
            return parse_hyphenated(text);
        case 38:
            if (text.front() != '{' || text.back() != '}') break;
            return parse_hyphenated(text.substr(1, 36));
        case 45:
            if (!equals_ignoring_case(text.substr(0, 9), "urn:uuid:")) break;
            return parse_hyphenated(text.substr(9));
        default:
            break;
    }
    return fail(std::string(kInvalidUuid));
}

// `out` needs room for 36 characters. Groups of 4, 2, 2, 2 and 6 bytes give 8, 4, 4, 4 and 12
// digits.
void Uuid::write_text(char* out) const noexcept {
    const std::span<const std::uint8_t> b(bytes_);
    hex_encode_to(b.subspan(0, 4), out);
    out[8] = '-';
    hex_encode_to(b.subspan(4, 2), out + 9);
    out[13] = '-';
    hex_encode_to(b.subspan(6, 2), out + 14);
    out[18] = '-';
    hex_encode_to(b.subspan(8, 2), out + 19);
    out[23] = '-';
    hex_encode_to(b.subspan(10, 6), out + 24);
}

std::string Uuid::to_string() const {
    std::string text(kTextSize, '\0');
    write_text(text.data());
    return text;
}

std::uint64_t Uuid::timestamp_ms() const noexcept {
    std::uint64_t ms = 0;
    // Undoes the first loop of v7_from_parts.
    for (int i = 0; i < 6; ++i) ms = ms << 8 | bytes_[i];
    return ms;
}

}  // namespace zvm::base
