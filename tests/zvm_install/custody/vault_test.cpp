/*
 * Exercises the custody vault through its public calls: a 32-byte KEK kept as a keychain item
 * seals a JSON list file of wrap keys by install id. The Vault fixture gives a test a home, a
 * keychain and a PATH of its own, and its helpers read or forge the item and the list file without
 * going through the vault. The vault also caches what it has read for the whole process, so a test
 * that changes the item or the file behind its back calls vault_testing::reset_cache() before
 * expecting the change to show. Failures are forced through ScriptedKeychain, for keychain
 * statuses and exceptions, and through a file size limit, for writes that find no room.
 */
#include "zvm_install/custody/vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "os/executable_path.hpp"
#include "os/keychain.hpp"
#include "support/fake_program.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFirstId = "019a0000-0000-7000-8000-000000000001";
constexpr std::string_view kSecondId = "019a0000-0000-7000-8000-000000000002";
// Carries the install id from UnsealedInAFreshProcess to its child. It is made from a literal, so
// data() ends in a null byte, as setenv and getenv require.
constexpr std::string_view kChildInstallIdVariable = "ZVM_TEST_VAULT_INSTALL_ID";

// Folds both outcomes into one string, so a single EXPECT_EQ checks either the key or the message
// and prints the other on a mismatch. The prefix contains characters that are not hex digits, so
// an error cannot pass for a key.
std::string key_or_error(const Result<Key32>& key) {
    return key ? hex_encode(key->expose()) : "error: " + key.error();
}

// Builds the failing form of key_or_error; the two prefixes have to stay the same.
std::string error_text(std::string_view message) {
    return "error: " + std::string(message);
}

// The file keychain, with statuses or an exception forced per operation.
class ScriptedKeychain final : public os::Keychain {
public:
    // An unset status passes the call through to file_. A set one is returned at once and leaves
    // the stored item as it was, so a forced delete status does not delete anything.
    std::optional<os::KeychainStatus> find_status, add_status, update_status, delete_status;
    bool throw_on_find = false;

    std::expected<SecretBytes, os::KeychainStatus> find_generic_password(std::string_view service,
                                                                         std::string_view account) override {
        // Checked before find_status, so the exception wins when both are set.
        if (throw_on_find) throw std::runtime_error("keychain went away");
        if (find_status) return std::unexpected(*find_status);
        return file_.find_generic_password(service, account);
    }
    os::KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                            std::span<const std::uint8_t> data) override {
        return add_status ? *add_status : file_.add_generic_password(service, account, data);
    }
    os::KeychainStatus update_generic_password(std::string_view service, std::string_view account,
                                               std::span<const std::uint8_t> data) override {
        return update_status ? *update_status : file_.update_generic_password(service, account, data);
    }
    os::KeychainStatus delete_generic_password(std::string_view service, std::string_view account) override {
        return delete_status ? *delete_status : file_.delete_generic_password(service, account);
    }

private:
    // FileKeychain objects see the same stored items: what a test adds through a temporary one is
    // found through this one as well.
    os::FileKeychain file_;
};

// Shared ground for the vault tests: an empty home, a logging `security` tool, and helpers that
// look at the item and the list file directly, so a test does not have to trust the vault's own
// view of them.
class Vault : public testing::Test {
protected:
    void SetUp() override {
        // The cache belongs to the process, not to the fixture. Without this, keys cached by an
        // earlier test could answer for a home that no longer exists.
        vault_testing::reset_cache();
        fs::create_directories(bin_);
        // A `security` that records each call, one line of arguments per call.
        test::write_script(bin_, "security", "echo \"$@\" >> '" + security_log_.string() + "'");
    }
    void TearDown() override { vault_testing::reset_cache(); }

    // The network item's data as it is now.
    std::expected<SecretBytes, os::KeychainStatus> item() {
        // Reads through a FileKeychain of its own, so it shows the stored item even while a
        // ScopedKeychain has put a ScriptedKeychain in the vault's way.
        return os::FileKeychain().find_generic_password(network_service(), kNetworkAccount);
    }
    // Adds and does not replace, so an item already there has to be deleted first. A failed
    // ASSERT_EQ leaves this helper but not the calling test.
    void put_item(std::string_view data) {
        ASSERT_EQ(
            os::FileKeychain().add_generic_password(network_service(), kNetworkAccount, byte_view(data)),
            os::kStatusSuccess);
    }
    // Needs an item of exactly 32 bytes, because the span has that fixed length. The EXPECT lines
    // record a failure without stopping, so call this only where the item is known to hold a KEK.
    Key32 kek() {
        auto data = item();
        EXPECT_TRUE(data);
        EXPECT_EQ(data->size(), 32u);
        return Key32(std::span<const std::uint8_t, 32>(data->expose().data(), 32));
    }

    fs::path list_path() const { return *wrap_keys_path(); }

    // The list file opened with the item's KEK.
    std::string list_plaintext() {
        auto envelope = *JsonObjectReader::parse(test::read_file_or_fail(list_path()));
        // decrypt gets the same kKeyStoreSchema bytes that write_list hands to encrypt, so a list
        // sealed by either the vault or the helper opens here.
        auto plaintext = decrypt(kek(), byte_view(kKeyStoreSchema), *envelope.string("nonce_b64"),
                                 *envelope.string("ciphertext_b64"));
        // An error comes back as text too, so a test that compares the plaintext shows why the
        // list did not open.
        return plaintext ? std::string(plaintext->expose_text()) : "error: " + plaintext.error();
    }

