// zvm-peer's command line and its failures before any Connector is involved, run as the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm-peer/command_line.hpp"
#include "zvm_install/delivery/bootstrap_stream.hpp"
#include "zvm_p2p/udp_socket.hpp"

namespace zvm::peer {
namespace {

namespace fs = std::filesystem;

// Runs the built zvm-peer binary and compares its exit status, standard output and standard error
// with exact expected text. Two tests walk tables of argument lists: bad command lines must give
// status 1 and the usage on standard error, help requests status 0 and the usage on standard
// output. The last test sends to places where no Connector answers, by address and by install
// root, and builds up its state step by step. It reuses one released port throughout and creates
// the root only after the step that needs it absent.
const fs::path kPeer = fs::path(ZVM_BUILD_ROOT) / "zvm-peer";

// The usage text, copied here by hand.
constexpr std::string_view kExpectedUsage =
    R"(usage: zvm-peer --to ROOT|HOST:PORT [--participant UUID] [--window PACKETS] [--pause-us MICROSECONDS]
                [--timeout-ms MILLISECONDS] [--attempts N] [--no-wait | --wait-ms MILLISECONDS] COMMAND
  feature --feature-id UUID --payload FILE [--header-value N] [--repeat N]
  stream --feature-id UUID --blob-id UUID [--blob-class CLASS] [--segment-size BYTES]
         (FILE | --file-as NAME FILE)...
  raw --channel N --payload FILE
       zvm-peer status [ROOT]

With --to ROOT, zvm-peer waits (--wait-ms, default 10000) for the Connector's verdict in
ROOT/connector.log and prints verdict=landed, or fails with "refused: " and the Connector's
error; with HOST:PORT it prints verdict=unknown.
status prints one block of key=value lines per participant of this HOME (or for ROOT), each
block ended by an empty line: participant, root, connector (running|stopped), endpoint,
answers (yes|no), started, last_error, admissions, blobs; then platform_service
(running|stopped). It exits 0 when every Connector answers.
)";

// Builds the whole expected standard error, since the rows compare it entire: "--channel is
// required" becomes "zvm-peer: --channel is required", a newline and then the full usage.
std::string usage_error(std::string_view text) {
    return "zvm-peer: " + std::string(text) + "\n" + std::string(kExpectedUsage);
}

// Rows built from kMissingTo, kMissingCommand and kNoFiles follow the program's own constants,
// while the other texts are spelled out here and must be changed by hand along with the program.
TEST(PeerCli, BadCommandLinesNameTheArgumentAndPrintTheUsage) {
    // One well-formed UUID serves as both feature and blob id, so the rows that carry it fail for
    // the argument under test and not for the id.
    const std::string g = "01a0b0d4-97d6-7083-bd74-ab53fb6f92a0";
    // Numeric rows sit at or just past a bound: 256 is one above the channel limit of 255, and 0
    // is one below the least repeat, segment size and wait. Some rows have a second fault, which
    // fixes the order of checks: "--wait-ms 0 raw" also lacks --channel, yet the bad value is what
    // gets reported. The files p and f are not created here, so the expected errors must not
    // depend on reading them.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{}, std::string(kMissingTo)},
        {{"feature"}, std::string(kMissingTo)},
        {{"--to"}, "--to needs a value"},
        {{"--to", "127.0.0.1:1"}, std::string(kMissingCommand)},
        {{"--to", "127.0.0.1:1", "fly"}, std::string(kMissingCommand)},
        {{"--to", "127.0.0.1:1", "--verbose", "raw"}, "unknown option --verbose"},
        {{"--to", "127.0.0.1:1", "--window", "-1", "raw"}, "--window must be a number from 0 to 4294967295"},
        {{"--to", "127.0.0.1:1", "--pause-us", "12x", "raw"},
         "--pause-us must be a number from 0 to 1000000"},
        {{"--to", "127.0.0.1:1", "raw", "--payload", "p"}, "--channel is required"},
        {{"--to", "127.0.0.1:1", "raw", "--channel", "256", "--payload", "p"},
         "--channel must be a number from 0 to 255"},
        {{"--to", "127.0.0.1:1", "feature", "--payload", "p"}, "--feature-id is required"},
        {{"--to", "127.0.0.1:1", "feature", "--feature-id", g}, "--payload is required"},
        {{"--to", "127.0.0.1:1", "feature", "--feature-id", g, "--payload", "p", "--repeat", "0"},
         "--repeat must be a number from 1 to 18446744073709551615"},
        {{"--to", "127.0.0.1:1", "stream", "--feature-id", g, "--blob-id", g}, std::string(kNoFiles)},
        {{"--to", "127.0.0.1:1", "stream", "--feature-id", g, "--blob-id", g, "--segment-size", "0", "f"},
         "--segment-size must be a number from 1 to " + std::to_string(install::kMaxSegmentSize)},
        {{"--to", "127.0.0.1:1", "stream", "--feature-id", g, "--blob-id", g, "--file-as", "n"},
         "--file-as needs a value"},
        {{"--to", "127.0.0.1:1", "stream", "--blob-id", g, "f"}, "--feature-id is required"},
        {{"--to", "127.0.0.1:1", "--wait-ms", "0", "raw"}, "--wait-ms must be a number from 1 to 600000"},
        {{"status", "a", "b"}, "unknown option b"},
        {{"status", "--to", "a"}, "unknown option --to"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the printed
    // arguments tell which row failed.
    for (const auto& [args, error] : rows) {
        const auto result = test::run_program(kPeer, args);
        EXPECT_EQ(result.status, 1) << testing::PrintToString(args);
        EXPECT_EQ(result.out, "") << testing::PrintToString(args);
        EXPECT_EQ(result.err, usage_error(error)) << testing::PrintToString(args);
    }
}

// Asking for help is not an error: the usage goes to standard output and the status is 0, wherever
// an option may stand and whatever else is missing.
TEST(PeerCli, HelpPrintsTheUsageAndSucceeds) {
    const std::string usage(kExpectedUsage);
    // Several rows would be errors without the help option: "stream --help" has no --to, and "raw
    // --channel 1 -h" has no --payload. Help has to win over those checks.
    const std::vector<std::vector<std::string>> rows = {
        {"--help"},
        {"-h"},
        {"--to", "127.0.0.1:1", "--help"},
        {"--to", "127.0.0.1:1", "stream", "--help"},
        {"stream", "--help"},
        {"--to", "127.0.0.1:1", "raw", "--channel", "1", "-h"},
        {"status", "--help"},
        {"status", "/some/root", "-h"},
    };
    for (const auto& args : rows) {
        const auto result = test::run_program(kPeer, args);
        EXPECT_EQ(result.status, 0) << testing::PrintToString(args);
        // This is the bare usage, without the "zvm-peer: " line that usage_error puts before it.
        EXPECT_EQ(result.out, usage) << testing::PrintToString(args);
        EXPECT_EQ(result.err, "") << testing::PrintToString(args);
    }
}

TEST(PeerCli, UnreachableConnectorsAreClearErrors) {
    test::ScopedHome home;
    test::TempDir dir;
    // Nothing listens on a port just released.
    std::uint16_t port = 0;
    {
        // Port 0 lets the system pick a free port. The socket closes at the end of this block, so
        // the number must be copied out first, and the port is unbound by the time zvm-peer sends
        // to it.
        auto socket = p2p::UdpSocket::bind(p2p::SocketAddress::v4({127, 0, 0, 1}, 0));
        ASSERT_TRUE(socket);
        port = socket->local_addr()->port();
    }
    // The payload has to exist, or the run could fail on the file instead of on the missing
    // Connector.
    test::write_file_or_fail(dir / "payload", "x");
    const std::vector<std::string> raw = {"raw", "--channel", "0", "--payload", (dir / "payload").string()};
    // The head is taken by value because the shared raw command is appended to it: {"--to", X}
    // becomes --to X raw --channel 0 --payload FILE.
    const auto run = [&](std::vector<std::string> head) {
        head.insert(head.end(), raw.begin(), raw.end());
        return test::run_program(kPeer, head);
    };
    const auto refused =
        run({"--to", "127.0.0.1:" + std::to_string(port), "--timeout-ms", "200", "--attempts", "2"});
    EXPECT_EQ(refused.status, 1);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(refused.err, "zvm-peer: " + address +
                               ": IO error: Connection refused: no Connector answers there; zvm-peer status "
                               "shows where this HOME's Connectors listen\n");
    EXPECT_EQ(refused.out, "");

    // An install root without an endpoint record.
    const std::string root = (dir / "root").string();
    // The root directory does not exist yet, so the lookup of its endpoint record fails and the
    // error names that file. This step must stay before create_directories.
    const auto no_record = run({"--to", root});
    EXPECT_EQ(no_record.status, 1);
    EXPECT_EQ(no_record.err,
              "zvm-peer: " + root +
                  "/peer-endpoint.json: No such file or directory: no Connector has published "
                  "its endpoint in " +
                  root +
                  "; check the root with zvm-peer status, and start its Connector: run the "
                  "platform service (zvm-connector-installer platform-service) or install again\n");

    // A record left by a Connector that has stopped: nothing answers at its address.
    fs::create_directories(root);
    // The record points at the same released port as the first step, so only the wording may
    // differ: a send by root names the root and says how to start its Connector.
    test::write_file_or_fail(
        dir / "root/peer-endpoint.json",
        "{\n  \"schema\": \"zvm.peer-endpoint.v2\",\n  \"host\": \"127.0.0.1\",\n  \"port\": " +
            std::to_string(port) + ",\n  \"transport\": \"udp\"\n}");
    // A send by root also needs the participant's published key. 64 hex digits make a well-formed
    // one, which lets the run get as far as the address.
    test::write_file_or_fail(dir / "root/peer-static-key.json",
                             "{\n  \"schema\": \"zvm.peer-static-key.v1\",\n  \"public_key\": \"" +
                                 std::string(64, 'a') + "\"\n}");
    const auto stopped = run({"--to", root, "--timeout-ms", "200", "--attempts", "1"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, "zvm-peer: " + address + ": IO error: Connection refused: the Connector of " +
                               root + " does not answer; see zvm-peer status " + root +
                               ", and start it: run the platform service (zvm-connector-installer "
                               "platform-service) or install again\n");
    EXPECT_EQ(stopped.out, "");
}

}  // namespace
}  // namespace zvm::peer
