#include "zvm-peer/peer.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/uuid.hpp"
#include "zvm-peer/command_line.hpp"
#include "zvm_install/delivery/bootstrap_stream.hpp"
#include "zvm_install/delivery/peer_endpoint.hpp"
#include "zvm_install/delivery/peer_static_key.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/text_error.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/initiator.hpp"
#include "zvm_p2p/zvmfeature_frame.hpp"

namespace zvm::peer {
namespace {

using base::fail;
using base::Result;
using install::text_error;
using Clock = std::chrono::steady_clock;

void print_line(std::string_view key, std::string_view value) {
    std::fprintf(stdout, "%.*s=%.*s\n", static_cast<int>(key.size()), key.data(),
                 static_cast<int>(value.size()), value.data());
}

void print_line(std::string_view key, std::uint64_t value) {
    print_line(key, std::to_string(value));
}

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Where to send, and, when the destination was an install root, who must answer: the root's
// participant (its install id, which names the root's folder), proving the static key its Connector
// published there.
struct Target {
    p2p::SocketAddress address;
    std::optional<std::string> participant;
    std::optional<p2p::PublicKey> static_key;
};

// The name of an install root's folder, as the path names it ("ROOT/", "ROOT/." and "." from inside
// the root alike).
std::string folder_name(const std::string& root) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(root, error).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    return path.filename().string();
}

// "HOST:PORT", or an install root whose peer endpoint record names one.
Result<Target> resolve(const std::string& to) {
    if (const auto address = p2p::SocketAddress::parse(to))
        return Target{*address, std::nullopt, std::nullopt};
    const install::PeerEndpoint endpoint = TRY(install::read_endpoint(to));
    const std::string text = endpoint.host + ":" + std::to_string(endpoint.port);
    const auto address = p2p::SocketAddress::parse(text);
    if (!address) return fail("peer endpoint names no address: " + text);
    p2p::PublicKey static_key = TRY(install::read_peer_static_key(to));
    return Target{*address, folder_name(to), static_key};
}

Result<std::array<std::uint8_t, 16>> uuid_bytes(const std::string& text) {
    const install::Uuid uuid = TRY(install::Uuid::parse(text));
    return uuid.bytes();
}

// Sends data packets with a nonce counter per channel, pausing after every window.
class PacedSender {
public:
    PacedSender(p2p::Initiator& peer, const Pacing& pacing) : peer_(peer), pacing_(pacing) {}

    Result<void> send(std::uint8_t channel, std::span<const std::uint8_t> plaintext) {
        TRY(text_error(peer_.send(channel, nonces_[channel]++, plaintext)));
        ++packets_;
        if (pacing_.window != 0 && pacing_.pause_us != 0 && packets_ % pacing_.window == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(pacing_.pause_us));
        }
        return {};
    }

    [[nodiscard]] std::uint64_t packets() const noexcept { return packets_; }

private:
    p2p::Initiator& peer_;
    Pacing pacing_;
    std::array<std::uint64_t, 256> nonces_{};
    std::uint64_t packets_ = 0;
};

// --- what to send, prepared before the handshake so the first packet follows it at once ----------

struct PreparedFeature {
    std::vector<std::uint8_t> frame;
    std::string feature_id;
    std::uint64_t repeat = 1;
    std::size_t payload_bytes = 0;
};

struct PreparedStream {
    install::FileStreamAnnounce announce;
    std::vector<std::uint8_t> control;
    std::vector<std::uint8_t> body;
    std::size_t files = 0;
    std::size_t segments = 0;
    std::size_t segment_size = 0;
};

struct PreparedRaw {
    std::uint8_t channel = 0;
    std::string payload;
};

using Prepared = std::variant<PreparedFeature, PreparedStream, PreparedRaw>;

Result<PreparedFeature> prepare_feature(const FeatureCommand& command) {
    const std::string payload = TRY(install::read_file(command.payload_path));
    p2p::ZvmFeatureFrame frame;
    frame.feature_id = TRY(uuid_bytes(command.feature_id));
    frame.header_value = command.header_value;
    frame.payload.assign(payload.begin(), payload.end());
    PreparedFeature prepared;
    prepared.frame = frame.encode();
    prepared.feature_id = install::Uuid(frame.feature_id).to_string();
    prepared.repeat = command.repeat;
    prepared.payload_bytes = payload.size();
    return prepared;
}

