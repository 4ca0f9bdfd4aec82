/*
 * Carries a public key to and from its JSON record as hexadecimal text; reading parses, checks the
 * schema, decodes and checks the length in that order, and the first step that fails gives the
 * error.
 */
#include "zvm_install/delivery/peer_static_key.hpp"

#include <algorithm>
#include <vector>

#include "base/fileio.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/record_read.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {

std::filesystem::path peer_static_key_path(const std::filesystem::path& install_root) {
    return install_root / names::kPeerStaticKey;
}

std::string peer_static_key_text(const p2p::PublicKey& key) {
    std::string text = "{\n  \"schema\": \"";
    // Hexadecimal digits need no JSON escaping, so the key can stand between the quotes as it is.
    text.append(kPeerStaticKeySchema).append("\",\n  \"public_key\": \"").append(hex_encode(key));
    text.append("\"\n}");
    return text;
}

Result<void> write_peer_static_key(const std::filesystem::path& install_root, const p2p::PublicKey& key) {
    return write_atomic_private(peer_static_key_path(install_root), peer_static_key_text(key));
}

Result<p2p::PublicKey> read_peer_static_key(const std::filesystem::path& install_root) {
    const std::string text = TRY(read_record(peer_static_key_path(install_root)));
    const auto r = TRY(JsonObjectReader::parse(text));
    if (TRY(r.string("schema")) != kPeerStaticKeySchema)
        return fail(std::string(kPeerStaticKeySchemaMismatch));
    const std::string hex = TRY(r.string("public_key"));
    const std::vector<std::uint8_t> bytes = TRY(hex_decode(hex));
    p2p::PublicKey key{};
    // The copy below writes every decoded byte into a fixed-size array, so the lengths must agree
    // first: 64 digits give 32 bytes and pass, 66 give 33 and would run past its end.
    if (bytes.size() != key.size()) return fail(std::string(kPeerStaticKeyLengthWrong));
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

}  // namespace zvm::install
