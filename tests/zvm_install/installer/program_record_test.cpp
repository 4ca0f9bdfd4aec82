/*
 * Follows one sealed program record through its life: written under a key for a digest, checked
 * with right and wrong inputs, altered, and finally removed. The steps share a single file, so
 * their order matters: the altering loop leaves a damaged record behind, and the checks that
 * should pass have to come before it.
 */
#include "zvm_install/installer/program_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// Fills the key with consecutive bytes: key_of(1) is 1, 2, 3 and so on, key_of(2) is 2, 3, 4, so
// the two differ at every position.
Key32 key_of(std::uint8_t seed) {
    Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key.expose_mut()[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

ProgramDigest digest_of(std::uint8_t seed) {
    ProgramDigest digest{};
    digest.fill(seed);
    return digest;
}

TEST(ProgramRecord, APrivateSealedRecordThatOnlyItsKeyAndDigestPass) {
    test::TempDir root;
    // With an empty mask no permission bit is taken away, so a mode of 0600 has to come from write
    // itself.
    const mode_t previous = ::umask(0);
    const auto written = program_record::write(root.path(), key_of(1), digest_of(7));
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    const fs::path path = root / "connector-program.json";
    EXPECT_EQ(test::mode_of(path), 0600u);
    const std::string text = test::read_file_or_fail(path);
    EXPECT_TRUE(text.starts_with(R"({"schema":"zvm.connector-program.v1","nonce_b64":")")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);

    EXPECT_TRUE(program_record::check(root.path(), key_of(1), digest_of(7)));
    const std::string not_placed = "connector program is not the one this install placed";
    // A wrong key and a wrong digest give the same message.
    EXPECT_EQ(program_record::check(root.path(), key_of(2), digest_of(7)).error(), not_placed);
    EXPECT_EQ(program_record::check(root.path(), key_of(1), digest_of(8)).error(), not_placed);

    // Every byte of the sealed text changed in turn: none of the results passes.
    auto record = parse_json(text);
    ASSERT_TRUE(record);
    const std::string sealed = (*record)["ciphertext_b64"].get<std::string>();
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        // Starts again from the intact text, so each round differs from it in exactly one
        // character.
        std::string changed = sealed;
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        (*record)["ciphertext_b64"] = changed;
        test::write_file_or_fail(path, *dump_compact(*record));
        EXPECT_FALSE(program_record::check(root.path(), key_of(1), digest_of(7))) << i;
    }

    fs::remove(path);
    EXPECT_EQ(program_record::check(root.path(), key_of(1), digest_of(7)).error(),
              "connector program record is missing");
}

}  // namespace
}  // namespace zvm::install
