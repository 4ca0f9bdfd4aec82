/*
 * Backs the store fixture with a store made on first use, a second handle on the same files, and
 * helpers to inspect them. Both handles use test_key(1), and their clocks read now_ through the
 * fixture, so changing now_ moves both. A reopened handle must therefore not be used after the
 * fixture is gone.
 */
#include "support/store.hpp"

#include "zvm_install/persist/segments.hpp"

namespace zvm::test {

namespace fs = std::filesystem;
using install::Key32;
using install::Persist;

Key32 test_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> raw{};
    // The sum wraps at 256: seed 250 gives 250 to 255, then 0 to 25.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed + i);
    return Key32(std::span<const std::uint8_t, 32>(raw));
}

std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    const std::string text = read_file_or_fail(path);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // A last line without a line feed still counts, while a final line feed adds no empty
        // line.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

StoreTest::StoreTest() : now_(utc_time(2026, 3, 9, 12)) {}

fs::path StoreTest::segment() const {
    // The date repeats the constructor's and does not follow a changed now_.
    return install::segment_dir(root()) / install::ltr_jsonl_file_name({2026, 3, 9}, 1);
}

Persist& StoreTest::store() {
    if (!store_) {
        auto identity = install::InstallIdentity::create("connector");
        EXPECT_TRUE(identity);
        auto created = Persist::create(root(), std::move(*identity), test_key(1));
        EXPECT_TRUE(created) << created.error();
        store_.emplace(std::move(*created));
        store_->set_clock([this] { return now_; });
    }
    return *store_;
}

// Calls store() first so that there are files to open.
Persist StoreTest::reopen() {
    (void)store();
    auto opened = Persist::open(root(), test_key(1));
    EXPECT_TRUE(opened) << opened.error();
    opened->set_clock([this] { return now_; });
    return std::move(*opened);
}

std::size_t StoreTest::frame_count() {
    auto frames = store().read_frames();
    EXPECT_TRUE(frames) << frames.error();
    return frames ? frames->size() : 0;
}

}  // namespace zvm::test
