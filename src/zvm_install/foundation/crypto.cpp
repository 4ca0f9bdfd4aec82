#include "zvm_install/foundation/crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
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

// One ChaCha20-Poly1305 context per thread. The cipher is bound on first use; later operations
// only set key and nonce. After every operation the key in the context is replaced by zeros, so no
// copy of a caller's key outlives the call; after a failure the context is reset entirely.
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
        if (EVP_CipherInit_ex2(ctx_, cipher, key.expose().data(), nonce, encrypt ? 1 : 0, nullptr) != 1) {
            return false;
        }
        bound_ = true;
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

    // Overwrites the key held in the context (keeping the bound cipher for the next operation).
    void forget_key() {
        static constexpr std::uint8_t kZeroKey[kKeySize] = {};
        if (!bound_) return;
        if (EVP_CipherInit_ex2(ctx_, nullptr, kZeroKey, nullptr, -1, nullptr) != 1) {
            EVP_CIPHER_CTX_reset(ctx_);  // frees the cipher state with its key cleared
            bound_ = false;
        }
    }

    void reset_after_failure() {
        EVP_CIPHER_CTX_reset(ctx_);
        bound_ = false;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool bound_ = false;
};

// Runs forget_key (and, on failure, a full reset) on every exit path of one operation.
class KeyScope {
public:
    explicit KeyScope(AeadContext& context) : context_(context) {}
    ~KeyScope() {
        if (failed_) {
            context_.reset_after_failure();
        } else {
            context_.forget_key();
        }
    }
    KeyScope(const KeyScope&) = delete;
    KeyScope& operator=(const KeyScope&) = delete;
    void mark_failed() { failed_ = true; }

private:
    AeadContext& context_;
    bool failed_ = false;
};

}  // namespace

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    const std::string_view digits = TRY(hex_digits(text));
    std::vector<std::uint8_t> bytes(digits.size() / 2);
    TRY(decode_hex_into(digits, bytes.data()));
    return bytes;
}

Result<SecretBytes> hex_decode_secret(std::string_view text) {
    const std::string_view digits = TRY(hex_digits(text));
    SecretBytes bytes(digits.size() / 2);
    TRY(decode_hex_into(digits, bytes.expose_mut().data()));
    return bytes;
}

Result<Key32> key_from_secret(const SecretBytes& bytes, std::string_view length_error) {
    if (bytes.size() != Key32::size()) return fail(std::string(length_error));
    return Key32(bytes.expose().first<Key32::size()>());
}

SecretString hex_encode_secret(std::span<const std::uint8_t> bytes) {
    SecretBytes digits(2 * bytes.size());
    hex_encode_to(bytes, reinterpret_cast<char*>(digits.expose_mut().data()));
    return SecretString(digits.expose_text());
}

Result<Key32> random_bytes() {
    Key32 key;
    if (!fill_os_random(key.expose_mut())) return fail(std::string(kRandomGenerationFailed));
    return key;
}

Result<EncryptedPair> encrypt(const Key32& key, std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> plaintext) {
    // From this thread's reserve of the operating system's random bytes: no system call per message.
    std::array<std::uint8_t, kNonceSize> nonce{};
    if (!draw_os_random(nonce)) return fail(std::string(kRandomGenerationFailed));

    // Every byte of the buffer is written below, so it is not zeroed first.
    const std::size_t sealed_size = plaintext.size() + kTagSize;
    const auto sealed = std::make_unique_for_overwrite<std::uint8_t[]>(sealed_size);
    {
        AeadContext& context = AeadContext::for_this_thread();
        KeyScope scope(context);
        if (!context.start(key, nonce.data(), true) || !context.aad(aad) ||
            !context.update(plaintext, sealed.get()) ||
            !context.finish_encrypt(sealed.get() + plaintext.size())) {
            scope.mark_failed();
            return fail(std::string(kEncryptionFailed));
        }
    }
    return EncryptedPair{base64_encode(nonce), base64_encode(std::span(sealed.get(), sealed_size))};
}

Result<SecretBytes> decrypt(const Key32& key, std::span<const std::uint8_t> aad, std::string_view nonce_b64,
                            std::string_view ciphertext_b64) {
    std::array<std::uint8_t, kNonceSize> nonce{};
    if (!base64_decode_to(nonce_b64, nonce)) return fail(std::string(kCorruptNonce));
    const auto sealed_size = base64_decoded_size(ciphertext_b64);
    if (!sealed_size) return fail(std::string(kCorruptCiphertext));
    const auto sealed = std::make_unique_for_overwrite<std::uint8_t[]>(*sealed_size);
    if (!base64_decode_to(ciphertext_b64, std::span(sealed.get(), *sealed_size))) {
        return fail(std::string(kCorruptCiphertext));
    }
    if (*sealed_size < kTagSize) return fail(std::string(kDecryptionFailed));

    const std::size_t size = *sealed_size - kTagSize;
    const std::span<const std::uint8_t> body(sealed.get(), size);
    SecretBytes plaintext(size);
    AeadContext& context = AeadContext::for_this_thread();
    KeyScope scope(context);
    if (!context.start(key, nonce.data(), false) || !context.aad(aad) ||
        !context.update(body, plaintext.expose_mut().data()) ||
        !context.finish_decrypt(sealed.get() + size)) {
        // A tag mismatch is an ordinary outcome, but the context is reset all the same: nothing of a
        // failed operation is carried into the next one. The unverified plaintext is wiped on return.
        scope.mark_failed();
        return fail(std::string(kDecryptionFailed));
    }
    return plaintext;
}

}  // namespace zvm::install
