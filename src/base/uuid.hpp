// UUIDs as RFC 9562 defines them: creation of version 7 (time-ordered) values and parsing of the
// usual text forms, rendered in the canonical lower-case hyphenated form.
//
// Version 7 layout (big-endian): 48-bit Unix time in milliseconds | 4-bit version 7 | 12-bit rand_a |
// 2-bit variant 10 | 62-bit rand_b. Within one process the values created are strictly increasing:
// rand_a counts up inside one millisecond (RFC 9562 section 6.2, method 1), so the text of a later
// UUID always sorts after the text of an earlier one.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/os_random.hpp"
#include "base/result.hpp"

namespace zvm::base {

inline constexpr std::string_view kInvalidUuid = "invalid UUID";

class Uuid {
public:
    static constexpr std::size_t kTextSize = 36;  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"

    // The nil UUID (all zero).
    constexpr Uuid() noexcept = default;
    explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) noexcept : bytes_(bytes) {}

    // A new version 7 UUID for the current time, random bits from the operating system.
    // Thread-safe. Errors: kRandomGenerationFailed.
    [[nodiscard]] static Result<Uuid> now_v7();

    // A version 7 UUID from its parts (the random bits fill rand_a and rand_b in order; the version
    // and variant bits replace what they cover).
    [[nodiscard]] static Uuid v7_from_parts(std::uint64_t unix_ms,
                                            std::span<const std::uint8_t, 10> random) noexcept;

    // Parses the hyphenated form (36 characters), the simple form (32 hexadecimal digits), the braced
    // form "{hyphenated}" and the URN form "urn:uuid:hyphenated"; hexadecimal digits and the URN
    // prefix in any letter case. Any version and variant. Errors: kInvalidUuid.
    [[nodiscard]] static Result<Uuid> parse(std::string_view text);

    // Lower-case hyphenated text.
    [[nodiscard]] std::string to_string() const;
    // Writes the kTextSize characters of to_string().
    void write_text(char* out) const noexcept;

    [[nodiscard]] unsigned version() const noexcept { return bytes_[6] >> 4; }
    // The leading 48 bits: for version 7, the creation time in Unix milliseconds.
    [[nodiscard]] std::uint64_t timestamp_ms() const noexcept;
    [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

    // Byte order, which for version 7 is creation order. Spelled out: libc++ 16 has no operator<=>
    // for std::array, so a defaulted one would be deleted there.
    friend constexpr bool operator==(const Uuid& a, const Uuid& b) noexcept { return a.bytes_ == b.bytes_; }
    friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) noexcept {
        for (std::size_t i = 0; i < a.bytes_.size(); ++i) {
            if (a.bytes_[i] != b.bytes_[i]) return a.bytes_[i] <=> b.bytes_[i];
        }
        return std::strong_ordering::equal;
    }

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace zvm::base
