/*
 * Checks that each settings getter prefers its environment variable, trimmed, and otherwise gives
 * the value built into the program. Unset, blank and undecodable text all lead to the built value,
 * while a host or key override that is present but malformed is an error naming the variable, not
 * a silent fallback. The two small helpers flatten a result to one string, so a value and a
 * refusal are compared in the same way. The environment belongs to the whole process, so every
 * test edits it through its own ScopedEnvironment before calling a getter.
 */
#include "zvm_install/foundation/build_settings.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "settings.hpp"
#include "support/environment.hpp"

namespace zvm::install::settings {
namespace {

// The "error: " prefix keeps a refusal from passing as a host, and a failed comparison then prints
// the reason.
std::string value_or_error(const base::Result<std::string>& result) {
    return result ? *result : "error: " + result.error();
}

TEST(Settings, WithoutTheEnvironmentTheBuiltValuesHold) {
    test::ScopedEnvironment environment;
    // The shell that runs the tests may have these set already. Without the unset, the getters
    // would report that override and the fallback would go untested.
    for (std::string_view name : {kBundleIdPrefixVariable, kDevSourceDirVariable, kReleaseSiteHostVariable,
                                  kBunnyApiHostVariable, kBunnyStorageHostVariable})
        environment.unset(name);
    // The expected values come from zvm::settings, not from the namespace under test. Inside
    // zvm::install::settings a bare settings:: would name the inner namespace.
    EXPECT_EQ(bundle_id_prefix(), ::zvm::settings::bundle_id_prefix);
    EXPECT_EQ(dev_source_dir(), std::filesystem::path(::zvm::settings::dev_source_dir));
    EXPECT_EQ(value_or_error(release_site_host()), ::zvm::settings::release_site_host);
    EXPECT_EQ(value_or_error(bunny_api_host()), ::zvm::settings::bunny_api_host);
    EXPECT_EQ(value_or_error(bunny_storage_host()), ::zvm::settings::bunny_storage_host);
}

TEST(Settings, EachVariableOverridesItsSettingTrimmed) {
    test::ScopedEnvironment environment;
    // White space is put before, after or on both sides of a value, as a space, tab or newline.
    // Only the ends are trimmed: the spaces inside the directory path must survive.
    environment.set("ZVM_BUNDLE_ID_PREFIX", " org.example.test ")
        .set("ZVM_DEV_SOURCE_DIR", "/src/tree with space")
        .set("ZVM_RELEASE_SITE_HOST", "localhost:8443\n")
        .set("ZVM_BUNNY_API_HOST", "\tapi.localhost:1")
        .set("ZVM_BUNNY_STORAGE_HOST", "storage.localhost");
    EXPECT_EQ(bundle_id_prefix(), "org.example.test");
    EXPECT_EQ(dev_source_dir(), std::filesystem::path("/src/tree with space"));
    EXPECT_EQ(value_or_error(release_site_host()), "localhost:8443");
    EXPECT_EQ(value_or_error(bunny_api_host()), "api.localhost:1");
    EXPECT_EQ(value_or_error(bunny_storage_host()), "storage.localhost");
}

TEST(Settings, BlankOrInvalidTextCountsAsUnset) {
    test::ScopedEnvironment environment;
    // Three kinds of useless text: only spaces, nothing at all, and two bytes that can never occur
    // in UTF-8. The host getters must fall back here as well, without reaching the host check that
    // would refuse such text.
    environment.set("ZVM_BUNDLE_ID_PREFIX", "   ")
        .set("ZVM_RELEASE_SITE_HOST", "")
        .set("ZVM_BUNNY_API_HOST", "\xff\xfe");
    EXPECT_EQ(bundle_id_prefix(), ::zvm::settings::bundle_id_prefix);
    EXPECT_EQ(value_or_error(release_site_host()), ::zvm::settings::release_site_host);
    EXPECT_EQ(value_or_error(bunny_api_host()), ::zvm::settings::bunny_api_host);
}

TEST(Settings, AHostOverrideThatIsNoHostIsRefused) {
    // A port must lie in 1 to 65535, so 0 and 65536 fail just outside the range, and a colon must
    // be followed by digits alone. An IPv6 address needs both brackets and valid content. Text
    // with '/', '@', '?' or '#' carries other URL parts, so it is no bare host.
    const std::pair<const char*, bool> cases[] = {
        {"zvm-info.zorvanmire.com", true},
        {"localhost:8443", true},
        {"127.0.0.1:1", true},
        {"[::1]:65535", true},
        {"[::1]", true},
        {"a-b.c", true},
        {"host:0", false},
        {"host:65536", false},
        {"host:", false},
        {"host:12x", false},
        {"evil.example/path", false},
        {"user@evil.example", false},
        {"evil.example?x", false},
        {"evil.example#x", false},
        {"two words", false},
        {"-leading", false},
        {".leading", false},
        {"[::1", false},
        {"[zz]:1", false},
        {":8443", false},
    };
    for (const auto& [text, accepted] : cases) EXPECT_EQ(is_host_with_optional_port(text), accepted) << text;

    test::ScopedEnvironment environment;
    // The getters must apply the same check as the table above. The port 99999 is over 65535, and
    // the refusal holds even though a built value is available.
    environment.set("ZVM_RELEASE_SITE_HOST", "evil.example/releases")
        .set("ZVM_BUNNY_API_HOST", "user@api")
        .set("ZVM_BUNNY_STORAGE_HOST", "storage:99999");
    EXPECT_EQ(value_or_error(release_site_host()),
              "error: ZVM_RELEASE_SITE_HOST is not a host with an optional port");
    EXPECT_EQ(value_or_error(bunny_api_host()),
              "error: ZVM_BUNNY_API_HOST is not a host with an optional port");
    EXPECT_EQ(value_or_error(bunny_storage_host()),
              "error: ZVM_BUNNY_STORAGE_HOST is not a host with an optional port");
}

// Three outcomes in one string: a failure, a success without a key, and a key as hex. The first
// star opens the result and the second the optional, so the order of the tests matters.
std::string key_or_error(const base::Result<std::optional<std::array<std::uint8_t, 32>>>& result) {
    if (!result) return "error: " + result.error();
    if (!*result) return "(none)";
    return base::hex_encode(**result);
}

TEST(Settings, TheReleasePublicKeyIsEmptyByDefaultAndOverriddenBy64HexDigits) {
    test::ScopedEnvironment environment;
    environment.unset("ZVM_RELEASE_PUBLIC_KEY");
    // This build sets no key: nothing is checked.
    ASSERT_EQ(::zvm::settings::release_public_key, "");
    EXPECT_EQ(key_or_error(release_public_key()), "(none)");

    // Case and outer white space do not matter, as the key is compared after decoding. The refused
    // texts have 62 and 66 digits, a 'g' in first place, a space inside that still makes 64
    // characters, and 44 characters of Base64. So neither the length nor the alphabet check is
    // enough alone.
    const std::pair<const char*, const char*> cases[] = {
        {"79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664",
         "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"},
        {" 79B5562E8FE654F94078B112E8A98BA7901F853AE695BED7E0E3910BAD049664\n",
         "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"},
        {"   ", "(none)"},  // blank counts as unset: the built value (none here) holds
        {"79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad0496",
         "error: ZVM_RELEASE_PUBLIC_KEY is not 64 hex characters"},
        {"79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad04966400",
         "error: ZVM_RELEASE_PUBLIC_KEY is not 64 hex characters"},
        {"g9b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664",
         "error: ZVM_RELEASE_PUBLIC_KEY is not 64 hex characters"},
        {"79b5562e8fe654f94078b112e8a98ba7 901f853ae695bed7e0e3910bad04966",
         "error: ZVM_RELEASE_PUBLIC_KEY is not 64 hex characters"},
        {"eb1aSSWP5lT5QHixEuipi6eQH4U65pW+1+DjkQutBJZk",
         "error: ZVM_RELEASE_PUBLIC_KEY is not 64 hex characters"},
    };
    for (const auto& [text, expected] : cases) {
        environment.set("ZVM_RELEASE_PUBLIC_KEY", text);
        EXPECT_EQ(key_or_error(release_public_key()), expected) << text;
    }
}

}  // namespace
}  // namespace zvm::install::settings
