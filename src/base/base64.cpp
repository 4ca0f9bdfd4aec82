#include "base/base64.hpp"

#include <array>
#include <cstring>

#include "base/cpu_features.hpp"

#if defined(ZVM_X86_VECTORS)
#include <immintrin.h>
#endif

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

#if defined(ZVM_X86_VECTORS)
// Vector forms of the two loops below for x86-64 processors that have the instructions (checked
// once at run time): the scalar loops finish what they leave and remain the reference. The method
// is Wojciech Mula's and Daniel Lemire's (pshufb lookups, multiply-adds to pack the bits).

// Encodes twelve bytes per step into sixteen characters while sixteen bytes are readable; returns
// the number of bytes encoded (a multiple of 12). (SSSE3 operations, compiled in their AVX encoding:
// the cipher's AVX code runs just before, and legacy SSE encodings after it can stall.)
__attribute__((target("avx2"))) std::size_t encode_sixteen(const std::uint8_t* in, std::size_t size,
                                                           char* out) noexcept {
    std::size_t done = 0;
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    while (size - done >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        v = _mm_shuffle_epi8(v, spread);
        // The four six-bit values of each three bytes, one per byte lane.
        const __m128i t0 = _mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00));
        const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
        const __m128i t2 = _mm_and_si128(v, _mm_set1_epi32(0x003f03f0));
        const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
        const __m128i indices = _mm_or_si128(t1, t3);
        // Each value plus the offset of its range of the alphabet.
        __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
        const __m128i below_26 = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
        range = _mm_or_si128(range, _mm_and_si128(below_26, _mm_set1_epi8(13)));
        const __m128i offsets =
            _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                          '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
        const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done / 3 * 4), chars);
        done += 12;
    }
    return done;
}

// The same twenty-four bytes at a time into thirty-two characters while twenty-eight are readable
// (the upper lane is loaded from twelve bytes on, sixteen wide); returns the bytes encoded.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t size,
                                                        char* out) noexcept {
    std::size_t done = 0;
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4,
                                            3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    for (; size - done >= 28; done += 24, out += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
        const __m256i v =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
        const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
        const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
        const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
        const __m256i indices = _mm256_or_si256(t1, t3);
        __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
        const __m256i below_26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
        range = _mm256_or_si256(range, _mm256_and_si256(below_26, _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), indices);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    }
    return done;
}

// Decodes 32 characters per step into 24 bytes while at least `groups - 11` groups of four remain
// (each step stores 32 bytes, so 33 or more must still be due from where it writes). Stops before
// a step with a character outside the alphabet ('=' included). Returns the groups decoded.
__attribute__((target("avx2"))) std::size_t decode_avx2(const char* in, std::size_t groups,
                                                        std::uint8_t* out) noexcept {
    std::size_t done = 0;
    const __m256i low_lookup = _mm256_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15,
        0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i high_lookup = _mm256_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
        0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i roll_lookup = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                          5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    while (groups - done >= 8 + 11) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done * 4));
        const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
        const __m256i low_nibbles = _mm256_and_si256(text, slash);
        const __m256i low = _mm256_shuffle_epi8(low_lookup, low_nibbles);
        const __m256i high = _mm256_shuffle_epi8(high_lookup, high_nibbles);
        if (!_mm256_testz_si256(low, high)) break;  // a byte outside the alphabet
        const __m256i is_slash = _mm256_cmpeq_epi8(text, slash);
        const __m256i roll = _mm256_shuffle_epi8(roll_lookup, _mm256_add_epi8(is_slash, high_nibbles));
        const __m256i values = _mm256_add_epi8(text, roll);
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done * 3), bytes);
        done += 8;
    }
    return done;
}
#endif

}  // namespace

void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
    const std::uint8_t* in = bytes.data();
    std::size_t remaining = bytes.size();
#if defined(ZVM_X86_VECTORS)
    if (remaining >= 16 && cpu_has_avx2()) {
        std::size_t done = encode_avx2(in, remaining, out);
        done += encode_sixteen(in + done, remaining - done, out + done / 3 * 4);
        in += done;
        out += done / 3 * 4;
        remaining -= done;
    }
#endif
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
    std::size_t g = 0;
#if defined(ZVM_X86_VECTORS)
    if (full_groups >= 8 + 11 && cpu_has_avx2()) {
        g = decode_avx2(in, full_groups, o);
        in += g * 4;
        o += g * 3;
    }
#endif
    for (; g < full_groups; ++g, in += 4, o += 3) {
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
