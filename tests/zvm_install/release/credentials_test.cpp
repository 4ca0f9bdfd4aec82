/*
 * Checks where a release credential comes from: an environment variable named after its label, or
 * else the long-term store. The first two tests cover the pieces, naming the variable and cleaning
 * its value. The last runs the whole lookup against a store in a temporary home, with a fake
 * phrase dialog that records its calls, so the tests can tell whether the store was opened.
 */
#include "zvm_install/release/credentials.hpp"

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/fake_program.hpp"
#include "support/long_term_store.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

std::string secret_or_error(const Result<SecretString>& result) {
    return result ? std::string(result->expose()) : "error: " + result.error();
}

TEST(Credentials, TheVariableOfALabel) {
    // Dots become underscores and letters upper case; underscores already in the label stay, as in
    // apple_id.
    EXPECT_EQ(environment_variable_of("bunny.api_key"), "BUNNY_API_KEY");
    EXPECT_EQ(environment_variable_of("apple.notarization.apple_id"), "APPLE_NOTARIZATION_APPLE_ID");
    EXPECT_EQ(environment_variable_of("apple.notarization.app_specific_password"),
              "APPLE_NOTARIZATION_APP_SPECIFIC_PASSWORD");
    EXPECT_EQ(environment_variable_of("apple.notarization.team_id"), "APPLE_NOTARIZATION_TEAM_ID");
}

TEST(Credentials, AnEnvironmentValueIsTrimmedAndBlankCountsAsUnset) {
    test::ScopedEnvironment environment;
    const auto value_of = [](std::string_view name) {
        auto value = environment_value(name);
        return value ? std::string(value->expose()) : std::string("(none)");
    };
    environment.set("ZVM_TEST_CREDENTIAL", " \tvalue with inner space\r\n");
    EXPECT_EQ(value_of("ZVM_TEST_CREDENTIAL"), "value with inner space");
    // Trimming covers Unicode spaces too, not just the ASCII ones.
    environment.set("ZVM_TEST_CREDENTIAL", "\xe2\x80\x83value\xe3\x80\x80");  // em space, ideographic space
    EXPECT_EQ(value_of("ZVM_TEST_CREDENTIAL"), "value");
    for (const char* blank : {"", " ", "\t\n", "\xe2\x80\x83"}) {
        environment.set("ZVM_TEST_CREDENTIAL", blank);
        EXPECT_EQ(value_of("ZVM_TEST_CREDENTIAL"), "(none)") << blank;
    }
    // The byte 0xff never occurs in UTF-8, and such a value counts as unset instead of being
    // passed on damaged.
    environment.set("ZVM_TEST_CREDENTIAL", "bad\xff");
    EXPECT_EQ(value_of("ZVM_TEST_CREDENTIAL"), "(none)");
    environment.unset("ZVM_TEST_CREDENTIAL");
    EXPECT_EQ(value_of("ZVM_TEST_CREDENTIAL"), "(none)");
}

// Member order matters: bin_ and calls_ are built from dir_, and path_ from bin_, so each must be
// declared after what it uses.
class LoadSecret : public testing::Test {
protected:
    test::ScopedHome home_;
    test::TempDir dir_;
    const std::filesystem::path bin_ = dir_ / "bin";
    const std::filesystem::path calls_ = dir_ / "calls.txt";
    test::ScopedPath path_{bin_};
    test::ScopedEnvironment environment_;
};

TEST_F(LoadSecret, TheEnvironmentComesFirstThenTheStoreAskingEachTime) {
    test::make_long_term_store(test::founder_long_term_root(home_.path()),
                               {{"apple.notarization.team_id", "STORETEAM"}});
    test::fake_phrase_dialog(bin_, calls_);

    environment_.set("APPLE_NOTARIZATION_TEAM_ID", " ENVTEAM ");
    EXPECT_EQ(secret_or_error(load_secret("apple.notarization.team_id")), "ENVTEAM");
    // No dialog call means the variable settled the lookup before the store was opened.
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 0);

    environment_.unset("APPLE_NOTARIZATION_TEAM_ID");
    EXPECT_EQ(secret_or_error(load_secret("apple.notarization.team_id")), "STORETEAM");
    EXPECT_EQ(secret_or_error(load_secret("apple.notarization.team_id")), "STORETEAM");
    // Two loads give two calls, so the phrase is not remembered between them.
    EXPECT_EQ(test::phrase_dialog_calls(calls_), 2);

    // Clears any value from the machine running the tests, which would otherwise hide the store's
    // error.
    environment_.unset("APPLE_NOTARIZATION_APPLE_ID");
    EXPECT_EQ(secret_or_error(load_secret("apple.notarization.apple_id")),
              "error: apple.notarization.apple_id is missing from long-term persist");
}

}  // namespace
}  // namespace zvm::install
