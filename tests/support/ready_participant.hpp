// A participant made through the library the way the installer leaves one: install identity,
// wrapping key sealed in the vault, store with the Connector's noise identity, removal manifest.
// The real Connector (beside the test program) can start from it; no Connector is started here.
// Also a keychain that refuses everything, for checking that a path asks the keychain nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "os/keychain.hpp"

namespace zvm::test {

// Makes a ready participant under the participants folder of the current HOME and returns its
// install root (named by its install id), or the first step's error. Its Connector program record
// names the Connector beside this program, which starts from there (it has no runtime/ copy).
base::Result<std::filesystem::path> make_ready_participant();

// Records `program` as the participant's Connector program, sealed under `wrap_key`, as placing the
// participant's programs does.
base::Result<void> record_connector_program(const std::filesystem::path& root, const base::Key32& wrap_key,
                                            const std::filesystem::path& program);

// A keychain that refuses every request, as a user who clicks "Deny" would, and counts them.
class RefusingKeychain final : public os::Keychain {
public:
    std::expected<base::SecretBytes, os::KeychainStatus> find_generic_password(std::string_view,
                                                                               std::string_view) override;
    os::KeychainStatus add_generic_password(std::string_view, std::string_view,
                                            std::span<const std::uint8_t>) override;
    os::KeychainStatus update_generic_password(std::string_view, std::string_view,
                                               std::span<const std::uint8_t>) override;
    os::KeychainStatus delete_generic_password(std::string_view, std::string_view) override;

    int calls = 0;
};

}  // namespace zvm::test
