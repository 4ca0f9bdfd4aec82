// The main of the test programs. No test may read, write or delete an item of the user's own
// keychain, on any platform (a test run on a Mac with an installation would otherwise delete its
// key-encryption key): every test runs against the file keychain under the HOME it sets, and every
// program a test starts names its keychain items, LaunchAgent and units with a prefix of the tests'
// own, so that even a program using the system keychain never meets the installation's items.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "os/keychain.hpp"
#include "support/test_main.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::setenv("ZVM_BUNDLE_ID_PREFIX", zvm::test::kTestBundleIdPrefix, 1) != 0) return 1;
    zvm::os::FileKeychain file_keychain;
    const zvm::os::ScopedKeychain tests_keychain(file_keychain);
    return RUN_ALL_TESTS();
}
