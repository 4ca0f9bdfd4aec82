#include "zvm-connector-installer/handlers.hpp"

#include "zvm_install/installer/participants.hpp"
#include "zvm_install/installer/platform.hpp"

namespace zvm::installer {
namespace {

std::unexpected<std::string> not_available(std::string request) {
    return zvm::base::fail(std::move(request.append(kNotAvailableSuffix)));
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
    return not_available("remake");
}

Result<void> remake_from_zvm_info(const std::optional<std::string>& version) {
    return not_available(version ? "remake from-zvm-info " + *version : std::string("remake from-zvm-info"));
}

Result<void> publish() {
    return not_available("zvm-info-publish");
}

Result<void> notarize_zip(const std::string& zip) {
    return not_available("macos-notarize " + zip);
}

}  // namespace zvm::installer
