/*
 * Checks the JSON record that holds a peer's 32-byte public key as hex. write_peer_static_key must
 * replace whatever was there with a private file of exact content, and read_peer_static_key must
 * give back the same key or a specific error. The refusals cover a missing file, a wrong record
 * and a symbolic link in the record's place.
 */
#include "zvm_install/delivery/peer_static_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <string>

#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// Gives bytes that count up from the seed and wrap at 256, so a swapped or lost byte shows. From
// 0xf0, byte 15 is 0xff, byte 16 is 0x00 and byte 31 is 0x0f.
p2p::PublicKey key_of(std::uint8_t seed) {
    p2p::PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

TEST(PeerStaticKey, FourPrivateLinesReadBackAsTheKey) {
    test::TempDir root;
    const fs::path path = root / "peer-static-key.json";
    test::write_file_or_fail(path, std::string(300, ' ') + "stale");
    ::chmod(path.c_str(), 0666);
    // Clearing the mask makes the 0600 checked below the writer's own doing.
    const mode_t previous = ::umask(0);
    const auto written = write_peer_static_key(root.path(), key_of(0xf0));
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test::read_file_or_fail(path),
              "{\n  \"schema\": \"zvm.peer-static-key.v1\",\n"
              "  \"public_key\": \"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f\"\n}");
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()),
              1);  // no temporary
    const auto read = read_peer_static_key(root.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, key_of(0xf0));
}

TEST(PeerStaticKey, ReaderRefusesWhatIsNotOneKey) {
    test::TempDir root;
    const fs::path path = root / "peer-static-key.json";
    EXPECT_EQ(read_peer_static_key(root.path()).error(), "No such file or directory");
    // 64 digits are 32 bytes. Cutting two leaves 31 bytes of valid hex, so that row can fail only
    // on length.
    const std::string key_hex(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // The first row carries a good key, so nothing but its schema can be refused. The short text
    // zz is reported as non-hex, so decoding comes before the length check.
    const Case cases[] = {
        {"another schema", R"({"schema": "zvm.peer-static-key.v2", "public_key": ")" + key_hex + "\"}",
         "peer static key schema is not zvm.peer-static-key.v1"},
        {"31 bytes", R"({"schema": "zvm.peer-static-key.v1", "public_key": ")" + key_hex.substr(2) + "\"}",
         "peer static key must be 32 bytes"},
        {"not hex", R"({"schema": "zvm.peer-static-key.v1", "public_key": "zz"})",
         "hex contains a non-hex character"},
        {"no key", R"({"schema": "zvm.peer-static-key.v1"})", "missing member \"public_key\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file_or_fail(path, c.text);
        const auto read = read_peer_static_key(root.path());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
    // The last case's file has to go first, since create_symlink fails on a path that exists.
    fs::remove(path);
    fs::create_symlink(root / "elsewhere", path);
    // The link's target does not exist, so following it would give "No such file or directory";
    // this error shows that the reader refuses the link itself.
    EXPECT_EQ(read_peer_static_key(root.path()).error(), "Too many levels of symbolic links");
}

}  // namespace
}  // namespace zvm::install
