#include "zvm-peer/peer.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zvm-peer/command_line.hpp"
#include "zvm_install/bootstrap_stream.hpp"
#include "zvm_install/bytes.hpp"
#include "zvm_install/crypto.hpp"
#include "zvm_install/fileio.hpp"
#include "zvm_install/peer_endpoint.hpp"
#include "zvm_install/uuid.hpp"
#include "zvm_p2p/identity.hpp"
#include "zvm_p2p/initiator.hpp"
#include "zvm_p2p/zvmfeature_frame.hpp"

namespace zvm::peer {
namespace {

using install::fail;
using install::Result;
using Clock = std::chrono::steady_clock;

// A transport error crosses into our texts by its display form.
template <class T>
Result<T> text_error(p2p::P2PResult<T> result) {
    if (!result) return fail(result.error().to_string());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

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

// "HOST:PORT", or an install root whose peer endpoint record names one.
Result<p2p::SocketAddress> resolve(const std::string& to) {
    if (const auto address = p2p::SocketAddress::parse(to)) return *address;
    const install::PeerEndpoint endpoint = TRY(install::read_endpoint(to));
    const std::string text = endpoint.host + ":" + std::to_string(endpoint.port);
    const auto address = p2p::SocketAddress::parse(text);
    if (!address) return fail("peer endpoint names no address: " + text);
    return *address;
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

Result<void> send_feature(PacedSender& sender, const FeatureCommand& command) {
    const std::string payload = TRY(install::read_file(command.payload_path));
    p2p::ZvmFeatureFrame frame;
    frame.feature_id = TRY(uuid_bytes(command.feature_id));
    frame.header_value = command.header_value;
    frame.payload.assign(payload.begin(), payload.end());
    const std::vector<std::uint8_t> encoded = frame.encode();
    const auto started = Clock::now();
    for (std::uint64_t i = 0; i < command.repeat; ++i)
        TRY(sender.send(install::kStreamControlChannel, encoded));
    print_line("sent", "feature");
    print_line("feature_id", install::Uuid(frame.feature_id).to_string());
    print_line("frames", command.repeat);
    print_line("payload_bytes", payload.size());
    print_line("packets", sender.packets());
    print_line("elapsed_ms", elapsed_ms(started));
    return {};
}

Result<void> send_stream(PacedSender& sender, const StreamCommand& command) {
    install::FileStreamAnnounce announce;
    announce.schema = std::string(install::kFileStreamSchema);
    announce.feature_id = command.feature_id;
    announce.blob_id = command.blob_id;
    announce.blob_class = command.blob_class;
    std::vector<std::uint8_t> body;
    for (const StreamFile& file : command.files) {
        const std::string content = TRY(install::read_file(file.path));
        install::append_file_record(body, file.name, install::byte_view(content));
        announce.files.push_back({file.name, content.size(), install::sha256_hex(content)});
    }
    announce.sha256 = install::sha256_hex(body);
    announce.total_bytes = body.size();
    const std::size_t segments =
        body.empty() ? 1 : (body.size() + command.segment_size - 1) / command.segment_size;
    announce.segment_count = static_cast<std::uint32_t>(segments);
    const std::vector<std::uint8_t> control = TRY(announce.to_control_payload());

    const auto started = Clock::now();
    TRY(sender.send(install::kStreamControlChannel, control));
    // Each segment is sent whole before the next begins, so the segments complete, and join, in body
    // order.
    std::uint64_t chunks = 0;
    std::vector<std::uint8_t> record;
    const std::span<const std::uint8_t> all(body);
    for (std::size_t i = 0; i < segments; ++i) {
        const std::size_t start = i * command.segment_size;
        const install::SegmentChunker chunker(
            i + 1, all.subspan(start, std::min(command.segment_size, all.size() - start)));
        TRY(sender.send(install::kStreamControlChannel, chunker.metadata()));
        for (std::uint16_t c = 0; c < chunker.total_chunks(); ++c) {
            chunker.chunk_record(c, record);
            TRY(sender.send(install::kStreamChunkChannel, record));
        }
        chunks += chunker.total_chunks();
    }
    print_line("sent", "stream");
    print_line("feature_id", announce.feature_id);
    print_line("blob_id", announce.blob_id);
    print_line("blob_class", announce.blob_class);
    print_line("sha256", announce.sha256);
    print_line("files", announce.files.size());
    print_line("bytes", announce.total_bytes);
    print_line("segments", segments);
    print_line("chunks", chunks);
    print_line("packets", sender.packets());
    print_line("elapsed_ms", elapsed_ms(started));
    return {};
}

Result<void> send_raw(PacedSender& sender, const RawCommand& command) {
    const std::string payload = TRY(install::read_file(command.payload_path));
    TRY(sender.send(command.channel, install::byte_view(payload)));
    print_line("sent", "raw");
    print_line("channel", command.channel);
    print_line("bytes", payload.size());
    print_line("packets", sender.packets());
    return {};
}

Result<void> run_request(const PeerRequest& request) {
    const p2p::SocketAddress responder = TRY(resolve(request.to));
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

    const p2p::InitiatorOptions options{.timeout = std::chrono::milliseconds(request.timeout_ms),
                                        .attempts = request.attempts};
    p2p::Initiator peer = TRY(text_error(p2p::Initiator::connect(responder, identity, participant, options)));
    print_line("endpoint", responder.to_string());
    print_line("participant", participant.to_string());
    print_line("session_id", peer.session_id());
    print_line("responder", peer.remote_participant().to_string());
    std::fflush(stdout);

    PacedSender sender(peer, request.pacing);
    if (const auto* feature = std::get_if<FeatureCommand>(&request.command))
        return send_feature(sender, *feature);
    if (const auto* stream = std::get_if<StreamCommand>(&request.command))
        return send_stream(sender, *stream);
    return send_raw(sender, std::get<RawCommand>(request.command));
}

void print_error(std::string_view text) {
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(kErrorPrefix.size()), kErrorPrefix.data(),
                 static_cast<int>(text.size()), text.data());
}

}  // namespace

int run(std::span<const std::string_view> args) {
    const auto request = parse_command_line(args);
    if (!request) {
        print_error(request.error());
        std::fputs(kUsage.data(), stderr);
        return 1;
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
