// The HTTPS client against a real HTTPS server on 127.0.0.1 (tests/support/fake_cdn.py) whose
// certificate comes from a test authority trusted only through CURL_CA_BUNDLE.
#include "os/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/os_error.hpp"
#include "base/sha256.hpp"
#include "support/environment.hpp"
#include "support/fake_cdn.hpp"

namespace zvm::os::http {
namespace {

using namespace std::chrono_literals;

// Copies the text, so the string stays valid after the response is gone.
std::string body_of(const Response& response) {
    return std::string(response.body.expose_text());
}

// A success becomes "status 200" or the like, so a request that should have failed shows up as a
// readable mismatch and error() is not called on a result that holds a response.
std::string error_of(const base::Result<Response>& result) {
    return result ? "status " + std::to_string(result->status) : result.error();
}

// Sets nothing but the URL. Tests that need redirects, progress or a time limit change those
// fields on the returned request.
Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// GoogleTest builds a new fixture object for each test, so files, scripted answers and recorded
// requests do not carry over from one test to the next.
class Http : public testing::Test {
protected:
    // The path is appended as it stands and must begin with a slash. The host decides which name
    // the certificate is checked against.
    std::string url(std::string_view path, std::string_view host = "localhost") const {
        return "https://" + cdn_.host(host) + std::string(path);
    }

    test::FakeCdn cdn_;
};

TEST_F(Http, GetReadsTheWholeBodyOverVerifiedTls) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, out of step with blocks of a power-of-two size, so a
    // block lost, doubled or swapped changes the hash. The first values are 0, 131 and 11, the
    // last being 262 less 251.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    cdn_.put_site_file("big.bin", big);
    cdn_.put_site_file("empty.txt", "");

    auto response = send(get(url("/big.bin")));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    // Comparing hashes keeps a failure message short where the bodies themselves would print
    // megabytes.
    EXPECT_EQ(base::sha256_hex(response->body.expose()), base::sha256_hex(big));

    response = send(get(url("/empty.txt")));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(body_of(*response), "");
}

TEST_F(Http, AStatusOf400OrAboveIsAFailedRequestNamingTheUrl) {
    cdn_.set_scenario({{"responses", {{"/teapot", {{"status", 418}}}, {"/broken", {{"status", 500}}}}}});
    // No file and no scripted answer exist for this path, so the 404 is the server's own; the next
    // two statuses come from the scenario.
    EXPECT_EQ(error_of(send(get(url("/missing.json")))), url("/missing.json") + ": status code 404");
    EXPECT_EQ(error_of(send(get(url("/teapot")))), url("/teapot") + ": status code 418");
    EXPECT_EQ(error_of(send(get(url("/broken")))), url("/broken") + ": status code 500");
    EXPECT_EQ(status_failure("https://x/y", 404), "https://x/y: status code 404");
}

TEST_F(Http, CertificatesAreAlwaysVerified) {
    cdn_.put_site_file("a.txt", "a");
    // The test authority is not among the system's: without CURL_CA_BUNDLE the server is not trusted.
    {
        // The change must end with this block, because the requests at the end of the test rely on
        // the bundle again. The variable has to be read at each send for these steps to differ
        // within one process.
        test::ScopedEnvironment environment;
        environment.unset("CURL_CA_BUNDLE");
        // The wording comes from libcurl and its TLS library, so a change of either can alter the
        // expected text.
        EXPECT_EQ(error_of(send(get(url("/a.txt")))),
                  "SSL certificate problem: unable to get local issuer certificate");
    }
    // A name the certificate does not carry.
    EXPECT_EQ(error_of(send(get(url("/a.txt", "elsewhere.localhost")))),
              "SSL: no alternative certificate subject name matches target host name 'elsewhere.localhost'");
    // An empty CURL_CA_BUNDLE counts as unset.
    {
        test::ScopedEnvironment environment;
        environment.set("CURL_CA_BUNDLE", "");
        EXPECT_EQ(error_of(send(get(url("/a.txt")))),
                  "SSL certificate problem: unable to get local issuer certificate");
    }
    // The certificate's own names and address are trusted through the bundle.
    for (std::string_view host : {"localhost", "127.0.0.1", "storage.localhost", "ny.storage.localhost"}) {
        auto response = send(get(url("/a.txt", host)));
        ASSERT_TRUE(response) << host << ": " << response.error();
        EXPECT_EQ(body_of(*response), "a");
    }
}

TEST(HttpProtocolOptions, NamesFromLibcurl7_85_0OnBitMasksBefore) {
    // libcurl packs its version as one byte each for major, minor and patch: 0x075500 is 7.85.0,
    // since 0x55 is 85. The entry 0x0754ff is the highest value below that boundary.
    const struct {
        unsigned int version;
        ProtocolOptions expected;
    } cases[] = {
        {0x000000, ProtocolOptions::bit_masks}, {0x074001, ProtocolOptions::bit_masks},  // 7.64.1: macOS 11
        {0x0754ff, ProtocolOptions::bit_masks}, {0x075500, ProtocolOptions::names},
        {0x075801, ProtocolOptions::names},     {0x080b00, ProtocolOptions::names},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protocol_options_for(c.version), c.expected) << std::hex << c.version;
    }
    // Asked of the library itself, not of the header the build saw.
    EXPECT_EQ(running_protocol_options(),
              protocol_options_for(curl_version_info(CURLVERSION_NOW)->version_num));
}

