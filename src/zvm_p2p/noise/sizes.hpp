// Sizes and limits of our Noise code (Noise Protocol Framework, revision 34), all in one place.
//
// The protocols are Noise_XX_25519_ChaChaPoly_BLAKE2b and Noise_KK_25519_ChaChaPoly_BLAKE2b, so
// every size below is fixed: X25519 keys, ChaCha20-Poly1305 (IETF, 96-bit nonce), BLAKE2b-512.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace zvm::p2p::noise {

// X25519 public keys, private keys and DH outputs.
inline constexpr std::size_t DHLEN = 32;
// An X25519 public key (static or ephemeral).
using PublicKey = std::array<std::uint8_t, DHLEN>;
// BLAKE2b-512 output: the chaining key ck and the handshake hash h.
inline constexpr std::size_t HASHLEN = 64;
// BLAKE2b block, the HMAC padding width (RFC 2104).
inline constexpr std::size_t BLOCKLEN = 128;
// ChaCha20-Poly1305 key; HKDF outputs are cut to this length because HASHLEN is 64.
inline constexpr std::size_t KEYLEN = 32;
// Poly1305 tag appended to every ciphertext made under a key.
inline constexpr std::size_t TAGLEN = 16;
// The AEAD nonce: 32 zero bits, then the 64-bit Noise nonce in little-endian order.
inline constexpr std::size_t AEAD_NONCELEN = 12;

// Every Noise message, handshake or transport, is at most this long.
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;
// Largest plaintext of one transport message.
inline constexpr std::size_t MAX_TRANSPORT_PAYLOAD_LEN = MAX_MESSAGE_LEN - TAGLEN;

// Nonce 2^64-1 is reserved by Noise: neither counter mode nor explicit nonces may use it.
inline constexpr std::uint64_t RESERVED_NONCE = std::numeric_limits<std::uint64_t>::max();

// Handshake message sizes with an empty payload (add the payload length for the full size):
//   XX  -> e              32
//       <- e, ee, s, es   32 + (32 + 16) + 16 = 96
//       -> s, se          (32 + 16) + 16      = 64
//   KK  -> e, es, ss      32 + 16             = 48
//       <- e, ee, se      32 + 16             = 48
inline constexpr std::size_t XX_MESSAGE1_OVERHEAD = DHLEN;
inline constexpr std::size_t XX_MESSAGE2_OVERHEAD = DHLEN + DHLEN + TAGLEN + TAGLEN;
inline constexpr std::size_t XX_MESSAGE3_OVERHEAD = DHLEN + TAGLEN + TAGLEN;
inline constexpr std::size_t KK_MESSAGE1_OVERHEAD = DHLEN + TAGLEN;
inline constexpr std::size_t KK_MESSAGE2_OVERHEAD = DHLEN + TAGLEN;

}  // namespace zvm::p2p::noise
