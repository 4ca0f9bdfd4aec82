// A store's history written straight into its log with the store's own frame writer (the frame
// codec, the AAD and the cipher the log uses), as months of landings would have left it: frames
// spread over consecutive local days, each day's segments rolled over at 1 MiB. Appending them
// through the store would flush every line; this writes each segment once, so a million frames take
// seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/fileio.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/persist/events.hpp"
#include "zvm_install/persist/frames.hpp"
#include "zvm_install/persist/segments.hpp"

namespace zvm::bench {

using base::Result;

// The local day `days` after `date`.
inline install::LtrDate add_days(install::LtrDate date, int days) {
    using namespace std::chrono;
    const sys_days moved =
        sys_days(year_month_day(year(date.year), month(date.month), day(date.day))) + std::chrono::days(days);
    const year_month_day ymd(moved);
    return {static_cast<std::uint16_t>(static_cast<int>(ymd.year())),
            static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
            static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

// The history's end: the last frame's sequence and digest. Returned by write_history.
struct HistoryEnd {
    std::uint64_t frames = 0;
    std::string last_digest;
};

// Appends `count` frames after `end` to the log of the store at `persist_root` (founder id, key),
// evenly over `days` days from `first_day` on, each frame carrying the blob record `record(i)` for
// the i-th frame written (from 0). Returns the new end, or an error text.
inline Result<HistoryEnd> write_history(const std::filesystem::path& persist_root,
                                        std::string_view founder_id, const install::Key32& key,
                                        HistoryEnd end, std::uint64_t count, int days,
                                        install::LtrDate first_day,
                                        const std::function<install::BlobRecord(std::uint64_t)>& record) {
    using namespace install;
    const std::filesystem::path segments = segment_dir(persist_root);
    TRY(create_private_dirs(segments));
    std::string line;
    std::string text;
    const std::uint64_t per_day =
        (count + static_cast<std::uint64_t>(days) - 1) / static_cast<std::uint64_t>(days);
    LtrDate date = first_day;
    std::uint32_t counter = 1;
    const auto flush = [&]() -> Result<void> {
        if (text.empty()) return {};
        TRY(write_private(segments / ltr_jsonl_file_name(date, counter++), text));
        text.clear();
        return {};
    };
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i > 0 && i % per_day == 0) {
            TRY(flush());
            date = add_days(date, 1);
            counter = 1;
        }
        const SecretBytes payload = TRY(serialize_ltr_payload(record(i)));
        const std::uint64_t sequence = end.frames + 1;
        EncryptedPair sealed =
            TRY(encrypt(key, ltr_aad(founder_id, kLtrLogLabel, sequence, end.last_digest), payload.expose()));
        const LtrFrame frame{std::string(kLtrFrameSchema),
                             kLtrFrameVersion,
                             sequence,
                             end.last_digest,
                             std::move(sealed.nonce_b64),
                             std::move(sealed.ciphertext_b64)};
        line.clear();
        TRY(append_ltr_frame_json(frame, line));
        end.last_digest = sha256_hex(line);
        end.frames = sequence;
        text += line;
        text += '\n';
        if (text.size() >= kSegmentRollOverSize) TRY(flush());
    }
    TRY(flush());
    return end;
}

}  // namespace zvm::bench
