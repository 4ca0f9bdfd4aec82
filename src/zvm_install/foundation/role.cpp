/*
 * Maps the system role to its record text and back, refusing other text.
 */
#include "zvm_install/foundation/role.hpp"

#include <string>

namespace zvm::install {

std::string_view to_string(SystemRole role) noexcept {
    switch (role) {
        case SystemRole::platform:
            return "platform";
    }
    return "platform";  // unreachable: the switch names every role
}

Result<SystemRole> parse_system_role(std::string_view text) {
    if (text == to_string(SystemRole::platform)) return SystemRole::platform;
    // The input "Platform" gives: unknown system role "Platform", because case counts.
    std::string message(kUnknownSystemRole);
    message.append(" \"").append(text).append("\"");
    return fail(std::move(message));
}

}  // namespace zvm::install
