#include "zvm_install/foundation/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <utility>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/os_random.hpp"
#include "base/random_reserve.hpp"
#include "base/unicode_space.hpp"

namespace zvm::install {
namespace {

// --- hexadecimal ---------------------------------------------------------------------------------

Result<void> decode_hex_into(std::string_view digits, std::uint8_t* out) {
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const std::uint8_t hi = hex_digit_value(digits[i]), lo = hex_digit_value(digits[i + 1]);
        if ((hi | lo) > 0x0F) return fail(std::string(kHexNonHexCharacter));
        *out++ = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return {};
}

Result<std::string_view> hex_digits(std::string_view text) {
    const std::string_view digits = trim_unicode_space(text);
    if (digits.size() % 2 != 0) return fail(std::string(kHexLengthNotEven));
    return digits;
}

// --- OpenSSL contexts ----------------------------------------------------------------------------

// Fetched once per process: an implicit fetch on every init costs a lock and a lookup.
const EVP_CIPHER* chacha20_poly1305() {
    static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

// One ChaCha20-Poly1305 context per thread. The cipher is bound on first use. The context keeps
// the key schedule of the last key it was given, with a copy of that key (a secret array) to tell
// when the next operation brings the same one: then only the nonce is set, which is most of the
// per-message cost a key set-up would add. Both are wiped when the thread ends (the context's
// cipher state is freed with its key cleared) or a failure resets the context.
class AeadContext {
public:
    AeadContext() : ctx_(EVP_CIPHER_CTX_new()) {}
    ~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;

    static AeadContext& for_this_thread() {
        thread_local AeadContext context;
        return context;
    }

    // Sets key and nonce for one operation (encrypt: true, decrypt: false).
    bool start(const Key32& key, const std::uint8_t* nonce, bool encrypt) {
        if (ctx_ == nullptr || chacha20_poly1305() == nullptr) return false;
        const EVP_CIPHER* cipher = bound_ ? nullptr : chacha20_poly1305();
        const bool same_key = keyed_ && key_ == key;
        if (EVP_CipherInit_ex2(ctx_, cipher, same_key ? nullptr : key.expose().data(), nonce, encrypt ? 1 : 0,
                               nullptr) != 1) {
            return false;
        }
        bound_ = true;
        if (!same_key) {
            key_ = key.clone();
            keyed_ = true;
        }
        return true;
    }

    bool aad(std::span<const std::uint8_t> aad) {
        int unused = 0;
        while (!aad.empty()) {
            const std::size_t piece = std::min<std::size_t>(aad.size(), INT_MAX);
            if (EVP_CipherUpdate(ctx_, nullptr, &unused, aad.data(), static_cast<int>(piece)) != 1)
                return false;
            aad = aad.subspan(piece);
        }
        return true;
    }

    // Stream cipher: exactly in.size() bytes are written to out.
    bool update(std::span<const std::uint8_t> in, std::uint8_t* out) {
        while (!in.empty()) {
            const int piece = static_cast<int>(std::min<std::size_t>(in.size(), 1u << 30));
            int written = 0;
            if (EVP_CipherUpdate(ctx_, out, &written, in.data(), piece) != 1 || written != piece)
                return false;
            in = in.subspan(static_cast<std::size_t>(piece));
            out += piece;
        }
        return true;
    }

    bool finish_encrypt(std::uint8_t* tag) {
        int written = 0;
        std::uint8_t none[1];
        return EVP_CipherFinal_ex(ctx_, none, &written) == 1 && written == 0 &&
               EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
    }

    bool finish_decrypt(const std::uint8_t* tag) {
        int written = 0;
        std::uint8_t none[1];
        return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag)) ==
                   1 &&
               EVP_CipherFinal_ex(ctx_, none, &written) == 1 && written == 0;
    }

