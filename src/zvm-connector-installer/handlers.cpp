#include "zvm-connector-installer/handlers.hpp"

#include "zvm_install/release/notarize.hpp"
#include "zvm_install/release/publish.hpp"
#include "zvm_install/release/remake.hpp"

namespace zvm::installer {
namespace {

std::unexpected<std::string> not_available(std::string request) {
    return zvm::base::fail(std::move(request.append(kNotAvailableSuffix)));
}

// Remake uninstalls with this program's uninstall handler.
zvm::install::InstallerSteps remake_steps() {
    return {uninstall, [] { return Result<std::filesystem::path>(not_available("connector payload")); }};
}

}  // namespace

Result<void> install() {
    return not_available("install");
}

Result<void> add_participants(std::uint32_t count) {
    if (count == 0) return zvm::base::fail(std::string(kCountAtLeastOne));
    return not_available("add-participants " + std::to_string(count));
}

Result<void> uninstall() {
    return not_available("uninstall");
}

Result<void> run_service() {
    return not_available("platform-service");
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
