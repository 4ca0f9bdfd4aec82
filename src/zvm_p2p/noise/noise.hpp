// Our Noise Protocol Framework code (revision 34), for exactly these protocols, both roles:
//
//   Noise_XX_25519_ChaChaPoly_BLAKE2b        Noise_KK_25519_ChaChaPoly_BLAKE2b
//     -> e                                     -> s
//     <- e, ee, s, es                          <- s
//     -> s, se                                 ...
//                                              -> e, es, ss
//                                              <- e, ee, se
//
// How it is used:
//   1. HandshakeState::create with the pattern, the role, the local static key pair, the prologue and
//      (KK only) the peer's static public key.
//   2. write_message / read_message in turn; next_step() says which one is due. Every message may
//      carry a payload (the first XX message carries it in the clear: Noise gives it no protection).
//   3. When next_step() is Step::Split, remote_static() holds the peer's proven static key and
//      handshake_hash() the final h; split() (counter nonces) or split_stateless() (an explicit
//      nonce per message) yields the transport state and wipes the handshake state.
//
// Contract:
// - Nothing throws, logs or sends: every fallible call returns a value or an Error, and the caller
//   decides what the peer sees. The Error set is closed; error_text() gives each its fixed text.
// - A failed write_message or read_message leaves the handshake exactly as it was before the call,
//   so a forged or damaged message cannot end a handshake that a genuine message would complete.
// - Secret material (static and ephemeral private keys, the chaining key, cipher keys, DH outputs)
//   lives only in wiping types and is overwritten when its owner is dropped or moved from; split()
//   wipes the whole handshake state as soon as the transport keys exist.
// - Input and output buffers are the caller's. A transport message allocates nothing (each cipher
//   makes its context once); a handshake makes one cipher context at its first key and rekeys it at
//   every later MixKey, and a message copies the state once to restore it on failure. An output
//   span must not overlap an input span, except that transport messages may be encrypted and
//   decrypted in place (output and input starting at the same address).
// - No object here may be used from two threads at once (each cipher keeps a reusable context).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/secret.hpp"
#include "zvm_p2p/noise/sizes.hpp"

namespace zvm::p2p::noise {

// ---------------------------------------------------------------------------------------------
// Errors

enum class Error : std::uint8_t {
    DecryptFailed,     // a ciphertext did not authenticate (damaged, forged, wrong key or nonce)
    BadMessageLength,  // too short for its tokens and tag, or longer than MAX_MESSAGE_LEN
    BufferTooSmall,    // the caller's output span cannot hold the result
    WrongState,        // called out of turn, before the handshake is complete, or after split
    InvalidDh,         // X25519 gave the all-zero output: the peer sent a low-order public key
    NonceExhausted,    // the nonce is 2^64-1, which Noise reserves (counter used up, or given)
    BadConfig,         // KK without the peer's static key, or XX with one
    RandomFailed,      // the operating system's random source failed
    CryptoFailed,      // the crypto library failed internally (allocation)
};

inline constexpr std::string_view kDecryptFailedText = "decryption failed";
inline constexpr std::string_view kBadMessageLengthText = "bad message length";
inline constexpr std::string_view kBufferTooSmallText = "output buffer too small";
inline constexpr std::string_view kWrongStateText = "operation not valid in this state";
inline constexpr std::string_view kInvalidDhText = "invalid DH result";
inline constexpr std::string_view kNonceExhaustedText = "nonce exhausted";
inline constexpr std::string_view kBadConfigText = "remote static key missing for KK or given for XX";
inline constexpr std::string_view kRandomFailedText = "random source failed";
inline constexpr std::string_view kCryptoFailedText = "crypto library failure";

// The fixed text of each error (one of the constants above).
[[nodiscard]] std::string_view error_text(Error error) noexcept;

template <class T>
using Result = std::expected<T, Error>;

using base::Key32;

// ---------------------------------------------------------------------------------------------
// Key pairs

// An X25519 key pair. The private key is wiped when the pair is dropped or moved from.
class Keypair {
public:
    // The pair of a given private key (X25519 clamps it); the public key is derived here, so build
    // the static pair once and pass it to every handshake. Errors: CryptoFailed, InvalidDh.
    [[nodiscard]] static Result<Keypair> from_private(std::span<const std::uint8_t, DHLEN> private_key);
    // A fresh pair from the operating system's random source. Errors: RandomFailed, CryptoFailed,
    // InvalidDh.
    [[nodiscard]] static Result<Keypair> generate();

