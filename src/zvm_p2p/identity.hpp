// Who a Connector is on the wire: its static X25519 key pair (SessionIdentity) and its participant's
// UUIDv7 (ParticipantId), which travels as text in handshake payloads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"
#include "zvm_p2p/error.hpp"
#include "zvm_p2p/limits.hpp"
#include "zvm_p2p/noise/sizes.hpp"

namespace zvm::p2p {

// A static X25519 public key.
using PublicKey = noise::PublicKey;

// The static key pair of one participant's Connector, rebuilt from its 32-byte private key. Move-only;
// the private key is wiped when the identity is dropped or moved from.
class SessionIdentity {
public:
    // Takes ownership of the private key (the moved-from Key32 is wiped) and derives the public key
    // as X25519(private key, base point) with RFC 7748 clamping. The private key is kept as given.
    // Errors: InvalidSessionIdentity (the X25519 function cannot be set up or fails).
    [[nodiscard]] static P2PResult<SessionIdentity> from_unsealed_private_key(base::Key32 private_key);

    // The same for a key in a plain buffer, for example straight out of a hex decoder: the key is
    // copied into a Key32 and `private_key` is wiped on every path, success or failure.
    // Errors: InvalidSessionIdentity (also when the buffer is not exactly 32 bytes).
    [[nodiscard]] static P2PResult<SessionIdentity> from_unsealed_private_key(
        std::span<std::uint8_t> private_key);

    [[nodiscard]] const base::Key32& private_key() const noexcept { return private_key_; }
    [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }

private:
    SessionIdentity(base::Key32 private_key, const PublicKey& public_key) noexcept
        : private_key_(std::move(private_key)), public_key_(public_key) {}

    base::Key32 private_key_;
    PublicKey public_key_;
};

// A participant's UUIDv7. Its only text form is the 36-character lower-case hyphenated one
// (8-4-4-4-12); the variant bits are not checked.
class ParticipantId {
public:
    // Accepts exactly the canonical text of a version-7 UUID: no upper case, braces, "urn:uuid:"
    // prefix, missing hyphens or surrounding white space.
    // Errors: InvalidParticipantId.
    [[nodiscard]] static P2PResult<ParticipantId> parse(std::string_view text);

    // Errors: InvalidParticipantId (version nibble is not 7).
    [[nodiscard]] static P2PResult<ParticipantId> from_bytes(std::span<const std::uint8_t, UUID_SIZE> bytes);

    // The canonical text, without allocating.
    [[nodiscard]] std::array<char, UUID_TEXT_SIZE> text() const noexcept;
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] const std::array<std::uint8_t, UUID_SIZE>& bytes() const noexcept { return bytes_; }

    friend bool operator==(const ParticipantId&, const ParticipantId&) = default;

private:
    explicit ParticipantId(const std::array<std::uint8_t, UUID_SIZE>& bytes) noexcept : bytes_(bytes) {}
    std::array<std::uint8_t, UUID_SIZE> bytes_;
};

}  // namespace zvm::p2p

template <>
struct std::hash<zvm::p2p::ParticipantId> {
    std::size_t operator()(const zvm::p2p::ParticipantId& id) const noexcept {
        // Bytes 8 to 15 carry most of a UUIDv7's random bits.
        std::size_t h = 0;
        for (std::size_t i = 8; i < 16; ++i) h = (h << 8) | id.bytes()[i];
        return h;
    }
};
