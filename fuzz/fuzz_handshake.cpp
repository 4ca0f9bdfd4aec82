// decode_handshake on arbitrary packet bodies, checked against a direct reading of the envelope rules;
// whatever it accepts, encode_handshake writes back byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "zvm_p2p/protocol.hpp"

using namespace zvm::p2p;

// Derives from the raw bytes which of three outcomes must follow: an envelope error, a selector
// error or a decoded handshake. The envelope is judged first, so a body with both faults must
// report the envelope error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    const auto decoded = decode_handshake(body);

    // The size test leads so that short-circuiting keeps the byte reads in bounds; 39 is the 38
    // bytes before the message plus at least one message byte.
    const bool envelope_ok =
        size >= 39 && data[0] == 'Z' && data[1] == 'V' && data[2] == 'H' && data[3] == 'S' && data[4] == 1;
    if (!envelope_ok) {
        FUZZ_CHECK(!decoded && decoded.error() == P2PError::wire_format(TEXT_INVALID_HANDSHAKE_ENVELOPE));
        return 0;
    }
    const bool zero_identity = std::all_of(data + 6, data + 38, [](std::uint8_t b) { return b == 0; });
    // Selector 0 with any non-zero identity byte fails, as does 1 with 32 zero bytes; 2 or more
    // fails whatever the identity.
    const bool selector_ok = (data[5] == 0 && zero_identity) || (data[5] == 1 && !zero_identity);
    if (!selector_ok) {
        FUZZ_CHECK(!decoded && decoded.error() == P2PError::wire_format(TEXT_INVALID_PATTERN_SELECTOR));
        return 0;
    }
    FUZZ_CHECK(decoded.has_value());
    // Comparing pointers proves the message is a view into the input, not a copy.
    FUZZ_CHECK(!decoded->message.empty() && decoded->message.data() == data + 38);

    std::optional<PublicKey> identity;
    if (decoded->pattern == HandshakePattern::KK) identity = decoded->identity;
    const auto encoded = encode_handshake(decoded->pattern, identity, decoded->message);
    FUZZ_CHECK(encoded.has_value() && zvm::fuzz::same_bytes(*encoded, body));
    // The opposite identity choice is always refused.
    const auto wrong = encode_handshake(
        decoded->pattern, identity ? std::nullopt : std::optional<PublicKey>(PublicKey{}), decoded->message);
    FUZZ_CHECK(!wrong && wrong.error() == P2PError::wire_format(TEXT_INVALID_IDENTITY_SELECTOR));
    return 0;
}
