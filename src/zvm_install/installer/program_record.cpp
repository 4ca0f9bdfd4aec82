#include "zvm_install/installer/program_record.hpp"

#include <string>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/record_read.hpp"
#include "base/secret.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install::program_record {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> aad() {
    return base::byte_view(kProgramRecordSchema);
}

}  // namespace

fs::path path(const fs::path& install_root) {
    return install_root / names::kConnectorProgramRecord;
}

Result<void> write(const fs::path& install_root, const Key32& wrap_key, const ProgramDigest& digest) {
    const std::string digest_hex = base::hex_encode(digest);
    const EncryptedPair sealed = TRY(encrypt(wrap_key, aad(), base::byte_view(digest_hex)));
    Json record = Json::object();
    record["schema"] = kProgramRecordSchema;
    record["nonce_b64"] = sealed.nonce_b64;
    record["ciphertext_b64"] = sealed.ciphertext_b64;
    return write_atomic_private(path(install_root), TRY(dump_compact(record)));
}

Result<void> check(const fs::path& install_root, const Key32& wrap_key, const ProgramDigest& digest) {
    const fs::path at = path(install_root);
    if (!entry_exists(at)) return fail(std::string(kProgramRecordMissing));
    const std::string text = TRY(read_record(at));
    // Whatever does not open under the wrap key was not written by this installer: a forged, damaged
    // or foreign record is as good as none, and says so in one text.
    const auto reader = JsonObjectReader::parse(text);
    if (!reader) return fail(std::string(kProgramNotPlaced));
    const auto schema = reader->string("schema");
    const auto nonce = reader->string("nonce_b64");
    const auto ciphertext = reader->string("ciphertext_b64");
    if (!schema || *schema != kProgramRecordSchema || !nonce || !ciphertext)
        return fail(std::string(kProgramNotPlaced));
    const auto recorded = decrypt(wrap_key, aad(), *nonce, *ciphertext);
    if (!recorded) return fail(std::string(kProgramNotPlaced));
    const std::string digest_hex = base::hex_encode(digest);
    // Neither text is secret (the receipt shows the digest): a plain comparison.
    if (recorded->expose_text() != digest_hex) return fail(std::string(kProgramNotPlaced));
    return {};
}

}  // namespace zvm::install::program_record
