/*
 * Converts the system role to its word and back, and expects text that differs in case, spacing or
 * wording to give an error quoting that text.
 */
#include "zvm_install/foundation/role.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zvm::install {
namespace {

TEST(SystemRole, OnlyTheExactWordIsAccepted) {
    EXPECT_EQ(to_string(SystemRole::platform), "platform");
    EXPECT_EQ(*parse_system_role("platform"), SystemRole::platform);
    for (std::string_view text : {"Platform", "PLATFORM", "", "platform ", "connector"}) {
        auto role = parse_system_role(text);
        ASSERT_FALSE(role) << text;
        EXPECT_EQ(role.error(), std::string(kUnknownSystemRole) + " \"" + std::string(text) + "\"");
    }
}

}  // namespace
}  // namespace zvm::install
