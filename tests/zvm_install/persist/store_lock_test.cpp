/*
 * Checks that the lock on a store folder admits one holder at a time, ends with the object that
 * holds it, and is refused when a link, a folder or a fifo stands at its name. Each test works in
 * fresh temporary folders and compares what take returns with what store_lock_held reports.
 */
#include "zvm_install/persist/store_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

TEST(StoreLock, OneHolderAtATimeAndTheLockGoesWithItsHolder) {
    test::TempDir persist;
    EXPECT_FALSE(store_lock_held(persist.path()));  // no lock file yet
    {
        // Destroying this object at the closing brace releases the lock, so the checks after the
        // block depend on its scope.
        auto held = StoreLock::take(persist.path());
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(test::mode_of(persist / "connector.lock"), 0600u);
        EXPECT_TRUE(store_lock_held(persist.path()));
        // This second take comes from the same process, so the lock must also exclude holders
        // within one process, which POSIX fcntl record locks would not do.
        const auto second = StoreLock::take(persist.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "store is in use by another Connector");
        // Asking does not take it: the holder still holds it alone.
        EXPECT_TRUE(store_lock_held(persist.path()));
    }
    EXPECT_FALSE(store_lock_held(persist.path()));
    EXPECT_TRUE(StoreLock::take(persist.path()));
}

TEST(StoreLock, APlantedEntryIsNeverUsedAsTheLock) {
    test::TempDir dir;
    test::write_file_or_fail(dir / "elsewhere", "keep");
    // 0644 differs from the 0600 a lock file gets, so a mode change made through the link would
    // show at the end.
    ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0644), 0);
    struct Case {
        const char* name;
        void (*plant)(const fs::path& lock, const fs::path& elsewhere);
        std::string error;
    };
    const Case cases[] = {
        {"link", [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); },
         "Too many levels of symbolic links"},
        {"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, "Is a directory"},
        {"fifo", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir persist;
        c.plant(persist / "connector.lock", dir / "elsewhere");
        const auto taken = StoreLock::take(persist.path());
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), c.error);
        // A planted entry reads as not held, although take fails on it.
        EXPECT_FALSE(store_lock_held(persist.path()));
    }
    EXPECT_EQ(test::read_file_or_fail(dir / "elsewhere"), "keep");
    EXPECT_EQ(test::mode_of(dir / "elsewhere"), 0644u);
}

}  // namespace
}  // namespace zvm::install
