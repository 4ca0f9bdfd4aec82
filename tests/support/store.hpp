// Test fixtures for long-term stores: fixed keys, and a fresh store on real files in a temporary
// folder, with the clock fixed at noon UTC so segment names are known.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::test {

// A key whose bytes are seed, seed+1, ..., seed+31.
install::Key32 test_key(std::uint8_t seed);

// The lines of a file, without their line feeds.
std::vector<std::string> file_lines(const std::filesystem::path& path);

class StoreTest : public testing::Test {
protected:
    StoreTest();

    // install root/persist, with the blobs folder beside it.
    [[nodiscard]] std::filesystem::path install_root() const { return dir_ / "install"; }
    [[nodiscard]] std::filesystem::path root() const { return install_root() / "persist"; }
    // The segment appends go to at the fixture's clock.
    [[nodiscard]] std::filesystem::path segment() const;

    // The fixture's store (created on first use) and a second handle opened on the same files.
    install::Persist& store();
    install::Persist reopen();
    [[nodiscard]] std::size_t frame_count();

    TempDir dir_;
    ScopedTimeZone zone_{"UTC0"};
    std::chrono::system_clock::time_point now_;
    std::optional<install::Persist> store_;
};

}  // namespace zvm::test
