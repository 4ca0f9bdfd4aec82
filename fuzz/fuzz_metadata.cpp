// FrameMetadata::from_control_payload on arbitrary control payloads: it answers exactly for 15-byte
// records with the marker and a non-zero chunk count, and those encode back byte for byte.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "zvm_p2p/chunking.hpp"

using namespace zvm::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto metadata = FrameMetadata::from_control_payload(payload);
    const bool valid =
        size == FRAME_METADATA_SIZE && data[0] == FRAME_METADATA_MARKER && (data[9] != 0 || data[10] != 0);
    FUZZ_CHECK(metadata.has_value() == valid);
    if (metadata) FUZZ_CHECK(zvm::fuzz::same_bytes(metadata->to_control_payload(), payload));
    return 0;
}
