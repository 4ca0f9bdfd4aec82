/*
 * Passes two 32-byte keys, written as two lines of hex, through a pipe and checks that they are
 * read back exactly or refused with the expected error. Each input goes into its own Pipe, whose
 * read end is handed to read_key_handover. The last test feeds the text of key_handover_text to
 * the reader, which holds both sides to one format.
 */
#include "zvm_install/delivery/key_handover.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "zvm_install/foundation/crypto.hpp"

namespace zvm::install {
namespace {

// A pipe whose read end is handed to the reader; the write end closes after `text` unless kept open.
class Pipe {
public:
    // The whole text is written before anything reads, so it has to fit in the pipe's buffer or
    // this constructor would block; the inputs here stay under 200 bytes.
    explicit Pipe(std::string_view text, bool keep_open = false) {
        EXPECT_EQ(::pipe(fds_), 0);
        EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (!keep_open) close_writer();
    }
    ~Pipe() {
        ::close(fds_[0]);
        close_writer();
    }
    [[nodiscard]] int reader() const { return fds_[0]; }

private:
    void close_writer() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        // Marks the end as closed, so the destructor's second call does not close a descriptor
        // number that may since have been reused.
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

const std::string kNoise = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kWrap = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeffe0e1e2e3e4e5e6e7e8e9eaebecedeeef";

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(KeyHandover, AcceptedForms) {
    const std::string forms[] = {
        kNoise + "\n" + kWrap + "\n",
        kNoise + "\n" + kWrap,  // no final line feed
        "  " + upper(kNoise) + " \r\n\t" + kWrap + "\r\n",
        kNoise + "\n" + kWrap + "\nanything after the second line\n",
    };
    for (const std::string& form : forms) {
        Pipe pipe(form);
        const auto keys = read_key_handover(pipe.reader());
        ASSERT_TRUE(keys) << keys.error();
        // hex_encode gives lower case, so the form sent in capitals must also come back equal to
        // kNoise.
        EXPECT_EQ(hex_encode(keys->noise_key.expose()), kNoise);
        EXPECT_EQ(hex_encode(keys->wrap_key.expose()), kWrap);
    }
}

TEST(KeyHandover, ChecksInOrder) {
    // Dropping two digits leaves 62, or 31 bytes: still valid hex, so only the length check can
    // refuse it.
    const std::string short_key = kNoise.substr(2);
    // An empty line that ends in a line feed counts as present and decodes to zero bytes, giving a
    // length error; a line that is absent gives a missing-key error.
    const std::vector<std::pair<std::string, std::string_view>> rows = {
        {"", kNoiseKeyMissing},
        {kNoise + "\n", kWrapKeyMissing},
        {kNoise, kWrapKeyMissing},
        {"zz\n" + kWrap + "\n", kHexNonHexCharacter},
        {"abc\n" + kWrap + "\n", kHexLengthNotEven},
        {short_key + "\nzz\n", kHexNonHexCharacter},  // both lines decode before any length check
        {short_key + "\n" + short_key + "\n", kNoiseKeyLength},
        {kNoise + "00\n" + kWrap + "\n", kNoiseKeyLength},
        {kNoise + "\n" + short_key + "\n", kWrapKeyLength},
        {kNoise + "\n\n", kWrapKeyLength},
        {"\n\n", kNoiseKeyLength},
    };
    for (const auto& [input, error] : rows) {
        Pipe pipe(input);
        const auto keys = read_key_handover(pipe.reader());
        ASSERT_FALSE(keys) << input;
        EXPECT_EQ(keys.error(), error) << input;
    }
    EXPECT_EQ(read_key_handover(-1).error(), "Bad file descriptor");
}

TEST(KeyHandover, WriterTextReadsBackWithoutWaitingForTheEndOfInput) {
    Key32 noise = *random_bytes(), wrap = *random_bytes();
    const SecretString text = key_handover_text(noise, wrap);
    EXPECT_EQ(text.expose(), hex_encode(noise.expose()) + "\n" + hex_encode(wrap.expose()) + "\n");
    // With the write end open no end of input ever comes, so a reader that did not stop at the
    // second line feed would hang here.
    Pipe pipe(text.expose(), /*keep_open=*/true);
    const auto keys = read_key_handover(pipe.reader());
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_TRUE(keys->noise_key == noise);
    EXPECT_TRUE(keys->wrap_key == wrap);
}

}  // namespace
}  // namespace zvm::install
