/*
 * Passes each installer request on to the install library and returns its Result unchanged, so an
 * error text reaches the caller as the library gave it. Only the two remake handlers add
 * something: both hand over the steps from remake_steps, so the two stay in line.
 */
#include "zvm-connector-installer/handlers.hpp"

#include "zvm_install/installer/participants.hpp"
#include "zvm_install/installer/platform.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_install/release/notarize.hpp"
#include "zvm_install/release/publish.hpp"
#include "zvm_install/release/remake.hpp"

namespace zvm::installer {
namespace {

// What remake takes from the installer.
zvm::install::InstallerSteps remake_steps() {
    // Matched to InstallerSteps by position, so the order of the two must follow it.
    return {zvm::install::uninstall, zvm::install::connector_payload_bin};
}

}  // namespace

Result<void> install() {
    return zvm::install::install();
}

Result<void> add_participants(std::uint32_t count) {
    return zvm::install::add_participants(count);
}

Result<void> uninstall() {
    return zvm::install::uninstall();
}

Result<void> run_service() {
    return zvm::install::run_service();
}

Result<void> remake_local() {
    return zvm::install::remake_local(remake_steps());
}

Result<void> remake_from_zvm_info(const std::optional<std::string>& version) {
    return zvm::install::remake_from_zvm_info(version, remake_steps());
}

Result<void> publish() {
    return zvm::install::publish();
}

Result<void> notarize_zip(const std::string& zip) {
    return zvm::install::notarize_zip(zip);
}

}  // namespace zvm::installer
