// The frame line reader against the general JSON reader: on every UTF-8 line (log files are checked
// for UTF-8 before any line is read) both accept or both refuse, and what they accept they read to
// the same frame, whose digest is SHA-256 of the general writer's compact form. One exception: the
// general reader takes a NUL byte for the end of the text and ignores what follows; JSON has no
// place for NUL outside strings, nor raw inside them, so the frame reader refuses every such line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "check.hpp"
#include "zvm_install/crypto.hpp"
#include "zvm_install/json.hpp"
#include "zvm_install/persist/frames.hpp"
#include "zvm_install/utf8.hpp"

using namespace zvm::install;

namespace {

// Any JSON the general reader accepts, with no member of the frame object named twice.
std::optional<LtrFrame> reference_parse(std::string_view line) {
    bool duplicate = false;
    std::vector<std::unordered_set<std::string>> names;
    Json::parser_callback_t track = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) names.emplace_back();
        if (event == Json::parse_event_t::object_end) names.pop_back();
        if (event == Json::parse_event_t::key && depth == 1 &&
            !names.back().insert(parsed.get<std::string>()).second) {
            duplicate = true;
        }
        return true;
    };
    Json value;
    try {
        value = Json::parse(line.begin(), line.end(), track);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (duplicate) return std::nullopt;
    auto reader = JsonObjectReader::view(value);
    if (!reader) return std::nullopt;
    LtrFrame frame;
    auto schema = reader->string("schema");
    auto version = reader->u32("version");
    auto sequence = reader->u64("sequence");
    auto previous = reader->string("previous_digest");
    auto nonce = reader->string("nonce_b64");
    auto ciphertext = reader->string("ciphertext_b64");
    if (!schema || !version || !sequence || !previous || !nonce || !ciphertext) return std::nullopt;
    frame.schema = *schema;
    frame.version = *version;
    frame.sequence = *sequence;
    frame.previous_digest = *previous;
    frame.nonce_b64 = *nonce;
    frame.ciphertext_b64 = *ciphertext;
    return frame;
}

std::string reference_json(const LtrFrame& f) {
    Json j;
    j["schema"] = f.schema;
    j["version"] = f.version;
    j["sequence"] = f.sequence;
    j["previous_digest"] = f.previous_digest;
    j["nonce_b64"] = f.nonce_b64;
    j["ciphertext_b64"] = f.ciphertext_b64;
    return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(line)) return 0;
    const auto parsed = parse_ltr_frame(line);
    if (line.find('\0') != std::string_view::npos) {
        FUZZ_CHECK(!parsed && parsed.error() == kCorruptLtrFrame);
        return 0;
    }
    const auto expected = reference_parse(line);
    FUZZ_CHECK(parsed.has_value() == expected.has_value());
    if (!parsed) {
        FUZZ_CHECK(parsed.error() == kCorruptLtrFrame);
        return 0;
    }
    FUZZ_CHECK(*parsed == *expected);
    const std::string compact = reference_json(*expected);
    FUZZ_CHECK(*frame_digest(*parsed) == sha256_hex(compact));
    std::string written;
    FUZZ_CHECK(append_ltr_frame_json(*parsed, written).has_value());
    FUZZ_CHECK(written == compact);
    return 0;
}
