/*
 * Converts log events to compact JSON and back. Writing checks the text first, then appends member
 * by member to a wiped buffer. Reading takes two passes: scan_value validates the whole text and
 * notes where the members of interest start, then MemberReader decodes at those offsets just the
 * members that the kind calls for. No JSON tree is built, so a secret value is not copied into one
 * on the way.
 */
#include "zvm_install/persist/events.hpp"

#include <array>
#include <optional>

#include "base/bytes.hpp"
#include "base/json_scan.hpp"
#include "base/utf8.hpp"

namespace zvm::install {
namespace {

// The members either record reads; for each, where the value of its last occurrence starts.
enum Member : std::size_t { kind, label, value, blob_id, blob_class, url, encrypted, sha256, member_count };
// Indexed by Member, so the order must be that of the enum: a name out of place would send the
// reader to another member's value.
constexpr std::array<std::string_view, member_count> kMemberNames = {"kind",  "label", "value",     "blob_id",
                                                                     "class", "url",   "encrypted", "sha256"};
using Offsets = std::array<std::optional<std::size_t>, member_count>;

std::unexpected<std::string> corrupt() {
    return fail(std::string(kCorruptLtrEvent));
}

// First pass: checks that the whole text is one JSON value and, when it is an object, notes where
// the last occurrence of each member of interest starts. Returns false when it is not JSON.
bool scan_value(std::string_view text, bool& is_object, Offsets& offsets) {
    json_scan::Scanner scanner(text);
    is_object = scanner.peek() == '{';
    if (!is_object) return scanner.skip_value() && scanner.at_end();
    (void)scanner.consume('{');
    if (!scanner.consume('}')) {
        std::string name;
        do {
            if (!scanner.string(name) || !scanner.consume(':')) return false;
            scanner.skip_space();
            for (std::size_t m = 0; m < member_count; ++m) {
                // A repeated name overwrites the earlier offset: in {"kind":"a","kind":"b"} the
                // offset of kind is first 8, then 19, and the reader decodes "b". The space
                // skipped above makes the offset point at the value itself.
                if (name == kMemberNames[m]) offsets[m] = scanner.position();
            }
            if (!scanner.skip_value(1)) return false;
        } while (scanner.consume(','));
        if (!scanner.consume('}')) return false;
    }
    return scanner.at_end();
}

// Second pass: typed reads at the noted offsets. The text is known to be valid JSON by now.
class MemberReader {
public:
    // Keeps a view of the text and a reference to the offsets, so both must outlive the reader.
    MemberReader(std::string_view text, const Offsets& offsets) : text_(text), offsets_(offsets) {}

    // Decodes into the caller's buffer, whatever its type. A secret value has to come this way,
    // since string() below goes through an ordinary std::string.
    template <class Out>
    Result<void> string_to(Member m, Out& out) const {
        json_scan::Scanner scanner = TRY(at(m));
        if (!scanner.string_to(out)) return corrupt();
        return {};
    }
    Result<std::string> string(Member m) const {
        std::string out;
        TRY(string_to(m, out));
        return out;
    }
    Result<bool> boolean(Member m) const {
        json_scan::Scanner scanner = TRY(at(m));
        bool out = false;
        if (!scanner.boolean(out)) return corrupt();
        return out;
    }

private:
    // A member that was never seen has no offset and becomes the corrupt error here, which is how
    // a missing member is caught for either record. Each call makes a fresh scanner, so members
    // can be read in any order.
    Result<json_scan::Scanner> at(Member m) const {
        if (!offsets_[m]) return corrupt();
        json_scan::Scanner scanner(text_);
        scanner.seek(*offsets_[m]);
        return scanner;
    }

    std::string_view text_;
    const Offsets& offsets_;
};

// Writes the opening brace before the first member and a comma before the others; the caller
// appends the closing brace. The value is written as a JSON string, so it does not serve for
// booleans.
template <class Out>
void write_member(Out& out, std::string_view name, std::string_view text, bool first = false) {
    out.append(first ? std::string_view("{") : std::string_view(","));
    json_scan::write_string(out, name);
    out.append(":");
    json_scan::write_string(out, text);
}

}  // namespace

Result<SecretBytes> serialize_ltr_payload(const SecretEvent& event) {
    // Checked apart from the label so that a bad value gets its fixed message, which carries
    // nothing of the secret.
    if (!is_valid_utf8(event.value.expose())) return fail(std::string(kSecretValueNotUtf8));
    TRY(json_scan::check_writable(event.label));
    SecretBytes out;
    write_member(out, "kind", secret_kind_text(event.kind), true);
    write_member(out, "label", event.label);
    write_member(out, "value", event.value.expose());
    out.append("}");
    return out;
}

Result<SecretBytes> serialize_ltr_payload(const BlobRecord& record) {
    // Checks every text before the first byte is written, as write_string relies on valid UTF-8.
    for (const std::string* text : {&record.blob_id, &record.blob_class, &record.url, &record.sha256}) {
        TRY(json_scan::check_writable(*text));
    }
    SecretBytes out;
    write_member(out, "kind", kPersistBlobKind, true);
    write_member(out, "blob_id", record.blob_id);
    write_member(out, "class", record.blob_class);
    write_member(out, "url", record.url);
    out.append(record.encrypted ? std::string_view(",\"encrypted\":true")
                                : std::string_view(",\"encrypted\":false"));
    write_member(out, "sha256", record.sha256);
    out.append("}");
    return out;
}

std::string_view secret_kind_text(SecretKind kind) noexcept {
    switch (kind) {
        case SecretKind::connector_noise:
            return kConnectorNoiseKind;
        case SecretKind::third_party_secret:
            return kThirdPartySecretKind;
    }
    // Reached when the enum holds a number that names no enumerator; such an event is written as a
    // third-party secret.
    return kThirdPartySecretKind;
}

Result<LtrPayload> decode_ltr_payload(std::span<const std::uint8_t> bytes) {
    const std::string_view text = text_view(bytes);
    // Covers the whole text, so a bad byte makes the event corrupt even inside a member that would
    // be ignored.
    if (!is_valid_utf8(text)) return corrupt();
    bool is_object = false;
    Offsets offsets;
    if (!scan_value(text, is_object, offsets)) return corrupt();

    const MemberReader members(text, offsets);
    // The empty error is a placeholder, replaced just below. The valid JSON texts [1], {} and
    // {"kind":7} all end as unsupported, while {"kind":"persist-blob"} gets past this point and is
    // corrupt for want of its blob_id.
    auto kind_text = is_object && offsets[kind] ? members.string(kind) : fail("");
    if (!kind_text) return fail(std::string(kUnsupportedLtrEvent));

    if (*kind_text == kPersistBlobKind) {
        BlobRecord record;
        record.blob_id = TRY(members.string(blob_id));
        record.blob_class = TRY(members.string(blob_class));
        record.url = TRY(members.string(url));
        record.encrypted = TRY(members.boolean(encrypted));
        record.sha256 = TRY(members.string(sha256));
        return record;
    }
    SecretEvent event;
    if (*kind_text == kConnectorNoiseKind) {
        event.kind = SecretKind::connector_noise;
    } else if (*kind_text == kThirdPartySecretKind) {
        event.kind = SecretKind::third_party_secret;
    } else {
        return fail(std::string(kUnsupportedLtrEvent));
    }
    event.label = TRY(members.string(label));
    TRY(members.string_to(value, event.value));
    return event;
}

}  // namespace zvm::install
