// CipherState and the two transport states: ChaCha20-Poly1305 (RFC 8439, IETF variant) through
// OpenSSL's EVP interface, with the nonce laid out as Noise says: 32 zero bits, then the 64-bit
// counter in little-endian order.
//
// Each cipher keeps one EVP context keyed once; a message then only sets the nonce, which is what
// keeps a 1,400-byte transport message close to the raw cipher's speed.

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "base/result.hpp"
#include "zvm_p2p/byte_order.hpp"
#include "zvm_p2p/noise/noise.hpp"

namespace zvm::p2p::noise {

namespace {

// check_open rejects any ciphertext longer than MAX_MESSAGE_LEN before open runs, so with this
// bound its cast of the length to int cannot narrow.
static_assert(MAX_MESSAGE_LEN <= INT_MAX, "EVP takes int lengths");

// The cipher is fetched once for the life of the process.
const EVP_CIPHER* chacha20_poly1305() noexcept {
    // Initialised on the first call only, so a failed fetch leaves a null pointer that every later
    // call returns too; context() turns it into CryptoFailed.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

// The first four bytes stay zero and the counter fills the rest, low byte first: n = 258 (0x0102)
// gives four zero bytes, then 02 01, then six more zeros.
std::array<std::uint8_t, AEAD_NONCELEN> aead_nonce(std::uint64_t n) noexcept {
    std::array<std::uint8_t, AEAD_NONCELEN> nonce{};
    bytes::store_le(nonce.data() + 4, n);
    return nonce;
}

// Equal start addresses count as in place and are allowed. Otherwise the two half-open ranges are
// compared: with a 100-byte input at offset 0, an output at offset 16 overlaps, while one at
// offset 100 only touches and is fine. The whole of out counts, including room the call would not
// write.
bool overlaps_other_than_in_place(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out) {
    if (in.empty() || out.empty() || in.data() == out.data()) return false;
    const auto* in_end = in.data() + in.size();
    const auto* out_end = out.data() + out.size();
    return in.data() < out_end && out.data() < in_end;
}

// ENCRYPT(k, n, ad, plaintext): ciphertext followed by the tag, into out.
Result<std::size_t> seal(EVP_CIPHER_CTX* ctx, std::uint64_t n, std::span<const std::uint8_t> ad,
                         std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    const auto nonce = aead_nonce(n);
    int written = 0;
    int final_written = 0;
    // Passing null for cipher and key keeps what context() bound and sets just the nonce and the
    // direction. Associated data must go in before the plaintext, and the tag can be read only
    // after the final call. The plaintext update overwrites the count the associated data left in
    // written, so out.data() + written is the end of the ciphertext.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
        (!ad.empty() &&
         EVP_CipherUpdate(ctx, nullptr, &written, ad.data(), static_cast<int>(ad.size())) != 1) ||
        EVP_CipherUpdate(ctx, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx, out.data() + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAGLEN),
                            out.data() + plaintext.size()) != 1) {
        // Clears any partial ciphertext. When sealing in place this also erases the caller's
        // plaintext, so a failed call cannot be repeated from the same buffer.
        base::wipe(out.data(), plaintext.size() + TAGLEN);
        return std::unexpected(Error::CryptoFailed);
    }
    return plaintext.size() + TAGLEN;
}

// DECRYPT(k, n, ad, ciphertext): the plaintext into out, which is zeroed again if the tag is wrong.
Result<std::size_t> open(EVP_CIPHER_CTX* ctx, std::uint64_t n, std::span<const std::uint8_t> ad,
                         std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
    // Relies on check_open having refused anything shorter than the tag; otherwise the subtraction
    // would wrap. A message of exactly TAGLEN bytes is valid and holds an empty plaintext.
    const std::size_t plaintext_size = ciphertext.size() - TAGLEN;
    const auto nonce = aead_nonce(n);
    // The tag is copied first: an in-place decryption overwrites the ciphertext before it is checked.
    std::array<std::uint8_t, TAGLEN> tag;
    std::memcpy(tag.data(), ciphertext.data() + plaintext_size, TAGLEN);
    int written = 0;
    int final_written = 0;
    // context() keys the context for encryption, yet direction 0 can be chosen here for each
    // message because ChaCha20 uses the same key setup both ways. The expected tag has to be set
    // before the final call, which compares it.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAGLEN), tag.data()) != 1 ||
        (!ad.empty() &&
         EVP_CipherUpdate(ctx, nullptr, &written, ad.data(), static_cast<int>(ad.size())) != 1) ||
        EVP_CipherUpdate(ctx, out.data(), &written, ciphertext.data(), static_cast<int>(plaintext_size)) !=
            1) {
        // A failure up to this point is reported as CryptoFailed, to keep it apart from
        // DecryptFailed, which stands for a tag that did not match.
        base::wipe(out.data(), plaintext_size);
        return std::unexpected(Error::CryptoFailed);
    }
    if (EVP_CipherFinal_ex(ctx, out.data() + written, &final_written) != 1) {
        // Unauthenticated plaintext never reaches the caller.
        base::wipe(out.data(), plaintext_size);
        return std::unexpected(Error::DecryptFailed);
    }
    return plaintext_size;
}

