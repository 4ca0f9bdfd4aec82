// The fixture of the installer's end-to-end tests: the real zvm-connector-installer under a
// temporary HOME, with a look at the participants and Connectors it made. When a test ends, what it
// left running on its install roots is stopped, through `uninstall` (which stops Connectors by
// install root) and then by the pids found for those roots, never by program name.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace zvm::test {

class InstallerTest : public testing::Test {
protected:
    ~InstallerTest() override;

    // The installer of the build.
    [[nodiscard]] static std::filesystem::path installer();
    // Runs `program` (the installer unless named) with the arguments.
    static ProgramOutput run(const std::vector<std::string>& args,
                             const std::filesystem::path& program = installer());
    // "zvm-connector-installer: MESSAGE\n", the line of a failed request on standard error.
    [[nodiscard]] static std::string error_line(std::string_view message);
    // The install roots under HOME, in name order (none when they cannot be listed).
    [[nodiscard]] static std::vector<std::filesystem::path> roots();
    // This user's Connectors of the install root.
    [[nodiscard]] static std::vector<pid_t> connectors_of(const std::filesystem::path& root);
    // Whether every one of the processes has ended.
    [[nodiscard]] static bool has_ended(const std::vector<pid_t>& pids);

    // HOME/Library/Application Support/Zorvanmire and its participants folder.
    [[nodiscard]] std::filesystem::path product() const;
    [[nodiscard]] std::filesystem::path participants() const;

    ScopedHome home_;
};

}  // namespace zvm::test
