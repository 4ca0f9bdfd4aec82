#include "zvm_p2p/identity.hpp"

#include <sodium.h>

#include <algorithm>

namespace zvm::p2p {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Offsets of the hyphens in the canonical text form.
constexpr bool is_hyphen_position(std::size_t i) noexcept {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

// Lower-case hexadecimal digits only: upper case is not canonical.
constexpr int lower_hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr bool is_version_7(const std::array<std::uint8_t, UUID_SIZE>& bytes) noexcept {
    return (bytes[6] & 0xF0) == 0x70;
}

}  // namespace

P2PResult<SessionIdentity> SessionIdentity::from_unsealed_private_key(install::Key32 private_key) {
    // On every failure path `private_key` is wiped by its destructor as the function returns.
    if (sodium_init() < 0) return fail(P2PError::invalid_session_identity());
    PublicKey public_key{};
    static_assert(crypto_scalarmult_BYTES == X25519_KEY_SIZE &&
                  crypto_scalarmult_SCALARBYTES == X25519_KEY_SIZE);
    // libsodium clamps a copy of the scalar (RFC 7748); the stored key stays as given.
    if (crypto_scalarmult_base(public_key.data(), private_key.expose().data()) != 0) {
        return fail(P2PError::invalid_session_identity());
    }
    return SessionIdentity(std::move(private_key), public_key);
}

P2PResult<SessionIdentity> SessionIdentity::from_unsealed_private_key(std::span<std::uint8_t> private_key) {
    if (private_key.size() != X25519_KEY_SIZE) {
        install::wipe(private_key.data(), private_key.size());
        return fail(P2PError::invalid_session_identity());
    }
    install::Key32 owned{std::span<const std::uint8_t, X25519_KEY_SIZE>(private_key.data(), X25519_KEY_SIZE)};
    install::wipe(private_key.data(), private_key.size());
    return from_unsealed_private_key(std::move(owned));
}

P2PResult<ParticipantId> ParticipantId::parse(std::string_view text) {
    // Equivalent to: parse with a general UUID parser, require version 7, and require that the
    // canonical rendering equals the input byte for byte. Only the canonical form can pass that, so
    // the form is checked directly.
    if (text.size() != UUID_TEXT_SIZE) return fail(P2PError::invalid_participant_id());
    std::array<std::uint8_t, UUID_SIZE> bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < UUID_TEXT_SIZE; ++i) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-') return fail(P2PError::invalid_participant_id());
            continue;
        }
        const int value = lower_hex_value(text[i]);
        if (value < 0) return fail(P2PError::invalid_participant_id());
        bytes[nibble / 2] =
            static_cast<std::uint8_t>(bytes[nibble / 2] | (value << (nibble % 2 == 0 ? 4 : 0)));
        ++nibble;
    }
    if (!is_version_7(bytes)) return fail(P2PError::invalid_participant_id());
    return ParticipantId(bytes);
}

P2PResult<ParticipantId> ParticipantId::from_bytes(std::span<const std::uint8_t, UUID_SIZE> bytes) {
    std::array<std::uint8_t, UUID_SIZE> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    if (!is_version_7(copy)) return fail(P2PError::invalid_participant_id());
    return ParticipantId(copy);
}

std::array<char, UUID_TEXT_SIZE> ParticipantId::text() const noexcept {
    std::array<char, UUID_TEXT_SIZE> out{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < UUID_TEXT_SIZE; ++i) {
        if (is_hyphen_position(i)) {
            out[i] = '-';
            continue;
        }
        const std::uint8_t byte = bytes_[nibble / 2];
        out[i] = HEX_DIGITS[nibble % 2 == 0 ? byte >> 4 : byte & 0x0F];
        ++nibble;
    }
    return out;
}

std::string ParticipantId::to_string() const {
    const auto t = text();
    return std::string(t.data(), t.size());
}

}  // namespace zvm::p2p
