// Feature packs: the JSON document that describes one feature (its identity, the blob it belongs to,
// names, a GeoNames identifier, the blobs it lists and the actions it offers).
//
// A pack arrives from a peer in any member order, with any white space and with members of other
// names; `decode` reads it and admits it, `encode` writes the one canonical form that is stored:
// pretty JSON with two-space indentation, members in the order of the struct below, "features" and
// "actions" only when not empty (each action "id" before "name"), no line feed at the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kFeaturePackSchema = "zvm.feature.pack.v1";
inline constexpr std::string_view kFeaturePackClass = "feature";

inline constexpr std::string_view kFeaturePackNotParsed = "feature pack could not be parsed";
inline constexpr std::string_view kFeaturePackSchemaNotAdmitted = "feature pack schema is not admitted";
inline constexpr std::string_view kFeaturePackClassNotAdmitted = "feature pack class is not admitted";
inline constexpr std::string_view kFeaturePackIdentityNotAdmitted = "feature pack identity is not admitted";
inline constexpr std::string_view kFeaturePackNotEncoded = "feature pack could not be encoded";

struct FeaturePackAction {
    std::uint16_t id = 0;
    std::string name;

    friend bool operator==(const FeaturePackAction&, const FeaturePackAction&) = default;
};

struct FeaturePack {
    std::string schema;
    std::string id;  // the feature's id (UUID text)
    std::string blob;
    std::string pack_class;  // the member "class"
    std::string short_name;
    std::string description;                 // may be empty
    std::uint64_t geonames_id = 0;           // carried, not interpreted
    std::vector<std::string> features;       // optional in the document, empty when absent
    std::vector<FeaturePackAction> actions;  // optional in the document, empty when absent

    // Reads one JSON object (only white space may follow it) and admits it. Errors:
    // kFeaturePackNotParsed for anything that does not fit the shape above (bad JSON, a missing
    // required member, a wrong type, an integer out of range; the reader's own text is dropped),
    // then verify's errors.
    [[nodiscard]] static Result<FeaturePack> decode(std::span<const std::uint8_t> bytes);

    // The canonical bytes. Errors: verify's; kFeaturePackNotEncoded (a text that is not UTF-8).
    [[nodiscard]] Result<std::string> encode() const;

    // Admission, first failing rule wins: kFeaturePackSchemaNotAdmitted (schema is not exactly
    // kFeaturePackSchema), kFeaturePackClassNotAdmitted (class is not exactly "feature"),
    // kFeaturePackIdentityNotAdmitted (empty id, blob or short_name).
    [[nodiscard]] Result<void> verify() const;

    friend bool operator==(const FeaturePack&, const FeaturePack&) = default;
};

}  // namespace zvm::install
