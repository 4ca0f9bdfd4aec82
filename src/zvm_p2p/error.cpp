/*
 * Reads back what a P2PError carries and builds its display text. The payload is a variant, so
 * each accessor answers for its own alternative and gives an empty value for the others, without
 * throwing. to_string picks the accessor by kind, which therefore has to agree with the payload,
 * and the stream operator prints the same text.
 */
#include "zvm_p2p/error.hpp"

#include <lmdb.h>

#include <ostream>

namespace zvm::p2p {
namespace {

// Reserves the full length first, so the two appends need at most one allocation.
std::string concat(std::string_view prefix, std::string_view text) {
    std::string out;
    out.reserve(prefix.size() + text.size());
    out.append(prefix);
    out.append(text);
    return out;
}

}  // namespace

// For an owned string the view points into this error, so it must not outlive it or a change to
// it.
std::string_view P2PError::text() const noexcept {
    if (const auto* fixed = std::get_if<FixedText>(&payload_)) return fixed->view();
    if (const auto* owned = std::get_if<std::string>(&payload_)) return *owned;
    return {};
}

// The default code has value 0, the same as an I/O code that reports no error.
std::error_code P2PError::io_code() const noexcept {
    if (const auto* code = std::get_if<std::error_code>(&payload_)) return *code;
    return {};
}

// 0 is also LMDB's success code, so it does not prove that an LMDB code is held; the kind decides
// that.
int P2PError::lmdb_code() const noexcept {
    if (const auto* code = std::get_if<int>(&payload_)) return *code;
    return 0;
}

const SocketAddress* P2PError::address() const noexcept {
    return std::get_if<SocketAddress>(&payload_);
}

std::string P2PError::to_string() const {
    // No default: adding a variant without a display form must not compile quietly.
    switch (kind_) {
        case Kind::Io:
            return concat(DISPLAY_IO, io_code().message());
        case Kind::Noise:
            return concat(DISPLAY_NOISE, text());
        case Kind::Lmdb:
            return concat(DISPLAY_LMDB, ::mdb_strerror(lmdb_code()));
        case Kind::NoSuchSession:
            return std::string(DISPLAY_NO_SUCH_SESSION);
        case Kind::HandshakeNotComplete:
            return std::string(DISPLAY_HANDSHAKE_NOT_COMPLETE);
        case Kind::WireFormat:
            return concat(DISPLAY_WIRE_FORMAT, text());
        case Kind::StoreFormat:
            return concat(DISPLAY_STORE_FORMAT, text());
        case Kind::StoreUnlockFailed:
            return std::string(DISPLAY_STORE_UNLOCK_FAILED);
        case Kind::InvalidSessionIdentity:
            return std::string(DISPLAY_INVALID_SESSION_IDENTITY);
        case Kind::InvalidParticipantId:
            return std::string(DISPLAY_INVALID_PARTICIPANT_ID);
        case Kind::InvalidFeatureId:
            return std::string(DISPLAY_INVALID_FEATURE_ID);
        case Kind::RelationshipNotAccepted:
            return std::string(DISPLAY_RELATIONSHIP_NOT_ACCEPTED);
        case Kind::RemoteStaticMismatch:
            return std::string(DISPLAY_REMOTE_STATIC_MISMATCH);
        case Kind::RelationshipConflict:
            return std::string(DISPLAY_RELATIONSHIP_CONFLICT);
        case Kind::MessageTooLarge:
            return std::string(DISPLAY_MESSAGE_TOO_LARGE);
        case Kind::Protocol:
            return concat(DISPLAY_PROTOCOL, text());
        case Kind::SimultaneousOpen:
            // address() is null for any other payload, so an error of this kind must be built with
            // a SocketAddress.
            return concat(DISPLAY_SIMULTANEOUS_OPEN, address()->to_string());
        case Kind::Other:
            return std::string(text());
    }
    // Only reachable through a Kind value outside the enumeration, which the factories never make.
    return std::string(text());
}

std::ostream& operator<<(std::ostream& out, const P2PError& error) {
    return out << error.to_string();
}

}  // namespace zvm::p2p