TEST_F(Http, OnlyHttpsIsSpokenAlsoWhenFollowingRedirects) {
    // The library here knows both kinds of protocol options: each must give the same answers.
    ASSERT_EQ(running_protocol_options(), ProtocolOptions::names)
        << curl_version_info(CURLVERSION_NOW)->version;
    cdn_.put_site_file("target.txt", "arrived");
    const std::string plain = "http://127.0.0.1:" + std::to_string(cdn_.http_port()) + "/target.txt";
    cdn_.set_scenario({{"responses",
                        {{"/to-http", {{"status", 302}, {"headers", {{"Location", plain}}}}},
                         {"/to-https", {{"status", 301}, {"headers", {{"Location", url("/target.txt")}}}}},
                         {"/loop", {{"status", 302}, {"headers", {{"Location", url("/loop")}}}}}}}});

    for (const ProtocolOptions protocols : {ProtocolOptions::names, ProtocolOptions::bit_masks}) {
        SCOPED_TRACE(protocols == ProtocolOptions::names ? "names" : "bit masks");
        // This covers the protocol of the first address. The redirect to plain HTTP further down
        // covers the protocols allowed while following, which libcurl limits by a separate option.
        EXPECT_EQ(error_of(send(get(plain), protocols)),
                  "Protocol \"http\" not supported or disabled in libcurl");

        Request request = get(url("/to-https"));
        request.redirects = Redirects::follow;
        auto followed = send(request, protocols);
        ASSERT_TRUE(followed) << followed.error();
        EXPECT_EQ(body_of(*followed), "arrived");

        // The request is reused and still follows redirects; only its address changes.
        request.url = url("/to-http");
        EXPECT_EQ(error_of(send(request, protocols)),
                  "Protocol \"http\" not supported or disabled in libcurl");

        request.url = url("/loop");
        // The address redirects to itself, so only the limit of five ends the request.
        EXPECT_EQ(error_of(send(request, protocols)), "Maximum (5) redirects followed");

        // Not following, the redirect itself is the answer.
        request = get(url("/to-https"));
        auto answer = send(request, protocols);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 301);
        const auto requests = cdn_.take_requests();
        ASSERT_FALSE(requests.empty());
        // The request that did not follow was the last one sent in this pass. Had it followed, the
        // last line on record would be for /target.txt.
        EXPECT_EQ(requests.back().line(), "GET " + cdn_.host() + " /to-https");
        // Nothing ever reached the plain listener.
        const std::string plain_host = "127.0.0.1:" + std::to_string(cdn_.http_port());
        for (const auto& seen : requests) EXPECT_NE(seen.host, plain_host) << seen.line();
    }
}

TEST_F(Http, ADeadServerCannotHangTheCaller) {
    cdn_.set_scenario({{"responses", {{"/stall", {{"stall", 30}}}}}});
    Request request = get(url("/stall"));
    // Shortens the time a transfer may stay below the speed limit, so the stalled answer is given
    // up after about a second.
    request.low_speed_time = 1s;
    // A steady clock is not moved by changes to the system time, so the measured span is real
    // waiting time.
    const auto start = std::chrono::steady_clock::now();
    const std::string error = error_of(send(request));
    EXPECT_TRUE(
        starts_with(error, "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"))
        << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // Nobody listening: the connection is refused at once.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for any free one; getsockname reads back which it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    ::close(probe);  // bound, never listening, now closed: nothing answers on that port
    const std::string refused = error_of(send(get("https://127.0.0.1:" + std::to_string(port) + "/")));
    // Only the start is compared, since the rest of libcurl's message can vary, for instance with
    // the elapsed time.
    EXPECT_TRUE(starts_with(refused, "Failed to connect to 127.0.0.1 port " + std::to_string(port)))
        << refused;
}

