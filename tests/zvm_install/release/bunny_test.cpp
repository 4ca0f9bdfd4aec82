// The pure parts of the Bunny client: choosing the pull zone and storage zone, reading a storage
// zone's fields, forming the storage base. Requests are tested against the fake CDN end to end
// (tests/zvm-connector-installer/publish_test.cpp).
#include "zvm_install/release/bunny.hpp"

#include <gtest/gtest.h>

namespace zvm::install::bunny {
namespace {

using base::Json;

// Flattens the outcome into one string, name|password|region or the error text, so that a single
// comparison covers all three fields and a failure shows its reason.
std::string fields_or_error(const Json& zone) {
    const auto fields = zone_fields(zone);
    if (!fields) return "error: " + fields.error();
    return fields->name + "|" + std::string(fields->password.expose()) + "|" + fields->region;
}

// Returns the chosen zone's Id as JSON text, so the number 3 becomes "3", and "(none)" when no
// zone is found. The zone is a pointer, so the null check has to come before the member is read.
std::string chosen_id(const Json& pull_zones, std::string_view host = "zvm-info.zorvanmire.com") {
    const Json* zone = find_site_pull_zone(pull_zones, host);
    return zone == nullptr ? "(none)" : zone->at("Id").dump();
}

// Wraps each host name in an object with a Value member, the shape the host match reads. Hostnames
// starts as an empty array, so a zone without hosts still carries the member.
Json pull_zone(int id, const char* name, std::vector<const char*> hostnames) {
    Json zone = {{"Id", id}, {"Name", name}, {"Hostnames", Json::array()}};
    for (const char* host : hostnames) zone["Hostnames"].push_back({{"Value", host}});
    return zone;
}

TEST(BunnyZoneFields, NamePasswordAndARegionTrimmedInLowerCase) {
    EXPECT_EQ(fields_or_error({{"Name", "zvm-info"}, {"Password", "pw"}, {"Region", " DE "}}),
              "zvm-info|pw|de");
    EXPECT_EQ(fields_or_error({{"Name", "z"}, {"Password", "pw"}, {"Region", "NY"}}), "z|pw|ny");
    // The region is optional: absent or null, it becomes an empty string and the zone is still
    // accepted. Name and password are required, and a value of the wrong type, such as the number
    // 5 or null, counts as missing.
    EXPECT_EQ(fields_or_error({{"Name", "z"}, {"Password", "pw"}}), "z|pw|");
    EXPECT_EQ(fields_or_error({{"Name", "z"}, {"Password", "pw"}, {"Region", nullptr}}), "z|pw|");
    EXPECT_EQ(fields_or_error({{"Password", "pw"}}), "error: storage zone name missing");
    EXPECT_EQ(fields_or_error({{"Name", 5}, {"Password", "pw"}}), "error: storage zone name missing");
    EXPECT_EQ(fields_or_error({{"Name", "z"}}), "error: storage zone password missing");
    EXPECT_EQ(fields_or_error({{"Name", "z"}, {"Password", nullptr}}),
              "error: storage zone password missing");
    // An array has neither field; the name is the one reported, so it is checked before the
    // password.
    EXPECT_EQ(fields_or_error(Json::array()), "error: storage zone name missing");
}

TEST(BunnyStorageBase, TheDefaultRegionHasNoPrefix) {
    EXPECT_EQ(storage_base("storage.bunnycdn.com", "", "zvm-info"), "https://storage.bunnycdn.com/zvm-info");
    // "de" gives the same address as an empty region, while any other region here becomes a prefix
    // of the host, as "ny" does. A port in the host stays in the address.
    EXPECT_EQ(storage_base("storage.bunnycdn.com", "de", "zvm-info"),
              "https://storage.bunnycdn.com/zvm-info");
    EXPECT_EQ(storage_base("storage.bunnycdn.com", "ny", "zvm-info"),
              "https://ny.storage.bunnycdn.com/zvm-info");
    EXPECT_EQ(storage_base("storage.localhost:4443", "uk", "z"), "https://uk.storage.localhost:4443/z");
}

TEST(BunnyPullZone, TheSiteHostOrASubHostOfItInAnyCaseWinsInListOrder) {
    const Json zones = Json::array({
        pull_zone(1, "zvm-info", {"other.example"}),
        pull_zone(2, "x", {"notzvm-info.zorvanmire.com"}),
        pull_zone(3, "y", {"CDN.ZVM-INFO.Zorvanmire.com"}),
        pull_zone(4, "z", {"zvm-info.zorvanmire.com"}),
    });
    // Zone 1 has the right name but no matching host, and a host match goes before a name. Zone 2
    // ends in the site host without a dot in front, so it is a different host. Zone 3 is a
    // sub-host once case is ignored, and it comes before the exact match in zone 4.
    EXPECT_EQ(chosen_id(zones), "3");
    EXPECT_EQ(chosen_id(zones, "ZVM-INFO.zorvanmire.com"), "3");
    // A port on the site host (a test or staging site) is no part of a pull zone's host names.
    EXPECT_EQ(chosen_id(zones, "zvm-info.zorvanmire.com:8443"), "3");
    EXPECT_TRUE(
        serves_host(pull_zone(9, "n", {"a.example", "zvm-info.zorvanmire.com"}), "zvm-info.zorvanmire.com"));
    // The site host has to be the end of the zone's host, not merely its beginning.
    EXPECT_FALSE(serves_host(pull_zone(9, "n", {"zvm-info.zorvanmire.com.evil"}), "zvm-info.zorvanmire.com"));
}

// Host names compare without their ports, on either side, and in lower case.
TEST(BunnyPullZone, PortsOnEitherSideAreNoPartOfTheMatch) {
    struct Row {
        const char* zone_host;
        const char* site_host;
        bool serves;
    };
    // The ports may differ, as 9000 and 8443 do, or stand on one side only. In "[::1]:8443" only
    // the colon after the bracket starts a port; cutting at an earlier one would break the IPv6
    // address. The false rows show that dropping ports does not loosen the match: a sub-host still
    // needs its dot.
    const Row rows[] = {
        {"cdn.localhost:8443", "localhost:8443", true},
        {"CDN.LocalHost:8443", "localhost:8443", true},
        {"cdn.localhost:8443", "localhost", true},
        {"localhost:9000", "LOCALHOST:8443", true},
        {"[::1]:8443", "[::1]", true},
        {"cdn.localhost:8443", "otherhost:8443", false},
        {"notlocalhost:8443", "localhost:8443", false},
        {"localhost.evil:8443", "localhost:8443", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(serves_host(pull_zone(9, "n", {row.zone_host}), row.site_host), row.serves)
            << row.zone_host << " for " << row.site_host;
    }
    // The first zone that serves the site wins, though an earlier one names the site host's port.
    const Json zones = Json::array({
        pull_zone(1, "zvm-info", {"other.example:8443"}),
        pull_zone(2, "x", {"cdn.localhost:8443"}),
    });
    EXPECT_EQ(chosen_id(zones, "localhost:8443"), "2");
}

TEST(BunnyPullZone, WithoutAHostMatchTheNameDecides) {
    // Both "zvminfo" and "zvm-info" are accepted in any case, and list order decides between them,
    // so zone 2 wins over zone 3.
    EXPECT_EQ(chosen_id(Json::array(
                  {pull_zone(1, "other", {}), pull_zone(2, "ZvmInfo", {}), pull_zone(3, "zvm-info", {})})),
              "2");
    EXPECT_EQ(chosen_id(Json::array({pull_zone(1, "other", {}), pull_zone(3, "ZVM-INFO", {})})), "3");
    // The whole name is compared: an underscore in place of the hyphen, or an added "-2", is no
    // match.
    EXPECT_EQ(chosen_id(Json::array({pull_zone(1, "zvm_info", {}), pull_zone(2, "zvm-info-2", {})})),
              "(none)");
    EXPECT_EQ(chosen_id(Json::array()), "(none)");
    // An object in place of the list gives no zone, even though it has an Id of its own.
    EXPECT_EQ(chosen_id(Json::object({{"Id", 1}})), "(none)");
    // Elements that are not pull zones are passed over.
    EXPECT_EQ(chosen_id(Json::array({7,
                                     "x",
                                     Json::array(),
                                     {{"Id", 5}, {"Hostnames", "zvm-info.zorvanmire.com"}},
                                     {{"Id", 6}, {"Hostnames", Json::array({{{"Value", 3}}})}},
                                     pull_zone(8, "zvminfo", {})})),
              "8");
}

TEST(BunnyStorageZone, TheFallbackPrefersZvmOrInfoElseTakesTheFirst) {
    // The result is read without a null check, because the fallback gives a zone even when no name
    // matches.
    const auto chosen = [](const Json& zones) { return fallback_storage_zone(zones).at("Id").dump(); };
    EXPECT_EQ(chosen(Json::array({{{"Id", 1}, {"Name", "Alpha"}}, {{"Id", 2}, {"Name", "Beta"}}})), "1");
    // The words are looked for anywhere in the name, ignoring case, so "MyZVMstore" beats the
    // earlier "Alpha".
    EXPECT_EQ(chosen(Json::array({{{"Id", 1}, {"Name", "Alpha"}}, {{"Id", 2}, {"Name", "MyZVMstore"}}})),
              "2");
    EXPECT_EQ(chosen(Json::array({{{"Id", 1}, {"Name", "Alpha"}}, {{"Id", 2}, {"Name", "site-INFO"}}})), "2");
    // A numeric or absent name is simply no match, so the first zone is taken.
    EXPECT_EQ(chosen(Json::array({{{"Id", 1}, {"Name", 3}}, {{"Id", 2}}})), "1");
}

TEST(BunnyIds, OnlyUnsignedIntegersAreIds) {
    // The largest 64-bit value has to come back exactly; going through a signed integer or a
    // double would change it.
    EXPECT_EQ(unsigned_member({{"Id", 18446744073709551615ull}}, "Id"), 18446744073709551615ull);
    // Zero is a valid id, so callers must tell it apart from nullopt rather than test for a
    // nonzero number.
    EXPECT_EQ(unsigned_member({{"Id", 0u}}, "Id"), 0u);
    EXPECT_EQ(unsigned_member({{"Id", -1}}, "Id"), std::nullopt);
    EXPECT_EQ(unsigned_member({{"Id", 1.5}}, "Id"), std::nullopt);
    // Digits in a string are not converted.
    EXPECT_EQ(unsigned_member({{"Id", "7"}}, "Id"), std::nullopt);
    EXPECT_EQ(unsigned_member({{"Other", 7}}, "Id"), std::nullopt);
    EXPECT_EQ(unsigned_member(Json::array({7}), "Id"), std::nullopt);
}

}  // namespace
}  // namespace zvm::install::bunny
