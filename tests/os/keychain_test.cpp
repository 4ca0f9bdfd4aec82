/*
 * Exercises a keychain that stores each item as a file below the current home folder and reports
 * results as numeric statuses. The fixture points HOME at a temporary folder, so every fixture
 * test starts with no items and the keychain finds its folder through the environment. The tests
 * run add, find, update and delete in sequence, then look at the disk itself for names, modes and
 * leftovers. The last ones compare status texts and check the shared keychain() accessor, which a
 * ScopedKeychain redirects for the length of a block.
 */
#include "os/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/bytes.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using base::byte_view;

constexpr std::string_view kService = "com.example.test.connector";
constexpr std::string_view kAccount = "master-secret:test";

// Folds a find result into one string so that a single comparison covers both outcomes. A failure
// with -25300 becomes "status -25300", so a mismatch prints the status instead of reading a value
// that is not there.
std::string found_text(const std::expected<base::SecretBytes, KeychainStatus>& found) {
    return found ? std::string(found->expose_text()) : "status " + std::to_string(found.error());
}

class FileKeychainTest : public testing::Test {
protected:
    test::ScopedHome home_;
    FileKeychain keychain_;
    // Computed from home_, so it has to stay declared below it: members are initialised in
    // declaration order.
    const fs::path folder_ = home_.path() / "Library" / "Keychains" / "zvm-generic-passwords";
};

TEST_F(FileKeychainTest, ItemLifecycleAnswersWithTheSecurityFrameworkStatuses) {
    EXPECT_EQ(keychain_.find_generic_password(kService, kAccount).error(), kStatusItemNotFound);
    // Update does not create a missing item; it answers not-found just as find and delete do.
    EXPECT_EQ(keychain_.update_generic_password(kService, kAccount, byte_view("x")), kStatusItemNotFound);
    EXPECT_EQ(keychain_.delete_generic_password(kService, kAccount), kStatusItemNotFound);

    EXPECT_EQ(keychain_.add_generic_password(kService, kAccount, byte_view("first")), kStatusSuccess);
    EXPECT_EQ(found_text(keychain_.find_generic_password(kService, kAccount)), "first");
    // A second add leaves the item as it was.
    EXPECT_EQ(keychain_.add_generic_password(kService, kAccount, byte_view("second")), kStatusDuplicateItem);
    EXPECT_EQ(found_text(keychain_.find_generic_password(kService, kAccount)), "first");

    EXPECT_EQ(keychain_.update_generic_password(kService, kAccount, byte_view("second")), kStatusSuccess);
    EXPECT_EQ(found_text(keychain_.find_generic_password(kService, kAccount)), "second");

    EXPECT_EQ(keychain_.delete_generic_password(kService, kAccount), kStatusSuccess);
    EXPECT_EQ(keychain_.find_generic_password(kService, kAccount).error(), kStatusItemNotFound);
    // Deleting is not silently repeatable: the second call reports that there was nothing left to
    // remove.
    EXPECT_EQ(keychain_.delete_generic_password(kService, kAccount), kStatusItemNotFound);
}

TEST_F(FileKeychainTest, DataIsKeptByteForByte) {
    constexpr char kBinary[] = "\0\x01\xff\n\r key material";
    // The explicit length keeps the leading zero byte, at which a plain C string would end and
    // leave nothing to store. One is taken off because sizeof also counts the terminating zero.
    const std::string binary(kBinary, sizeof kBinary - 1);
    // Empty data still makes an item: find returns an empty value, not a not-found status. Each
    // pass deletes its item, since the next add would otherwise answer duplicate.
    for (std::string_view data : {std::string_view(), std::string_view(binary)}) {
        ASSERT_EQ(keychain_.add_generic_password(kService, kAccount, byte_view(data)), kStatusSuccess);
        EXPECT_EQ(found_text(keychain_.find_generic_password(kService, kAccount)), data);
        ASSERT_EQ(keychain_.delete_generic_password(kService, kAccount), kStatusSuccess);
    }
}

