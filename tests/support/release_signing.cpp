/*
 * Turns a seed written as hex digits into a signing key: the text is decoded to bytes, the bytes
 * become a 32-byte key, and that seeds the SigningKey.
 */
#include "support/release_signing.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "zvm_install/foundation/crypto.hpp"

namespace zvm::test {

install::release_signature::SigningKey release_signing_key(std::string_view seed_hex) {
    auto bytes = install::hex_decode_secret(seed_hex);
    EXPECT_TRUE(bytes);
    auto seed = install::key_from_secret(*bytes, "not 32 bytes");
    EXPECT_TRUE(seed);
    auto key = install::release_signature::SigningKey::from_seed(*seed);
    EXPECT_TRUE(key) << key.error();
    return std::move(*key);
}

}  // namespace zvm::test
