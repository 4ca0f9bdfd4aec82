#include "support/standin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace zvm::test {

namespace fs = std::filesystem;

fs::path install_standin(const fs::path& dir, const std::string& name) {
    const fs::path target = dir / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::copy_file(fs::path(ZVM_BUILD_ROOT) / "zvm-standin", target, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    fs::permissions(target, fs::perms(0755), ec);
    return target;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // previous_ stays empty only when the variable was unset; an empty value is restored as an
    // empty value.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace zvm::test
