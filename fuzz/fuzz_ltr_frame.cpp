// The frame line reader against the general JSON reader: on every UTF-8 line (log files are checked
// for UTF-8 before any line is read) both accept or both refuse, and what they accept they read to
// the same frame, whose digest is SHA-256 of the general writer's compact form. One exception: the
// general reader takes a NUL byte for the end of the text and ignores what follows; JSON has no
// place for NUL outside strings, nor raw inside them, so the frame reader refuses every such line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "check.hpp"
#include "support/ltr_reference.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/persist/frames.hpp"

using namespace zvm::install;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(line)) return 0;
    const auto parsed = parse_ltr_frame(line);
    if (line.find('\0') != std::string_view::npos) {
        FUZZ_CHECK(!parsed && parsed.error() == kCorruptLtrFrame);
        return 0;
    }
    const auto expected = zvm::test::reference_parse_ltr_frame(line);
    FUZZ_CHECK(parsed.has_value() == expected.has_value());
    if (!parsed) {
        FUZZ_CHECK(parsed.error() == kCorruptLtrFrame);
        return 0;
    }
    FUZZ_CHECK(*parsed == *expected);
    const std::string compact = zvm::test::reference_ltr_frame_json(*expected).value();
    FUZZ_CHECK(*frame_digest(*parsed) == sha256_hex(compact));
    std::string written;
    FUZZ_CHECK(append_ltr_frame_json(*parsed, written).has_value());
    FUZZ_CHECK(written == compact);
    return 0;
}