    // Drops everything of the failed operation, the kept key included.
    void reset_after_failure() {
        EVP_CIPHER_CTX_reset(ctx_);  // frees the cipher state with its key cleared
        bound_ = false;
        key_ = Key32();
        keyed_ = false;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool bound_ = false;
    Key32 key_;  // the key the context holds, when keyed_
    bool keyed_ = false;
};

// Resets the context when an operation is left unfinished (a failure, or an exception).
class FailureScope {
public:
    explicit FailureScope(AeadContext& context) : context_(context) {}
    ~FailureScope() {
        if (!done_) context_.reset_after_failure();
    }
    FailureScope(const FailureScope&) = delete;
    FailureScope& operator=(const FailureScope&) = delete;
    void done() { done_ = true; }

private:
    AeadContext& context_;
    bool done_ = false;
};

// Bytes sealed (or opened) per step when the text is Base64 on the other side: a multiple of 3, so
// every step but the last encodes to whole Base64 groups, and small enough to stay in the cache.
constexpr std::size_t kStepBytes = 768;
constexpr std::size_t kStepChars = kStepBytes / 3 * 4;

}  // namespace

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    const std::string_view digits = TRY(hex_digits(text));
    std::vector<std::uint8_t> bytes(digits.size() / 2);
    TRY(decode_hex_into(digits, bytes.data()));
    return bytes;
}

Result<SecretBytes> hex_decode_secret(std::string_view text) {
    const std::string_view digits = TRY(hex_digits(text));
    SecretBytes bytes(digits.size() / 2, SecretBytes::for_overwrite);
    TRY(decode_hex_into(digits, bytes.expose_mut().data()));
    return bytes;
}

Result<Key32> key_from_secret(const SecretBytes& bytes, std::string_view length_error) {
    if (bytes.size() != Key32::size()) return fail(std::string(length_error));
    return Key32(bytes.expose().first<Key32::size()>());
}

SecretString hex_encode_secret(std::span<const std::uint8_t> bytes) {
    SecretBytes digits(2 * bytes.size(), SecretBytes::for_overwrite);
    hex_encode_to(bytes, reinterpret_cast<char*>(digits.expose_mut().data()));
    return SecretString(digits.expose_text());
}

Result<Key32> random_bytes() {
    Key32 key;
    if (!fill_os_random(key.expose_mut())) return fail(std::string(kRandomGenerationFailed));
    return key;
}

Result<void> seal_into(const Key32& key, std::span<const std::uint8_t, kNonceSize> nonce,
                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                       std::span<std::uint8_t> sealed) {
    if (sealed.size() != plaintext.size() + kTagSize) return fail(std::string(kEncryptionFailed));
    AeadContext& context = AeadContext::for_this_thread();
    FailureScope scope(context);
    if (!context.start(key, nonce.data(), true) || !context.aad(aad) ||
        !context.update(plaintext, sealed.data()) ||
        !context.finish_encrypt(sealed.data() + plaintext.size())) {
        return fail(std::string(kEncryptionFailed));
    }
    scope.done();
    return {};
}

Result<SecretBytes> open_sealed(const Key32& key, std::span<const std::uint8_t, kNonceSize> nonce,
                                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kTagSize) return fail(std::string(kDecryptionFailed));
    const std::size_t size = sealed.size() - kTagSize;
    SecretBytes plaintext(size, SecretBytes::for_overwrite);  // every byte written below
    AeadContext& context = AeadContext::for_this_thread();
    FailureScope scope(context);
    if (!context.start(key, nonce.data(), false) || !context.aad(aad) ||
        !context.update(sealed.first(size), plaintext.expose_mut().data()) ||
        !context.finish_decrypt(sealed.data() + size)) {
        // A tag mismatch is an ordinary outcome, but the context is reset all the same: nothing of a
        // failed operation is carried into the next one. The unverified plaintext is wiped on return.
        return fail(std::string(kDecryptionFailed));
    }
    scope.done();
    return plaintext;
}

