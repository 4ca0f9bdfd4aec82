#include "zvm-peer/status.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/fileio.hpp"
#include "base/os_error.hpp"
#include "base/record_read.hpp"
#include "base/single_line.hpp"
#include "base/uuid.hpp"
#include "zvm-peer/command_line.hpp"
#include "zvm_install/delivery/features_manifest.hpp"
#include "zvm_install/delivery/peer_endpoint.hpp"
#include "zvm_install/delivery/peer_static_key.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/installer/connector_log.hpp"
#include "zvm_install/installer/platform.hpp"
#include "zvm_install/installer/runtime.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/initiator.hpp"

namespace zvm::peer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNone = "none";
constexpr std::string_view kUnknown = "unknown";

struct ParticipantStatus {
    std::string participant;
    fs::path root;
    bool running = false;
    std::optional<p2p::SocketAddress> endpoint;
    bool answers = false;
    install::ConnectorLogSummary log;
    std::optional<std::uint64_t> admissions;
    std::uint64_t blobs = 0;
};

// The name of the root's folder, as the path names it ("ROOT/", "ROOT/." and "." from inside it
// alike).
std::string folder_name(const fs::path& root) {
    std::error_code error;
    fs::path path = fs::absolute(root, error).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    return path.filename().string();
}

std::optional<p2p::SocketAddress> recorded_endpoint(const fs::path& root) {
    const auto record = install::read_endpoint(root);
    if (!record) return std::nullopt;
    return p2p::SocketAddress::parse(record->host + ":" + std::to_string(record->port));
}

// Counts the values of the top-level "features" array of a JSON document fed in pieces, in
// constant memory: only the nesting depth, whether a string is open and the top-level member name
// being read are kept. The document is assumed well formed (the Connector checks it before every
// update); a manifest that is not gives no count.
class FeatureEntryCounter {
public:
    void feed(std::string_view piece) {
        for (const char c : piece) step(c);
    }
    // The count, once the whole document has been fed and the array was seen closed.
    [[nodiscard]] std::optional<std::uint64_t> count() const {
        if (!array_closed_ || depth_ != 0 || in_string_) return std::nullopt;
        return entries_;
    }

private:
    static constexpr std::size_t kLongestName = 64;

    void step(char c) {
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
                name_ += '\\';  // an escaped name is never "features"
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
                if (depth_ == 1 && expecting_name_) name_done_ = true;
            } else if (depth_ == 1 && expecting_name_ && name_.size() <= kLongestName) {
                name_ += c;
            }
            return;
        }
        switch (c) {
            case ' ':
            case '\n':
            case '\r':
            case '\t':
                return;
            case '"':
                value_starts();
                in_string_ = true;
                if (depth_ == 1 && expecting_name_) name_.clear();
                return;
            case ':':
                if (depth_ == 1 && name_done_) {
                    expecting_name_ = false;
                    in_features_ = name_ == "features";
                }
                return;
            case ',':
                if (depth_ == 1) {
                    expecting_name_ = true;
                    name_done_ = false;
                }
                if (depth_ == 2 && features_open_) awaiting_entry_ = true;
                return;
            case '{':
            case '[':
                value_starts();
                ++depth_;
                if (depth_ == 1) expecting_name_ = true;
                if (depth_ == 2 && c == '[' && in_features_) {
                    features_open_ = true;
                    awaiting_entry_ = true;
                }
                return;
            case '}':
            case ']':
                if (depth_ == 2 && features_open_) {
                    features_open_ = false;
                    array_closed_ = true;
                }
                if (depth_ > 0) --depth_;
                return;
            default:
                value_starts();
                return;
        }
    }
    // A value's first byte: an entry when it stands directly in the features array.
    void value_starts() {
        if (depth_ == 2 && features_open_ && awaiting_entry_) {
            ++entries_;
            awaiting_entry_ = false;
        }
    }

    std::uint64_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool expecting_name_ = false;
    bool name_done_ = false;
    bool in_features_ = false;
    bool features_open_ = false;
    bool awaiting_entry_ = false;
    bool array_closed_ = false;
    std::uint64_t entries_ = 0;
    std::string name_;
};

// The entries of the manifest's "features" array, counted without building the document or
// holding the file, which has no size limit.
std::optional<std::uint64_t> count_admissions(const fs::path& root) {
    const auto fd = base::open_record(install::features_manifest_path(root));
    if (!fd) return std::nullopt;
    std::vector<std::uint8_t> window(std::size_t{1} << 20);
    FeatureEntryCounter counter;
    for (;;) {
        const auto n = base::sys_read(fd->get(), window);
        if (!n) return std::nullopt;
        if (*n == 0) return counter.count();
        counter.feed(std::string_view(reinterpret_cast<const char*>(window.data()), *n));
    }
}

