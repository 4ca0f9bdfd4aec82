/*
 * Turns two keys into text for another process's input and reads such text back, gathering the raw
 * bytes first and then splitting, decoding and length-checking them, with the first failure ending
 * the read.
 */
#include "zvm_install/delivery/key_handover.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/os_error.hpp"
#include "zvm_install/foundation/crypto.hpp"

namespace zvm::install {
namespace {

// Reads until the second line feed or the end of input.
Result<SecretBytes> read_two_lines(int fd) {
    SecretBytes text;
    std::array<std::uint8_t, 256> buffer{};
    std::size_t line_feeds = 0;
    while (line_feeds < 2) {
        const auto n = sys_read(fd, buffer);
        if (!n) {
            wipe(buffer.data(), buffer.size());
            return fail(n.error());
        }
        if (*n == 0) break;
        const auto piece = std::span(buffer).first(*n);
        // One read may end mid-line or bring both line feeds at once, so feeds are counted across
        // pieces; bytes after the second stay in the text.
        line_feeds += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        text.append(piece);
    }
    // The array still holds key digits from the last reads.
    wipe(buffer.data(), buffer.size());
    return text;
}

}  // namespace

SecretString key_handover_text(const Key32& noise_key, const Key32& wrap_key) {
    SecretString text;
    // The reader tells the keys apart by position alone, so this order must match its own.
    for (const Key32* key : {&noise_key, &wrap_key}) {
        text.append(hex_encode_secret(key->expose()).expose());
        text.push_back('\n');
    }
    return text;
}

Result<HandoverKeys> read_key_handover(int fd) {
    const SecretBytes text = TRY(read_two_lines(fd));
    const std::string_view all = text.expose_text();
    if (all.empty()) return fail(std::string(kNoiseKeyMissing));
    const std::size_t first_end = all.find('\n');
    // With "ab\n", first_end is 2 and the size 3: nothing follows the feed.
    if (first_end == all.npos || first_end + 1 == all.size()) return fail(std::string(kWrapKeyMissing));
    const std::string_view line1 = all.substr(0, first_end);
    std::string_view line2 = all.substr(first_end + 1);
    // Without a second feed, find gives npos and substr keeps the whole rest.
    line2 = line2.substr(0, line2.find('\n'));

    const SecretBytes noise = TRY(hex_decode_secret(line1));
    const SecretBytes wrap = TRY(hex_decode_secret(line2));
    HandoverKeys keys;
    keys.noise_key = TRY(key_from_secret(noise, kNoiseKeyLength));
    keys.wrap_key = TRY(key_from_secret(wrap, kWrapKeyLength));
    return keys;
}

Result<HandoverKeys> read_keys_from_stdin() {
    return read_key_handover(STDIN_FILENO);
}

}  // namespace zvm::install
