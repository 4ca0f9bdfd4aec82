// The installer end to end, under a temporary HOME, with the real programs of the build root:
//
//   1. `install` plus `add-participants 9`, reported per participant, against the cost, in the same
//      run, of starting one bare Connector on a ready install root (keys handed over, endpoint
//      awaited) the way the installer does it. Target: one participant at most 3 times a bare
//      Connector start.
//   2. The CPU time of one monitoring pass of the platform service over 10 participants whose stores
//      hold 10,000 frames each, all Connectors running (target: under 20 ms), against, in the same
//      run, the CPU time of what a pass did before the "already running" check came first: reading
//      each removal manifest, unsealing each wrap key and opening each store.
//
// Run it from a release build (cmake --preset release; the programs sit beside it):
//   build/release/bench_installer [--frames N]
// --frames sets the frames per store (default 10,000); filling them is the slow part of the set-up.
// HOME is a fresh folder under /dev/shm when there is one (so that the store's flushes measure the
// code, not the disk). Not run by CI.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "os/process.hpp"
#include "os/process_stop.hpp"
#include "zvm_install/custody/network.hpp"
#include "zvm_install/custody/vault.hpp"
#include "zvm_install/delivery/key_handover.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/platform.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_install/persist/persist.hpp"

namespace {

namespace fs = std::filesystem;
namespace install = zvm::install;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kParticipants = 10;
int g_frames_per_store = 10'000;
constexpr int kBareStarts = 5;
constexpr int kPasses = 20;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_installer: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(std::expected<T, std::string> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time (user + system) of this process.
double process_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

fs::path build_root() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

double run_installer(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    auto done = zvm::os::run(zvm::os::Command{.program = (build_root() / "zvm-connector-installer").native(),
                                              .arguments = args,
                                              .input = std::nullopt,
                                              .standard_output = zvm::os::Output::discard});
    const auto elapsed = Clock::now() - start;
    if (!done || !done->succeeded()) die("zvm-connector-installer " + args[0] + " failed");
    return ms(elapsed);
}

// One bare Connector start on a ready install root: spawn, hand over the keys, wait for the
// endpoint with the installer's own polling; then stopped again.
double bare_connector_start() {
    auto identity = must(install::InstallIdentity::create("bench"), "identity");
    const fs::path root =
        must(install::participants_root(), "participants root") / ("bare-" + identity.founder_id);
    const install::Key32 noise = must(install::random_bytes(), "random");
    const install::Key32 wrap = must(install::random_bytes(), "random");
    {
        auto store =
            must(install::Persist::create(install::persist_root(root), identity, wrap.clone()), "store");
        must(store.write_connector_noise(noise), "noise");
    }
    const auto start = Clock::now();
    auto child =
        zvm::os::start_detached((build_root() / "zvm-connector").native(), {"--root", root.native()});
    if (!child) die("start zvm-connector");
    const install::SecretString text = install::key_handover_text(noise, wrap);
    must(zvm::os::write_to_child(
             child->input.get(),
             std::span(reinterpret_cast<const std::uint8_t*>(text.expose().data()), text.expose().size())),
         "hand-over");
    child->input.reset();
    while (!fs::exists(install::peer_endpoint_path(root))) {
        if (Clock::now() - start > 10s) die("bare Connector did not publish its endpoint");
        std::this_thread::sleep_for(install::kEndpointPollInterval);
    }
    const double elapsed = ms(Clock::now() - start);
    const std::vector<pid_t> pid{child->pid};
    zvm::os::terminate_and_wait(pid, 2s);
    fs::remove_all(root);
    return elapsed;
}

// Fills every store up to g_frames_per_store frames while its Connector is stopped.
void prefill_stores(const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots) {
        install::stop_install_connector(root);
        const auto identity = must(install::identity_from_install(root), "identity");
        auto store =
            must(install::Persist::open(install::persist_root(root),
                                        must(install::unseal_for_install(identity.founder_id), "unseal")),
                 "open");
        for (int i = 1; i < g_frames_per_store; ++i) {
            install::BlobRecord record;
            record.blob_id = "01a0b0d4-97dc-74a1-8e12-" + std::to_string(100000000000 + i);
            record.blob_class = "bytes";
            record.url = "file:///nowhere";
            record.sha256 = install::sha256_hex(record.blob_id);
            must(store.append_ltr_payload(record), "prefill");
        }
    }
}

// What a pass did per participant before it looked for the running Connector first.
void unseal_and_open_all(const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots) {
        const auto identity = must(install::identity_from_install(root), "identity");
        auto key = must(install::unseal_for_install(identity.founder_id), "unseal");
        auto store = must(install::Persist::open(install::persist_root(root), std::move(key)), "open");
        (void)must(store.read_connector_noise(), "noise");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) {
            g_frames_per_store = std::max(1, std::atoi(argv[++i]));
        } else {
            die("usage: bench_installer [--frames N]");
        }
    }
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zvm-bench-installer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    const fs::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    // Keychain items, LaunchAgent and units of its own: on a Mac the installer uses the login
    // keychain, where the installation's items must stay untouched.
    ::setenv("ZVM_BUNDLE_ID_PREFIX", "com.zorvanmire.benchmark", 1);

    // 1. Participants against bare Connector starts, interleaved so that both see the same machine.
    std::vector<double> bare;
    bare.push_back(bare_connector_start());
    const double install_ms = run_installer({"install"});
    bare.push_back(bare_connector_start());
    const double add_ms = run_installer({"add-participants", std::to_string(kParticipants - 1)});
    for (int i = 2; i < kBareStarts; ++i) bare.push_back(bare_connector_start());
    std::sort(bare.begin(), bare.end());
    const double bare_ms = bare[bare.size() / 2];
    const double per_participant = (install_ms + add_ms) / kParticipants;
    std::printf("participants: install %.1f ms, add-participants %d %.1f ms, %.1f ms per participant\n",
                install_ms, kParticipants - 1, add_ms, per_participant);
    std::printf("participants: bare Connector start %.1f ms (median of %d); ratio %.2f (target <= 3)\n",
                bare_ms, kBareStarts, per_participant / bare_ms);

    // 2. Monitoring passes over running Connectors with full stores.
    const auto roots = must(install::list_participant_roots(), "list");
    prefill_stores(roots);
    must(install::monitor_pass(roots), "first pass");  // starts the Connectors stopped for the prefill
    const double pass_start = process_cpu_ms();
    for (int i = 0; i < kPasses; ++i) must(install::monitor_pass(roots), "pass");
    const double pass_cpu = (process_cpu_ms() - pass_start) / kPasses;
    install::vault_testing::reset_cache();
    const double open_start = process_cpu_ms();
    unseal_and_open_all(roots);  // the first after a cache reset pays the keychain, as a new pass would
    for (int i = 1; i < kPasses; ++i) unseal_and_open_all(roots);
    const double open_cpu = (process_cpu_ms() - open_start) / kPasses;
    std::printf(
        "monitor: one pass over %d running Connectors with %d frames each: %.2f ms CPU (target < 20)\n",
        kParticipants, g_frames_per_store, pass_cpu);
    std::printf(
        "monitor: manifests, unseals and store openings of one pass before the running check: %.2f ms CPU;"
        " ratio %.2f\n",
        open_cpu, pass_cpu / open_cpu);

    auto removed =
        zvm::os::run(zvm::os::Command{.program = (build_root() / "zvm-connector-installer").native(),
                                      .arguments = {"uninstall"},
                                      .input = std::nullopt,
                                      .standard_output = zvm::os::Output::discard});
    if (!removed || !removed->succeeded()) die("uninstall failed");
    fs::remove_all(home);
    return 0;
}
