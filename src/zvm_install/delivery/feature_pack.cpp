/*
 * Converts feature pack JSON to a FeaturePack and back under one set of admission rules. Incoming
 * bytes are parsed member by member and then verified; an outgoing pack is verified, rebuilt as a
 * JSON object and dumped. Members the struct does not hold are lost on the way through.
 */
#include "zvm_install/delivery/feature_pack.hpp"

#include <utility>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace zvm::install {
namespace {

Result<FeaturePackAction> read_action(const Json& value) {
    const auto r = TRY(JsonObjectReader::view(value));
    FeaturePackAction action;
    // An id of 65535 is read; 65536 fails the action and with it the whole pack.
    action.id = TRY(r.u16("id"));
    action.name = TRY(r.string("name"));
    return action;
}

Result<FeaturePack> read_pack(std::string_view text) {
    const auto r = TRY(JsonObjectReader::parse(text));
    FeaturePack pack;
    pack.schema = TRY(r.string("schema"));
    pack.id = TRY(r.string("id"));
    pack.blob = TRY(r.string("blob"));
    pack.pack_class = TRY(r.string("class"));
    pack.short_name = TRY(r.string("short_name"));
    pack.description = TRY(r.string("description"));
    pack.geonames_id = TRY(r.u64("geonames_id"));
    // Absence leaves the vector empty, but a member that is present with the wrong type fails the
    // pack.
    if (r.has("features")) pack.features = TRY(r.array_of("features", json_string));
    if (r.has("actions")) pack.actions = TRY(r.array_of("actions", read_action));
    return pack;
}

}  // namespace

Result<FeaturePack> FeaturePack::decode(std::span<const std::uint8_t> bytes) {
    auto pack = read_pack(text_view(bytes));
    if (!pack) return fail(std::string(kFeaturePackNotParsed));
    TRY(pack->verify());
    return pack;
}

Result<void> FeaturePack::verify() const {
    if (schema != kFeaturePackSchema) return fail(std::string(kFeaturePackSchemaNotAdmitted));
    if (pack_class != kFeaturePackClass) return fail(std::string(kFeaturePackClassNotAdmitted));
    if (id.empty() || blob.empty() || short_name.empty()) {
        return fail(std::string(kFeaturePackIdentityNotAdmitted));
    }
    return {};
}

Result<std::string> FeaturePack::encode() const {
    // The fields are public and may be set without decode, so they are checked before any bytes
    // are made.
    TRY(verify());
    Json object = Json::object();
    // The order of these assignments is the stored member order; moving one changes the canonical
    // bytes.
    object["schema"] = schema;
    object["id"] = id;
    object["blob"] = blob;
    object["class"] = pack_class;
    object["short_name"] = short_name;
    object["description"] = description;
    object["geonames_id"] = geonames_id;
    // A received "features": [] is dropped here, and decoding the result still gives an equal
    // pack.
    if (!features.empty()) object["features"] = features;
    if (!actions.empty()) {
        Json list = Json::array();
        for (const FeaturePackAction& action : actions) {
            Json entry = Json::object();
            entry["id"] = action.id;
            entry["name"] = action.name;
            list.push_back(std::move(entry));
        }
        object["actions"] = std::move(list);
    }
    auto bytes = dump_pretty(object);
    if (!bytes) return fail(std::string(kFeaturePackNotEncoded));
    return std::move(*bytes);
}

}  // namespace zvm::install