    // Seals `plaintext` under the item's KEK into a list file with the given envelope schema and version.
    void write_list(std::string_view plaintext, std::string_view schema = kListEnvelopeSchema,
                    int version = 1) {
        // Takes the KEK from the stored item, so the item must exist before a list can be forged.
        // The plaintext is sealed as given, valid or not, which lets tests reach the checks that
        // come after decryption. The vault does not learn of the new file until its cache is
        // reset.
        auto sealed = *encrypt(kek(), byte_view(kKeyStoreSchema), byte_view(plaintext));
        Json envelope = Json::object();
        envelope["schema"] = std::string(schema);
        envelope["version"] = version;
        envelope["nonce_b64"] = sealed.nonce_b64;
        envelope["ciphertext_b64"] = sealed.ciphertext_b64;
        test::write_file_or_fail(list_path(), *dump_compact(envelope));
    }

    // The log is appended to for the length of a test, so the text holds the calls so far in
    // order. No log file means the tool was not run.
    std::string security_calls() const {
        return fs::exists(security_log_) ? test::read_file_or_fail(security_log_) : "";
    }

    // Members are built in this order and destroyed in reverse. bin_ and security_log_ are derived
    // from tools_, and path_ needs bin_, so path_ comes last and gives PATH back before the
    // directory behind it goes away.
    test::ScopedHome home_;
    test::TempDir tools_;
    const fs::path bin_ = tools_ / "bin";
    const fs::path security_log_ = tools_ / "security.log";
    test::ScopedPath path_{bin_};
};

TEST_F(Vault, FirstCreateMakesTheItemAndTheSealedList) {
    ASSERT_FALSE(item());
    // With a zero umask the system takes no permission bits away, so the 0600 and 0700 checked
    // below must come from the vault itself. The old mask is restored before the first assertion
    // can leave the test.
    const mode_t previous = ::umask(0);
    const auto key = create_for_install(kFirstId);
    ::umask(previous);
    ASSERT_TRUE(key) << key.error();

    ASSERT_TRUE(item());
    EXPECT_EQ(item()->size(), 32u);
    EXPECT_EQ(test::mode_of(list_path()), 0600u);
    EXPECT_EQ(test::mode_of(list_path().parent_path()), 0700u);
    const std::string file = test::read_file_or_fail(list_path());
    // Compares the raw text, so the order of the members and the compact form are held fixed along
    // with the values.
    EXPECT_TRUE(
        file.starts_with(R"({"schema":"zvm.vault.participant-keys-envelope.v1","version":1,"nonce_b64":")"))
        << file;
    EXPECT_EQ(list_plaintext(), R"({"schema":"zvm.vault.participant-keys.v1","keys":{")" +
                                    std::string(kFirstId) + R"(":")" + hex_encode(key->expose()) + R"("}})");
    // No temporary file may stay beside the list after a successful write.
    EXPECT_FALSE(fs::exists(list_path().string() + ".tmp"));
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), hex_encode(key->expose()));
}

TEST_F(Vault, SecondCreateForTheSameInstallChangesNothing) {
    const auto first = create_for_install(kFirstId);
    ASSERT_TRUE(first);
    const std::string file = test::read_file_or_fail(list_path());
    EXPECT_EQ(key_or_error(create_for_install(kFirstId)), error_text(kWrapKeyExists));
    EXPECT_EQ(test::read_file_or_fail(list_path()), file);
    vault_testing::reset_cache();
    // The first refusal came with the cache filled; this one has to come from the item and the
    // list file read again.
    EXPECT_EQ(key_or_error(create_for_install(kFirstId)), error_text(kWrapKeyExists));
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), hex_encode(first->expose()));
}

