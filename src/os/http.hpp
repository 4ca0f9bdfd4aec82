// HTTPS requests through libcurl, one request per call.
//
// Only HTTPS is spoken, also when following a redirect, and the server's certificate chain and host
// name are always verified. When the environment variable CURL_CA_BUNDLE is set and not empty, it
// names the PEM file of the certificate authorities to trust instead of the system's, as it does for
// the curl program. A connection must be made within `connect_timeout`, and a transfer that moves
// fewer than `low_speed_bytes` per second for `low_speed_time` is given up, so a server that stops
// answering cannot hang the caller. A request with a `deadline` is given up once it has taken that
// long in all (connecting included), so a server that sends just fast enough cannot hold the caller
// for longer either.
//
// Header values may be credentials: they are held in SecretString, and libcurl's copy of the header
// list is wiped before it is released. (libcurl also formats the request into buffers of its own,
// which it frees without wiping; that copy is beyond reach.) Response bodies are held in wiping
// buffers for the same reason: an API answer may carry passwords.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace zvm::os::http {

enum class Method { get, put, post };

// Whether a 3xx answer with a Location is followed (at most five times, HTTPS only) or returned.
// Requests that carry credentials should not follow: the headers would go to the new address.
enum class Redirects { refuse, follow };

// Whether the transfer shows its progress on standard error. `when_terminal` shows a progress line
// only while standard error is a terminal, so files and pipes receive nothing.
enum class Progress { none, when_terminal };

// Takes the body of a 2xx answer piece by piece as it arrives, in place of Response::body, so a
// large download never sits in memory and the receiver can refuse it early. The bodies of other
// answers (failures, redirects not followed) never reach it. Either call may refuse with an error
// text: the transfer stops at once and `send` fails with exactly that text.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Once, before the first piece: the length the server announced, when it announced one.
    [[nodiscard]] virtual base::Result<void> begin(std::optional<std::uint64_t> announced_length) = 0;
    [[nodiscard]] virtual base::Result<void> write(std::span<const std::uint8_t> piece) = 0;
};

struct Header {
    std::string name;
    base::SecretString value;
};

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    // The body of a PUT or POST (sent with its length); must outlive the call.
    std::span<const std::uint8_t> body;
    Redirects redirects = Redirects::refuse;
    Progress progress = Progress::none;
    // Where a 2xx body goes instead of Response::body; must outlive the call.
    BodySink* sink = nullptr;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::seconds low_speed_time{60};
    long low_speed_bytes = 1;
    // The longest the whole request may take, and the text `send` fails with when it passes.
    std::optional<std::chrono::milliseconds> deadline;
    std::string deadline_passed;
};

struct Response {
    long status = 0;
    base::SecretBytes body;
};

// "URL: status code N", the description of an answer with a status of 400 or above.
[[nodiscard]] std::string status_failure(std::string_view url, long status);

// How libcurl is told to speak HTTPS only. libcurl 7.85.0 added the protocol options that take
// names (CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR) and deprecated the bit masks
// (CURLOPT_PROTOCOLS, CURLOPT_REDIR_PROTOCOLS); an older library refuses the names as unknown
// options. Either way only HTTPS is allowed, for the request and for every redirect.
enum class ProtocolOptions { names, bit_masks };

// The options for a libcurl of version `version_num` (0xMMmmpp, as curl_version_info reports it):
// names from 7.85.0 on, bit masks before.
[[nodiscard]] ProtocolOptions protocol_options_for(unsigned int version_num) noexcept;

// The options for the libcurl this process runs with, asked once. The header's version does not
// decide: on macOS the header is the SDK's and the library the running system's (macOS 11 ships
// 7.64.1).
[[nodiscard]] ProtocolOptions running_protocol_options();

// Sends the request and reads the whole answer. An answer with a status below 400 is a Response
// (2xx, and 1xx or 3xx that were not followed); one of 400 or above is a failed request.
// Errors: the text with which the request's sink refused the body; status_failure(url, status) for a status
// of 400 or above (the URL as requested); the client's description of a failed transfer ("Failed to connect
// to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", "SSL certificate problem: unable to get local
// issuer certificate", "Protocol \"http\" not supported or disabled in libcurl", "Operation too slow. ...",
// ...).
// Also request.deadline_passed, when the request took its whole deadline.
[[nodiscard]] base::Result<Response> send(const Request& request);

// The same with the given protocol options instead of the running library's (a library that has
// both kinds can be made to use either). Errors: as send; the client's text for an option the
// library does not know ("An unknown option was passed in to libcurl").
[[nodiscard]] base::Result<Response> send(const Request& request, ProtocolOptions protocols);

}  // namespace zvm::os::http
