/*
 * Asks for the running program's own path and compares it with the built zvm_unit_tests, so a
 * renamed or copied binary fails here.
 */
#include "os/executable_path.hpp"

#include <gtest/gtest.h>

namespace zvm::os {
namespace {

TEST(RunningExecutablePath, IsThisTestProgramAsAnAbsolutePath) {
    const auto path = running_executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "zvm_unit_tests");
    EXPECT_TRUE(std::filesystem::equivalent(*path, std::filesystem::path(ZVM_BUILD_ROOT) / "zvm_unit_tests"));
}

}  // namespace
}  // namespace zvm::os
