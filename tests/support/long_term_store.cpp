/*
 * Builds a store on disk through the product's calls and replaces the phrase dialog with a script
 * that leaves a trace. The script and phrase_dialog_calls share the calls file: one appends a line
 * a run, the other counts line feeds. The script takes effect once its folder is on PATH, which
 * the caller arranges.
 */
#include "support/long_term_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/persist/long_term.hpp"
#include "zvm_install/persist/long_term_admin.hpp"

namespace zvm::test {

namespace fs = std::filesystem;

void make_long_term_store(const fs::path& root,
                          const std::vector<std::pair<std::string, std::string>>& secrets,
                          std::string_view phrase) {
    fs::create_directories(root.parent_path());
    auto created = install::long_term::create(root, phrase);
    // A failed ASSERT returns from this function only, so the calling test runs on unless it
    // checks for a fatal failure.
    ASSERT_TRUE(created) << created.error();
    auto store = install::long_term::open(root, phrase);
    ASSERT_TRUE(store) << store.error();
    for (const auto& [label, value] : secrets) {
        auto put = install::long_term::put_secret(*store, label, base::SecretString(value));
        ASSERT_TRUE(put) << put.error();
    }
}

void fake_phrase_dialog(const fs::path& bin, const fs::path& calls, std::string_view answer) {
    fs::create_directories(bin);
    // The answer becomes part of printf's format inside single quotes, so it must hold no quote,
    // percent sign or backslash.
    write_script(bin, "osascript",
                 "echo called >> '" + calls.string() +
                     "'\nprintf 'button returned:OK, text returned:" + std::string(answer) + "\\n'");
}

int phrase_dialog_calls(const fs::path& calls) {
    if (!fs::exists(calls)) return 0;
    const std::string text = read_file_or_fail(calls);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

fs::path founder_long_term_root(const fs::path& home) {
    return home / "Library/Application Support/Zorvanmire/foundation-install-info/founder-long-term";
}

}  // namespace zvm::test
