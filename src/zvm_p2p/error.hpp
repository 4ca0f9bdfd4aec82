// P2PError: the transport's closed error type, and P2PResult<T>, the value-or-error every fallible
// transport operation returns.
//
// Each variant has a fixed display form (to_string), which becomes the error text wherever a
// transport error crosses into the rest of the system. Payloads:
//   Io                 an operating-system error code       "IO error: <description>"
//   Noise              the Noise implementation's fixed text "Noise error: <text>"
//   Lmdb               an LMDB return code                  "LMDB error: <mdb_strerror>"
//   WireFormat, StoreFormat, Protocol   a fixed text        "<prefix><text>"
//   SimultaneousOpen   the peer's socket address            "<prefix><address>"
//   Other              an owned text                        "<text>"
//   every other variant: none.
// Fixed texts are string constants with static storage (see FixedText), so copying an error never
// allocates except for Other.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "zvm_p2p/socket_address.hpp"

namespace zvm::p2p {

// The display texts, in the order of the variants below.
inline constexpr std::string_view DISPLAY_IO = "IO error: ";
inline constexpr std::string_view DISPLAY_NOISE = "Noise error: ";
inline constexpr std::string_view DISPLAY_LMDB = "LMDB error: ";
inline constexpr std::string_view DISPLAY_NO_SUCH_SESSION = "No such session";
inline constexpr std::string_view DISPLAY_HANDSHAKE_NOT_COMPLETE = "Handshake not complete";
inline constexpr std::string_view DISPLAY_WIRE_FORMAT = "Wire format error: ";
inline constexpr std::string_view DISPLAY_STORE_FORMAT = "Store format error: ";
inline constexpr std::string_view DISPLAY_STORE_UNLOCK_FAILED = "Store unlock failed";
inline constexpr std::string_view DISPLAY_INVALID_SESSION_IDENTITY = "Invalid session identity";
inline constexpr std::string_view DISPLAY_INVALID_PARTICIPANT_ID = "Invalid participant UUIDv7";
inline constexpr std::string_view DISPLAY_INVALID_FEATURE_ID = "Invalid feature UUIDv7";
inline constexpr std::string_view DISPLAY_RELATIONSHIP_NOT_ACCEPTED =
    "Known relationship is missing or not accepted";
inline constexpr std::string_view DISPLAY_REMOTE_STATIC_MISMATCH =
    "Stored remote static identity does not match";
inline constexpr std::string_view DISPLAY_RELATIONSHIP_CONFLICT =
    "Relationship identity mapping conflicts with an existing record";
inline constexpr std::string_view DISPLAY_MESSAGE_TOO_LARGE = "message exceeds the configured maximum";
inline constexpr std::string_view DISPLAY_PROTOCOL = "protocol failure: ";
inline constexpr std::string_view DISPLAY_SIMULTANEOUS_OPEN = "Simultaneous-open session collision with ";

// A text with static storage duration. The constructors are consteval, so a FixedText can only be
// made from a literal or a constexpr string constant and can never dangle; from_static is the one
// escape hatch for a text chosen at run time from such constants (for example by a switch).
class FixedText {
public:
    consteval FixedText(const char* text) : text_(text) {}       // NOLINT(google-explicit-constructor)
    consteval FixedText(std::string_view text) : text_(text) {}  // NOLINT(google-explicit-constructor)
    // The caller guarantees that `text` refers to static storage.
    [[nodiscard]] static constexpr FixedText from_static(std::string_view text) noexcept {
        return FixedText(text, 0);
    }
    [[nodiscard]] constexpr std::string_view view() const noexcept { return text_; }
    friend constexpr bool operator==(FixedText a, FixedText b) noexcept { return a.text_ == b.text_; }

private:
    constexpr FixedText(std::string_view text, int) noexcept : text_(text) {}
    std::string_view text_;
};

class P2PError {
public:
    // Declaration order is part of the type's definition; do not reorder.
    enum class Kind : std::uint8_t {
        Io,
        Noise,
        Lmdb,
        NoSuchSession,
        HandshakeNotComplete,
        WireFormat,
        StoreFormat,
        StoreUnlockFailed,
        InvalidSessionIdentity,
        InvalidParticipantId,
        InvalidFeatureId,
        RelationshipNotAccepted,
        RemoteStaticMismatch,
        RelationshipConflict,
        MessageTooLarge,
        Protocol,
        SimultaneousOpen,
        Other,
    };

