// ZvmFeatureFrame::decode_exact and read_varint on arbitrary bytes. Every accepted frame encodes back
// to exactly its input (one encoding per frame), and every accepted varint is the shortest encoding
// of its value.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "zvm_p2p/zvmfeature_frame.hpp"

using namespace zvm::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto frame = ZvmFeatureFrame::decode_exact(input);
    if (frame) {
        FUZZ_CHECK(zvm::fuzz::same_bytes(frame->encode(), input));
    } else {
        FUZZ_CHECK(!frame.error().to_string().empty());
    }

    // Varints at the first positions of the input (and one past its end).
    for (std::size_t start = 0; start <= std::min<std::size_t>(size, 24); ++start) {
        std::size_t position = start;
        const auto value = read_varint(input, position);
        if (!value) {
            FUZZ_CHECK(position == start);
            continue;
        }
        std::vector<std::uint8_t> encoded;
        write_varint(encoded, *value);
        FUZZ_CHECK(position - start == encoded.size() && encoded.size() == varint_size(*value));
        FUZZ_CHECK(zvm::fuzz::same_bytes(encoded, input.subspan(start, encoded.size())));
    }
    return 0;
}