TEST_F(FileKeychainTest, PrivateFolderAndItemFilesOutsideTheProductRootWhateverTheUmask) {
    // With a umask of 0 the system masks out no permission bits, so the 0700 and 0600 checked
    // below must come from the keychain's own calls. The umask belongs to the whole process, so it
    // is put back before an ASSERT can leave the test.
    const mode_t previous = ::umask(0);
    const KeychainStatus added = keychain_.add_generic_password(kService, kAccount, byte_view("k"));
    // The update is part of the check because replacing an item must keep its file private too,
    // not just creating one.
    const KeychainStatus updated = keychain_.update_generic_password(kService, kAccount, byte_view("key"));
    ::umask(previous);
    ASSERT_EQ(added, kStatusSuccess);
    ASSERT_EQ(updated, kStatusSuccess);

    EXPECT_EQ(*FileKeychain::directory(), folder_);
    EXPECT_FALSE(folder_.string().starts_with(install::product_root()->string()));
    EXPECT_EQ(test::mode_of(folder_), 0700u);
    const fs::path item = folder_ / FileKeychain::item_file_name(kService, kAccount);
    EXPECT_EQ(test::mode_of(item), 0600u);
    EXPECT_EQ(test::read_file_or_fail(item), "key");
    // Nothing but the item is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(FileKeychainTest, AccountTextNeverShapesThePath) {
    // The account with a zero byte in the middle is given its length of 3; without it the view
    // would end after "a".
    const std::pair<std::string_view, std::string_view> names[] = {
        {kService, "../../../../escape"},
        {kService, "/etc/passwd"},
        {kService, std::string_view("a\0b", 3)},
        {kService, ""},
        {"", kAccount},
        // Same concatenation, different split: different items.
        {"ab", "c"},
        {"a", "bc"},
    };
    // Equal names collapse in the set, so it reaches the table's size only if all seven pairs get
    // different files.
    std::set<std::string> files;
    for (const auto& [service, account] : names) {
        const std::string file = FileKeychain::item_file_name(service, account);
        EXPECT_EQ(file.size(), 64u);
        // With nothing but hex digits in the name, it can hold no slash or dot and stays a single
        // path component.
        EXPECT_EQ(file.find_first_not_of("0123456789abcdef"), std::string::npos) << file;
        files.insert(file);
        // The account doubles as the stored data, so each pair can be recognised by what it
        // returns later.
        ASSERT_EQ(keychain_.add_generic_password(service, account, byte_view(account)), kStatusSuccess);
    }
    EXPECT_EQ(files.size(), std::size(names));
    // Reading starts after all the adds, so a later item that had overwritten an earlier one would
    // show up here.
    for (const auto& [service, account] : names) {
        EXPECT_EQ(found_text(keychain_.find_generic_password(service, account)), account);
    }
    // Followed as a path from folder_, "../../../../escape" would climb past Keychains, Library
    // and the home itself. Counting all seven items inside folder_ shows that the account text was
    // not used that way.
    EXPECT_EQ(
        static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator())),
        std::size(names));
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 1);  // Library
}

TEST_F(FileKeychainTest, FollowsHome) {
    ASSERT_EQ(keychain_.add_generic_password(kService, kAccount, byte_view("one")), kStatusSuccess);
    {
        // The same keychain_ object sees an empty store here, so the folder is worked out on each
        // call and not remembered from construction or first use.
        test::ScopedHome other;
        EXPECT_EQ(keychain_.find_generic_password(kService, kAccount).error(), kStatusItemNotFound);
    }
    EXPECT_EQ(found_text(keychain_.find_generic_password(kService, kAccount)), "one");
}

TEST_F(FileKeychainTest, NoHomeMeansNoKeychain) {
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // variable is removed.
    const std::string home = std::getenv("HOME");
    ::unsetenv("HOME");
    // Without a home there is no place to look, which is told apart from an item that is missing:
    // all four calls answer not-available.
    EXPECT_EQ(keychain_.find_generic_password(kService, kAccount).error(), kStatusNotAvailable);
    EXPECT_EQ(keychain_.add_generic_password(kService, kAccount, byte_view("x")), kStatusNotAvailable);
    EXPECT_EQ(keychain_.update_generic_password(kService, kAccount, byte_view("x")), kStatusNotAvailable);
    EXPECT_EQ(keychain_.delete_generic_password(kService, kAccount), kStatusNotAvailable);
    ::setenv("HOME", home.c_str(), 1);
}

