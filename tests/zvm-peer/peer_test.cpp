// zvm-peer against real Connectors started by the real installer under a temporary HOME: with
// --to ROOT it delivers only to ROOT's own participant, proving the key ROOT's Connector published.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/p2p.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/delivery/peer_endpoint.hpp"
#include "zvm_install/delivery/peer_static_key.hpp"
#include "zvm_install/installer/runtime.hpp"

namespace zvm::peer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuildRoot = ZVM_BUILD_ROOT;
const fs::path kInstaller = kBuildRoot / "zvm-connector-installer";
const fs::path kPeer = kBuildRoot / "zvm-peer";
constexpr std::string_view kOtherFeature = "01a0b0d4-97d6-7083-bd74-000000000001";

class PeerDestination : public testing::Test {
protected:
    ~PeerDestination() override {
        // Stops the Connectors this test's installation started, by their install roots.
        (void)test::run_program(kInstaller, {"uninstall"});
    }

    // A feature admission naming `feature`: the Connector records it in its features manifest.
    fs::path admission(std::string_view feature) {
        const fs::path path = files_ / (std::string(feature) + ".json");
        test::write_file_or_fail(path, R"({"schema": "zvm.bootstrap.feature-admit.v1", "feature": ")" +
                                           std::string(feature) + "\"}");
        return path;
    }

    test::ProgramOutput send(const std::string& to, std::string_view feature) {
        return test::run_program(kPeer, {"--to", to, "feature", "--feature-id", std::string(kOtherFeature),
                                         "--payload", admission(feature).string()});
    }

    // The "feature" members of the participant's features manifest, in landing order.
    static std::vector<std::string> landed(const fs::path& root) {
        std::vector<std::string> features;
        const auto manifest = base::parse_json(test::read_file_or_fail(install::features_manifest_path(root)));
        if (!manifest) return {"(unreadable)"};
        for (const auto& entry : (*manifest)["features"]) features.push_back(entry.value("feature", "?"));
        return features;
    }

    test::ScopedHome home_;
    test::TempDir files_;
};

// A Connector that stopped leaves its endpoint record behind, and the system hands the port to the
// next socket that asks: here another participant's Connector holds it.
TEST_F(PeerDestination, AStaleRecordLeadingToAnotherParticipantSendsItNothing) {
    ASSERT_EQ(test::run_program(kInstaller, {"install"}).status, 0);
    ASSERT_EQ(test::run_program(kInstaller, {"add-participants", "1"}).status, 0);
    const auto roots = test::participant_roots(home_.path());
    ASSERT_EQ(roots.size(), 2u);
    const fs::path& stopped = roots[0];
    const fs::path& squatter = roots[1];
    ASSERT_TRUE(test::connector_running(squatter));
    const auto squatter_endpoint = install::read_endpoint(squatter);
    ASSERT_TRUE(squatter_endpoint) << squatter_endpoint.error();

    install::stop_install_connector(stopped);
    const auto port = p2p::SocketAddress::parse("127.0.0.1:" + std::to_string(squatter_endpoint->port));
    ASSERT_TRUE(port);
    ASSERT_TRUE(install::write_endpoint(stopped, *port));

    const std::string squatter_id = squatter.filename().string();
    for (const std::string& to : {stopped.string(), stopped.string() + "/"}) {
        const auto refused = send(to, "meant-for-the-stopped-participant");
        EXPECT_EQ(refused.status, 1) << to;
        EXPECT_EQ(refused.out, "") << to;
        EXPECT_EQ(refused.err, "zvm-peer: responder " + squatter_id + " is not the participant of " + to + "\n");
    }

    // The squatter's own root, and its address, reach it. Datagrams from one socket to another on
    // the loopback arrive in order and the Connector handles them in order, so had the refused
    // sends delivered anything, it would have landed before this.
    const auto own = send(squatter.string() + "/", "mine");
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_NE(own.out.find("responder=" + squatter_id + "\n"), std::string::npos) << own.out;
    const auto by_address = send(port->to_string(), "by-address");
    EXPECT_EQ(by_address.status, 0) << by_address.err;
    EXPECT_TRUE(test::eventually([&] { return landed(squatter).size() >= 2; }, 30s));
    EXPECT_EQ(landed(squatter), (std::vector<std::string>{"mine", "by-address"}));
}

// After the participant's Connector has stopped, a program of another user holds the recorded port
// and answers handshakes in the participant's name, which is no secret (it is on every Connector's
// command line); it cannot prove the participant's static key.
TEST_F(PeerDestination, AResponderNamingTheParticipantWithAnotherKeyGetsNothing) {
    ASSERT_EQ(test::run_program(kInstaller, {"install"}).status, 0);
    const auto roots = test::participant_roots(home_.path());
    ASSERT_EQ(roots.size(), 1u);
    const fs::path& root = roots[0];
    const auto published = install::read_peer_static_key(root);
    ASSERT_TRUE(published) << published.error();
    install::stop_install_connector(root);

    const auto participant = p2p::ParticipantId::parse(root.filename().string());
    ASSERT_TRUE(participant);
    auto impostor = p2p::P2PManager::create(test::loopback4(), *participant, test::random_identity());
    ASSERT_TRUE(impostor) << impostor.error();
    ASSERT_NE(impostor->public_key(), *published);
    const auto address = impostor->local_addr();
    ASSERT_TRUE(address);
    ASSERT_TRUE(install::write_endpoint(root, *address));
    test::ManagerPump pump(*impostor);

    const auto refused = send(root.string(), "meant-for-the-participant");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "zvm-peer: responder " + root.filename().string() + " is not the participant of " +
                               root.string() + "\n");
    for (const auto& outcome : pump.stop())
        EXPECT_FALSE(std::holds_alternative<p2p::ReceivedMessage>(outcome)) << "the impostor got a message";

    // Without the record, a root names no key to check: nothing is sent.
    fs::remove(install::peer_static_key_path(root));
    const auto keyless = send(root.string(), "meant-for-the-participant");
    EXPECT_EQ(keyless.status, 1);
    EXPECT_EQ(keyless.out, "");
    EXPECT_EQ(keyless.err, "zvm-peer: No such file or directory\n");
}

}  // namespace
}  // namespace zvm::peer