// The ids are created out of order. By bytes they sort as B (0x42), a (0x61), a:b, b (0x62), then
// the two-byte letter that starts with 0xc3; a shorter id comes before a longer one that begins
// with it.
TEST_F(Vault, ListKeepsInstallIdsInByteOrder) {
    for (std::string_view id : {"b", "B", "a", "\xc3\xa9", "a:b"}) ASSERT_TRUE(create_for_install(id)) << id;
    const std::string plaintext = list_plaintext();
    std::vector<std::size_t> positions;
    for (std::string_view id : {"B", "a", "a:b", "b", "\xc3\xa9"}) {
        // The closing quote and colon are part of the search, so looking for a does not stop at
        // a:b.
        positions.push_back(plaintext.find("\"" + std::string(id) + "\":"));
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << plaintext;
    // The searched text is 8 characters long, so adding 8 gives the place right after the brace:
    // the first id in byte order is also the first member.
    EXPECT_EQ(positions.front(), plaintext.find(R"("keys":{)") + 8);
}

// Run only by UnsealedInAFreshProcess, in a process of its own.
TEST(VaultChildProcess, DISABLED_PrintsTheUnsealedKey) {
    // A plain TEST and not a TEST_F(Vault), since the fixture would set up a home of its own and
    // the child would not see the parent's item and list.
    const char* install_id = std::getenv(kChildInstallIdVariable.data());
    ASSERT_NE(install_id, nullptr);
    // The marker lets the parent pick this line out of the rest of the test output.
    std::printf("unsealed=%s\n", key_or_error(unseal_for_install(install_id)).c_str());
}

TEST_F(Vault, UnsealedInAFreshProcess) {
    const auto first = create_for_install(kFirstId);
    const auto second = create_for_install(kSecondId);
    ASSERT_TRUE(first && second);

    ::setenv(kChildInstallIdVariable.data(), kSecondId.data(), 1);
    // Runs this same test binary again with only the child test selected. The child begins with an
    // empty cache, so the key it prints has to come from the stored item and the list file.
    const auto child = test::run_program(*os::running_executable_path(),
                                         {"--gtest_also_run_disabled_tests",
                                          "--gtest_filter=VaultChildProcess.DISABLED_PrintsTheUnsealedKey"});
    ::unsetenv(kChildInstallIdVariable.data());
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    // The newline in the searched text makes the match end where the key ends, so extra characters
    // after it would fail.
    EXPECT_NE(child.out.find("unsealed=" + hex_encode(second->expose()) + "\n"), std::string::npos)
        << child.out;

    vault_testing::reset_cache();
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), hex_encode(first->expose()));
    EXPECT_EQ(key_or_error(unseal_for_install("019a0000-0000-7000-8000-00000000000f")),
              error_text(wrap_key_missing("019a0000-0000-7000-8000-00000000000f")));
}

TEST_F(Vault, AnEmptiedListRemovesTheFileAndTheKekIsReused) {
    ASSERT_TRUE(create_for_install(kFirstId));
    ASSERT_TRUE(create_for_install(kSecondId));
    // Compared after the list has been emptied and refilled: a different KEK would mean a new
    // vault had been started.
    const std::string kek_before = hex_encode(kek().expose());

    ASSERT_TRUE(delete_for_install(kFirstId));
    EXPECT_EQ(list_plaintext().find(kFirstId), std::string::npos);
    EXPECT_NE(list_plaintext().find(kSecondId), std::string::npos);
    ASSERT_TRUE(delete_for_install(kFirstId));  // absent is fine
    ASSERT_TRUE(delete_for_install(kSecondId));
    EXPECT_FALSE(fs::exists(list_path()));
    // Emptying the list removes the file but not the keychain item, which is what lets the next
    // create use the same KEK.
    ASSERT_TRUE(item());

    // The first pass creates with the cache left by the deletions, the second after dropping it.
    // Both have to find the KEK that is still in the keychain, and the second has to keep the
    // entry made by the first.
    for (bool fresh_process : {false, true}) {
        if (fresh_process) vault_testing::reset_cache();
        const auto again = create_for_install(fresh_process ? kSecondId : kFirstId);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(hex_encode(kek().expose()), kek_before);
    }
    EXPECT_NE(list_plaintext().find(kFirstId), std::string::npos);
    EXPECT_NE(list_plaintext().find(kSecondId), std::string::npos);
}

TEST_F(Vault, WithoutTheItemDeleteChangesNothingAndUnsealFails) {
    ASSERT_TRUE(create_for_install(kFirstId));
    ASSERT_EQ(os::FileKeychain().delete_generic_password(network_service(), kNetworkAccount),
              os::kStatusSuccess);
    vault_testing::reset_cache();
    const std::string stale = test::read_file_or_fail(list_path());

    // With no KEK to open the list there is no entry to take out, and the call still succeeds. The
    // file stays byte for byte the same, and no new item is made.
    EXPECT_TRUE(delete_for_install(kFirstId));
    EXPECT_EQ(test::read_file_or_fail(list_path()), stale);
    EXPECT_FALSE(item());
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text(kVaultItemMissing));

    // create starts over: a new KEK, and a list holding only the new install replaces the stale file.
    const auto second = create_for_install(kSecondId);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(list_plaintext(), R"({"schema":"zvm.vault.participant-keys.v1","keys":{")" +
                                    std::string(kSecondId) + R"(":")" + hex_encode(second->expose()) +
                                    R"("}})");
}