TEST_F(FileKeychainTest, FileSystemFailuresAreIoErrorsAndFailedWritesSayWhy) {
    // A folder where the item's file should be: it cannot be read, replaced or removed as a file.
    fs::create_directories(folder_ / FileKeychain::item_file_name(kService, kAccount));
    EXPECT_EQ(keychain_.find_generic_password(kService, kAccount).error(), kStatusIo);
    // A failed write carries the errno inside its status, while find and delete answer with the
    // general I/O status.
    EXPECT_EQ(keychain_.update_generic_password(kService, kAccount, byte_view("x")),
              posix_error_status(EISDIR));
    EXPECT_EQ(keychain_.delete_generic_password(kService, kAccount), kStatusIo);

    // A file where the folder should be: nothing is found, and nothing can be added.
    fs::remove_all(folder_);
    test::write_file_or_fail(folder_, "not a folder");
    // A path that leads through a regular file fails with ENOTDIR rather than ENOENT, yet find
    // still treats the item as absent.
    EXPECT_EQ(keychain_.find_generic_password(kService, kAccount).error(), kStatusItemNotFound);
    EXPECT_EQ(keychain_.add_generic_password(kService, kAccount, byte_view("x")), posix_error_status(EEXIST));
    EXPECT_EQ(test::read_file_or_fail(folder_), "not a folder");
    // The plain file has to go, or the next add would fail with EEXIST again before it writes a
    // byte.
    fs::remove(folder_);

    // No room for the item's bytes, as on a full disk: the status carries the system's reason.
    const test::FileSizeLimit no_room(4);
    const KeychainStatus added =
        keychain_.add_generic_password(kService, kAccount, byte_view("a key of 32 bytes, give or take"));
    EXPECT_EQ(added, posix_error_status(EFBIG));
    EXPECT_EQ(keychain_.status_text(added), "File too large");
    // The failed add must leave no item behind: a cut-off file would be returned here as a shorter
    // but seemingly valid secret.
    EXPECT_EQ(keychain_.find_generic_password(kService, kAccount).error(), kStatusItemNotFound);
}

TEST(KeychainStatusText, TheSecurityFrameworkTexts) {
    // Statuses above 100000 are errno values with 100000 added: 100028 gives 28, ENOSPC. 100000
    // itself leaves errno 0, which is no error, so it gets the numeric text like other unlisted
    // numbers.
    const std::pair<KeychainStatus, std::string_view> table[] = {
        {0, "No error."},
        {-128, "User canceled the operation."},
        {-25244, "Invalid attempt to change the owner of this item."},
        {-25299, "The specified item already exists in the keychain."},
        {-25300, "The specified item could not be found in the keychain."},
        {-25291, "No keychain is available. You may need to restart your computer."},
        {-36, "I/O error."},
        {-12345, "error code -12345"},
        {7, "error code 7"},
        // POSIX errors, by the operating system's texts.
        {100028, "No space left on device"},
        {100005, "Input/output error"},
        {100000, "error code 100000"},
    };
    FileKeychain keychain;
    for (const auto& [status, text] : table) {
        EXPECT_EQ(keychain_status_text(status), text);
        EXPECT_EQ(keychain.status_text(status), text);
    }
}

// A keychain that refuses everything with one status.
class RefusingKeychain final : public Keychain {
public:
    std::expected<base::SecretBytes, KeychainStatus> find_generic_password(std::string_view,
                                                                           std::string_view) override {
        return std::unexpected(kStatusUserCanceled);
    }
    KeychainStatus add_generic_password(std::string_view, std::string_view,
                                        std::span<const std::uint8_t>) override {
        return kStatusUserCanceled;
    }
    KeychainStatus update_generic_password(std::string_view, std::string_view,
                                           std::span<const std::uint8_t>) override {
        return kStatusUserCanceled;
    }
    KeychainStatus delete_generic_password(std::string_view, std::string_view) override {
        return kStatusUserCanceled;
    }
};

TEST(Keychain, TheFileKeychainUnlessReplaced) {
    test::ScopedHome home;
    ASSERT_EQ(keychain().add_generic_password(kService, kAccount, byte_view("k")), kStatusSuccess);
    {
        // Declared before the ScopedKeychain so that it is destroyed after it; the accessor hands
        // out this very object, not a copy, and must not outlive it.
        RefusingKeychain refusing;
        ScopedKeychain replaced(refusing);
        EXPECT_EQ(&keychain(), &refusing);
        // The item exists on disk, so a canceled status can only have come from the replacement.
        EXPECT_EQ(keychain().find_generic_password(kService, kAccount).error(), kStatusUserCanceled);
    }
    // Leaving the block brings the file keychain back, with the item stored before the replacement
    // still in place.
    EXPECT_EQ(found_text(keychain().find_generic_password(kService, kAccount)), "k");
}

}  // namespace
}  // namespace zvm::os
