// Wire sizes and limits of the transport, all in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvm_p2p/noise/sizes.hpp"

namespace zvm::p2p {

// --- Packets -------------------------------------------------------------------------------------
// Header: msg_type (1) | session id (8, big-endian) | channel (1) | nonce (8, big-endian) | body.
inline constexpr std::size_t PACKET_HEADER_SIZE = 18;
// A receiver reads every datagram into a buffer of this size; bytes beyond it are never seen.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = 1500;
inline constexpr std::size_t MAX_PACKET_BODY_SIZE = MAX_DATAGRAM_SIZE - PACKET_HEADER_SIZE;  // 1482
// Datagrams one receive system call may take in; the rest of a batch is handed out by the next
// receive calls without another system call.
inline constexpr std::size_t RECEIVE_BATCH = 32;
// The highest valid msg_type (0 handshake, 1 data, 2 discovery).
inline constexpr std::uint8_t MAX_MSG_TYPE = 2;

// --- Keys ----------------------------------------------------------------------------------------
inline constexpr std::size_t X25519_KEY_SIZE = noise::DHLEN;

// --- Handshake envelope --------------------------------------------------------------------------
// "ZVHS" (4) | version (1) | pattern selector (1) | identity (32) | Noise handshake message (>= 1).
inline constexpr std::size_t HANDSHAKE_MAGIC_SIZE = 4;
inline constexpr std::uint8_t HANDSHAKE_VERSION = 1;
inline constexpr std::size_t HANDSHAKE_PREFIX_SIZE = HANDSHAKE_MAGIC_SIZE + 2 + X25519_KEY_SIZE;  // 38
inline constexpr std::size_t MIN_HANDSHAKE_ENVELOPE_SIZE = HANDSHAKE_PREFIX_SIZE + 1;             // 39
inline constexpr std::size_t MAX_HANDSHAKE_MESSAGE_SIZE =
    MAX_PACKET_BODY_SIZE - HANDSHAKE_PREFIX_SIZE;  // 1444
// Every handshake read decrypts into, and every handshake write produces into, a buffer this big.
inline constexpr std::size_t HANDSHAKE_BUFFER_SIZE = 1024;

// --- Discovery -----------------------------------------------------------------------------------
inline constexpr std::size_t MIN_DISCOVERY_PAYLOAD_SIZE = 1;
inline constexpr std::size_t MAX_DISCOVERY_PAYLOAD_SIZE = 1024;

// --- Data packets --------------------------------------------------------------------------------
inline constexpr std::size_t NOISE_TAG_SIZE = noise::TAGLEN;
// Noise nonce of a data packet = (channel << CHANNEL_NONCE_SHIFT) | (header nonce & HEADER_NONCE_MASK):
// each channel has its own space of 2^56 nonces.
inline constexpr unsigned CHANNEL_NONCE_SHIFT = 56;
inline constexpr std::uint64_t HEADER_NONCE_MASK = 0x00FF'FFFF'FFFF'FFFFULL;

// --- Participant ids -----------------------------------------------------------------------------
inline constexpr std::size_t UUID_SIZE = 16;
// The canonical 8-4-4-4-12 lower-case hyphenated text form.
inline constexpr std::size_t UUID_TEXT_SIZE = 36;

// --- Frame chunks and metadata (little-endian) ---------------------------------------------------
// Chunk: frame id (8) | chunk_id (2) | total_chunks (2) | payload length (4) | payload.
inline constexpr std::size_t CHUNK_HEADER_SIZE = 16;
// A chunk record is never shorter than this, even when its payload is shorter than 2 bytes.
inline constexpr std::size_t MIN_CHUNK_RECORD_SIZE = 18;
inline constexpr std::size_t MAX_CHUNK_SIZE = 1338;
// Metadata: marker 0xFA (1) | frame id (8) | total_chunks (2) | total size (4).
inline constexpr std::size_t FRAME_METADATA_SIZE = 15;
inline constexpr std::uint8_t FRAME_METADATA_MARKER = 0xFA;
// The most frames a reassembler collects chunks for at once.
inline constexpr std::size_t MAX_PARTIAL_FRAMES = 16;

// --- Feature frames ------------------------------------------------------------------------------
// feature id (16) | header_value (varint) | payload length (varint) | payload.
inline constexpr std::size_t MAX_FEATURE_FRAME_SIZE = 1'048'576;
inline constexpr std::size_t MAX_VARINT_SIZE = 10;

}  // namespace zvm::p2p