Result<EncryptedPair> encrypt(const Key32& key, std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> plaintext) {
    // From this thread's reserve of the operating system's random bytes: no system call per message.
    std::array<std::uint8_t, kNonceSize> nonce{};
    if (!draw_os_random(nonce)) return fail(std::string(kRandomGenerationFailed));

    AeadContext& context = AeadContext::for_this_thread();
    FailureScope scope(context);
    if (!context.start(key, nonce.data(), true) || !context.aad(aad))
        return fail(std::string(kEncryptionFailed));
    // Sealed a step at a time into a buffer on the stack and encoded from there straight into the
    // text: no buffer of the whole sealed message, and each step's bytes are still in the cache
    // when they are encoded. Every character of the text is written, so it is not zeroed first.
    const std::size_t text_size = base64_encoded_size(plaintext.size() + kTagSize);
    bool sealed = true;
    std::string ciphertext_b64;
    ciphertext_b64.resize_and_overwrite(text_size, [&](char* out, std::size_t) {
        std::array<std::uint8_t, kStepBytes + kTagSize> step;
        std::span<const std::uint8_t> rest = plaintext;
        while (rest.size() > kStepBytes) {
            if (!context.update(rest.first(kStepBytes), step.data())) {
                sealed = false;
                return text_size;
            }
            base64_encode_to(std::span(step.data(), kStepBytes), out);
            out += kStepChars;
            rest = rest.subspan(kStepBytes);
        }
        sealed = context.update(rest, step.data()) && context.finish_encrypt(step.data() + rest.size());
        if (sealed) base64_encode_to(std::span(step.data(), rest.size() + kTagSize), out);
        return text_size;
    });
    if (!sealed) return fail(std::string(kEncryptionFailed));
    scope.done();
    return EncryptedPair{base64_encode(nonce), std::move(ciphertext_b64)};
}

Result<SecretBytes> decrypt(const Key32& key, std::span<const std::uint8_t> aad, std::string_view nonce_b64,
                            std::string_view ciphertext_b64) {
    std::array<std::uint8_t, kNonceSize> nonce{};
    if (!base64_decode_to(nonce_b64, nonce)) return fail(std::string(kCorruptNonce));
    const auto sealed_size = base64_decoded_size(ciphertext_b64);
    if (!sealed_size) return fail(std::string(kCorruptCiphertext));
    if (*sealed_size < kTagSize) {
        // Too short to hold a tag; but text that is not Base64 is reported as such first.
        std::array<std::uint8_t, kTagSize> unused;
        if (!base64_decode_to(ciphertext_b64, std::span(unused.data(), *sealed_size))) {
            return fail(std::string(kCorruptCiphertext));
        }
        return fail(std::string(kDecryptionFailed));
    }

    // Decoded a step at a time into a buffer on the stack and opened from there; the tag is the
    // last kTagSize bytes of the decoded text. Text that is not canonical Base64 anywhere fails as
    // corrupt before the tag is judged.
    const std::size_t size = *sealed_size - kTagSize;
    SecretBytes plaintext(size, SecretBytes::for_overwrite);  // every byte written below
    std::uint8_t* out = plaintext.expose_mut().data();
    std::array<std::uint8_t, kTagSize> tag;
    std::size_t tag_filled = 0;
    AeadContext& context = AeadContext::for_this_thread();
    FailureScope scope(context);
    if (!context.start(key, nonce.data(), false) || !context.aad(aad))
        return fail(std::string(kDecryptionFailed));
    std::array<std::uint8_t, kStepBytes> step;
    std::size_t decoded = 0;  // bytes of the sealed message decoded so far
    for (std::size_t at = 0; at < ciphertext_b64.size(); at += kStepChars) {
        const std::string_view chars = ciphertext_b64.substr(at, kStepChars);
        // Every step but the last decodes to exactly kStepBytes; padding may only end the last.
        const std::size_t bytes =
            at + kStepChars < ciphertext_b64.size() ? kStepBytes : *sealed_size - decoded;
        if (!base64_decode_to(chars, std::span(step.data(), bytes)))
            return fail(std::string(kCorruptCiphertext));
        const std::size_t body = decoded < size ? std::min(bytes, size - decoded) : 0;
        if (!context.update(std::span(step.data(), body), out)) return fail(std::string(kDecryptionFailed));
        out += body;
        std::copy(step.begin() + static_cast<std::ptrdiff_t>(body),
                  step.begin() + static_cast<std::ptrdiff_t>(bytes),
                  tag.begin() + static_cast<std::ptrdiff_t>(tag_filled));
        tag_filled += bytes - body;
        decoded += bytes;
    }
    if (!context.finish_decrypt(tag.data())) return fail(std::string(kDecryptionFailed));
    scope.done();
    return plaintext;
}

Key32 derive_key(const Key32& key, std::string_view purpose) {
    Key32 derived;
    unsigned int size = 0;
    // HMAC over SHA-256 with a 32-byte key cannot fail short of memory running out.
    if (::HMAC(EVP_sha256(), key.expose().data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(),
               derived.expose_mut().data(), &size) == nullptr ||
        size != derived.size()) {
        throw std::bad_alloc();
    }
    return derived;
}

}  // namespace zvm::install