// The lists kept beside the list file, by name.
std::vector<std::string> kept_lists(const fs::path& list) {
    // Directory iteration has no fixed order, hence the sort. The list file itself does not match,
    // because the name must go on with ".kept-".
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(list.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(list.filename().string() + ".kept-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A name of the form "<list>.kept-YYYYMMDDTHHMMSSZ", with the given suffix after it.
bool is_kept_name(const std::string& name, std::string_view list_name, std::string_view suffix) {
    const std::string prefix = std::string(list_name) + ".kept-";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    // The stamp is what lies between prefix and suffix, 16 characters such as 20250131T235959Z,
    // with T at index 8 and Z at index 15.
    const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z') return false;
    // The other 14 places must be digits. Only the shape is checked, so a month of 99 would pass.
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
        if (stamp[i] < '0' || stamp[i] > '9') return false;
    }
    return true;
}

TEST_F(Vault, WithoutTheItemTheOldListIsKeptAsideAndNamed) {
    // Two participants installed here, and the folder of the one being created (not in the old list).
    const fs::path participants = list_path().parent_path() / "participants";
    ASSERT_TRUE(create_for_install(kFirstId));
    ASSERT_TRUE(create_for_install(kSecondId));
    // The message takes its names from these folders, as the "none installed here" case further
    // down shows. The third folder is there to prove that the install being created is left out of
    // the names.
    for (std::string_view id :
         {kFirstId, kSecondId, std::string_view("019a0000-0000-7000-8000-000000000003")}) {
        fs::create_directories(participants / id);
    }
    const std::string old_list = test::read_file_or_fail(list_path());
    // Copied before the item is deleted, since the kept list can be opened with no other key.
    const Key32 old_kek = kek();
    ASSERT_EQ(os::FileKeychain().delete_generic_password(network_service(), kNetworkAccount),
              os::kStatusSuccess);
    vault_testing::reset_cache();

    testing::internal::CaptureStderr();
    const auto third = create_for_install("019a0000-0000-7000-8000-000000000003");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(third) << third.error();

    const auto kept = kept_lists(list_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(is_kept_name(kept[0], list_path().filename().string(), "")) << kept[0];
    const fs::path kept_path = list_path().parent_path() / kept[0];
    // The old list is set aside unchanged and still sealed, so it stays usable if its KEK ever
    // comes back.
    EXPECT_EQ(test::read_file_or_fail(kept_path), old_list);
    EXPECT_EQ(test::mode_of(kept_path), 0600u);
    EXPECT_EQ(err, "zvm-connector-installer: os vault item is missing; kept the sealed wrap-key list as " +
                       kept_path.string() + " (participants: " + std::string(kFirstId) + ", " +
                       std::string(kSecondId) + ")\n");
    EXPECT_EQ(list_plaintext(), R"({"schema":"zvm.vault.participant-keys.v1","keys":{")"
                                R"(019a0000-0000-7000-8000-000000000003":")" +
                                    hex_encode(third->expose()) + R"("}})");

    // The old item back, the kept list opens with it and holds both wrap keys.
    auto envelope = *JsonObjectReader::parse(test::read_file_or_fail(kept_path));
    auto opened = decrypt(old_kek, byte_view(kKeyStoreSchema), *envelope.string("nonce_b64"),
                          *envelope.string("ciphertext_b64"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_NE(opened->expose_text().find(kFirstId), std::string_view::npos);
    EXPECT_NE(opened->expose_text().find(kSecondId), std::string_view::npos);

    // Gone again within the same second: the next kept name does not replace the first. Without
    // participants the line says so.
    fs::remove_all(participants);
    ASSERT_EQ(os::FileKeychain().delete_generic_password(network_service(), kNetworkAccount),
              os::kStatusSuccess);
    vault_testing::reset_cache();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(create_for_install(kFirstId));
    const std::string second_err = testing::internal::GetCapturedStderr();
    const auto both = kept_lists(list_path());
    ASSERT_EQ(both.size(), 2u);
    // The second kept list took another name, and the first still has its contents.
    EXPECT_EQ(test::read_file_or_fail(kept_path), old_list);
    EXPECT_TRUE(second_err.ends_with(" (participants: none installed here)\n")) << second_err;

    // Without a list file there is nothing to keep and nothing is said.
    ASSERT_TRUE(delete_for_install(kFirstId));
    ASSERT_FALSE(fs::exists(list_path()));
    ASSERT_EQ(os::FileKeychain().delete_generic_password(network_service(), kNetworkAccount),
              os::kStatusSuccess);
    vault_testing::reset_cache();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(create_for_install(kSecondId));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The count stays at two: a create that finds no list file adds no kept one.
    EXPECT_EQ(kept_lists(list_path()).size(), 2u);

    // Forgetting the vault forgets the kept lists too.
    ASSERT_TRUE(delete_network_vault());
    EXPECT_TRUE(kept_lists(list_path()).empty());
    EXPECT_FALSE(fs::exists(list_path()));
}

TEST_F(Vault, WithoutTheItemALinkInPlaceOfTheListIsNotReplaced) {
    ASSERT_TRUE(create_for_install(kFirstId));
    ASSERT_EQ(os::FileKeychain().delete_generic_password(network_service(), kNetworkAccount),
              os::kStatusSuccess);
    vault_testing::reset_cache();
    const fs::path elsewhere = tools_ / "elsewhere.json";
    // The link will point at a real, well-formed list, so the refusal below can only be about the
    // link and not about what it leads to.
    fs::rename(list_path(), elsewhere);
    fs::create_symlink(elsewhere, list_path());
    // This is the system's text for ELOOP, the error that open gives for a symbolic link under
    // O_NOFOLLOW.
    EXPECT_EQ(key_or_error(create_for_install(kSecondId)), error_text("Too many levels of symbolic links"));
    EXPECT_TRUE(fs::is_symlink(list_path()));
    EXPECT_TRUE(kept_lists(list_path()).empty());
    EXPECT_FALSE(item());  // no new vault was started over the list
}

TEST_F(Vault, TheCacheServesUntilItIsDropped) {
    const auto first = create_for_install(kFirstId);
    ASSERT_TRUE(first);
    fs::remove(list_path());
    // The list file is gone, so this key can only come from the cache.
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), hex_encode(first->expose()));
    vault_testing::reset_cache();
    // An item without a list file reads as an empty list: the answer is that this wrap key is
    // missing, not that the vault item is.
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text(wrap_key_missing(kFirstId)));
}

