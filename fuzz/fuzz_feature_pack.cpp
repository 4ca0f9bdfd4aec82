// FeaturePack::decode on arbitrary documents: it never crashes; an admitted pack passes verify, its
// canonical bytes decode to the same pack, and encoding is stable (the canonical form of the
// canonical form is itself).
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "check.hpp"
#include "zvm_install/delivery/feature_pack.hpp"

using namespace zvm::install;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pack = FeaturePack::decode(std::span(data, size));
    if (!pack) {
        FUZZ_CHECK(!pack.error().empty());
        return 0;
    }
    FUZZ_CHECK(pack->verify().has_value());
    const auto canonical = pack->encode();
    if (!canonical) return 0;  // a text that is not UTF-8 cannot be written canonically
    const auto again = FeaturePack::decode(byte_view(*canonical));
    FUZZ_CHECK(again.has_value() && *again == *pack);
    const auto stable = again->encode();
    FUZZ_CHECK(stable.has_value() && *stable == *canonical);
    return 0;
}
