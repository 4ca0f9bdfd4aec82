// The Connector's start-up: command line, install root, key hand-over, store (its log verified once),
// identity, transport, endpoint record, start lines; then the serving loop.
//
//   zvm-connector [--root PATH]
//
// Without arguments the first participant install root (in creation order) is served. Once its keys
// are read the Connector takes its store's lock (store_lock.hpp) and holds it for its life; a second
// Connector on the same store ends there, before it binds a socket or writes an endpoint record. The root is
// used exactly as given or listed, never canonicalised. Any failure is printed as
// "zvm-connector: TEXT" on standard error and ends the process with status 1. After a successful
// start the process serves until it is terminated from outside.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zvm::connector {

inline constexpr std::string_view kUsage = "usage: zvm-connector [--root PATH]";
inline constexpr std::string_view kRootOption = "--root";
inline constexpr std::string_view kNotReady = "install root is not a ready connector";
// The address the transport binds: loopback, a port the system chooses.
inline constexpr std::string_view kBindAddress = "127.0.0.1:0";
// The socket's receive buffer. Messages are handled one at a time, and the UDP socket holds what
// arrives meanwhile: a few milliseconds of a full-rate stream take about a megabyte, and a
// default buffer (about 200 KB on Linux) drops the rest, and with a lost chunk the whole stream.
inline constexpr std::size_t kReceiveBufferBytes = 4 << 20;
// The datagrams that may wait in memory for the serving loop (ReceiveThread): a burst of streams
// from many peers at once, 80 MiB of chunks, waits there instead of overflowing the socket's
// buffer. At most about 100 MiB of datagram buffers, freed again once the queue has drained.
inline constexpr std::size_t kReceiveQueueDatagrams = 65536;

// The start lines, printed once the endpoint record exists.
inline constexpr std::string_view kStartedLine = "started=connector";
inline constexpr std::string_view kTransportLine = "transport=udp";
inline constexpr std::string_view kRootKey = "root";
inline constexpr std::string_view kEndpointKey = "endpoint";

// Runs the Connector on the arguments after the program name. Returns 1 after a start-up failure;
// never returns after a successful start.
int run(std::span<const std::string_view> args);

}  // namespace zvm::connector
