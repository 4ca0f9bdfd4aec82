/*
 * Saves the present value of a variable before each change and puts the saved values back on
 * destruction.
 */
#include "support/environment.hpp"

#include <cstdlib>

namespace zvm::test {

ScopedEnvironment::~ScopedEnvironment() {
    // Newest first matters when a name was changed twice: the oldest entry, holding the value from
    // before this object, is applied last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnvironment::remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable is kept as nullopt, distinct from one set to an empty string.
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnvironment& ScopedEnvironment::set(std::string_view name, std::string_view value) {
    const std::string key(name);
    remember(key);
    ::setenv(key.c_str(), std::string(value).c_str(), 1);
    return *this;
}

ScopedEnvironment& ScopedEnvironment::unset(std::string_view name) {
    const std::string key(name);
    remember(key);
    ::unsetenv(key.c_str());
    return *this;
}

}  // namespace zvm::test
