#include "zvm-connector/serve.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "base/fileio.hpp"
#include "base/sha256.hpp"
#include "base/single_line.hpp"
#include "base/uuid.hpp"
#include "zvm-connector/output.hpp"
#include "zvm_install/delivery/bootstrap_stream.hpp"
#include "zvm_install/delivery/delivery_report.hpp"
#include "zvm_install/delivery/feature_admission.hpp"
#include "zvm_install/delivery/stream_receivers.hpp"
#include "zvm_install/foundation/paths.hpp"

namespace zvm::connector {
namespace {

namespace fs = std::filesystem;
namespace names = install::names;

// The landing report files are replaced whole; failing to write one is not worth more than the
// line already printed.
void write_report(const fs::path& path, const std::string& text) {
    (void)install::write_atomic_private(path, text);
}

std::string delivery_of(const install::FileStreamAnnounce& announce) {
    return install::stream_delivery_line(announce.feature_id, announce.blob_id, announce.sha256);
}

void report_landed(const fs::path& install_root, const install::FileStreamAnnounce& announce) {
    print_lines({log_text(delivery_of(announce)), status_text(kBlobReceived, announce.blob_id),
                 status_text(kBlobSha256, announce.sha256), status_text(kFeatureId, announce.feature_id)});
    std::string text = "feature_id=" + announce.feature_id + "\n";
    text += "blob_id=" + announce.blob_id + "\n";
    text += "sha256=" + announce.sha256 + "\n";
    text += "bytes=" + std::to_string(announce.total_bytes) + "\n";
    text += "class=" + announce.blob_class + "\n";
    write_report(install_root / names::kBlobLanded, text);
}

void report_land_error(const fs::path& install_root, const install::FileStreamAnnounce& announce,
                       const std::string& error) {
    print_lines({log_text(delivery_of(announce)), error_text(kBlobContext, error)});
    write_report(install_root / names::kBlobLandError, base::single_line(error) + "\n");
}

// Refusals for a bound, told with their stream; the peer's own faults are told as they are.
bool is_bound_refusal(const p2p::P2PError& error) {
    using Kind = p2p::P2PError::Kind;
    return error.kind() == Kind::MessageTooLarge || error.kind() == Kind::Other || error.kind() == Kind::Io;
}

}  // namespace

std::string stream_report(std::uint64_t session_id, std::string_view blob_id, std::string_view reason) {
    return "session " + std::to_string(session_id) + " blob " + base::single_line(blob_id) + ": " +
           std::string(reason);
}

void serve(const fs::path& install_root, const install::Persist& store, p2p::P2PManager& manager) {
    // One receiver per session, dropped with its session.
    // An index stream's body is staged on disk as it arrives, so the landing at its end is short.
    install::StreamReceivers receivers(install::kReassemblyMemoryCap, install::index_stream_sinks(store));
    manager.set_session_end_handler([&receivers](std::uint64_t session_id) {
        if (const auto lost = receivers.drop(session_id)) {
            const std::string reason = std::string(kStreamAbandoned) + " (" +
                                       std::to_string(lost->received_bytes) + " of " +
                                       std::to_string(lost->total_bytes) + " bytes)";
            print_error(kStreamContext, stream_report(session_id, lost->blob_id, reason));
        }
    });
    for (;;) {
        auto received = manager.recv_until_due();
        if (!received) {
            print_error(kRecvContext, received.error().to_string());
            continue;
        }
        if (!*received) continue;
        const p2p::ReceivedMessage& message = **received;

        // On channel 0 a feature frame comes first; anything else there may be a stream announcement
        // or frame metadata.
        if (message.channel == install::kStreamControlChannel) {
            if (auto frame = message.as_zvmfeature_frame()) {
                const auto handled = install::handle_feature_frame(install_root, store, *frame);
                const OutputLine delivery = log_text(install::frame_delivery_line(
                    base::Uuid(frame->feature_id).to_string(), base::sha256_hex(frame->payload)));
                if (handled) {
                    print_lines({delivery, line_text(*handled)});
                } else {
                    print_lines({delivery, error_text(kFeatureContext, handled.error())});
                }
                continue;
            }
        }

        // A rejected message and a completed stream both leave the session an empty receiver.
        auto pushed = receivers.push(message.session_id, message.channel, message.payload.expose());
        if (!pushed) {
            // A refusal for a bound names the session and the stream; one of an announced stream
            // comes after the stream's delivery line, so that its sender finds it.
            const std::string text = pushed.error().to_string();
            const OutputLine error = error_text(
                kStreamContext, is_bound_refusal(pushed.error())
                                    ? stream_report(message.session_id, receivers.failed_blob_id(), text)
                                    : text);
            if (const auto announce = receivers.take_failed_announcement()) {
                print_lines({log_text(delivery_of(*announce)), error});
            } else {
                print_lines({error});
            }
            continue;
        }
        if (!*pushed) continue;

        install::CompletedStream stream = std::move(**pushed);
        const auto landed = install::land_stream(install_root, store, stream);
        // The landing ends with its staging folder gone: a reader who sees the report finds none.
        stream.sink.reset();
        if (landed) {
            report_landed(install_root, stream.announce);
        } else {
            report_land_error(install_root, stream.announce, landed.error());
        }
    }
}

}  // namespace zvm::connector