// Regular files directly in the blobs folder whose names do not start with a dot (staging folders,
// index folders and temporary files are not blobs).
std::uint64_t count_blobs(const fs::path& root) {
    const fs::path folder = install::blobs_root(install::persist_root(root));
    const auto names = base::list_directory(folder);
    if (!names) return 0;
    std::uint64_t blobs = 0;
    for (const std::string& name : *names) {
        struct stat st {};
        if (name.starts_with('.') || ::lstat((folder / name).c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) ++blobs;
    }
    return blobs;
}

// Who asks: a fresh static key and participant id of our own.
struct Asker {
    p2p::SessionIdentity identity;
    p2p::ParticipantId participant;
};

std::optional<Asker> make_asker() {
    auto key = install::random_bytes();
    if (!key) return std::nullopt;
    auto identity = p2p::SessionIdentity::from_unsealed_private_key(std::move(*key));
    const auto uuid = base::Uuid::now_v7();
    if (!identity || !uuid) return std::nullopt;
    const auto participant = p2p::ParticipantId::parse(uuid->to_string());
    if (!participant) return std::nullopt;
    return Asker{std::move(*identity), *participant};
}

// Whether the responder at `address` completes a handshake naming `participant` in time, proving the
// static key the root's record names when it has one.
bool answers_as(const p2p::SocketAddress& address, const fs::path& root, const std::string& participant,
                const Asker& asker) {
    const auto expected = p2p::ParticipantId::parse(participant);
    if (!expected) return false;
    std::optional<p2p::PublicKey> key;
    if (auto recorded = install::read_peer_static_key(root)) key = *recorded;
    const p2p::InitiatorOptions options{.responder_static = key,
                                        .responder_participant = *expected,
                                        .timeout = kAnswerTimeout,
                                        .attempts = 1};
    return p2p::Initiator::connect(address, asker.identity, asker.participant, options).has_value();
}

void print_line(std::string_view key, std::string_view value) {
    std::string line;
    base::append_single_line(line, key);
    line.push_back('=');
    base::append_single_line(line, value);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
}

void print_block(const ParticipantStatus& s) {
    print_line("participant", s.participant);
    print_line("root", s.root.string());
    print_line("connector", s.running ? "running" : "stopped");
    print_line("endpoint", s.endpoint ? s.endpoint->to_string() : std::string(kNone));
    print_line("answers", s.answers ? "yes" : "no");
    print_line("started", s.log.started.value_or(std::string(kNone)));
    // Already one line of text (summarize_connector_log): printed as it is.
    const std::string last_error = s.log.last_error.value_or(std::string(kNone));
    std::fwrite("last_error=", 1, 11, stdout);
    std::fwrite(last_error.data(), 1, last_error.size(), stdout);
    std::fputc('\n', stdout);
    print_line("admissions", s.admissions ? std::to_string(*s.admissions) : std::string(kUnknown));
    print_line("blobs", std::to_string(s.blobs));
    std::fputc('\n', stdout);
}

void print_error(std::string_view text) {
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(kErrorPrefix.size()), kErrorPrefix.data(),
                 static_cast<int>(text.size()), text.data());
}

}  // namespace

std::string no_participants_under(std::string_view participants_root) {
    return "no participants under " + std::string(participants_root) +
           ": create one with zvm-connector-installer install";
}

std::string not_an_install_root(std::string_view root, std::string_view text) {
    return std::string(root) + ": " + std::string(text) +
           ": not an install root (zvm-peer status lists those of this HOME)";
}

int run_status(const std::optional<std::string>& root) {
    auto listed = install::list_participant_roots();
    std::vector<fs::path> roots;
    if (root) {
        std::error_code ec;
        if (!fs::is_directory(*root, ec)) {
            print_error(not_an_install_root(*root, ec ? ec.message() : "No such file or directory"));
            return 1;
        }
        roots.emplace_back(*root);
    } else if (listed) {
        roots = *listed;
    } else {
        print_error(listed.error());
        return 1;
    }

    // One look at the process table for every root.
    const auto connectors = install::running_connectors();
    std::vector<ParticipantStatus> statuses(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        ParticipantStatus& s = statuses[i];
        s.root = roots[i];
        s.participant = folder_name(roots[i]);
        s.running = connectors && install::connector_running(roots[i], *connectors);
        s.endpoint = recorded_endpoint(roots[i]);
    }

    // Every endpoint is asked at once, under one throwaway identity, while the files are read.
    const std::optional<Asker> asker = make_asker();
    std::vector<std::thread> askers;
    for (ParticipantStatus& s : statuses) {
        if (!s.endpoint || !asker) continue;
        askers.emplace_back(
            [&s, &asker] { s.answers = answers_as(*s.endpoint, s.root, s.participant, *asker); });
    }
    for (ParticipantStatus& s : statuses) {
        s.log = install::summarize_connector_log(s.root);
        s.admissions = count_admissions(s.root);
        s.blobs = count_blobs(s.root);
    }
    std::vector<fs::path> service_roots = listed.value_or(std::vector<fs::path>{});
    if (root) service_roots.emplace_back(*root);
    const bool service = install::platform_service_running(service_roots);
    for (std::thread& thread : askers) thread.join();

    bool all_answer = !statuses.empty();
    for (const ParticipantStatus& s : statuses) {
        print_block(s);
        all_answer = all_answer && s.answers;
    }
    print_line("platform_service", service ? "running" : "stopped");
    std::fflush(stdout);
    if (statuses.empty()) {
        const auto participants = install::participants_root();
        print_error(
            no_participants_under(participants ? participants->string() : std::string("participants")));
    }
    return all_answer ? 0 : 1;
}

}  // namespace zvm::peer
