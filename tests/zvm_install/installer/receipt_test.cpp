/*
 * Tests the install receipt in its two steps: record turns a file into a role, a path and a
 * SHA-256 digest, and write stores a list of such records as install-receipt.json in the install
 * root. The tests are independent, each with its own temporary directory.
 */
#include "zvm_install/installer/receipt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

const InstallIdentity kIdentity{"connector", "019a0000-0000-7000-8000-000000000001"};

TEST(Receipt, RecordsEachCopyWithTheDigestOfItsBytes) {
    test::TempDir dir;
    test::write_file_or_fail(dir / "zvm-connector", "abc");
    const auto record = receipt::record("connector", dir / "zvm-connector");
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->role, "connector");
    EXPECT_EQ(record->path, (dir / "zvm-connector").string());
    // The well-known SHA-256 test value for the three bytes "abc".
    EXPECT_EQ(record->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const auto missing = receipt::record("connector", dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Receipt, WrittenAsPrettyJsonInTheFixedOrderWithoutAFinalLineFeed) {
    test::TempDir dir;
    const fs::path root = dir / "test/participants/019a0000-0000-7000-8000-000000000001";
    fs::create_directories(root);
    // Made by hand, since write does not need the files to exist: no runtime folder is created
    // here. A SHA-256 digest is 32 bytes, hence 64 hex characters.
    const std::vector<PayloadRecord> records = {
        {"connector", root.string() + "/runtime/zvm-connector", std::string(64, 'a')},
        {"installer", root.string() + "/runtime/zvm-connector-installer", std::string(64, 'b')},
    };
    // Fixing the mask keeps the mode check below independent of the environment: 0666 less 022 is
    // 0644.
    const mode_t old_mask = ::umask(022);
    const auto written = receipt::write(root, kIdentity, records);
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    // Compared as a whole, so a change in member order or indentation fails. The payloads keep the
    // order of the vector.
    const std::string expected =
        "{\n"
        "  \"schema\": \"zvm.connector-installer.receipt.v1\",\n"
        "  \"username\": \"connector\",\n"
        "  \"install_id\": \"019a0000-0000-7000-8000-000000000001\",\n"
        "  \"system_role\": \"platform\",\n"
        "  \"install_root\": \"" +
        root.string() +
        "\",\n"
        "  \"payloads\": [\n"
        "    {\n"
        "      \"role\": \"connector\",\n"
        "      \"path\": \"" +
        root.string() +
        "/runtime/zvm-connector\",\n"
        "      \"sha256\": \"" +
        std::string(64, 'a') +
        "\"\n"
        "    },\n"
        "    {\n"
        "      \"role\": \"installer\",\n"
        "      \"path\": \"" +
        root.string() +
        "/runtime/zvm-connector-installer\",\n"
        "      \"sha256\": \"" +
        std::string(64, 'b') +
        "\"\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(test::read_file_or_fail(root / "install-receipt.json"), expected);
    EXPECT_EQ(test::mode_of(root / "install-receipt.json"), 0644u);

    // Writing again to the same root replaces the receipt, and an empty list appears as [] on one
    // line.
    ASSERT_TRUE(receipt::write(root, kIdentity, {}));
    EXPECT_NE(test::read_file_or_fail(root / "install-receipt.json").find("\"payloads\": []\n}"),
              std::string::npos);
}

TEST(Receipt, PathsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
    test::TempDir dir;
    // The byte 0xff never occurs in UTF-8, while a Linux file name may contain it.
    const fs::path file = dir / "bad\xff name";
    test::write_file_or_fail(file, "");
    const auto record = receipt::record("connector", file);
    ASSERT_TRUE(record) << record.error();
    // The single bad byte becomes U+FFFD, which is ef bf bd in UTF-8; the characters around it
    // stay as they are. In the literal, the space after \xbd also ends the hex escape.
    EXPECT_EQ(record->path, dir.path().string() + "/bad\xef\xbf\xbd name");
}

}  // namespace
}  // namespace zvm::install
