#include "zvm_p2p/identity.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/uuid.hpp"

namespace zvm::p2p {
namespace {

static_assert(UUID_TEXT_SIZE == base::Uuid::kTextSize);

constexpr bool is_version_7(const std::array<std::uint8_t, UUID_SIZE>& bytes) noexcept {
    return (bytes[6] & 0xF0) == 0x70;
}

}  // namespace

P2PResult<SessionIdentity> SessionIdentity::from_unsealed_private_key(base::Key32 private_key) {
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
        base::wipe(private_key.data(), private_key.size());
        return fail(P2PError::invalid_session_identity());
    }
    base::Key32 owned{std::span<const std::uint8_t, X25519_KEY_SIZE>(private_key.data(), X25519_KEY_SIZE)};
    base::wipe(private_key.data(), private_key.size());
    return from_unsealed_private_key(std::move(owned));
}

P2PResult<ParticipantId> ParticipantId::parse(std::string_view text) {
    // A general UUID parse, then only the canonical rendering of the result may match the input byte
    // for byte: that refuses upper case and every other form the general parser takes.
    if (text.size() != UUID_TEXT_SIZE) return fail(P2PError::invalid_participant_id());
    const base::Result<base::Uuid> uuid = base::Uuid::parse(text);
    if (!uuid) return fail(P2PError::invalid_participant_id());
    std::array<char, UUID_TEXT_SIZE> canonical;
    uuid->write_text(canonical.data());
    if (std::string_view(canonical.data(), canonical.size()) != text) {
        return fail(P2PError::invalid_participant_id());
    }
    if (!is_version_7(uuid->bytes())) return fail(P2PError::invalid_participant_id());
    return ParticipantId(uuid->bytes());
}

P2PResult<ParticipantId> ParticipantId::from_bytes(std::span<const std::uint8_t, UUID_SIZE> bytes) {
    std::array<std::uint8_t, UUID_SIZE> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    if (!is_version_7(copy)) return fail(P2PError::invalid_participant_id());
    return ParticipantId(copy);
}

std::array<char, UUID_TEXT_SIZE> ParticipantId::text() const noexcept {
    std::array<char, UUID_TEXT_SIZE> out;
    base::Uuid(bytes_).write_text(out.data());
    return out;
}

std::string ParticipantId::to_string() const {
    const auto t = text();
    return std::string(t.data(), t.size());
}

}  // namespace zvm::p2p
