#include "zvm-connector/startup.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "zvm-connector/output.hpp"
#include "zvm-connector/serve.hpp"
#include "zvm_install/delivery/feature_admission.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/delivery/key_handover.hpp"
#include "zvm_install/delivery/peer_endpoint.hpp"
#include "zvm_install/delivery/peer_static_key.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/foundation/text_error.hpp"
#include "zvm_install/persist/persist.hpp"
#include "zvm_install/persist/store_lock.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/p2pmanager.hpp"

namespace zvm::connector {
namespace {

namespace fs = std::filesystem;
using install::fail;
using install::Result;
using install::text_error;

// Everything start-up builds and the serving loop uses.
struct Started {
    fs::path install_root;
    install::StoreLock store_lock;  // held for the process's life: one Connector per store
    install::Persist store;
    p2p::P2PManager manager;
};

Result<fs::path> choose_root(std::span<const std::string_view> args) {
    if (args.empty()) return install::first_participant_root();
    if (args.size() == 2 && args[0] == kRootOption) return fs::path(std::string(args[1]));
    return fail(std::string(kUsage));
}

Result<Started> start(std::span<const std::string_view> args) {
    fs::path install_root = TRY(choose_root(args));
    log_rotates_in(install_root);
    const fs::path persist_root = install::persist_root(install_root);
    std::error_code ec;
    if (!fs::is_directory(persist_root, ec)) return fail(std::string(kNotReady));

    // The keys are read first, so that whoever hands them over never writes to a closed pipe.
    install::HandoverKeys keys = TRY(install::read_keys_from_stdin());
    install::StoreLock store_lock = TRY(install::StoreLock::take(persist_root));
    install::Persist store = TRY(install::Persist::open(persist_root, std::move(keys.wrap_key)));
    // One verified pass before serving, from the log's checkpoint (the frames since the last start)
    // or, without one the log holds, from frame 1: a store whose log cannot be appended to is refused
    // here, and the chain head it leaves lets every landing append without reading the log again.
    TRY(store.verify_log());
    // Staging folders of landings a crash interrupted. A best effort: each landing stages in a new
    // folder of its own, so one that stays behind costs disk space, not correctness.
    (void)install::remove_leftover_staging(store);
    // An admission a crash interrupted is undone now rather than at the next admission, so that the
    // manifest on disk is whole again as soon as the Connector is back; an entry that waited for its
    // landing stays only if the landing reached the log. A best effort: every update settles the
    // manifest again before it reads it.
    if (const auto frames = store.log_frames())
        (void)install::settle_features_manifest(install_root, *frames);
    const p2p::ParticipantId participant = TRY(text_error(p2p::ParticipantId::parse(store.founder_id())));
    p2p::SessionIdentity identity =
        TRY(text_error(p2p::SessionIdentity::from_unsealed_private_key(std::move(keys.noise_key))));
    const p2p::PublicKey static_key = identity.public_key();
    p2p::P2PManager manager = TRY(text_error(
        p2p::P2PManager::create(*p2p::SocketAddress::parse(kBindAddress), participant, std::move(identity))));
    // A best effort: a smaller buffer only means more datagrams lost while a landing runs.
    (void)manager.set_receive_buffer(kReceiveBufferBytes);
    // Datagrams that come while a landing or a handshake is being worked on wait in memory.
    TRY(text_error(manager.receive_on_own_thread({.datagrams = kReceiveQueueDatagrams})));
    const p2p::SocketAddress bound = TRY(text_error(manager.local_addr()));
    // The key before the endpoint: whoever finds the endpoint finds the key it must be answered with.
    TRY(install::write_peer_static_key(install_root, static_key));
    TRY(install::write_endpoint(install_root, bound));

    print_line(kStartedLine);
    print_line(kTransportLine);
    print_status(kRootKey, install_root.string());
    print_status(kEndpointKey, bound.to_string());
    return Started{std::move(install_root), std::move(store_lock), std::move(store), std::move(manager)};
}

}  // namespace

int run(std::span<const std::string_view> args) {
    begin_output();
    auto started = start(args);
    if (!started) {
        print_error(started.error());
        return 1;
    }
    serve(started->install_root, started->store, started->manager);
}

}  // namespace zvm::connector
