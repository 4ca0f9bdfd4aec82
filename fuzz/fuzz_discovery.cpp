// A datagram's header fields and body fed to check_discovery: it accepts exactly the packets whose
// session id, channel and nonce are 0 and whose body has 1 to 1024 bytes.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "zvm_p2p/protocol.hpp"

using namespace zvm::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto packet = decode_header(std::span<const std::uint8_t>(data, size));
    if (!packet) return 0;
    const auto checked = check_discovery(packet->session_id, packet->channel, packet->nonce, packet->body);
    const bool valid = packet->session_id == 0 && packet->channel == 0 && packet->nonce == 0 &&
                       !packet->body.empty() && packet->body.size() <= MAX_DISCOVERY_PAYLOAD_SIZE;
    FUZZ_CHECK(checked.has_value() == valid);
    if (!valid) FUZZ_CHECK(checked.error() == P2PError::wire_format(TEXT_INVALID_DISCOVERY));
    return 0;
}
