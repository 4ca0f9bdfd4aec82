#include "zvm_install/release/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "base/fileio.hpp"
#include "base/os_error.hpp"
#include "base/sha256.hpp"
#include "os/http.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;
namespace http = os::http;

// A sink that keeps to a limit, and remembers whether it refused the body: its refusal's text is
// the caller's own (or the operating system's), not the client's, and is passed on as it is.
class LimitedSink : public http::BodySink {
public:
    LimitedSink(std::uint64_t max_bytes, std::string_view too_large)
        : max_bytes_(max_bytes), too_large_(too_large) {}

    Result<void> begin(std::optional<std::uint64_t> announced_length) final {
        if (announced_length && *announced_length > max_bytes_) return refuse(std::string(too_large_));
        return noted(prepare(announced_length));
    }
    Result<void> write(std::span<const std::uint8_t> piece) final {
        if (piece.size() > max_bytes_ - received_) return refuse(std::string(too_large_));
        received_ += piece.size();
        return noted(accept(piece));
    }
    [[nodiscard]] bool refused() const noexcept { return refused_; }

protected:
    // Called once an announced length is within the limit.
    virtual Result<void> prepare(std::optional<std::uint64_t> announced_length) = 0;
    // Called with each piece that keeps the body within the limit.
    virtual Result<void> accept(std::span<const std::uint8_t> piece) = 0;

private:
    Result<void> refuse(std::string text) {
        refused_ = true;
        return fail(std::move(text));
    }
    Result<void> noted(Result<void> outcome) {
        if (!outcome) refused_ = true;
        return outcome;
    }

    std::uint64_t max_bytes_;
    std::string_view too_large_;
    std::uint64_t received_ = 0;  // never above max_bytes_
    bool refused_ = false;
};

class BufferSink final : public LimitedSink {
public:
    BufferSink(SecretBytes& body, std::uint64_t max_bytes, std::string_view too_large)
        : LimitedSink(max_bytes, too_large), body_(body) {}

private:
    Result<void> prepare(std::optional<std::uint64_t> announced_length) override {
        if (announced_length) body_.reserve(static_cast<std::size_t>(*announced_length));
        return {};
    }
    Result<void> accept(std::span<const std::uint8_t> piece) override {
        body_.append(piece);
        return {};
    }

    SecretBytes& body_;
};

class HashedFileSink final : public LimitedSink {
public:
    HashedFileSink(int fd, std::uint64_t max_bytes, std::string_view too_large)
        : LimitedSink(max_bytes, too_large), fd_(fd) {}

    [[nodiscard]] std::string digest() { return hash_.finish_hex(); }

private:
    Result<void> prepare(std::optional<std::uint64_t>) override { return {}; }
    Result<void> accept(std::span<const std::uint8_t> piece) override {
        hash_.update(piece);
        return write_all(fd_, piece);
    }

    int fd_;
    Sha256 hash_;
};

// One GET of `url` into `sink`, within `deadline`.
Result<void> get_into(const std::string& url, LimitedSink& sink, std::chrono::milliseconds deadline) {
    http::Request request;
    request.url = url;
    request.redirects = http::Redirects::follow;
    request.progress = http::Progress::when_terminal;
    request.sink = &sink;
    request.deadline = deadline;
    request.deadline_passed = download_too_slow(url, deadline);
    auto response = http::send(request);
    if (!response) {
        if (sink.refused() || response.error() == request.deadline_passed)
            return fail(std::move(response.error()));
        return fail(std::string(kDownloadFailedPrefix) + response.error());
    }
    if (response->status < 200 || response->status > 299)
        return fail(std::string(kDownloadHttpPrefix) + std::to_string(response->status));
    return {};
}

// A file of our own at `path`: created new, never through a link planted at the name. A leftover
// entry there (an earlier remake of the same process id) is removed first; whatever appears at the
// name in between makes the creation fail rather than be followed.
Result<UniqueFd> create_new_file(const fs::path& path) {
    (void)::unlink(path.c_str());
    UniqueFd fd = TRY(sys_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kPrivateFileMode));
    TRY(sys_fchmod(fd.get(), kPrivateFileMode));
    return fd;
}

}  // namespace

std::chrono::milliseconds download_deadline(std::uint64_t max_bytes, DownloadPace pace) {
    using Ms = std::chrono::milliseconds;
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<Ms::rep>::max());
    // A faster rate is taken as this one (16 PB a second), so the rounding below cannot overflow.
    const std::uint64_t rate = std::clamp<std::uint64_t>(pace.min_bytes_per_second, 1,
                                                         std::numeric_limits<std::uint64_t>::max() / 1001);
    // max_bytes * 1000 / rate, rounded up, without overflow: whole seconds and the rest apart.
    const std::uint64_t seconds = max_bytes / rate;
    const std::uint64_t rest_ms = ((max_bytes % rate) * 1000 + rate - 1) / rate;
    const std::uint64_t allowance = static_cast<std::uint64_t>(std::max<Ms::rep>(pace.allowance.count(), 0));
    if (seconds > (kMost - rest_ms) / 1000) return Ms(static_cast<Ms::rep>(kMost));
    const std::uint64_t body_ms = seconds * 1000 + rest_ms;
    if (body_ms > kMost - allowance) return Ms(static_cast<Ms::rep>(kMost));
    return Ms(static_cast<Ms::rep>(body_ms + allowance));
}

std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string download_too_slow(std::string_view url, std::chrono::milliseconds deadline) {
    return "download did not finish within " + duration_text(deadline) + ": " + std::string(url);
}

Result<SecretBytes> http_get_bytes(const std::string& url, std::uint64_t max_bytes,
                                   std::string_view too_large, DownloadPace pace) {
    SecretBytes body;
    BufferSink sink(body, max_bytes, too_large);
    TRY(get_into(url, sink, download_deadline(max_bytes, pace)));
    return body;
}

Result<std::string> http_get_file(const std::string& url, const fs::path& path, std::uint64_t max_bytes,
                                  std::string_view too_large, DownloadPace pace) {
    UniqueFd fd = TRY(create_new_file(path));
    HashedFileSink sink(fd.get(), max_bytes, too_large);
    auto fetched = get_into(url, sink, download_deadline(max_bytes, pace));
    if (fetched) fetched = fd.close();
    if (!fetched) {
        (void)::unlink(path.c_str());
        return fail(std::move(fetched.error()));
    }
    return sink.digest();
}

}  // namespace zvm::install