TEST_F(Vault, AFailedListWriteLeavesNoHalfState) {
    ASSERT_TRUE(create_for_install(kFirstId));
    {
        // The braces matter: the limit ends with the block, so the calls after it can write again.
        // The message is the system's text for a write past the file size limit.
        const test::FileSizeLimit full_disk(0);  // the list cannot be written
        EXPECT_EQ(key_or_error(create_for_install(kSecondId)), error_text("File too large"));
    }
    // The failed create dropped the cache: the vault is read again, and never had the second install.
    EXPECT_EQ(key_or_error(unseal_for_install(kSecondId)), error_text(wrap_key_missing(kSecondId)));
    EXPECT_TRUE(unseal_for_install(kFirstId));

    ASSERT_TRUE(create_for_install(kSecondId));
    {
        const test::FileSizeLimit full_disk(0);
        EXPECT_EQ(delete_for_install(kFirstId).error(), "File too large");
    }
    // The deletion reported a failure, and its key can still be unsealed afterwards.
    EXPECT_TRUE(unseal_for_install(kFirstId));
}

// A deletion that found no room is not lost: the next list written in the process, by a create or
// by another deletion, leaves the entry out.
TEST_F(Vault, ADeletionThatCouldNotBeWrittenIsLeftOutOfTheNextList) {
    constexpr std::string_view kThirdId = "019a0000-0000-7000-8000-000000000003";
    ASSERT_TRUE(create_for_install(kFirstId));
    ASSERT_TRUE(create_for_install(kSecondId));
    {
        const test::FileSizeLimit full_disk(0);
        EXPECT_EQ(delete_for_install(kSecondId).error(), "File too large");
    }
    // This write succeeds and must carry the earlier deletion with it, although the file on disk
    // still lists the second install.
    const auto third = create_for_install(kThirdId);
    ASSERT_TRUE(third);
    vault_testing::reset_cache();  // as the next process reads it
    EXPECT_EQ(key_or_error(unseal_for_install(kSecondId)), error_text(wrap_key_missing(kSecondId)));
    EXPECT_TRUE(unseal_for_install(kFirstId));
    EXPECT_EQ(key_or_error(unseal_for_install(kThirdId)), hex_encode(third->expose()));

    {
        const test::FileSizeLimit full_disk(0);
        EXPECT_EQ(delete_for_install(kThirdId).error(), "File too large");
    }
    // Only the first install is named here, but the deletion of the third is still pending, so
    // this one write has to drop both.
    ASSERT_TRUE(delete_for_install(kFirstId));
    // Both are gone, so the emptied list is gone as well.
    EXPECT_FALSE(fs::exists(list_path()));
    vault_testing::reset_cache();
    EXPECT_EQ(key_or_error(unseal_for_install(kThirdId)), error_text(wrap_key_missing(kThirdId)));
}

// On a first create the KEK goes into the keychain before the list is written. The prefix tells
// the two apart: a list that cannot be written gives "File too large" alone, as in
// AFailedListWriteLeavesNoHalfState.
TEST_F(Vault, AKeychainWriteWithoutRoomSaysWhy) {
    const test::FileSizeLimit full_disk(0);
    EXPECT_EQ(key_or_error(create_for_install(kFirstId)),
              error_text("os vault is unavailable: File too large"));
}

// The number may be anything, but the member must be there: a list file without it is refused as
// corrupt in MalformedListFilesGiveTheirMessages.
TEST_F(Vault, EnvelopeVersionIsNotExamined) {
    const auto first = create_for_install(kFirstId);
    ASSERT_TRUE(first);
    const std::string plaintext = list_plaintext();
    for (int version : {7, 0, -1}) {
        write_list(plaintext, kListEnvelopeSchema, version);
        vault_testing::reset_cache();
        EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), hex_encode(first->expose())) << version;
    }
}

TEST_F(Vault, ATamperedListFileFailsToOpen) {
    ASSERT_TRUE(create_for_install(kFirstId));
    const std::string original = test::read_file_or_fail(list_path());
    // The searched text is 18 characters long, so start is the first letter of the ciphertext.
    const std::size_t start = original.find(R"("ciphertext_b64":")") + 18;
    const std::size_t end = original.size() - 4;  // clear of the padding
    // A step of 7 is 3 more than a Base64 group of 4, so successive changes fall on places 0, 3, 2
    // and 1 of a group and no place in it is left out.
    for (std::size_t i = start; i < end; i += 7) {
        std::string tampered = original;
        // The letter is sure to change and stays within the Base64 alphabet, so the text still
        // decodes and the failure comes from decryption.
        tampered[i] = tampered[i] == 'A' ? 'B' : 'A';
        test::write_file_or_fail(list_path(), tampered);
        vault_testing::reset_cache();
        EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text(kDecryptionFailed)) << i;
    }
    std::string tampered = original;
    // Another Base64 letter (a flipped bit could leave the alphabet: "corrupt nonce" instead).
    char& nonce_char = tampered[original.find(R"("nonce_b64":")") + 13];
    // The 13 characters skipped above are the member name, its quotes, the colon and the opening
    // quote, so this is the first letter of the nonce. It is a reference into tampered, so the
    // change is in the text written next.
    nonce_char = nonce_char == 'A' ? 'B' : 'A';
    test::write_file_or_fail(list_path(), tampered);
    vault_testing::reset_cache();
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text(kDecryptionFailed));
}

