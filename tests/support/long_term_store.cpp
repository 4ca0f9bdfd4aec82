#include "support/long_term_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"
#include "zvm_install/custody/phrase.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::test {

namespace fs = std::filesystem;

void make_long_term_store(const fs::path& root,
                          const std::vector<std::pair<std::string, std::string>>& secrets,
                          std::string_view phrase) {
    const std::string kdf =
        R"({"schema":"zvm.founder-long-term.kdf.v1","algorithm":"argon2id","salt_b64":"enZtc2FsdHp2bXNhbHQxNg==",)"
        R"("m_kib":65536,"t":3,"p":1})";
    fs::create_directories(root);
    write_file_or_fail(root / install::names::kKdf, kdf);
    auto record = install::KdfRecord::parse(kdf);
    ASSERT_TRUE(record) << record.error();
    auto salt = install::parse_kdf(*record);
    ASSERT_TRUE(salt) << salt.error();
    auto key = install::derive_long_term_key(phrase, *salt);
    ASSERT_TRUE(key) << key.error();
    auto identity = install::InstallIdentity::create("founder");
    ASSERT_TRUE(identity) << identity.error();
    auto store =
        install::Persist::create(root / install::names::kPersist, std::move(*identity), std::move(*key));
    ASSERT_TRUE(store) << store.error();
    for (const auto& [label, value] : secrets) {
        install::SecretEvent event;
        event.label = label;
        event.value = base::SecretString(value);
        auto appended = store->append_ltr_payload(event);
        ASSERT_TRUE(appended) << appended.error();
    }
    auto rebuilt = store->rebuild_lmdb();  // as every writer of a secret does
    ASSERT_TRUE(rebuilt) << rebuilt.error();
}

void fake_phrase_dialog(const fs::path& bin, const fs::path& calls, std::string_view answer) {
    fs::create_directories(bin);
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
