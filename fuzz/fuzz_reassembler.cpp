// A FrameReassembler fed a sequence of metadata and chunk records, compared step by step with a plain
// model of the reassembly rules. The one choice the rules leave open, which partial frame is evicted,
// is read back from the reassembler after each step.
//
// Input: a list of records, each an operation byte followed by its fields (missing bytes read as 0):
//   op % 3 == 0  metadata record   frame, total_chunks, total size
//   op % 3 == 1  chunk record      frame, chunk_id, total_chunks, payload length (decoded first)
//   op % 3 == 2  raw FrameChunk    frame, chunk_id, total_chunks, payload length (not validated)
// Frame ids, chunk counts and lengths are kept small so that frames complete and collide often. Every
// payload byte of chunk i of frame f is f * 8 + i, so the assembled frame shows its chunk order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "check.hpp"
#include "zvm_p2p/chunking.hpp"

using namespace zvm::p2p;

namespace {

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct ModelFrame {
    std::uint16_t total = 0;
    std::vector<std::optional<std::vector<std::uint8_t>>> slots;
    bool partial() const {
        for (const auto& s : slots)
            if (s) return true;
        return false;
    }
};

using Model = std::map<std::uint64_t, ModelFrame>;

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// What the rules say add_chunk returns, applied to the model; eviction is reconciled by the caller.
std::optional<std::vector<std::uint8_t>> model_add(Model& model, const FrameChunk& c) {
    if (c.total_chunks == 0 || c.chunk_id >= c.total_chunks) return std::nullopt;
    const auto it = model.find(c.frame_id);
    if (it == model.end()) return std::nullopt;
    if (it->second.total != c.total_chunks) {
        model.erase(it);
        return std::nullopt;
    }
    auto& frame = it->second;
    if (frame.slots.empty()) frame.slots.resize(frame.total);
    if (frame.slots[c.chunk_id]) return std::nullopt;
    frame.slots[c.chunk_id] = c.payload;
    for (const auto& s : frame.slots)
        if (!s) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (const auto& s : frame.slots) out.insert(out.end(), s->begin(), s->end());
    model.erase(it);
    return out;
}

void check_counts(const FrameReassembler& r, const Model& model) {
    std::size_t partial = 0;
    for (const auto& [id, frame] : model) {
        FUZZ_CHECK(r.is_announced(id));
        if (frame.partial()) ++partial;
    }
    FUZZ_CHECK(r.announced_frames() == model.size());
    FUZZ_CHECK(r.partial_frames() == partial);
    FUZZ_CHECK(partial <= MAX_PARTIAL_FRAMES);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    FrameReassembler reassembler;
    Model model;

    while (!in.done()) {
        const std::uint8_t op = in.next() % 3;
        const std::uint64_t frame = in.next() % 24;
        if (op == 0) {
            const std::uint16_t total = in.next() % 6;
            const std::uint32_t total_size = in.next();
            std::vector<std::uint8_t> record{FRAME_METADATA_MARKER};
            put_le(record, frame, 8);
            put_le(record, total, 2);
            put_le(record, total_size, 4);
            const auto metadata = FrameMetadata::from_control_payload(record);
            FUZZ_CHECK(metadata.has_value() == (total != 0));
            if (!metadata) continue;
            FUZZ_CHECK(metadata->frame_id == frame && metadata->total_chunks == total);
            reassembler.register_frame(*metadata);
            model[frame] = ModelFrame{.total = total, .slots = {}};
            check_counts(reassembler, model);
            continue;
        }

        const std::uint16_t chunk_id = in.next() % 6;
        const std::uint16_t total = in.next() % 6;
        const std::size_t length = in.next() % 8;
        const std::vector<std::uint8_t> payload(length, static_cast<std::uint8_t>(frame * 8 + chunk_id));
        FrameChunk chunk{.frame_id = frame, .chunk_id = chunk_id, .total_chunks = total, .payload = payload};
        if (op == 1) {
            const auto decoded = FrameChunk::deserialize(chunk.serialize());
            FUZZ_CHECK(decoded.has_value() == (total != 0 && chunk_id < total));
            if (!decoded) continue;
            FUZZ_CHECK(decoded->payload == payload);
            chunk = *decoded;
        }

        // A chunk that starts a new partial frame at the limit evicts another partial frame.
        const bool may_evict = model.contains(frame) && !model[frame].partial() && total != 0 &&
                               chunk_id < total && reassembler.partial_frames() >= MAX_PARTIAL_FRAMES;
        const auto got = reassembler.add_chunk(chunk);
        const auto expected = model_add(model, chunk);
        if (may_evict) {
            std::size_t evicted = 0;
            for (auto it = model.begin(); it != model.end();) {
                if (it->first != frame && !reassembler.is_announced(it->first)) {
                    FUZZ_CHECK(it->second.partial());
                    it = model.erase(it);
                    ++evicted;
                } else {
                    ++it;
                }
            }
            FUZZ_CHECK(evicted == 1);
        }
        FUZZ_CHECK(got == expected);
        check_counts(reassembler, model);
    }
    return 0;
}
