// The general JSON reader's view of an LTR frame line, as an independent reference for the
// dedicated frame reader (unit tests and the frame fuzzer both compare against it). Header-only, so
// the fuzz build can use it without the test framework.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.hpp"
#include "zvm_install/persist/frames.hpp"

namespace zvm::test {

// Every object member read through the strict typed reader, with members named twice at the top
// level refused; nullopt when the general reader refuses the line (nesting beyond its cap included)
// or the frame does not fit.
inline std::optional<install::LtrFrame> reference_parse_ltr_frame(std::string_view line) {
    using install::Json;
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
    // Every reader of ours refuses text nested deeper than this; the frame reader does too.
    if (base::nesting_exceeds(line, base::kMaxJsonDepth)) return std::nullopt;
    Json value;
    try {
        value = Json::parse(line.begin(), line.end(), track);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (duplicate) return std::nullopt;
    auto reader = install::JsonObjectReader::view(value);
    if (!reader) return std::nullopt;
    auto schema = reader->string("schema");
    auto version = reader->u32("version");
    auto sequence = reader->u64("sequence");
    auto previous = reader->string("previous_digest");
    auto nonce = reader->string("nonce_b64");
    auto ciphertext = reader->string("ciphertext_b64");
    if (!schema || !version || !sequence || !previous || !nonce || !ciphertext) return std::nullopt;
    install::LtrFrame frame;
    frame.schema = std::move(*schema);
    frame.version = *version;
    frame.sequence = *sequence;
    frame.previous_digest = std::move(*previous);
    frame.nonce_b64 = std::move(*nonce);
    frame.ciphertext_b64 = std::move(*ciphertext);
    return frame;
}

// The general writer's compact form of a frame.
inline install::Result<std::string> reference_ltr_frame_json(const install::LtrFrame& f) {
    install::Json j;
    j["schema"] = f.schema;
    j["version"] = f.version;
    j["sequence"] = f.sequence;
    j["previous_digest"] = f.previous_digest;
    j["nonce_b64"] = f.nonce_b64;
    j["ciphertext_b64"] = f.ciphertext_b64;
    return install::dump_compact(j);
}

}  // namespace zvm::test
