/*
 * Builds P2PError values through their factories and checks what a caller can observe: the kind,
 * the display text, the payload accessors, equality, and the way through TRY. The display tests
 * compare against strings composed here from the DISPLAY_ constants plus the expected detail, so
 * they pin how the parts are joined and not the wording of the constants.
 */
#include "zvm_p2p/error.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace zvm::p2p {
namespace {

using Kind = P2PError::Kind;

// Returns an owned copy, which the strerror row needs, because strerror may reuse its buffer on a
// later call. With b left out the result is just a.
std::string text(std::string_view a, std::string_view b = {}) {
    std::string s(a);
    s += b;
    return s;
}

constexpr std::string_view SAMPLE = "sample fixed text";

TEST(P2PError, DisplayOfEveryVariant) {
    const auto v4 = SocketAddress::v4({127, 0, 0, 1}, 5000);
    struct Row {
        P2PError error;
        Kind kind;
        std::string display;
    };
    // The two Io rows take their detail from different sources: strerror for a raw errno, the
    // code's own message() for a std::error_code. The Other row expects its text alone, with no
    // prefix in front.
    const std::vector<Row> rows = {
        {P2PError::io_errno(ECONNREFUSED), Kind::Io, text(DISPLAY_IO, std::strerror(ECONNREFUSED))},
        {P2PError::io(std::make_error_code(std::errc::timed_out)), Kind::Io,
         text(DISPLAY_IO, std::make_error_code(std::errc::timed_out).message())},
        {P2PError::noise(SAMPLE), Kind::Noise, text(DISPLAY_NOISE, SAMPLE)},
        {P2PError::lmdb(MDB_NOTFOUND), Kind::Lmdb, text(DISPLAY_LMDB, mdb_strerror(MDB_NOTFOUND))},
        {P2PError::no_such_session(), Kind::NoSuchSession, text(DISPLAY_NO_SUCH_SESSION)},
        {P2PError::handshake_not_complete(), Kind::HandshakeNotComplete,
         text(DISPLAY_HANDSHAKE_NOT_COMPLETE)},
        {P2PError::wire_format(SAMPLE), Kind::WireFormat, text(DISPLAY_WIRE_FORMAT, SAMPLE)},
        {P2PError::store_format(SAMPLE), Kind::StoreFormat, text(DISPLAY_STORE_FORMAT, SAMPLE)},
        {P2PError::store_unlock_failed(), Kind::StoreUnlockFailed, text(DISPLAY_STORE_UNLOCK_FAILED)},
        {P2PError::invalid_session_identity(), Kind::InvalidSessionIdentity,
         text(DISPLAY_INVALID_SESSION_IDENTITY)},
        {P2PError::invalid_participant_id(), Kind::InvalidParticipantId,
         text(DISPLAY_INVALID_PARTICIPANT_ID)},
        {P2PError::invalid_feature_id(), Kind::InvalidFeatureId, text(DISPLAY_INVALID_FEATURE_ID)},
        {P2PError::relationship_not_accepted(), Kind::RelationshipNotAccepted,
         text(DISPLAY_RELATIONSHIP_NOT_ACCEPTED)},
        {P2PError::remote_static_mismatch(), Kind::RemoteStaticMismatch,
         text(DISPLAY_REMOTE_STATIC_MISMATCH)},
        {P2PError::relationship_conflict(), Kind::RelationshipConflict, text(DISPLAY_RELATIONSHIP_CONFLICT)},
        {P2PError::message_too_large(), Kind::MessageTooLarge, text(DISPLAY_MESSAGE_TOO_LARGE)},
        {P2PError::protocol(SAMPLE), Kind::Protocol, text(DISPLAY_PROTOCOL, SAMPLE)},
        {P2PError::simultaneous_open(v4), Kind::SimultaneousOpen,
         text(DISPLAY_SIMULTANEOUS_OPEN, "127.0.0.1:5000")},
        {P2PError::other("Handshake packet from unexpected address"), Kind::Other,
         "Handshake packet from unexpected address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.display);
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.to_string(), row.display);
        // Streaming has to give the same text as to_string(), so a log line and a stored string
        // agree.
        std::ostringstream out;
        out << row.error;
        EXPECT_EQ(out.str(), row.display);
    }
}

TEST(P2PError, SimultaneousOpenPrintsIpv6InBracketsWithThePort) {
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    std::array<std::uint8_t, 16> link_local{0xfe, 0x80};
    link_local[15] = 0x2a;
    // Byte 9 is the low half of the fifth group, so the groups are 2001:db8:0:0:1:0:0:0. The zero
    // run at the end has three groups and the one in the middle two; the longer one becomes "::",
    // which gives 2001:db8:0:0:1::.
    std::array<std::uint8_t, 16> documentation{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1};
    struct Row {
        SocketAddress address;
        std::string_view shown;
    };
    // Ports 0 and 65535 are the ends of the range. The link-local row also expects its scope 3
    // inside the brackets, before the port.
    const Row rows[] = {
        {SocketAddress::v6(loopback, 5000), "[::1]:5000"},
        {SocketAddress::v6(documentation, 65535), "[2001:db8:0:0:1::]:65535"},
        {SocketAddress::v6(link_local, 443, 0, 3), "[fe80::2a%3]:443"},
        {SocketAddress::v4({10, 0, 0, 255}, 0), "10.0.0.255:0"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(P2PError::simultaneous_open(row.address).to_string(),
                  text(DISPLAY_SIMULTANEOUS_OPEN, row.shown));
        // The error is a temporary that ends with the full expression, so the pointer is used
        // within the same statement and not kept. The null check comes first because the next line
        // dereferences.
        ASSERT_NE(P2PError::simultaneous_open(row.address).address(), nullptr);
        EXPECT_EQ(*P2PError::simultaneous_open(row.address).address(), row.address);
    }
}

TEST(P2PError, PayloadAccessorsAndEquality) {
    const auto io = P2PError::io_errno(EPIPE);
    // std::error_code equality compares the category as well as the number, so the same EPIPE in
    // another category would fail here.
    EXPECT_EQ(io.io_code(), std::error_code(EPIPE, std::system_category()));
    EXPECT_EQ(io.text(), "");
    EXPECT_EQ(P2PError::lmdb(MDB_MAP_FULL).lmdb_code(), MDB_MAP_FULL);
    EXPECT_EQ(P2PError::protocol(SAMPLE).text(), SAMPLE);
    EXPECT_EQ(P2PError::other("owned").text(), "owned");
    EXPECT_EQ(P2PError::no_such_session().address(), nullptr);

    // Equality covers kind and payload: the same text under two kinds differs, and so do two ports
    // on one address.
    EXPECT_EQ(P2PError::wire_format(SAMPLE), P2PError::wire_format(SAMPLE));
    EXPECT_NE(P2PError::wire_format(SAMPLE), P2PError::protocol(SAMPLE));
    EXPECT_NE(P2PError::wire_format(SAMPLE), P2PError::wire_format("other text"));
    EXPECT_NE(P2PError::io_errno(EPIPE), P2PError::io_errno(EAGAIN));
    EXPECT_NE(P2PError::simultaneous_open(SocketAddress::v4({127, 0, 0, 1}, 1)),
              P2PError::simultaneous_open(SocketAddress::v4({127, 0, 0, 1}, 2)));
    EXPECT_EQ(P2PError::other("x"), P2PError::other("x"));
}

TEST(P2PError, ErrorsPropagateThroughTry) {
    const auto inner = []() -> P2PResult<int> { return fail(P2PError::handshake_not_complete()); };
    // TRY leaves the lambda with the inner error, so the addition is not reached and the caller
    // sees the same error value.
    const auto outer = [&]() -> P2PResult<int> { return TRY(inner()) + 1; };
    const auto r = outer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), P2PError::handshake_not_complete());
}

}  // namespace
}  // namespace zvm::p2p