    [[nodiscard]] Keypair clone() const { return Keypair(private_.clone(), public_); }
    [[nodiscard]] const Key32& private_key() const noexcept { return private_; }
    [[nodiscard]] const PublicKey& public_key() const noexcept { return public_; }

private:
    Keypair(Key32 private_key, const PublicKey& public_key)
        : private_(std::move(private_key)), public_(public_key) {}
    Key32 private_;
    PublicKey public_;
};

// ---------------------------------------------------------------------------------------------
// CipherState: k and n (Noise section 5.1), ChaCha20-Poly1305 with the Noise nonce encoding.

class CipherState {
public:
    // An empty cipher: encrypt_with_ad / decrypt_with_ad copy their input unchanged (the handshake
    // runs its first tokens this way), the explicit-nonce calls fail with WrongState.
    CipherState() noexcept = default;
    ~CipherState();
    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;

    // An independent copy (same k and n).
    [[nodiscard]] CipherState clone() const;

    // InitializeKey(key): sets k = key and n = 0.
    void initialize_key(std::span<const std::uint8_t, KEYLEN> key) noexcept;
    [[nodiscard]] bool has_key() const noexcept { return has_key_; }
    // SetNonce(n), and the current n.
    void set_nonce(std::uint64_t nonce) noexcept { n_ = nonce; }
    [[nodiscard]] std::uint64_t nonce() const noexcept { return n_; }

    // EncryptWithAd(ad, plaintext): writes ENCRYPT(k, n, ad, plaintext) (plaintext + TAGLEN bytes)
    // to out and increments n; without a key, copies plaintext. Returns the bytes written.
    // Errors: NonceExhausted (n is 2^64-1), BufferTooSmall (also when out overlaps the input other
    // than exactly in place), BadMessageLength (plaintext longer than MAX_TRANSPORT_PAYLOAD_LEN),
    // CryptoFailed. n is unchanged on error.
    [[nodiscard]] Result<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::span<std::uint8_t> out);
    // DecryptWithAd(ad, ciphertext): writes the plaintext (ciphertext - TAGLEN bytes) to out and
    // increments n; without a key, copies ciphertext. Returns the bytes written.
    // Errors: DecryptFailed (out is zeroed), NonceExhausted, BadMessageLength (shorter than TAGLEN
    // or longer than MAX_MESSAGE_LEN), BufferTooSmall, CryptoFailed. n is unchanged on error.
    [[nodiscard]] Result<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> ciphertext,
                                                      std::span<std::uint8_t> out);

    // The same with an explicit nonce; n is neither read nor changed (stateless transport).
    // Errors as above, and WrongState without a key; NonceExhausted when nonce is 2^64-1.
    [[nodiscard]] Result<std::size_t> encrypt_with_nonce(std::uint64_t nonce,
                                                         std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<std::uint8_t> out) const;
    [[nodiscard]] Result<std::size_t> decrypt_with_nonce(std::uint64_t nonce,
                                                         std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::span<std::uint8_t> out) const;

private:
    [[nodiscard]] Result<EVP_CIPHER_CTX*> context() const;

    Key32 k_;
    std::uint64_t n_ = 0;
    bool has_key_ = false;
    // Reusable AEAD context, created (and bound to the cipher) on first use and rekeyed with k_
    // whenever k_ has changed. It holds a copy of the key schedule; OpenSSL cleanses it when it is
    // freed.
    mutable EVP_CIPHER_CTX* context_ = nullptr;
    mutable bool context_keyed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Transport states, made by HandshakeState::split() and split_stateless().

// Counter mode: each direction numbers its messages 0, 1, 2, ... A message must be read in the
// order it was written; a failed read does not advance the counter.
class TransportState {
public:
    // Encrypts payload (at most MAX_TRANSPORT_PAYLOAD_LEN bytes) into out (payload + TAGLEN bytes);
    // returns the message length. Errors: BadMessageLength, BufferTooSmall, NonceExhausted,
    // CryptoFailed.
    [[nodiscard]] Result<std::size_t> write_message(std::span<const std::uint8_t> payload,
                                                    std::span<std::uint8_t> out);
    // Decrypts message (TAGLEN to MAX_MESSAGE_LEN bytes) into payload_out; returns the payload length.
    // Errors: DecryptFailed, BadMessageLength, BufferTooSmall, NonceExhausted, CryptoFailed.
    [[nodiscard]] Result<std::size_t> read_message(std::span<const std::uint8_t> message,
                                                   std::span<std::uint8_t> payload_out);

