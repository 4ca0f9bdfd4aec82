// decode_header on arbitrary datagrams: it fails exactly for short datagrams and msg_type above 2,
// and whatever it accepts, encode_packet writes back byte for byte.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "zvm_p2p/protocol.hpp"

using namespace zvm::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    const auto decoded = decode_header(datagram);
    if (!decoded) {
        const P2PError expected = size < PACKET_HEADER_SIZE ? P2PError::wire_format(TEXT_HEADER_TOO_SHORT)
                                                            : P2PError::wire_format(TEXT_INVALID_MSG_TYPE);
        FUZZ_CHECK(decoded.error() == expected);
        FUZZ_CHECK(size < PACKET_HEADER_SIZE || data[0] > MAX_MSG_TYPE);
        FUZZ_CHECK(!decoded.error().to_string().empty());
        return 0;
    }
    FUZZ_CHECK(size >= PACKET_HEADER_SIZE && data[0] <= MAX_MSG_TYPE);
    const auto encoded = encode_packet(decoded->msg_type, decoded->session_id, decoded->channel,
                                       decoded->nonce, decoded->body);
    FUZZ_CHECK(zvm::fuzz::same_bytes(encoded, datagram));
    return 0;
}
