// What the main of the test programs sets up for every test (tests/support/test_main.cpp).
#pragma once

namespace zvm::test {

// ZVM_BUNDLE_ID_PREFIX for every test and every program a test starts.
inline constexpr const char* kTestBundleIdPrefix = "com.zorvanmire.testsuite";

}  // namespace zvm::test