    [[nodiscard]] std::uint64_t sending_nonce() const noexcept { return send_.nonce(); }
    [[nodiscard]] std::uint64_t receiving_nonce() const noexcept { return receive_.nonce(); }
    [[nodiscard]] const PublicKey& remote_static() const noexcept { return remote_static_; }
    [[nodiscard]] std::span<const std::uint8_t, HASHLEN> handshake_hash() const noexcept {
        return handshake_hash_;
    }

private:
    friend class HandshakeState;
    TransportState(CipherState send, CipherState receive, const PublicKey& remote_static,
                   std::span<const std::uint8_t, HASHLEN> handshake_hash);
    CipherState send_;
    CipherState receive_;
    PublicKey remote_static_;
    std::array<std::uint8_t, HASHLEN> handshake_hash_;
};

// Stateless mode: the caller gives the 64-bit nonce of every message and nothing is counted, so
// messages may be read in any order and more than once. The caller must never encrypt two messages
// under the same nonce; nonce 2^64-1 is refused.
class StatelessTransportState {
public:
    // Errors as TransportState::write_message.
    [[nodiscard]] Result<std::size_t> write_message(std::uint64_t nonce,
                                                    std::span<const std::uint8_t> payload,
                                                    std::span<std::uint8_t> out) const;
    // Errors as TransportState::read_message.
    [[nodiscard]] Result<std::size_t> read_message(std::uint64_t nonce, std::span<const std::uint8_t> message,
                                                   std::span<std::uint8_t> payload_out) const;

    [[nodiscard]] const PublicKey& remote_static() const noexcept { return remote_static_; }
    [[nodiscard]] std::span<const std::uint8_t, HASHLEN> handshake_hash() const noexcept {
        return handshake_hash_;
    }

private:
    friend class HandshakeState;
    StatelessTransportState(CipherState send, CipherState receive, const PublicKey& remote_static,
                            std::span<const std::uint8_t, HASHLEN> handshake_hash);
    CipherState send_;
    CipherState receive_;
    PublicKey remote_static_;
    std::array<std::uint8_t, HASHLEN> handshake_hash_;
};

// ---------------------------------------------------------------------------------------------
// SymmetricState: ck, h and a CipherState (Noise section 5.2), BLAKE2b with HMAC and HKDF.

class SymmetricState {
public:
    // InitializeSymmetric(protocol_name). Every name here is at most HASHLEN bytes, so h is the
    // name padded with zeros; a longer name is hashed as Noise says.
    [[nodiscard]] static SymmetricState initialize(std::string_view protocol_name);
    [[nodiscard]] SymmetricState clone() const;

    // MixKey(ikm): ck, temp_k = HKDF(ck, ikm, 2); InitializeKey(temp_k cut to KEYLEN).
    void mix_key(std::span<const std::uint8_t> input_key_material);
    // MixHash(data): h = HASH(h || data).
    void mix_hash(std::span<const std::uint8_t> data);
    // EncryptAndHash / DecryptAndHash, with h as associated data; errors of CipherState.
    [[nodiscard]] Result<std::size_t> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                       std::span<std::uint8_t> out);
    [[nodiscard]] Result<std::size_t> decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                       std::span<std::uint8_t> out);
    // Split(): (c1, c2), c1 for initiator-to-responder messages, c2 for the other direction.
    [[nodiscard]] std::pair<CipherState, CipherState> split() const;

    [[nodiscard]] bool has_key() const noexcept { return cipher_.has_key(); }
    [[nodiscard]] std::span<const std::uint8_t, HASHLEN> handshake_hash() const noexcept { return h_; }

private:
    friend class HandshakeState;
    SymmetricState() = default;
    base::SecretArray<HASHLEN> ck_;
    std::array<std::uint8_t, HASHLEN> h_{};
    CipherState cipher_;
};

// ---------------------------------------------------------------------------------------------
// HandshakeState (Noise section 5.3) for XX and KK.

enum class Pattern : std::uint8_t { XX, KK };
// The tokens of a message pattern.
enum class Token : std::uint8_t { E, S, EE, ES, SE, SS };
enum class Role : std::uint8_t { Initiator, Responder };
// What the handshake expects next.
enum class Step : std::uint8_t { Write, Read, Split, Finished };

