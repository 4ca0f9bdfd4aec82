#include "base/base64.hpp"

#include <array>
#include <cstring>

namespace zvm::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Six-bit value of each alphabet byte; kInvalid for the rest ('=' included: it is handled apart).
constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}();

inline std::uint8_t value_of(char c) noexcept {
    return kValues[static_cast<unsigned char>(c)];
}

// The two characters of every 12-bit value: encoding does two lookups per three bytes.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (std::size_t v = 0; v < 4096; ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 0x3F]};
    return t;
}();

// Each character's six bits already in place for its position in a group, so a group decodes with
// four lookups and three ORs. Bytes outside the alphabet carry kBadBit in every table.
constexpr std::uint32_t kBadBit = 1u << 24;
constexpr auto make_shifted(unsigned shift) {
    std::array<std::uint32_t, 256> t{};
    for (std::size_t c = 0; c < 256; ++c) {
        t[c] = kValues[c] == kInvalid ? kBadBit : std::uint32_t{kValues[c]} << shift;
    }
    return t;
}
constexpr auto kShifted0 = make_shifted(18);
constexpr auto kShifted1 = make_shifted(12);
constexpr auto kShifted2 = make_shifted(6);
constexpr auto kShifted3 = make_shifted(0);

inline std::uint32_t group_bits(const char* g) noexcept {
    return kShifted0[static_cast<unsigned char>(g[0])] | kShifted1[static_cast<unsigned char>(g[1])] |
           kShifted2[static_cast<unsigned char>(g[2])] | kShifted3[static_cast<unsigned char>(g[3])];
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

void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
    const std::uint8_t* in = bytes.data();
    std::size_t remaining = bytes.size();
    // Six bytes per step through one 64-bit load (eight readable bytes needed) and one 64-bit store.
    while (remaining >= 8) {
        std::uint64_t x;
        std::memcpy(&x, in, 8);
        x = __builtin_bswap64(x);
        char group[8];
        std::memcpy(group, kPairs[(x >> 52) & 0xFFF].data(), 2);
        std::memcpy(group + 2, kPairs[(x >> 40) & 0xFFF].data(), 2);
        std::memcpy(group + 4, kPairs[(x >> 28) & 0xFFF].data(), 2);
        std::memcpy(group + 6, kPairs[(x >> 16) & 0xFFF].data(), 2);
        std::memcpy(out, group, 8);
        in += 6;
        out += 8;
        remaining -= 6;
    }
    while (remaining >= 3) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, kPairs[v >> 12].data(), 2);
        std::memcpy(out + 2, kPairs[v & 0xFFF].data(), 2);
        in += 3;
        out += 4;
        remaining -= 3;
    }
    if (remaining == 1) {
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
    // Written in place without zeroing first. (The size is returned from here: libstdc++ 12 hands the
    // callback the capacity instead of the size asked for.)
    const std::size_t size = base64_encoded_size(bytes.size());
    std::string text;
    text.resize_and_overwrite(size, [&](char* out, std::size_t) {
        base64_encode_to(bytes, out);
        return size;
    });
    return text;
}

Result<std::size_t> base64_decoded_size(std::string_view text) {
    if (text.size() % 4 != 0) return fail(std::string(kBase64BadLength));
    if (text.empty()) return std::size_t{0};
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // A third '=' would leave fewer than two data characters in the last group.
    if (padding == 2 && text[text.size() - 3] == '=') return fail(std::string(kBase64BadPadding));
    return text.size() / 4 * 3 - padding;
}

Result<void> base64_decode_to(std::string_view text, std::span<std::uint8_t> out) {
    const std::size_t size = TRY(base64_decoded_size(text));
    if (out.size() != size) return fail(std::string(kBase64SizeMismatch));
    if (size == 0) return {};
    const char* in = text.data();
    std::uint8_t* o = out.data();
    const std::size_t full_groups = text.size() / 4 - 1;  // the last group may hold padding
    for (std::size_t g = 0; g < full_groups; ++g, in += 4, o += 3) {
        const std::uint32_t v = group_bits(in);
        if (v & kBadBit) return fail(std::string(bad_group_error(in, 4)));
        // One 4-byte store; its fourth byte is overwritten by the next group (the last group, which
        // always follows, writes at least one byte).
        const std::uint32_t be = __builtin_bswap32(v << 8);
        std::memcpy(o, &be, 4);
    }
    // Last group: "xxxx", "xxx=" or "xx==".
    const std::size_t tail = size - full_groups * 3;  // 1, 2 or 3 bytes
    const std::uint8_t a = value_of(in[0]), b = value_of(in[1]);
    const std::uint8_t c = tail >= 2 ? value_of(in[2]) : 0;
    const std::uint8_t d = tail == 3 ? value_of(in[3]) : 0;
    if ((a | b | c | d) & 0x80) return fail(std::string(bad_group_error(in, tail + 1)));
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    // Bits that fall beyond the last decoded byte must be zero, or two texts would decode alike.
    if (tail == 1 && (v & 0xFFFF) != 0) return fail(std::string(kBase64BadPadding));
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

}  // namespace zvm::base
