#include "base/home.hpp"

#include <cstdlib>
#include <string>

#include "base/utf8.hpp"

namespace zvm::base {

Result<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME would turn every path below into one relative to the current folder.
    if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return fail(std::string(kHomeNotSet));
    return std::filesystem::path(home);
}

}  // namespace zvm::base
