// zvm-peer's run: reach a Connector, shake hands as initiator (XX) under a participant id of our
// own and a fresh static key, send what the command asks for, and report it as key=value lines on
// standard output:
//
//   endpoint=HOST:PORT        responder=PARTICIPANT     participant=OURS     session_id=N
//   then per command:
//   feature   sent=feature feature_id= frames= payload_bytes= packets= elapsed_ms=
//   stream    sent=stream feature_id= blob_id= blob_class= sha256= files= listed_files= bytes=
//             segments= chunks= packets= elapsed_ms=
//             (the announcement is one data packet: files beyond what its list can hold are sent
//             but not listed, so the receiver writes them without a per-file check; the body digest
//             covers them all the same)
//   raw       sent=raw channel= bytes= packets=
//
// "responder=..." is flushed before the first data packet leaves, so a watcher can time the sending
// from it. Errors go to standard error as "zvm-peer: " and the text; the exit status is then 1.
//
// With --to ROOT, the responder must name ROOT's participant (the install id its folder is named
// by) in the handshake and prove the static key its Connector published in ROOT
// (peer-static-key.json, which only this user can write): an endpoint record left by a Connector
// that has stopped may name a port that another Connector, or another user's program, holds now.
// Otherwise nothing is sent (a responder proving another key does not even get our last handshake
// message) and nothing is printed on standard output; the error is responder_not_participant with
// the participant the responder named. A root without the key record is refused with the reader's
// error. With --to HOST:PORT any responder is taken.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zvm::peer {

// "responder {participant id} is not the participant of {ROOT as given}".
[[nodiscard]] std::string responder_not_participant(std::string_view responder, std::string_view root);

// Runs the arguments after the program name; returns the exit status.
int run(std::span<const std::string_view> args);

}  // namespace zvm::peer
