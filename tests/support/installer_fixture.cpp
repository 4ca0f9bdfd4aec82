/*
 * Runs the built installer as a child process and looks at what it left on disk and in the process
 * table. Cleanup goes from the install roots to the pids of their Connectors. Both lookups turn a
 * failure into an empty list, so a failed lookup looks the same as nothing found.
 */
#include "support/installer_fixture.hpp"

#include <algorithm>
#include <chrono>

#include "os/process_list.hpp"
#include "os/process_stop.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::test {

namespace fs = std::filesystem;

InstallerTest::~InstallerTest() {
    // The pids are collected before uninstall runs, because afterwards a root may no longer be
    // listed and a Connector that survived could not be traced from it.
    std::vector<pid_t> left;
    for (const fs::path& root : roots()) {
        const auto pids = connectors_of(root);
        left.insert(left.end(), pids.begin(), pids.end());
    }
    (void)run({"uninstall"});
    (void)os::terminate_and_wait(left, std::chrono::seconds(2));
}

fs::path InstallerTest::installer() {
    return fs::path(ZVM_BUILD_ROOT) / "zvm-connector-installer";
}

ProgramOutput InstallerTest::run(const std::vector<std::string>& args, const fs::path& program) {
    return run_program(program, args);
}

std::string InstallerTest::error_line(std::string_view message) {
    return "zvm-connector-installer: " + std::string(message) + "\n";
}

std::vector<fs::path> InstallerTest::roots() {
    return install::list_participant_roots().value_or(std::vector<fs::path>{});
}

std::vector<pid_t> InstallerTest::connectors_of(const fs::path& root) {
    const std::vector<std::string> args{"--root", root.string()};
    return os::find_processes("zvm-connector", args).value_or(std::vector<pid_t>{});
}

bool InstallerTest::has_ended(const std::vector<pid_t>& pids) {
    // An empty list counts as ended.
    return std::all_of(pids.begin(), pids.end(), os::process_has_ended);
}

fs::path InstallerTest::product() const {
    return home_.path() / "Library/Application Support/Zorvanmire";
}

fs::path InstallerTest::participants() const {
    return product() / "test/participants";
}

}  // namespace zvm::test
