/*
 * Checks the small JSON record that tells other processes which loopback port a peer listens on.
 * write_endpoint puts it under a root folder and read_endpoint takes it back, and the tests pin
 * its exact bytes, its mode and the error texts of both. Each test works in a temporary root of
 * its own.
 */
#include "zvm_install/delivery/peer_endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <string>

#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

TEST(PeerEndpoint, SixLinesWithTheLoopbackHostAndNoFinalLineFeed) {
    test::TempDir root;
    // A longer record of an earlier run, readable by all: replaced in full, and private.
    const fs::path path = root / "peer-endpoint.json";
    test::write_file_or_fail(path, std::string(500, ' ') + "stale");
    ::chmod(path.c_str(), 0666);
    // With no mask to strip bits, mode 0600 can come only from the writer itself.
    const mode_t previous = ::umask(0);
    const auto v6 = p2p::SocketAddress::v6({}, 65535);
    const auto written = write_endpoint(root.path(), v6);  // only the port is taken
    ::umask(previous);
    // Asserted only once the mask is back, because a failed ASSERT leaves the test at once.
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test::read_file_or_fail(path),
              "{\n  \"schema\": \"zvm.peer-endpoint.v2\",\n  \"host\": \"127.0.0.1\",\n  \"port\": 65535,\n"
              "  \"transport\": \"udp\"\n}");
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);  // no temporary

    ASSERT_TRUE(write_endpoint(root.path(), *p2p::SocketAddress::parse("127.0.0.1:7")));
    const auto read = read_endpoint(root.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->host, "127.0.0.1");
    EXPECT_EQ(read->port, 7);
    EXPECT_EQ(read->transport, "udp");
}

TEST(PeerEndpoint, ReaderChecksTheSchemaAndReportsFailures) {
    test::TempDir root;
    EXPECT_EQ(read_endpoint(root.path()).error(), "No such file or directory");
    // This record also lacks a transport, yet the schema error is the one expected, so the schema
    // is checked first.
    test::write_file_or_fail(root / "peer-endpoint.json",
                             R"({"schema": "zvm.peer-endpoint.v1", "host": "127.0.0.1", "port": 1})");
    EXPECT_EQ(read_endpoint(root.path()).error(), kPeerEndpointSchemaMismatch);
    // 65536 is one more than 16 bits hold and must be refused, not wrapped to 0.
    test::write_file_or_fail(
        root / "peer-endpoint.json",
        R"({"schema": "zvm.peer-endpoint.v2", "host": "h", "port": 65536, "transport": "udp"})");
    EXPECT_EQ(read_endpoint(root.path()).error(), "member \"port\" is not an unsigned 16-bit integer");

    // A plain file where the root should be: the write error's text, nothing published.
    test::write_file_or_fail(root / "file", "");
    const auto r = write_endpoint(root / "file", p2p::SocketAddress());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File exists");
}

}  // namespace
}  // namespace zvm::install
