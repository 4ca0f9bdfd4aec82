/*
 * Converts bytes to padded Base64 text and back, and refuses any text but the one the encoder
 * would write for those bytes. Encoding fills a buffer that must already have the right size,
 * which base64_encode provides. Decoding takes two steps: base64_decoded_size works out the byte
 * count from the length and the padding alone, then base64_decode_to checks each character while
 * it writes. base64_decode joins the two for callers without a buffer of their own.
 */
#include "zvm_install/base64.hpp"

#include <array>
#include <cassert>

namespace zvm::install {
namespace {

// A character's position is its six-bit value: 'A' is 0, '/' is 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Has its top bit set, which no value up to 63 has, so the decoder can OR a whole group together
// and test 0x80 once.
constexpr std::uint8_t kInvalid = 0xFF;

// Six-bit value of each alphabet byte; kInvalid for the rest ('=' included: it is handled apart).
constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> t{};
    // Filled first because a zero left in the table would read as 'A'.
    t.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}();

inline std::uint8_t value_of(char c) noexcept {
    // Without the cast, a byte above 0x7F could be a negative index where char is signed.
    return kValues[static_cast<unsigned char>(c)];
}

// Why a group of data characters failed: '=' where data belongs is a padding fault, anything else
// outside the alphabet a bad byte.
std::string_view bad_group_error(const char* group, std::size_t data_chars) noexcept {
    for (std::size_t k = 0; k < data_chars; ++k) {
        if (group[k] == '=') return kBase64BadPadding;
    }
    return kBase64BadCharacter;
}

}  // namespace

// `out` needs four characters for each started group of three bytes; no terminating zero is
// written.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
    const std::uint8_t* in = bytes.data();
    std::size_t remaining = bytes.size();
    while (remaining >= 3) {
        // Three bytes make 24 bits, cut into four six-bit indexes: "Man" is 0x4D616E, giving 19,
        // 22, 5, 46, so "TWFu".
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 0x3F];
        out[2] = kAlphabet[(v >> 6) & 0x3F];
        out[3] = kAlphabet[v & 0x3F];
        in += 3;
        out += 4;
        remaining -= 3;
    }
    if (remaining == 1) {
        // The missing bytes count as zero, which leaves the spare bits zero as the decoder
        // demands: 0x4D becomes "TQ==".
        const std::uint32_t v = std::uint32_t{in[0]} << 16;
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 0x3F];
        out[2] = '=';
        out[3] = '=';
    } else if (remaining == 2) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 0x3F];
        out[2] = kAlphabet[(v >> 6) & 0x3F];
        out[3] = '=';
    }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string text(base64_encoded_size(bytes.size()), '\0');
    base64_encode_to(bytes, text.data());
    return text;
}

// Looks only at the length and the last three characters, so a size returned here does not mean
// that the text decodes. "TWE=" gives 4 / 4 * 3 - 1 = 2.
Result<std::size_t> base64_decoded_size(std::string_view text) {
    if (text.size() % 4 != 0) return fail(std::string(kBase64BadLength));
    // Past this line the text has at least four characters, so the look-backs below stay inside
    // it.
    if (text.empty()) return std::size_t{0};
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // A third '=' would leave fewer than two data characters in the last group.
    if (padding == 2 && text[text.size() - 3] == '=') return fail(std::string(kBase64BadPadding));
    return text.size() / 4 * 3 - padding;
}

// On an error `out` may already hold the bytes of the groups before the bad one.
Result<void> base64_decode_to(std::string_view text, std::span<std::uint8_t> out) {
    const std::size_t size = TRY(base64_decoded_size(text));
    // The writes below go by the size of the text, not that of `out`, so the caller must size
    // `out` with base64_decoded_size.
    assert(out.size() == size);
    // Must come before the group count, where an empty text would make 0 - 1 wrap around.
    if (size == 0) return {};
    const char* in = text.data();
    std::uint8_t* o = out.data();
    const std::size_t full_groups = text.size() / 4 - 1;  // the last group may hold padding
    for (std::size_t g = 0; g < full_groups; ++g, in += 4, o += 3) {
        const std::uint8_t a = value_of(in[0]), b = value_of(in[1]), c = value_of(in[2]), d = value_of(in[3]);
        if ((a | b | c | d) & 0x80) return fail(std::string(bad_group_error(in, 4)));
        const std::uint32_t v =
            (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    // Last group: "xxxx", "xxx=" or "xx==".
    const std::size_t tail = size - full_groups * 3;  // 1, 2 or 3 bytes
    const std::uint8_t a = value_of(in[0]), b = value_of(in[1]);
    // Padding positions count as zero instead of being looked up, since '=' maps to kInvalid and
    // would fail the test below.
    const std::uint8_t c = tail >= 2 ? value_of(in[2]) : 0;
    const std::uint8_t d = tail == 3 ? value_of(in[3]) : 0;
    // A tail of n bytes has n + 1 data characters, so the legal '=' after them is not blamed.
    if ((a | b | c | d) & 0x80) return fail(std::string(bad_group_error(in, tail + 1)));
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    // Bits that fall beyond the last decoded byte must be zero, or two texts would decode alike.
    if (tail == 1 && (v & 0xFFFF) != 0) return fail(std::string(kBase64BadPadding));
    // "TWF=" gives 0x4D6140, whose low byte 0x40 is refused; "TWE=" gives 0x4D6100 and passes.
    if (tail == 2 && (v & 0xFF) != 0) return fail(std::string(kBase64BadPadding));
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (tail >= 2) o[1] = static_cast<std::uint8_t>(v >> 8);
    if (tail == 3) o[2] = static_cast<std::uint8_t>(v);
    return {};
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> bytes(TRY(base64_decoded_size(text)));
    TRY(base64_decode_to(text, bytes));
    return bytes;
}

}  // namespace zvm::install