    [[nodiscard]] static P2PError io(std::error_code code) { return {Kind::Io, code}; }
    // An errno value, described by the platform (strerror).
    [[nodiscard]] static P2PError io_errno(int error_number) {
        return io(std::error_code(error_number, std::system_category()));
    }
    [[nodiscard]] static P2PError noise(FixedText text) { return {Kind::Noise, text}; }
    [[nodiscard]] static P2PError lmdb(int code) { return {Kind::Lmdb, code}; }
    [[nodiscard]] static P2PError no_such_session() { return P2PError(Kind::NoSuchSession); }
    [[nodiscard]] static P2PError handshake_not_complete() { return P2PError(Kind::HandshakeNotComplete); }
    [[nodiscard]] static P2PError wire_format(FixedText text) { return {Kind::WireFormat, text}; }
    [[nodiscard]] static P2PError store_format(FixedText text) { return {Kind::StoreFormat, text}; }
    [[nodiscard]] static P2PError store_unlock_failed() { return P2PError(Kind::StoreUnlockFailed); }
    [[nodiscard]] static P2PError invalid_session_identity() {
        return P2PError(Kind::InvalidSessionIdentity);
    }
    [[nodiscard]] static P2PError invalid_participant_id() { return P2PError(Kind::InvalidParticipantId); }
    [[nodiscard]] static P2PError invalid_feature_id() { return P2PError(Kind::InvalidFeatureId); }
    [[nodiscard]] static P2PError relationship_not_accepted() {
        return P2PError(Kind::RelationshipNotAccepted);
    }
    [[nodiscard]] static P2PError remote_static_mismatch() { return P2PError(Kind::RemoteStaticMismatch); }
    [[nodiscard]] static P2PError relationship_conflict() { return P2PError(Kind::RelationshipConflict); }
    [[nodiscard]] static P2PError message_too_large() { return P2PError(Kind::MessageTooLarge); }
    [[nodiscard]] static P2PError protocol(FixedText text) { return {Kind::Protocol, text}; }
    [[nodiscard]] static P2PError simultaneous_open(const SocketAddress& peer) {
        return {Kind::SimultaneousOpen, peer};
    }
    [[nodiscard]] static P2PError other(std::string text) { return {Kind::Other, std::move(text)}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }

    // The text payload of Noise, WireFormat, StoreFormat, Protocol and Other; empty for the rest.
    [[nodiscard]] std::string_view text() const noexcept;
    // The code of Io; a default (success) code for the rest.
    [[nodiscard]] std::error_code io_code() const noexcept;
    // The code of Lmdb; 0 for the rest.
    [[nodiscard]] int lmdb_code() const noexcept;
    // The peer of SimultaneousOpen; null for the rest.
    [[nodiscard]] const SocketAddress* address() const noexcept;

    // The display form in the table above.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const P2PError&, const P2PError&) = default;

private:
    using Payload = std::variant<std::monostate, FixedText, std::string, std::error_code, int, SocketAddress>;

    explicit P2PError(Kind kind) noexcept : kind_(kind) {}
    template <class T>
    P2PError(Kind kind, T&& payload)
        : kind_(kind), payload_(std::in_place_type<std::decay_t<T>>, std::forward<T>(payload)) {}

    Kind kind_;
    Payload payload_;
};

// Writes the display form (for test diagnostics and logs).
std::ostream& operator<<(std::ostream& out, const P2PError& error);

template <class T>
using P2PResult = std::expected<T, P2PError>;

// Shorthand for the failing branch: `return fail(P2PError::no_such_session());`.
inline std::unexpected<P2PError> fail(P2PError error) {
    return std::unexpected(std::move(error));
}

}  // namespace zvm::p2p
