// The cryptographic primitives every stored record is built from: hexadecimal decoding, 32 fresh
// random bytes, and one authenticated cipher (ChaCha20-Poly1305, RFC 8439)
// that turns a plaintext into a pair of Base64 texts and back.
//
// Every function is thread-safe and keeps no state between calls that could change a result. Each
// thread reuses its own OpenSSL cipher context, which keeps the key schedule of the last key the
// thread used (and a copy of that key in a secret array, to recognise it): a thread that seals or
// opens many messages under one key sets that key up once. Both stay until the thread uses another
// key, an operation fails, or the thread ends; then they are overwritten with zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_random.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/sha256.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kHexLengthNotEven = "hex length is not even";
inline constexpr std::string_view kHexNonHexCharacter = "hex contains a non-hex character";
inline constexpr std::string_view kEncryptionFailed = "encryption failed";
inline constexpr std::string_view kCorruptNonce = "corrupt nonce";
inline constexpr std::string_view kCorruptCiphertext = "corrupt ciphertext";
inline constexpr std::string_view kDecryptionFailed = "decryption failed";

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The output of encrypt: Base64 (RFC 4648, standard alphabet, padded) of the 12-byte nonce (always 16
// characters) and of the ciphertext, which is the encrypted bytes followed by the 16-byte tag.
struct EncryptedPair {
    std::string nonce_b64;
    std::string ciphertext_b64;
};

// Hexadecimal text to bytes. Unicode white space around the text is ignored; inside it, every byte
// must be a digit of either case. Errors: kHexLengthNotEven (odd number of bytes after trimming),
// kHexNonHexCharacter. The empty text (or white space only) gives no bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// The same into a wiped buffer, for hexadecimal keys. Errors: as hex_decode.
[[nodiscard]] Result<SecretBytes> hex_decode_secret(std::string_view text);
// A 32-byte key from decoded bytes. Errors: `length_error` when there are not exactly 32.
[[nodiscard]] Result<Key32> key_from_secret(const SecretBytes& bytes, std::string_view length_error);
// Lower-case hexadecimal text of secret bytes (a key), in a wiped buffer.
[[nodiscard]] SecretString hex_encode_secret(std::span<const std::uint8_t> bytes);

// 32 bytes from the operating system's random source. Errors: kRandomGenerationFailed.
[[nodiscard]] Result<Key32> random_bytes();

// A key for one purpose, derived from `key`: HMAC-SHA256 keyed with `key` over the text `purpose`.
// Keys derived for two purposes are unrelated, and neither reveals `key`. As for sha256, an OpenSSL
// that cannot set up its context (out of memory) throws std::bad_alloc.
[[nodiscard]] Key32 derive_key(const Key32& key, std::string_view purpose);

// Encrypts `plaintext` under `key` with a fresh nonce from the operating system's random source,
// authenticating `aad` as well. Errors: kRandomGenerationFailed, kEncryptionFailed.
[[nodiscard]] Result<EncryptedPair> encrypt(const Key32& key, std::span<const std::uint8_t> aad,
                                            std::span<const std::uint8_t> plaintext);

// The cipher step of encrypt, without drawing a nonce and without Base64: `sealed` receives the
// encrypted bytes followed by the 16-byte tag, exactly plaintext.size() + kTagSize bytes.
// Errors: kEncryptionFailed (also when `sealed` has another size).
[[nodiscard]] Result<void> seal_into(const Key32& key, std::span<const std::uint8_t, kNonceSize> nonce,
                                     std::span<const std::uint8_t> aad,
                                     std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> sealed);
// The cipher step of decrypt: verifies and opens what seal_into made.
// Errors: kDecryptionFailed (wrong key, nonce or AAD, tampered bytes, shorter than the tag).
[[nodiscard]] Result<SecretBytes> open_sealed(const Key32& key,
                                              std::span<const std::uint8_t, kNonceSize> nonce,
                                              std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> sealed);

// Verifies and decrypts a pair made by encrypt with the same key and AAD. Nothing of the plaintext
// is returned unless the tag verifies.
// Errors: kCorruptNonce (not canonical Base64, or not 12 bytes), kCorruptCiphertext (not canonical
// Base64), kDecryptionFailed (wrong key, wrong AAD, tampered data, shorter than the tag).
[[nodiscard]] Result<SecretBytes> decrypt(const Key32& key, std::span<const std::uint8_t> aad,
                                          std::string_view nonce_b64, std::string_view ciphertext_b64);

}  // namespace zvm::install