Result<void> check_seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> out) {
    // Tested first, so that adding TAGLEN in the next test works on a bounded size.
    if (plaintext.size() > MAX_TRANSPORT_PAYLOAD_LEN) return std::unexpected(Error::BadMessageLength);
    // A forbidden overlap is reported as BufferTooSmall as well, so that error does not always
    // mean out is short.
    if (out.size() < plaintext.size() + TAGLEN || overlaps_other_than_in_place(plaintext, out))
        return std::unexpected(Error::BufferTooSmall);
    return {};
}

Result<void> check_open(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> out) {
    // The lower bound must come before the subtraction below, which would wrap for a message
    // shorter than the tag.
    if (ciphertext.size() < TAGLEN || ciphertext.size() > MAX_MESSAGE_LEN)
        return std::unexpected(Error::BadMessageLength);
    if (out.size() < ciphertext.size() - TAGLEN || overlaps_other_than_in_place(ciphertext, out))
        return std::unexpected(Error::BufferTooSmall);
    return {};
}

// Without a key, EncryptWithAd and DecryptWithAd return their input.
Result<std::size_t> pass_through(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (in.size() > MAX_MESSAGE_LEN) return std::unexpected(Error::BadMessageLength);
    if (out.size() < in.size()) return std::unexpected(Error::BufferTooSmall);
    // memmove copes with partly overlapping buffers, so the overlap test of the keyed paths is not
    // needed here. Empty input is skipped because its pointer may be null.
    if (!in.empty() && in.data() != out.data()) std::memmove(out.data(), in.data(), in.size());
    return in.size();
}

}  // namespace

std::string_view error_text(Error error) noexcept {
    switch (error) {
        case Error::DecryptFailed:
            return kDecryptFailedText;
        case Error::BadMessageLength:
            return kBadMessageLengthText;
        case Error::BufferTooSmall:
            return kBufferTooSmallText;
        case Error::WrongState:
            return kWrongStateText;
        case Error::InvalidDh:
            return kInvalidDhText;
        case Error::NonceExhausted:
            return kNonceExhaustedText;
        case Error::BadConfig:
            return kBadConfigText;
        case Error::RandomFailed:
            return kRandomFailedText;
        case Error::CryptoFailed:
            return kCryptoFailedText;
    }
    return kCryptoFailedText;  // not reached: the switch names every error
}

// ---------------------------------------------------------------------------------------------
// CipherState

CipherState::~CipherState() {
    // The context is null if this state never sealed or opened anything, or was moved from; the
    // free function accepts that.
    EVP_CIPHER_CTX_free(context_);
}

// The context pointer must be taken out of the source, or both destructors would free it. The
// source ends up without a key: its nonce calls then return WrongState, while its encrypt_with_ad
// and decrypt_with_ad copy input through unchanged.
CipherState::CipherState(CipherState&& other) noexcept
    : k_(std::move(other.k_)),
      n_(std::exchange(other.n_, 0)),
      has_key_(std::exchange(other.has_key_, false)),
      context_(std::exchange(other.context_, nullptr)),
      context_keyed_(std::exchange(other.context_keyed_, false)) {}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    // Without this test a self-move would free the context and then lose the key state.
    if (this != &other) {
        EVP_CIPHER_CTX_free(context_);
        k_ = std::move(other.k_);
        n_ = std::exchange(other.n_, 0);
        has_key_ = std::exchange(other.has_key_, false);
        context_ = std::exchange(other.context_, nullptr);
        context_keyed_ = std::exchange(other.context_keyed_, false);
    }
    return *this;
}

// The EVP context is not shared, since each object frees its own; the copy builds one on first
// use. Key and counter are both copied, so only one of the two may go on encrypting, or two
// messages would use the same key and nonce.
CipherState CipherState::clone() const {
    CipherState copy;
    copy.k_ = k_.clone();
    copy.n_ = n_;
    copy.has_key_ = has_key_;
    return copy;
}

// Restarting the counter at zero is sound only because the key is new. Clearing context_keyed_
// makes the next context() call load it; if that were left out, messages would still be sealed
// under the old key.
void CipherState::initialize_key(std::span<const std::uint8_t, KEYLEN> key) noexcept {
    std::memcpy(k_.expose_mut().data(), key.data(), KEYLEN);
    n_ = 0;
    has_key_ = true;
    context_keyed_ = false;
}