// The announcement travels in one data packet. The file list is there so the receiver can check
// each file after unpacking; the body digest already covers every byte, so when the full list does
// not fit, the files at its end go unlisted (the receiver writes them unchecked) rather than the
// stream being refused. Errors: the JSON writer's text; kAnnouncementTooLarge when even an empty
// list does not fit (identifiers of extraordinary length).
Result<std::vector<std::uint8_t>> fitting_announcement(install::FileStreamAnnounce& announce) {
    // The whole list first: it mostly fits, and a name the JSON writer refuses fails here wherever it
    // stands in the list.
    std::vector<std::uint8_t> control = TRY(announce.to_control_payload());
    if (control.size() <= p2p::MAX_DATA_PLAINTEXT_SIZE) return control;
    // Otherwise the longest prefix that fits, built up entry by entry. Every entry lengthens the
    // announcement, so the first one that does not fit ends it, and a packet holds only a few dozen
    // entries: this costs a few small serialisations, however long the list.
    std::vector<install::FileStreamEntry> files = std::move(announce.files);
    announce.files.clear();
    control = TRY(announce.to_control_payload());
    if (control.size() > p2p::MAX_DATA_PLAINTEXT_SIZE) return fail(std::string(kAnnouncementTooLarge));
    for (install::FileStreamEntry& file : files) {
        announce.files.push_back(std::move(file));
        std::vector<std::uint8_t> longer = TRY(announce.to_control_payload());
        if (longer.size() > p2p::MAX_DATA_PLAINTEXT_SIZE) {
            announce.files.pop_back();
            break;
        }
        control = std::move(longer);
    }
    return control;
}

Result<PreparedStream> prepare_stream(const StreamCommand& command) {
    PreparedStream prepared;
    install::FileStreamAnnounce& announce = prepared.announce;
    announce.schema = std::string(install::kFileStreamSchema);
    announce.feature_id = command.feature_id;
    announce.blob_id = command.blob_id;
    announce.blob_class = command.blob_class;
    std::size_t expected = 0;
    for (const StreamFile& file : command.files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file.path, ec);
        expected += install::kFileRecordNameLengthSize + file.name.size() +
                    install::kFileRecordSizeFieldSize + (ec ? 0 : static_cast<std::size_t>(size));
    }
    prepared.body.reserve(expected);  // a hint: a file may change size before it is read
    for (const StreamFile& file : command.files) {
        const std::string content = TRY(install::read_file(file.path));
        install::append_file_record(prepared.body, file.name, install::byte_view(content));
        announce.files.push_back({file.name, content.size(), install::sha256_hex(content)});
    }
    announce.sha256 = install::sha256_hex(prepared.body);
    announce.total_bytes = prepared.body.size();
    prepared.segment_size = command.segment_size;
    prepared.segments =
        prepared.body.empty() ? 1 : (prepared.body.size() + command.segment_size - 1) / command.segment_size;
    announce.segment_count = static_cast<std::uint32_t>(prepared.segments);
    prepared.files = announce.files.size();
    prepared.control = TRY(fitting_announcement(announce));
    return prepared;
}

Result<PreparedRaw> prepare_raw(const RawCommand& command) {
    PreparedRaw prepared;
    prepared.channel = command.channel;
    prepared.payload = TRY(install::read_file(command.payload_path));
    return prepared;
}

Result<Prepared> prepare(const PeerRequest& request) {
    if (const auto* feature = std::get_if<FeatureCommand>(&request.command)) {
        return Prepared(TRY(prepare_feature(*feature)));
    }
    if (const auto* stream = std::get_if<StreamCommand>(&request.command)) {
        return Prepared(TRY(prepare_stream(*stream)));
    }
    return Prepared(TRY(prepare_raw(std::get<RawCommand>(request.command))));
}

// --- sending -------------------------------------------------------------------------------------

Result<void> send_feature(PacedSender& sender, const PreparedFeature& feature) {
    const auto started = Clock::now();
    for (std::uint64_t i = 0; i < feature.repeat; ++i) {
        TRY(sender.send(install::kStreamControlChannel, feature.frame));
    }
    print_line("sent", "feature");
    print_line("feature_id", feature.feature_id);
    print_line("frames", feature.repeat);
    print_line("payload_bytes", feature.payload_bytes);
    print_line("packets", sender.packets());
    print_line("elapsed_ms", elapsed_ms(started));
    return {};
}

// The progress of a stream on standard error, rewritten in place at most every kProgressInterval,
// when standard error is a terminal (someone watching); nothing otherwise.
class StreamProgress {
public:
    explicit StreamProgress(std::uint64_t total) : enabled_(::isatty(STDERR_FILENO) == 1), total_(total) {}

    void update(std::uint64_t sent) {
        if (!enabled_) return;
        const auto now = Clock::now();
        if (now - shown_ < kProgressInterval && sent != total_) return;
        shown_ = now;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        const double rate = seconds > 0 ? static_cast<double>(sent) / 1e6 / seconds : 0.0;
        std::fprintf(stderr, "\rstream: %llu/%llu bytes, %.1f MB/s", static_cast<unsigned long long>(sent),
                     static_cast<unsigned long long>(total_), rate);
        std::fflush(stderr);
        printed_ = true;
    }
    // Ends the progress line.
    void finish() {
        if (printed_) std::fputc('\n', stderr);
    }

private:
    static constexpr std::chrono::milliseconds kProgressInterval{100};
    bool enabled_;
    bool printed_ = false;
    std::uint64_t total_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point shown_{};
};

