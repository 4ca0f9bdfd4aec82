// The file-creation mask for a scope, and a fixture that runs each of its tests under the mask it
// is given: modes the code sets must not depend on the mask the process happens to have.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace zvm::test {

// Sets the file-creation mask for the life of the object and restores the previous one after.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// A test folder, with the parameter as the mask for the whole test (the folder itself is made
// before the mask is set).
class UnderMask : public testing::TestWithParam<mode_t> {
protected:
    TempDir dir_;

private:
    ScopedUmask mask_{GetParam()};
};

}  // namespace zvm::test
