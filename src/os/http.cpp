#include "os/http.hpp"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zvm::os::http {
namespace {

using base::fail;
using base::Result;

constexpr long kMaxRedirects = 5;
constexpr std::chrono::milliseconds kDeadlineSlack{50};
// Reserving more than this up front for a declared length is left to growth instead.
constexpr curl_off_t kMaxReserve = curl_off_t{1} << 30;

// The protocol options that take names (libcurl 7.85.0). A header older than that lacks the names;
// their values are fixed by libcurl's interface (string options 318 and 319), so a build against
// such a header spells them out, and the library decides at run time whether they are used.
#if LIBCURL_VERSION_NUM >= 0x075500
constexpr CURLoption kProtocolsByName = CURLOPT_PROTOCOLS_STR;
constexpr CURLoption kRedirectProtocolsByName = CURLOPT_REDIR_PROTOCOLS_STR;
static_assert(kProtocolsByName == CURLOPTTYPE_STRINGPOINT + 318 &&
              kRedirectProtocolsByName == CURLOPTTYPE_STRINGPOINT + 319);
#else
constexpr auto kProtocolsByName = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 318);
constexpr auto kRedirectProtocolsByName = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 319);
#endif
// The first libcurl that knows them.
constexpr unsigned int kProtocolsByNameSince = 0x075500;

// libcurl's process-wide set-up, once, before the first handle.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// The header list handed to libcurl. Its strings are libcurl's copies of credentials, so they are
// wiped before the list is freed.
class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() {
        for (curl_slist* item = list_; item != nullptr; item = item->next)
            base::wipe(item->data, std::strlen(item->data));
        curl_slist_free_all(list_);
    }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    [[nodiscard]] bool add(std::string_view name, std::string_view value) {
        base::SecretString line;
        line.append(name);
        line.append(value.empty() ? ";" : ": ");  // "Name;" sends a header with an empty value
        line.append(value);
        line.push_back('\0');
        curl_slist* grown = curl_slist_append(list_, line.expose().data());
        if (grown == nullptr) return false;
        list_ = grown;
        return true;
    }
    // "Name:" removes a header libcurl would add by itself.
    [[nodiscard]] bool suppress(std::string_view name) {
        std::string line(name);
        line.push_back(':');
        curl_slist* grown = curl_slist_append(list_, line.c_str());
        if (grown == nullptr) return false;
        list_ = grown;
        return true;
    }
    [[nodiscard]] curl_slist* get() const noexcept { return list_; }

private:
    curl_slist* list_ = nullptr;
};

struct Upload {
    std::span<const std::uint8_t> rest;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload->rest.size());
    std::memcpy(buffer, upload->rest.data(), n);
    upload->rest = upload->rest.subspan(n);
    return n;
}

struct Download {
    CURL* curl = nullptr;
    base::SecretBytes* body = nullptr;
    bool reserved = false;
    BodySink* sink = nullptr;
    bool sink_begun = false;
    std::optional<std::string> sink_refusal;
};