Result<void> send_stream(PacedSender& sender, const PreparedStream& stream) {
    const auto started = Clock::now();
    StreamProgress progress(stream.body.size());
    TRY(sender.send(install::kStreamControlChannel, stream.control));
    // Each segment is sent whole before the next begins, so the segments complete, and join, in body
    // order.
    std::uint64_t chunks = 0;
    std::vector<std::uint8_t> record;
    const std::span<const std::uint8_t> all(stream.body);
    for (std::size_t i = 0; i < stream.segments; ++i) {
        const std::size_t start = i * stream.segment_size;
        const install::SegmentChunker chunker(
            i + 1, all.subspan(start, std::min(stream.segment_size, all.size() - start)));
        TRY(sender.send(install::kStreamControlChannel, chunker.metadata()));
        for (std::uint16_t c = 0; c < chunker.total_chunks(); ++c) {
            chunker.chunk_record(c, record);
            TRY(sender.send(install::kStreamChunkChannel, record));
            progress.update(start + std::min(all.size() - start, std::size_t{c + 1u} * p2p::MAX_CHUNK_SIZE));
        }
        chunks += chunker.total_chunks();
    }
    progress.update(all.size());
    progress.finish();
    const install::FileStreamAnnounce& announce = stream.announce;
    print_line("sent", "stream");
    print_line("feature_id", announce.feature_id);
    print_line("blob_id", announce.blob_id);
    print_line("blob_class", announce.blob_class);
    print_line("sha256", announce.sha256);
    print_line("files", stream.files);
    print_line("listed_files", announce.files.size());
    print_line("bytes", announce.total_bytes);
    print_line("segments", stream.segments);
    print_line("chunks", chunks);
    print_line("packets", sender.packets());
    print_line("elapsed_ms", elapsed_ms(started));
    return {};
}

Result<void> send_raw(PacedSender& sender, const PreparedRaw& raw) {
    TRY(sender.send(raw.channel, install::byte_view(raw.payload)));
    print_line("sent", "raw");
    print_line("channel", raw.channel);
    print_line("bytes", raw.payload.size());
    print_line("packets", sender.packets());
    return {};
}

Result<void> run_request(const PeerRequest& request) {
    const Target target = TRY(resolve(request.to));
    std::string participant_text;
    if (request.participant) {
        participant_text = *request.participant;
    } else {
        participant_text = TRY(install::Uuid::now_v7()).to_string();
    }
    const p2p::ParticipantId participant = TRY(text_error(p2p::ParticipantId::parse(participant_text)));
    install::Key32 private_key = TRY(install::random_bytes());
    const p2p::SessionIdentity identity =
        TRY(text_error(p2p::SessionIdentity::from_unsealed_private_key(std::move(private_key))));
    const Prepared prepared = TRY(prepare(request));

    // A root's endpoint record outlives its Connector: after that stopped, its port may belong to
    // any other socket, another participant's Connector or another user's program included. Whoever
    // answers there for someone else, or names the root's participant without proving the key its
    // Connector published, gets nothing: a responder proving another key fails the handshake before
    // our last message leaves.
    std::optional<p2p::ParticipantId> named;
    const p2p::InitiatorOptions options{.responder_static = target.static_key,
                                        .responder_named = &named,
                                        .timeout = std::chrono::milliseconds(request.timeout_ms),
                                        .attempts = request.attempts};
    auto connected = p2p::Initiator::connect(target.address, identity, participant, options);
    if (!connected && connected.error().kind() == p2p::P2PError::Kind::RemoteStaticMismatch &&
        target.participant && named)
        return fail(responder_not_participant(named->to_string(), request.to));
    p2p::Initiator peer = TRY(text_error(std::move(connected)));
    const std::string responder = peer.remote_participant().to_string();
    if (target.participant && responder != *target.participant)
        return fail(responder_not_participant(responder, request.to));
    print_line("endpoint", target.address.to_string());
    print_line("participant", participant.to_string());
    print_line("session_id", peer.session_id());
    print_line("responder", responder);
    std::fflush(stdout);

    PacedSender sender(peer, request.pacing);
    if (const auto* feature = std::get_if<PreparedFeature>(&prepared)) return send_feature(sender, *feature);
    if (const auto* stream = std::get_if<PreparedStream>(&prepared)) return send_stream(sender, *stream);
    return send_raw(sender, std::get<PreparedRaw>(prepared));
}

void print_error(std::string_view text) {
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(kErrorPrefix.size()), kErrorPrefix.data(),
                 static_cast<int>(text.size()), text.data());
}

}  // namespace

std::string responder_not_participant(std::string_view responder, std::string_view root) {
    return "responder " + std::string(responder) + " is not the participant of " + std::string(root);
}

int run(std::span<const std::string_view> args) {
    const auto request = parse_command_line(args);
    if (!request) {
        print_error(request.error());
        std::fputs(kUsage.data(), stderr);
        return 1;
    }
    if (request->help) {
        std::fputs(kUsage.data(), stdout);
        return 0;
    }
    if (auto done = run_request(*request); !done) {
        std::fflush(stdout);
        print_error(done.error());
        return 1;
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace zvm::peer