TEST_F(Vault, MalformedListFilesGiveTheirMessages) {
    ASSERT_TRUE(create_for_install(kFirstId));
    // Pairs a way of damaging the file with the message expected for it. The functions run later,
    // in the loop, and the ones that call write_list need the KEK from the create above. The early
    // cases break the envelope; the later ones seal a bad plaintext in a good envelope, down to
    // stray text after the closing brace.
    const std::pair<std::function<void()>, std::string_view> cases[] = {
        {[&] { test::write_file_or_fail(list_path(), "not json"); }, kWrapKeyListCorrupt},
        {[&] { test::write_file_or_fail(list_path(), "[]"); }, kWrapKeyListCorrupt},
        {[&] {
             // The ciphertext is missing.
             test::write_file_or_fail(
                 list_path(),
                 R"({"schema":"zvm.vault.participant-keys-envelope.v1","version":1,"nonce_b64":"AAAAAAAAAAAAAAAA"})");
         },
         kWrapKeyListCorrupt},
        {[&] {
             // The version is missing, while the nonce has its full length.
             test::write_file_or_fail(
                 list_path(),
                 R"({"schema":"zvm.vault.participant-keys-envelope.v1","nonce_b64":"AAAAAAAAAAAAAAAA","ciphertext_b64":"AAAA"})");
         },
         kWrapKeyListCorrupt},
        {[&] {
             // All members are present, but 4 Base64 letters make a nonce of 3 bytes, where the 16
             // letters used above make 12. That has a message of its own.
             test::write_file_or_fail(
                 list_path(),
                 R"({"schema":"zvm.vault.participant-keys-envelope.v1","version":1,"nonce_b64":"AAAA","ciphertext_b64":"AAAA"})");
         },
         kCorruptNonce},
        {[&] { write_list(R"({"schema":"zvm.vault.participant-keys.v1","keys":{}})", "zvm.vault.other.v1"); },
         kWrapKeyEnvelopeSchemaWrong},
        {[&] { write_list("not json"); }, kWrapKeyListCorrupt},
        {[&] { write_list(R"({"schema":"zvm.vault.participant-keys.v1"})"); }, kWrapKeyListCorrupt},
        {[&] { write_list(R"({"keys":{}})"); }, kWrapKeyListCorrupt},
        {[&] { write_list(R"({"schema":"zvm.vault.participant-keys.v1","keys":{"a":1}})"); },
         kWrapKeyListCorrupt},
        {[&] { write_list(R"({"schema":"zvm.vault.participant-keys.v1","keys":[]})"); }, kWrapKeyListCorrupt},
        {[&] { write_list(R"({"schema":"zvm.vault.participant-keys.v1","keys":{}} x)"); },
         kWrapKeyListCorrupt},
        {[&] { write_list(R"({"schema":"zvm.vault.participant-keys.v2","keys":{}})"); },
         kWrapKeyListSchemaWrong},
    };
    for (const auto& [damage, message] : cases) {
        damage();
        vault_testing::reset_cache();
        EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text(message)) << message;
        // A create must refuse as well; starting a new list here would overwrite the keys in the
        // damaged one.
        EXPECT_EQ(key_or_error(create_for_install(kSecondId)), error_text(message)) << message;
    }
}

TEST_F(Vault, StoredWrapKeysAreChecked) {
    ASSERT_TRUE(create_for_install(kFirstId));
    // In turn: an odd number of digits, an even number with characters that are not hex, and valid
    // hex of 2 bytes where 32 are needed. The last is accepted: the space and newline around it
    // are dropped and capitals are allowed, and the expected text is lower case because
    // key_or_error encodes the bytes anew.
    const std::pair<std::string_view, std::string> cases[] = {
        {"abc", error_text(kHexLengthNotEven)},
        {"zz", error_text(kHexNonHexCharacter)},
        {"00ff", error_text(kWrapKeyLengthWrong)},
        {" 000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F\n",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
    };
    for (const auto& [stored, expected] : cases) {
        // Going through Json escapes the newline, so the stored value remains a valid JSON string.
        Json value = std::string(stored);
        // The list is put together as text because a Json object could not hold "keys" twice. It
        // also places the schema after the first "keys" and adds a nested member the vault does
        // not know, and neither may stop it from being read.
        write_list(R"({"keys":{"x":"0"},"schema":"zvm.vault.participant-keys.v1","keys":{")" +
                   std::string(kFirstId) + R"(":)" + *dump_compact(value) + R"(},"other":[1,{"a":null}]})");
        vault_testing::reset_cache();
        EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), expected) << stored;
    }
    // The duplicated "keys" member: the last counts.
    EXPECT_EQ(key_or_error(unseal_for_install("x")), error_text(wrap_key_missing("x")));
}