// "Noise_XX_25519_ChaChaPoly_BLAKE2b" or "Noise_KK_25519_ChaChaPoly_BLAKE2b".
[[nodiscard]] std::string_view protocol_name(Pattern pattern) noexcept;

struct HandshakeConfig {
    Pattern pattern;
    Role role;
    // The local static key pair (copied).
    const Keypair& local_static;
    std::span<const std::uint8_t> prologue = {};
    // KK: the peer's static public key, known before the first message (required). XX: absent.
    std::optional<PublicKey> remote_static = std::nullopt;
    // Known-answer tests only: the ephemeral key pair to use instead of a fresh random one.
    const Keypair* fixed_ephemeral = nullptr;
};

class HandshakeState {
public:
    // Initialize(): protocol name, prologue, the KK pre-messages. Errors: BadConfig, CryptoFailed.
    [[nodiscard]] static Result<HandshakeState> create(const HandshakeConfig& config);

    ~HandshakeState() = default;
    HandshakeState(HandshakeState&& other) noexcept;
    HandshakeState& operator=(HandshakeState&& other) noexcept;
    HandshakeState(const HandshakeState&) = delete;
    HandshakeState& operator=(const HandshakeState&) = delete;

    [[nodiscard]] Pattern pattern() const noexcept { return pattern_; }
    [[nodiscard]] Role role() const noexcept { return role_; }
    [[nodiscard]] Step next_step() const noexcept;
    // Bytes the next message adds to its payload (tokens and tags). Errors: WrongState when no
    // message is due.
    [[nodiscard]] Result<std::size_t> next_message_overhead() const;

    // WriteMessage(payload): writes the next message into out and returns its length.
    // Errors: WrongState, BadMessageLength (message would exceed MAX_MESSAGE_LEN), BufferTooSmall,
    // InvalidDh, RandomFailed, CryptoFailed.
    [[nodiscard]] Result<std::size_t> write_message(std::span<const std::uint8_t> payload,
                                                    std::span<std::uint8_t> out);
    // ReadMessage(message): reads the next message and writes its payload into payload_out; returns
    // the payload length. Errors: WrongState, BadMessageLength, BufferTooSmall, DecryptFailed,
    // InvalidDh, CryptoFailed.
    [[nodiscard]] Result<std::size_t> read_message(std::span<const std::uint8_t> message,
                                                   std::span<std::uint8_t> payload_out);

    // The peer's static public key: from the start in KK; in XX once its s token has been read
    // (message 2 for the initiator, message 3 for the responder). Empty after split.
    [[nodiscard]] const std::optional<PublicKey>& remote_static() const noexcept { return rs_; }
    // The current h; after the last message it is the handshake hash (GetHandshakeHash).
    [[nodiscard]] std::span<const std::uint8_t, HASHLEN> handshake_hash() const noexcept {
        return symmetric_.handshake_hash();
    }

    // Split(), once every message is done: the transport state, oriented for this side. The
    // handshake state is wiped and every later call fails with WrongState. Errors: WrongState.
    [[nodiscard]] Result<TransportState> split();
    [[nodiscard]] Result<StatelessTransportState> split_stateless();

private:
    HandshakeState(Pattern pattern, Role role, SymmetricState symmetric, Keypair local_static);
    [[nodiscard]] HandshakeState clone() const;
    [[nodiscard]] Result<void> write_tokens(std::span<const std::uint8_t> payload,
                                            std::span<std::uint8_t> out);
    [[nodiscard]] Result<void> read_tokens(std::span<const std::uint8_t> message,
                                           std::span<std::uint8_t> payload_out);
    // ee, es, se, ss: MixKey(DH(...)) over the two keys the token names for this side's role.
    [[nodiscard]] Result<void> mix_dh(Token token);
    [[nodiscard]] Result<std::pair<CipherState, CipherState>> take_transport_keys();
    void wipe() noexcept;

    Pattern pattern_;
    Role role_;
    bool finished_ = false;
    std::uint8_t message_index_ = 0;  // messages written or read so far
    SymmetricState symmetric_;
    std::optional<Keypair> s_;
    std::optional<Keypair> e_;
    std::optional<PublicKey> rs_;
    std::optional<PublicKey> re_;
    std::optional<Keypair> fixed_ephemeral_;
};

}  // namespace zvm::p2p::noise