TEST_F(Http, PutAndPostSendExactlyTheirHeadersAndBody) {
    // The body is large enough for libcurl to ask for "Expect: 100-continue" by itself, which
    // gives the check for an absent Expect header its meaning.
    const std::string body(2 * 1024 * 1024 + 5, 'z');
    Request put;
    put.method = Method::put;
    put.url = url("/zone/dir/file.bin", "storage.localhost");
    put.headers.push_back({"AccessKey", base::SecretString("storage-password")});
    put.headers.push_back({"Content-Type", base::SecretString("application/zip")});
    // The request holds a view and not a copy, so body must stay alive and unchanged until send
    // returns.
    put.body = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto stored = send(put);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->status, 201);
    EXPECT_EQ(test::read_file_or_fail(cdn_.storage() / "zone" / "dir" / "file.bin"), body);

    Request post;
    post.method = Method::post;
    post.url = url("/pullzone/7/purgeCache");
    post.headers.push_back({"AccessKey", base::SecretString("api-key")});
    post.headers.push_back({"Accept", base::SecretString("application/json")});
    auto purged = send(post);
    ASSERT_TRUE(purged) << purged.error();
    EXPECT_EQ(purged->status, 204);

    const auto requests = cdn_.take_requests();
    // Stops the test on a wrong count, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].line(), "PUT " + cdn_.host("storage.localhost") + " /zone/dir/file.bin");
    EXPECT_EQ(requests[0].header("AccessKey"), "storage-password");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/zip");
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(requests[0].header("Expect"), "(absent)");
    EXPECT_EQ(requests[0].body_sha256, base::sha256_hex(body));

    EXPECT_EQ(requests[1].line(), "POST " + cdn_.host() + " /pullzone/7/purgeCache");
    EXPECT_EQ(requests[1].header("AccessKey"), "api-key");
    EXPECT_EQ(requests[1].header("Accept"), "application/json");
    // libcurl adds a form content type to a POST by default. The "(absent)" shows that only the
    // headers asked for were sent.
    EXPECT_EQ(requests[1].header("Content-Type"), "(absent)");
    // An empty POST still states its length, so the server need not guess whether a body follows.
    EXPECT_EQ(requests[1].header("Content-Length"), "0");
    EXPECT_EQ(requests[1].body_size, 0u);
}

// Standard error swapped for another descriptor for the life of the object.
class StandardErrorTo {
public:
    // The member is initialised before the body runs, so the old standard error is duplicated
    // before dup2 replaces it. The descriptor passed in stays the caller's to close.
    explicit StandardErrorTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    // Puts the old descriptor back first and then closes the spare. This also runs when a failed
    // ASSERT leaves the block early, so later failures still reach the real standard error.
    ~StandardErrorTo() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor twice.
    StandardErrorTo(const StandardErrorTo&) = delete;
    StandardErrorTo& operator=(const StandardErrorTo&) = delete;

private:
    int saved_;
};

// Reads until nothing arrives for 200 milliseconds, or until the other end is closed or an error
// occurs. It does not depend on end of file, because the tests keep the writing end open while
// they read.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 200) > 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST_F(Http, ProgressGoesToStandardErrorOnlyWhenItIsATerminal) {
    cdn_.put_site_file("archive.zip", std::string(4 * 1024 * 1024, 'a'));
    Request request = get(url("/archive.zip"));
    request.progress = Progress::when_terminal;

    // A pipe is not a terminal: nothing is written.
    int pipe_fds[2];
    ASSERT_TRUE(zvm::base::make_close_on_exec_pipe(pipe_fds));
    // Nobody reads the pipe while send runs, so a blocking write to a full pipe would hang the
    // test instead of failing it.
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
    {
        StandardErrorTo redirect(pipe_fds[1]);
        ASSERT_TRUE(send(request));
    }
    EXPECT_EQ(drain(pipe_fds[0]), "");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    // A pseudo-terminal is one: a progress line that ends at 100% and a line feed.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // The other side of the pseudo-terminal can be opened only after access has been granted and
    // the lock removed.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    {
        StandardErrorTo redirect(slave);
        ASSERT_TRUE(send(request));
    }
    // The slave stays open until the output has been read, so the master is not reported as hung
    // up during the read.
    const std::string screen = drain(master);
    // The carriage return takes the cursor back to the start, so each update overwrites the one
    // before. The body of 4 * 1024 * 1024 bytes is shown as 4.0 MiB.
    EXPECT_NE(screen.find("\rdownloading 4.0 of 4.0 MiB (100%)"), std::string::npos) << screen;
    // The terminal may turn a line feed into a carriage return and a line feed, but the last
    // character is a line feed either way.
    EXPECT_EQ(screen.back(), '\n') << screen;
    ::close(slave);
    ::close(master);

    // Without the request for it, a terminal sees nothing either.
    EXPECT_TRUE(send(get(url("/archive.zip"))));
}

}  // namespace
}  // namespace zvm::os::http
