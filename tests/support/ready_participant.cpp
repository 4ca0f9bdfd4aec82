/*
 * Builds an installed participant on disk and supplies a keychain that turns every request down.
 * One fresh identity ties the steps together: its founder_id names the install root and goes into
 * making the wrapping key, and that key then serves both the store and the program record. Each
 * step is wrapped in TRY, so the first failure is returned at once, and nothing here removes what
 * earlier steps made.
 */
#include "support/ready_participant.hpp"

#include "os/program_image.hpp"
#include "zvm_install/custody/network.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/manifest.hpp"
#include "zvm_install/installer/program_record.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::test {

namespace fs = std::filesystem;

base::Result<fs::path> make_ready_participant() {
    using namespace install;
    const InstallIdentity identity = TRY(InstallIdentity::create("connector"));
    const fs::path root = TRY(participants_root()) / identity.founder_id;
    const Key32 key = TRY(create_for_install(identity.founder_id));
    // The store gets a clone because the key is needed again below, for the program record.
    Persist store = TRY(Persist::create(persist_root(root), identity, key.clone()));
    TRY(ensure_connector_identity(store));
    const RemovalManifest removal = TRY(manifest::create(root, identity, {}));
    TRY(manifest::write(root, removal));
    const fs::path connector = TRY(connector_payload_bin());
    TRY(record_connector_program(root, key, connector));
    return root;
}

base::Result<void> record_connector_program(const fs::path& root, const base::Key32& wrap_key,
                                            const fs::path& program) {
    // The record holds the hash of the program as loaded now.
    const os::ProgramImage image = TRY(os::ProgramImage::load(program));
    return install::program_record::write(root, wrap_key, image.sha256());
}

std::expected<base::SecretBytes, os::KeychainStatus> RefusingKeychain::find_generic_password(
    std::string_view, std::string_view) {
    // Counted before refusing, so calls == 0 shows that none of the four operations was requested.
    ++calls;
    return std::unexpected(os::kStatusUserCanceled);
}

os::KeychainStatus RefusingKeychain::add_generic_password(std::string_view, std::string_view,
                                                          std::span<const std::uint8_t>) {
    ++calls;
    return os::kStatusUserCanceled;
}

os::KeychainStatus RefusingKeychain::update_generic_password(std::string_view, std::string_view,
                                                             std::span<const std::uint8_t>) {
    ++calls;
    return os::kStatusUserCanceled;
}

os::KeychainStatus RefusingKeychain::delete_generic_password(std::string_view, std::string_view) {
    ++calls;
    return os::kStatusUserCanceled;
}

}  // namespace zvm::test