// A piece for the request's sink. Returning less than the piece's size ends the transfer.
std::size_t write_to_sink(Download& download, const char* data, std::size_t n) {
    long status = 0;
    curl_easy_getinfo(download.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return n;  // nobody reads the body of another answer
    if (!download.sink_begun) {
        download.sink_begun = true;
        std::optional<std::uint64_t> announced;
        curl_off_t length = -1;
        if (curl_easy_getinfo(download.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0)
            announced = static_cast<std::uint64_t>(length);
        if (auto begun = download.sink->begin(announced); !begun) {
            download.sink_refusal = std::move(begun.error());
            return 0;
        }
    }
    if (auto written = download.sink->write(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
        !written) {
        download.sink_refusal = std::move(written.error());
        return 0;
    }
    return n;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const std::size_t n = size * count;
    if (download->sink != nullptr) return write_to_sink(*download, data, n);
    if (!download->reserved) {
        // One allocation for a declared length, instead of growth that copies (and wipes) the body
        // again and again.
        download->reserved = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(download->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0 && length <= kMaxReserve) {
            download->body->reserve(static_cast<std::size_t>(length));
        }
    }
    download->body->append(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
    return n;
}

// A progress line on standard error, rewritten in place, at most ten times a second.
struct ProgressLine {
    bool shown = false;
    curl_off_t last_now = -1;
    std::chrono::steady_clock::time_point last_time;
};

int show_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* line = static_cast<ProgressLine*>(user);
    const auto time = std::chrono::steady_clock::now();
    const bool finished = total > 0 && now == total;
    if (now == line->last_now ||
        (!finished && line->shown && time - line->last_time < std::chrono::milliseconds(100)))
        return 0;
    line->last_now = now;
    line->last_time = time;
    line->shown = true;
    constexpr double kMiB = 1024.0 * 1024.0;
    if (total > 0) {
        std::fprintf(stderr, "\rdownloading %.1f of %.1f MiB (%3d%%)", static_cast<double>(now) / kMiB,
                     static_cast<double>(total) / kMiB, static_cast<int>(now * 100 / total));
    } else {
        std::fprintf(stderr, "\rdownloading %.1f MiB", static_cast<double>(now) / kMiB);
    }
    std::fflush(stderr);
    return 0;
}

// A deadline as libcurl takes it: whole milliseconds, at least one (0 would mean none), at most what
// a long holds.
long deadline_ms(std::chrono::milliseconds deadline) {
    return static_cast<long>(
        std::clamp<std::chrono::milliseconds::rep>(deadline.count(), 1, std::numeric_limits<long>::max()));
}

// The text libcurl gives for a failed transfer: its detailed message when it wrote one.
std::string describe(CURLcode code, const char* detail) {
    if (detail[0] != '\0') return detail;
    return curl_easy_strerror(code);
}

}  // namespace

ProtocolOptions protocol_options_for(unsigned int version_num) noexcept {
    return version_num >= kProtocolsByNameSince ? ProtocolOptions::names : ProtocolOptions::bit_masks;
}

ProtocolOptions running_protocol_options() {
    global_init();
    static const ProtocolOptions options =
        protocol_options_for(curl_version_info(CURLVERSION_NOW)->version_num);
    return options;
}

std::string status_failure(std::string_view url, long status) {
    std::string text(url);
    text += ": status code ";
    text += std::to_string(status);
    return text;
}

Result<Response> send(const Request& request) {
    return send(request, running_protocol_options());
}

Result<Response> send(const Request& request, ProtocolOptions protocols) {
    global_init();
    Easy easy(curl_easy_init());
    if (!easy) return fail("HTTP client could not be set up");
    CURL* curl = easy.get();

    char detail[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    bool headers_ok = true;
    for (const Header& header : request.headers)
        headers_ok = headers_ok && headers.add(header.name, header.value.expose());
    const bool has_content_type = std::any_of(
        request.headers.begin(), request.headers.end(),
        [](const Header& h) { return strncasecmp(h.name.c_str(), "Content-Type", h.name.size() + 1) == 0; });
    // A PUT announces its body without waiting for "100 Continue"; a POST without a content type of
    // its own sends none (libcurl would call an empty body a form).
    if (request.method == Method::put) headers_ok = headers_ok && headers.suppress("Expect");
    if (request.method == Method::post && !has_content_type)
        headers_ok = headers_ok && headers.suppress("Content-Type");
    if (!headers_ok) return fail("HTTP client could not be set up");

    Response response;
    Download download;
    download.curl = curl;
    download.body = &response.body;
    download.sink = request.sink;
    Upload upload{request.body};
    ProgressLine progress;
    const bool show = request.progress == Progress::when_terminal && ::isatty(STDERR_FILENO) == 1;

    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_ERRORBUFFER, detail);
    set(CURLOPT_URL, request.url.c_str());
    switch (protocols) {
        case ProtocolOptions::names:
            set(kProtocolsByName, "https");
            set(kRedirectProtocolsByName, "https");
            break;
        case ProtocolOptions::bit_masks:
            // Deprecated by libcurl 7.85.0, and still honoured by it: the only kind older ones know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
            set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
            break;
    }
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && bundle[0] != '\0') {
        set(CURLOPT_CAINFO, bundle);
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    if (request.deadline) set(CURLOPT_TIMEOUT_MS, deadline_ms(*request.deadline));
    set(CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::follow ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, write_body);
    set(CURLOPT_WRITEDATA, &download);
    switch (request.method) {
        case Method::get:
            set(CURLOPT_HTTPGET, 1L);
            break;
        case Method::put:
            set(CURLOPT_UPLOAD, 1L);
            set(CURLOPT_READFUNCTION, read_body);
            set(CURLOPT_READDATA, &upload);
            set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            break;
        case Method::post:
            set(CURLOPT_POST, 1L);
            // Explicitly sized, so an empty body is an empty POST rather than a call for a read callback.
            set(CURLOPT_POSTFIELDS,
                request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            break;
    }
    if (show) {
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, show_progress);
        set(CURLOPT_XFERINFODATA, &progress);
    }
    if (rc != CURLE_OK) return fail(describe(rc, detail));

    const auto started = std::chrono::steady_clock::now();
    rc = curl_easy_perform(curl);
    const auto took = std::chrono::steady_clock::now() - started;
    if (progress.shown) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    if (download.sink_refusal) return fail(std::move(*download.sink_refusal));
    // The connection and low-speed limits end a transfer with the same code; the deadline is the one
    // that ends it once (nearly) the whole deadline has gone by. libcurl counts from a moment of its
    // own, in whole milliseconds, so it may give up a little before this clock says the time is up.
    if (rc == CURLE_OPERATION_TIMEDOUT && request.deadline && took + kDeadlineSlack >= *request.deadline)
        return fail(request.deadline_passed);
    if (rc != CURLE_OK) return fail(describe(rc, detail));

    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status >= 400) return fail(status_failure(request.url, response.status));
    return response;
}

}  // namespace zvm::os::http
