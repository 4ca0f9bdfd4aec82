// The key hand-over: how the installer gives a Connector its two keys, on the Connector's standard
// input. Two lines of 64 hexadecimal digits each, written in lower case and ended by a line feed:
//
//   line 1   the participant's Noise static private key (32 bytes)
//   line 2   the participant's wrap key, the store key of its persist store (32 bytes)
//
// The reader splits at line feeds, trims white space around each line (so a carriage return before
// the line feed goes too), accepts either letter case and ignores anything after the second line.
// It stops reading at the second line feed, so a writer that keeps the pipe open does not block it.
// Everything read passes through wiped buffers only.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

inline constexpr std::string_view kNoiseKeyMissing = "noise key missing on stdin";
inline constexpr std::string_view kWrapKeyMissing = "wrap key missing on stdin";
inline constexpr std::string_view kNoiseKeyLength = "noise key must be 32 bytes";
inline constexpr std::string_view kWrapKeyLength = "wrap key must be 32 bytes";

struct HandoverKeys {
    Key32 noise_key;
    Key32 wrap_key;
};

// The two lines the writer sends.
[[nodiscard]] SecretString key_handover_text(const Key32& noise_key, const Key32& wrap_key);

// Reads the hand-over from `fd`. Checks, in this order: kNoiseKeyMissing (input ends before line 1),
// kWrapKeyMissing (input ends before line 2), the read error's text, the hexadecimal decoder's text
// for line 1 and then for line 2, kNoiseKeyLength, kWrapKeyLength (both lines are decoded before
// either length is checked). A read error ends reading with its text.
[[nodiscard]] Result<HandoverKeys> read_key_handover(int fd);

// read_key_handover on standard input.
[[nodiscard]] Result<HandoverKeys> read_keys_from_stdin();

}  // namespace zvm::install