TEST_F(Vault, ALegacyItemIsMigratedToASealedList) {
    // 64 hex digits make a 32-byte wrap key.
    const std::string legacy_a = std::string(64, 'a'), legacy_b = std::string(64, 'b');
    const std::string legacy_json = R"({"schema":"zvm.vault.participant-keys.v1","keys":{")" +
                                    std::string(kSecondId) + R"(":")" + legacy_b + R"(",")" +
                                    std::string(kFirstId) + R"(":")" + legacy_a + R"("}})";
    // A legacy item holds the list itself, in the clear, where a KEK would be today. Its ids are
    // stored second before first, so the sealed list checked below also shows that migration sorts
    // them.
    put_item(legacy_json);

    // A list file that cannot be written: the item keeps the list, nothing is lost.
    {
        const test::FileSizeLimit full_disk(0);
        EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text("File too large"));
    }
    EXPECT_EQ(item()->expose_text(), legacy_json);

    // A keychain that cannot take the new KEK: the same.
    {
        ScriptedKeychain keychain;
        // The migration has to replace the item's data, and this makes that update fail. The item
        // must then still hold the old list, because it is the only place the keys are sure to be.
        keychain.update_status = os::kStatusInteractionNotAllowed;
        os::ScopedKeychain replaced(keychain);
        EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)),
                  error_text(std::string(kVaultUnavailablePrefix) + "User interaction is not allowed."));
        EXPECT_EQ(item()->expose_text(), legacy_json);
    }

    // The earlier failures do not stand in the way of a later attempt: an ordinary unseal is
    // enough to migrate the item.
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), legacy_a);
    EXPECT_EQ(item()->size(), 32u);
    EXPECT_EQ(list_plaintext(), R"({"schema":"zvm.vault.participant-keys.v1","keys":{")" +
                                    std::string(kFirstId) + R"(":")" + legacy_a + R"(",")" +
                                    std::string(kSecondId) + R"(":")" + legacy_b + R"("}})");
    // With the cache dropped, the second key has to be read from the sealed list under the new
    // KEK.
    vault_testing::reset_cache();
    EXPECT_EQ(key_or_error(unseal_for_install(kSecondId)), legacy_b);
}

TEST_F(Vault, ItemDataThatIsNeitherListNorKek) {
    // Lengths 31 and 33 lie on either side of the valid 32. A list with another schema version
    // does not count as a legacy list, so it is reported as a key of the wrong length, just as
    // empty data is.
    const std::string items[] = {"short", std::string(33, 'k'), std::string(31, 'k'),
                                 R"({"schema":"zvm.vault.participant-keys.v2","keys":{}})", ""};
    // The old item is deleted first so that put_item can add. On the first pass there is none,
    // which is why that status is ignored.
    for (const std::string& data : items) {
        (void)os::FileKeychain().delete_generic_password(network_service(), kNetworkAccount);
        put_item(data);
        vault_testing::reset_cache();
        EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text(kVaultKeyLengthWrong));
        EXPECT_EQ(key_or_error(create_for_install(kFirstId)), error_text(kVaultKeyLengthWrong));
        // Deleting an install does not fail over an item that holds no usable KEK.
        EXPECT_TRUE(delete_for_install(kFirstId));
    }
}

TEST_F(Vault, KeychainStatusesBecomeMessages) {
    const std::pair<os::KeychainStatus, std::string> table[] = {
        {os::kStatusItemNotFound, std::string(kVaultItemMissing)},
        {os::kStatusUserCanceled, std::string(kVaultAccessCanceled)},
        {os::kStatusInteractionNotAllowed,
         std::string(kVaultUnavailablePrefix) + "User interaction is not allowed."},
        {os::kStatusInvalidOwnerEdit,
         std::string(kVaultUnavailablePrefix) + "Invalid attempt to change the owner of this item."},
        {-1, std::string(kVaultUnavailablePrefix) + "error code -1"},
    };
    ASSERT_TRUE(create_for_install(kFirstId));
    ScriptedKeychain keychain;
    os::ScopedKeychain replaced(keychain);
    for (const auto& [status, message] : table) {
        // Checks the mapping by itself, then the same message as it comes out of the vault's
        // calls.
        EXPECT_EQ(map_vault_error(status), message);
        keychain.find_status = status;
        vault_testing::reset_cache();
        EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text(message));
        // A missing item is no error for create, which then starts a new vault, so that status is
        // left out here.
        if (status != os::kStatusItemNotFound) {
            EXPECT_EQ(key_or_error(create_for_install(kSecondId)), error_text(message));
        }
    }
    // Storing a new KEK: the add's status, and the update's after a duplicate.
    ASSERT_EQ(os::FileKeychain().delete_generic_password(network_service(), kNetworkAccount),
              os::kStatusSuccess);
    // Finds go to the file keychain again, where the item was just deleted, so the creates below
    // have to store a new KEK.
    keychain.find_status.reset();
    keychain.add_status = os::kStatusUserCanceled;
    EXPECT_EQ(key_or_error(create_for_install(kSecondId)), error_text(kVaultAccessCanceled));
    // A duplicate makes the vault update the item instead. The message below names -4, the
    // update's status, which shows that the duplicate was not reported as the failure.
    keychain.add_status = os::kStatusDuplicateItem;
    keychain.update_status = -4;
    EXPECT_EQ(key_or_error(create_for_install(kSecondId)),
              error_text(std::string(kVaultUnavailablePrefix) + "error code -4"));
}

