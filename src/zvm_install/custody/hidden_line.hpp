// One line typed on the terminal of standard input with echo switched off: the answer to a prompt
// for something secret (the long-term phrase, a credential).
#pragma once

#include <expected>
#include <string_view>

#include "base/secret.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

enum class HiddenLineError {
    not_a_terminal,  // standard input is not a terminal, or its settings cannot be changed
    unreadable,      // the prompt cannot be written, or reading the line fails
};

// Writes `prompt` (no line feed added) to standard error, switches echo off on standard input,
// reads one line a byte at a time (up to and including its line feed, or to the end of input, so
// that nothing after it is taken from standard input), puts the terminal's settings back and writes
// a line feed to standard error. The settings are put back on every path that changed them, also
// when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process meanwhile (where those signals have their
// default action). Blocks until the line ends; not for concurrent use with another reader of
// standard input. Returns the line as typed, line feed included; every other copy is wiped.
[[nodiscard]] std::expected<SecretString, HiddenLineError> read_hidden_line(std::string_view prompt);

}  // namespace zvm::install