// Though const, this may change context_ and context_keyed_, and seal and open then set a nonce on
// the shared context. Calls on one object from several threads therefore need outside locking,
// even through the const methods.
Result<EVP_CIPHER_CTX*> CipherState::context() const {
    if (context_keyed_) return context_;
    if (context_ != nullptr) {
        // Bound to the cipher already: a new key replaces the key schedule in place, without the
        // reset and fresh cipher state that naming the cipher again would cost (every MixKey of a
        // handshake comes here).
        if (EVP_CipherInit_ex2(context_, nullptr, k_.expose().data(), nullptr, 1, nullptr) != 1)
            return std::unexpected(Error::CryptoFailed);
        // Set only after success, so a failed rekey is tried again by the next call instead of
        // leaving the old key in use.
        context_keyed_ = true;
        return context_;
    }
    const EVP_CIPHER* cipher = chacha20_poly1305();
    if (cipher == nullptr) return std::unexpected(Error::CryptoFailed);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) return std::unexpected(Error::CryptoFailed);
    if (EVP_CipherInit_ex2(context, cipher, k_.expose().data(), nullptr, 1, nullptr) != 1) {
        EVP_CIPHER_CTX_free(context);  // never kept unless bound: a kept context is rekeyed above
        return std::unexpected(Error::CryptoFailed);
    }
    context_ = context;
    context_keyed_ = true;
    return context_;
}

Result<std::size_t> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) {
    if (!has_key_) return pass_through(plaintext, out);
    const std::size_t written = TRY(encrypt_with_nonce(n_, ad, plaintext, out));
    // Reached only on success, as TRY returns early on an error. Without a key the counter does
    // not move.
    ++n_;
    return written;
}

Result<std::size_t> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<std::uint8_t> out) {
    if (!has_key_) return pass_through(ciphertext, out);
    const std::size_t written = TRY(decrypt_with_nonce(n_, ad, ciphertext, out));
    // A message that fails to open leaves the counter alone, so a forged one does not put the two
    // sides out of step. Messages must arrive in order, though: if number 5 is lost, number 6 is
    // tried with nonce 5 and fails.
    ++n_;
    return written;
}

Result<std::size_t> CipherState::encrypt_with_nonce(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::span<std::uint8_t> out) const {
    if (!has_key_) return std::unexpected(Error::WrongState);
    // This also stops the counter from wrapping: once n_ reaches RESERVED_NONCE each call fails
    // here and n_ is no longer advanced.
    if (nonce == RESERVED_NONCE) return std::unexpected(Error::NonceExhausted);
    // seal does no size checks of its own, so this must pass before it writes to out.
    TRY(check_seal(plaintext, out));
    EVP_CIPHER_CTX* ctx = TRY(context());
    return seal(ctx, nonce, ad, plaintext, out);
}

Result<std::size_t> CipherState::decrypt_with_nonce(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::span<std::uint8_t> out) const {
    // Unlike decrypt_with_ad, a missing key is an error here and never a plain copy.
    if (!has_key_) return std::unexpected(Error::WrongState);
    if (nonce == RESERVED_NONCE) return std::unexpected(Error::NonceExhausted);
    TRY(check_open(ciphertext, out));
    EVP_CIPHER_CTX* ctx = TRY(context());
    return open(ctx, nonce, ad, ciphertext, out);
}

// ---------------------------------------------------------------------------------------------
// Transport states. Transport messages carry no associated data.

TransportState::TransportState(CipherState send, CipherState receive, const PublicKey& remote_static,
                               std::span<const std::uint8_t, HASHLEN> handshake_hash)
    : send_(std::move(send)), receive_(std::move(receive)), remote_static_(remote_static) {
    // Copied because HandshakeState::split passes a view of its own hash and wipes that state
    // straight afterwards.
    std::memcpy(handshake_hash_.data(), handshake_hash.data(), HASHLEN);
}

Result<std::size_t> TransportState::write_message(std::span<const std::uint8_t> payload,
                                                  std::span<std::uint8_t> out) {
    // The nonce is the counter inside send_, which the split handshake starts at zero; it is not
    // part of the output, so the peer has to count along.
    return send_.encrypt_with_ad({}, payload, out);
}

Result<std::size_t> TransportState::read_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> payload_out) {
    return receive_.decrypt_with_ad({}, message, payload_out);
}

StatelessTransportState::StatelessTransportState(CipherState send, CipherState receive,
                                                 const PublicKey& remote_static,
                                                 std::span<const std::uint8_t, HASHLEN> handshake_hash)
    : send_(std::move(send)), receive_(std::move(receive)), remote_static_(remote_static) {
    std::memcpy(handshake_hash_.data(), handshake_hash.data(), HASHLEN);
}

Result<std::size_t> StatelessTransportState::write_message(std::uint64_t nonce,
                                                           std::span<const std::uint8_t> payload,
                                                           std::span<std::uint8_t> out) const {
    // The counter in send_ is neither used nor advanced. The caller must never repeat a nonce for
    // this key, and has to get it to the peer itself.
    return send_.encrypt_with_nonce(nonce, {}, payload, out);
}

Result<std::size_t> StatelessTransportState::read_message(std::uint64_t nonce,
                                                          std::span<const std::uint8_t> message,
                                                          std::span<std::uint8_t> payload_out) const {
    // Messages may be opened in any order. The same message opens again under the same nonce, so
    // dropping duplicates is up to the caller.
    return receive_.decrypt_with_nonce(nonce, {}, message, payload_out);
}

}  // namespace zvm::p2p::noise