TEST_F(Vault, DeleteNetworkVaultForgetsEverything) {
    ASSERT_TRUE(create_for_install(kFirstId));
    ASSERT_TRUE(delete_network_vault());
    EXPECT_EQ(item().error(), os::kStatusItemNotFound);
    EXPECT_FALSE(fs::exists(list_path()));
    // The network item went through the keychain interface, so the tool was run just once, for the
    // legacy platform item.
    EXPECT_EQ(security_calls(), "delete-generic-password -s " + legacy_platform_service() +
                                    " -a master-secret:platform:connector\n");
    // Nothing cached survives.
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text(kVaultItemMissing));
    // Nothing there: still fine.
    EXPECT_TRUE(delete_network_vault());
}

TEST_F(Vault, DeleteNetworkVaultByStatus) {
    ASSERT_TRUE(create_for_install(kFirstId));
    ScriptedKeychain keychain;
    os::ScopedKeychain replaced(keychain);

    // -25244: the item is the `security` tool's to delete.
    keychain.delete_status = os::kStatusInvalidOwnerEdit;
    // The `security` script only logs its arguments, so the item stays in the file keychain; what
    // is checked is that the vault hands the deletion over and goes on to remove the list.
    ASSERT_TRUE(delete_network_vault());
    EXPECT_FALSE(fs::exists(list_path()));
    // The network item comes first, then the legacy platform item.
    EXPECT_EQ(security_calls(), "delete-generic-password -s " + network_service() +
                                    " -a master-secret:test\n" + "delete-generic-password -s " +
                                    legacy_platform_service() + " -a master-secret:platform:connector\n");

    // Without a `security` tool the same succeeds.
    {
        test::TempDir empty;
        // PATH now holds nothing but an empty directory, so no `security` can be found.
        test::ScopedPath only(empty.path(), test::ScopedPath::Mode::only);
        EXPECT_TRUE(delete_network_vault());
    }

    // Any other status stops before the list file.
    ASSERT_TRUE(create_for_install(kFirstId));
    keychain.delete_status = os::kStatusUserCanceled;
    // The list stays because the item may still be there, and its KEK would then still open the
    // list.
    EXPECT_EQ(delete_network_vault().error(), kVaultAccessCanceled);
    EXPECT_TRUE(fs::exists(list_path()));
    // An item that is already gone counts as deleted, so the list file is removed too.
    keychain.delete_status = os::kStatusItemNotFound;
    EXPECT_TRUE(delete_network_vault());
    EXPECT_FALSE(fs::exists(list_path()));
}

TEST_F(Vault, AFailureWhileHoldingTheLockBreaksIt) {
    ASSERT_TRUE(create_for_install(kFirstId));
    // Without this the cached key would be returned and the keychain not asked, so nothing would
    // throw.
    vault_testing::reset_cache();
    {
        ScriptedKeychain keychain;
        keychain.throw_on_find = true;
        os::ScopedKeychain replaced(keychain);
        EXPECT_THROW((void)unseal_for_install(kFirstId), std::runtime_error);
    }
    // The throwing keychain is no longer in place, so this error comes from the state the
    // exception left behind. It holds for reading, creating and deleting alike.
    EXPECT_EQ(key_or_error(unseal_for_install(kFirstId)), error_text(kVaultCacheUnavailable));
    EXPECT_EQ(key_or_error(create_for_install(kSecondId)), error_text(kVaultCacheUnavailable));
    EXPECT_EQ(delete_for_install(kFirstId).error(), kVaultCacheUnavailable);
    EXPECT_EQ(delete_network_vault().error(), kVaultCacheUnavailable);
    EXPECT_TRUE(account_is_ours("master-secret"));  // needs no lock
    // delete_network_vault was refused before it touched the item.
    EXPECT_TRUE(item());
}

TEST(VaultAccounts, OursAreTheAccountsThisSystemWrites) {
    // After "master-secret:test" the account must end or go on with a colon, so testing and test-2
    // are not ours, while text after the colon is free. The platform account must match as a
    // whole, so a further ":x" rules it out. Case counts.
    const std::pair<std::string_view, bool> table[] = {
        {"master-secret:test", true},
        {"master-secret", true},
        {"master-secret:test:", true},
        {"master-secret:test:anything at all", true},
        {"master-secret:platform:connector", true},
        {"master-secret:testing", false},
        {"master-secret:test-2", false},
        {"master-secret:", false},
        {"master-secret:platform", false},
        {"master-secret:platform:connector:x", false},
        {"Master-secret:test", false},
        {"", false},
        {"other", false},
    };
    for (const auto& [account, ours] : table) EXPECT_EQ(account_is_ours(account), ours) << account;
}

TEST(VaultNames, ServicesFollowTheBundlePrefix) {
    EXPECT_TRUE(network_service().ends_with(".test.connector"));
    EXPECT_TRUE(legacy_platform_service().ends_with(".platform.connector"));
    // Cuts off ".test.connector" (15 characters) and ".platform.connector" (19); what is left on
    // both sides must be the same bundle prefix.
    EXPECT_EQ(network_service().substr(0, network_service().size() - 15),
              legacy_platform_service().substr(0, legacy_platform_service().size() - 19));
}

}  // namespace
}  // namespace zvm::install
