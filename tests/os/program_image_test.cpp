// ProgramImage: what is read once is what is hashed, copied and started, whatever happens to the
// program's path or file afterwards; what is not a plain program file is refused without waiting.
#include "os/program_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "os/process.hpp"
#include "os/process_stop.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in started from an image, stopped when the test ends.
class Started {
public:
    explicit Started(DetachedChild child) : child_(std::move(child)) {}
    ~Started() {
        const std::vector<pid_t> pids{child_.pid};
        (void)terminate_and_wait(pids, 2s);
        reap_detached_children();
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    [[nodiscard]] pid_t pid() const { return child_.pid; }
    void close_input() { child_.input.reset(); }

private:
    DetachedChild child_;
};

TEST(ProgramImage, HoldsTheBytesReadOnceWhateverHappensToTheFileAfterwards) {
    test::TempDir dir;
    const fs::path program = test::install_standin(dir.path());
    const std::string original = test::read_file_or_fail(program);
    const auto image = ProgramImage::load(program);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->size(), original.size());
    EXPECT_EQ(base::hex_encode(image->sha256()), base::sha256_hex(original));

    // Changed in place, then another program renamed over it.
    {
        std::FILE* f = std::fopen(program.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\nexit 3\n", f);
        std::fclose(f);
    }
    const fs::path other = dir / "other";
    test::write_file_or_fail(other, "#!/bin/sh\nexit 4\n");
    ::chmod(other.c_str(), 0755);
    fs::rename(other, program);

    const fs::path pid_file = dir / "pid";
    const fs::path stdin_copy = dir / "stdin";
    test::ScopedEnv pid_env("ZVM_STANDIN_PID_FILE", pid_file.string());
    test::ScopedEnv copy_env("ZVM_STANDIN_STDIN_COPY", stdin_copy.string());
    auto child = start_detached(*image, program.string(), {"--root", "/nowhere"});
    ASSERT_TRUE(child) << child.error().text();
    Started started(std::move(*child));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 10s));
    EXPECT_EQ(test::read_file_or_fail(pid_file), std::to_string(started.pid()));
    started.close_input();
    EXPECT_TRUE(test::eventually([&] { return fs::exists(stdin_copy); }, 10s));

    const fs::path copy = dir / "copy";
    ASSERT_TRUE(image->copy_to(copy, 0751));
    EXPECT_EQ(test::read_file_or_fail(copy), original);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(ProgramImage, ThePrivateCopyGoesWithTheImage) {
    test::TempDir dir;
    std::string exec_path;
    {
        const auto image = ProgramImage::load(test::install_standin(dir.path()));
        ASSERT_TRUE(image) << image.error();
        exec_path = image->exec_path();
        EXPECT_TRUE(fs::exists(exec_path));
    }
    // On Linux the image is a memory file reached through this process's descriptor table, whose
    // number may be reused at once; elsewhere it is a file, gone with its folder.
    if (!exec_path.starts_with("/proc/")) {
        EXPECT_FALSE(fs::exists(exec_path));
        EXPECT_FALSE(fs::exists(fs::path(exec_path).parent_path()));
    }
}

TEST(ProgramImage, RefusesWhatIsNotAPlainProgramFile) {
    test::TempDir dir;
    const fs::path program = test::install_standin(dir.path());
    fs::create_symlink(program, dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0700), 0);
    {
        std::FILE* f = std::fopen((dir / "huge").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        fs::resize_file(dir / "huge", kMaxProgramBytes + 1);
    }
    struct Case {
        const char* name;
        std::string error;
    };
    const Case cases[] = {
        {"link", "Too many levels of symbolic links"},
        {"folder", "not a regular file"},
        {"fifo", "not a regular file"},
        {"missing", "No such file or directory"},
        {"huge", "file is larger than 536870912 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = ProgramImage::load(dir / c.name);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error(), c.error);
    }
}

}  // namespace
}  // namespace zvm::os
