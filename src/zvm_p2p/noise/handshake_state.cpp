// HandshakeState and SymmetricState for the two protocols we speak (Noise Protocol Framework,
// revision 34):
//
//   Noise_XX_25519_ChaChaPoly_BLAKE2b
//     -> e
//     <- e, ee, s, es
//     -> s, se
//
//   Noise_KK_25519_ChaChaPoly_BLAKE2b
//     -> s
//     <- s
//     ...
//     -> e, es, ss
//     <- e, ee, se
//
// The two tables below are these lines as data; write_tokens and read_tokens walk them, each with
// its own case for e and s, and mix_dh does the DH tokens for both. Primitives: X25519 from
// libsodium (crypto_scalarmult), BLAKE2b-512 from libsodium, HMAC written out per RFC 2104 over it
// (BLOCKLEN 128), and HKDF as Noise defines it.
//
// Every message is processed on the state itself, with a copy put aside first: a failed message
// puts the copy back (the state it replaces is wiped), a successful one wipes the copy. Working on
// the state itself keeps its cipher context, keyed once and rekeyed in place, from message to
// message.

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "base/bytes.hpp"
#include "base/os_random.hpp"
#include "base/result.hpp"
#include "zvm_p2p/noise/noise.hpp"

namespace zvm::p2p::noise {

namespace {

using base::SecretArray;

struct MessagePattern {
    std::array<Token, 4> tokens;
    std::size_t count;
};

struct HandshakePattern {
    std::string_view name;
    bool initiator_static_premessage;  // -> s
    bool responder_static_premessage;  // <- s
    std::array<MessagePattern, 3> messages;
    std::size_t message_count;
};

using enum Token;

constexpr HandshakePattern kXX{
    .name = "Noise_XX_25519_ChaChaPoly_BLAKE2b",
    .initiator_static_premessage = false,
    .responder_static_premessage = false,
    .messages = {{
        {{E}, 1},             // -> e
        {{E, EE, S, ES}, 4},  // <- e, ee, s, es
        {{S, SE}, 2},         // -> s, se
    }},
    .message_count = 3,
};

constexpr HandshakePattern kKK{
    .name = "Noise_KK_25519_ChaChaPoly_BLAKE2b",
    .initiator_static_premessage = true,  // -> s
    .responder_static_premessage = true,  // <- s
    .messages = {{
        {{E, ES, SS}, 3},  // -> e, es, ss
        {{E, EE, SE}, 3},  // <- e, ee, se
    }},
    .message_count = 2,
};

const HandshakePattern& pattern_table(Pattern pattern) noexcept {
    switch (pattern) {
        case Pattern::XX:
            return kXX;
        case Pattern::KK:
            return kKK;
    }
    return kXX;  // not reached: the switch names every pattern
}

// libsodium picks its fastest BLAKE2b and X25519 code in sodium_init; it is safe to call it again.
bool sodium_ready() noexcept {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// BLAKE2b-512 over several pieces; the running state is wiped when done.
class Blake2b {
public:
    Blake2b() noexcept { crypto_generichash_blake2b_init(&state_, nullptr, 0, HASHLEN); }
    ~Blake2b() { base::wipe(&state_, sizeof state_); }
    Blake2b(const Blake2b&) = delete;
    Blake2b& operator=(const Blake2b&) = delete;

    void update(std::span<const std::uint8_t> data) noexcept {
        crypto_generichash_blake2b_update(&state_, data.data(), data.size());
    }
    void finish(std::span<std::uint8_t, HASHLEN> out) noexcept {
        crypto_generichash_blake2b_final(&state_, out.data(), HASHLEN);
    }

private:
    crypto_generichash_blake2b_state state_;
};

// HMAC-BLAKE2b (RFC 2104) of the concatenated pieces. Every key here is HASHLEN bytes, shorter than
// BLOCKLEN, so it is only padded with zeros, never hashed first.
void hmac(std::span<const std::uint8_t, HASHLEN> key,
          std::initializer_list<std::span<const std::uint8_t>> data,
          std::span<std::uint8_t, HASHLEN> out) noexcept {
    SecretArray<BLOCKLEN> pad;
    std::memcpy(pad.expose_mut().data(), key.data(), HASHLEN);
    for (auto& byte : pad.expose_mut()) byte ^= 0x36;  // key XOR ipad
    SecretArray<HASHLEN> inner;
    {
        Blake2b hash;
        hash.update(pad.expose());
        for (const auto piece : data) hash.update(piece);
        hash.finish(inner.expose_mut());
    }
    for (auto& byte : pad.expose_mut()) byte ^= 0x36 ^ 0x5c;  // key XOR opad
    Blake2b hash;
    hash.update(pad.expose());
    hash.update(inner.expose());
    hash.finish(out);
}

// HKDF(chaining_key, input_key_material, 2) as Noise defines it:
//   temp_key = HMAC(chaining_key, input_key_material)
//   output1  = HMAC(temp_key, 0x01)
//   output2  = HMAC(temp_key, output1 || 0x02)
void hkdf(std::span<const std::uint8_t, HASHLEN> chaining_key,
          std::span<const std::uint8_t> input_key_material, SecretArray<HASHLEN>& output1,
          SecretArray<HASHLEN>& output2) noexcept {
    static constexpr std::uint8_t kOne[] = {0x01};
    static constexpr std::uint8_t kTwo[] = {0x02};
    SecretArray<HASHLEN> temp_key;
    hmac(chaining_key, {input_key_material}, temp_key.expose_mut());
    hmac(temp_key.expose(), {kOne}, output1.expose_mut());
    hmac(temp_key.expose(), {output1.expose(), kTwo}, output2.expose_mut());
}

Result<void> mix_key_with_dh(SymmetricState& symmetric, const std::optional<Keypair>& local,
                             const std::optional<PublicKey>& remote) {
    // Both keys exist whenever a pattern names them; this guards the tables, not the peer.
    if (!local || !remote) return std::unexpected(Error::WrongState);
    Key32 shared;
    // crypto_scalarmult refuses an all-zero result itself; the second test keeps that rule here
    // whatever the library version.
    if (crypto_scalarmult(shared.expose_mut().data(), local->private_key().expose().data(), remote->data()) !=
            0 ||
        sodium_is_zero(shared.expose().data(), DHLEN) != 0) {
        return std::unexpected(Error::InvalidDh);
    }
    symmetric.mix_key(shared.expose());
    return {};
}

// h after InitializeSymmetric and MixHash of an empty prologue: a constant of each pattern, hashed
// once per process rather than once per handshake.
const std::array<std::uint8_t, HASHLEN>& empty_prologue_hash(Pattern pattern) {
    static const std::array<std::array<std::uint8_t, HASHLEN>, 2> hashes = [] {
        std::array<std::array<std::uint8_t, HASHLEN>, 2> h{};
        for (const Pattern each : {Pattern::XX, Pattern::KK}) {
            SymmetricState symmetric = SymmetricState::initialize(pattern_table(each).name);
            symmetric.mix_hash({});
            const auto hash = symmetric.handshake_hash();
            std::copy(hash.begin(), hash.end(), h[static_cast<std::size_t>(each)].begin());
        }
        return h;
    }();
    return hashes[static_cast<std::size_t>(pattern)];
}

}  // namespace

std::string_view protocol_name(Pattern pattern) noexcept {
    return pattern_table(pattern).name;
}

// ---------------------------------------------------------------------------------------------
// Keypair

Result<Keypair> Keypair::from_private(std::span<const std::uint8_t, DHLEN> private_key) {
    if (!sodium_ready()) return std::unexpected(Error::CryptoFailed);
    Key32 secret(private_key);
    PublicKey public_key;
    if (crypto_scalarmult_base(public_key.data(), secret.expose().data()) != 0)
        return std::unexpected(Error::InvalidDh);
    return Keypair(std::move(secret), public_key);
}

Result<Keypair> Keypair::generate() {
    if (!sodium_ready()) return std::unexpected(Error::CryptoFailed);
    Key32 secret;
    if (!base::fill_os_random(secret.expose_mut())) return std::unexpected(Error::RandomFailed);
    return from_private(secret.expose());
}

// ---------------------------------------------------------------------------------------------
// SymmetricState

SymmetricState SymmetricState::initialize(std::string_view protocol_name) {
    static_cast<void>(sodium_ready());  // without it libsodium still hashes, only slower
    SymmetricState state;
    // h = protocol_name padded with zeros to HASHLEN, or HASH(protocol_name) if longer; ck = h.
    if (protocol_name.size() <= HASHLEN) {
        std::memcpy(state.h_.data(), protocol_name.data(), protocol_name.size());
    } else {
        Blake2b hash;
        hash.update(base::byte_view(protocol_name));
        hash.finish(state.h_);
    }
    std::memcpy(state.ck_.expose_mut().data(), state.h_.data(), HASHLEN);
    return state;
}

SymmetricState SymmetricState::clone() const {
    SymmetricState copy;
    copy.ck_ = ck_.clone();
    copy.h_ = h_;
    copy.cipher_ = cipher_.clone();
    return copy;
}

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
    SecretArray<HASHLEN> chaining_key;
    SecretArray<HASHLEN> temp_k;
    hkdf(ck_.expose(), input_key_material, chaining_key, temp_k);
    ck_ = std::move(chaining_key);
    cipher_.initialize_key(temp_k.expose().first<KEYLEN>());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
    Blake2b hash;
    hash.update(h_);
    hash.update(data);
    hash.finish(h_);
}

Result<std::size_t> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                     std::span<std::uint8_t> out) {
    const std::size_t written = TRY(cipher_.encrypt_with_ad(h_, plaintext, out));
    mix_hash(out.first(written));
    return written;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                     std::span<std::uint8_t> out) {
    const std::size_t written = TRY(cipher_.decrypt_with_ad(h_, ciphertext, out));
    mix_hash(ciphertext);
    return written;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
    SecretArray<HASHLEN> temp_k1;
    SecretArray<HASHLEN> temp_k2;
    hkdf(ck_.expose(), {}, temp_k1, temp_k2);
    CipherState c1;
    CipherState c2;
    c1.initialize_key(temp_k1.expose().first<KEYLEN>());
    c2.initialize_key(temp_k2.expose().first<KEYLEN>());
    return {std::move(c1), std::move(c2)};
}

// ---------------------------------------------------------------------------------------------
// HandshakeState

HandshakeState::HandshakeState(Pattern pattern, Role role, SymmetricState symmetric, Keypair local_static)
    : pattern_(pattern), role_(role), symmetric_(std::move(symmetric)), s_(std::move(local_static)) {}

HandshakeState::HandshakeState(HandshakeState&& other) noexcept
    : pattern_(other.pattern_),
      role_(other.role_),
      finished_(other.finished_),
      message_index_(other.message_index_),
      symmetric_(std::move(other.symmetric_)),
      s_(std::move(other.s_)),
      e_(std::move(other.e_)),
      rs_(other.rs_),
      re_(other.re_),
      fixed_ephemeral_(std::move(other.fixed_ephemeral_)) {
    other.wipe();
}

HandshakeState& HandshakeState::operator=(HandshakeState&& other) noexcept {
    if (this != &other) {
        pattern_ = other.pattern_;
        role_ = other.role_;
        finished_ = other.finished_;
        message_index_ = other.message_index_;
        symmetric_ = std::move(other.symmetric_);
        s_ = std::move(other.s_);
        e_ = std::move(other.e_);
        rs_ = other.rs_;
        re_ = other.re_;
        fixed_ephemeral_ = std::move(other.fixed_ephemeral_);
        other.wipe();
    }
    return *this;
}

HandshakeState HandshakeState::clone() const {
    HandshakeState copy(pattern_, role_, symmetric_.clone(), s_->clone());
    copy.finished_ = finished_;
    copy.message_index_ = message_index_;
    if (e_) copy.e_ = e_->clone();
    copy.rs_ = rs_;
    copy.re_ = re_;
    if (fixed_ephemeral_) copy.fixed_ephemeral_ = fixed_ephemeral_->clone();
    return copy;
}

void HandshakeState::wipe() noexcept {
    finished_ = true;
    symmetric_ = SymmetricState();
    s_.reset();
    e_.reset();
    rs_.reset();
    re_.reset();
    fixed_ephemeral_.reset();
}

Result<HandshakeState> HandshakeState::create(const HandshakeConfig& config) {
    if (!sodium_ready()) return std::unexpected(Error::CryptoFailed);
    const HandshakePattern& pattern = pattern_table(config.pattern);
    const bool initiator = config.role == Role::Initiator;
    // The peer's static key is needed up front exactly when the peer's side has a pre-message.
    const bool needs_remote_static =
        initiator ? pattern.responder_static_premessage : pattern.initiator_static_premessage;
    if (needs_remote_static != config.remote_static.has_value()) return std::unexpected(Error::BadConfig);

    HandshakeState state(config.pattern, config.role, SymmetricState::initialize(pattern.name),
                         config.local_static.clone());
    if (config.prologue.empty()) {
        state.symmetric_.h_ = empty_prologue_hash(config.pattern);
    } else {
        state.symmetric_.mix_hash(config.prologue);
    }
    state.rs_ = config.remote_static;
    // Pre-messages, the initiator's first.
    if (pattern.initiator_static_premessage) {  // -> s
        state.symmetric_.mix_hash(initiator ? state.s_->public_key() : *state.rs_);
    }
    if (pattern.responder_static_premessage) {  // <- s
        state.symmetric_.mix_hash(initiator ? *state.rs_ : state.s_->public_key());
    }
    if (config.fixed_ephemeral != nullptr) state.fixed_ephemeral_ = config.fixed_ephemeral->clone();
    return state;
}

Step HandshakeState::next_step() const noexcept {
    if (finished_) return Step::Finished;
    if (message_index_ == pattern_table(pattern_).message_count) return Step::Split;
    // Messages alternate, the initiator's first.
    const bool initiator_sends = message_index_ % 2 == 0;
    return initiator_sends == (role_ == Role::Initiator) ? Step::Write : Step::Read;
}

Result<std::size_t> HandshakeState::next_message_overhead() const {
    const Step step = next_step();
    if (step != Step::Write && step != Step::Read) return std::unexpected(Error::WrongState);
    const MessagePattern& message = pattern_table(pattern_).messages[message_index_];
    bool has_key = symmetric_.has_key();
    std::size_t overhead = 0;
    for (std::size_t i = 0; i < message.count; ++i) {
        switch (message.tokens[i]) {
            case E:
                overhead += DHLEN;
                break;
            case S:
                overhead += DHLEN + (has_key ? TAGLEN : 0);
                break;
            case EE:
            case ES:
            case SE:
            case SS:
                has_key = true;
                break;
        }
    }
    return overhead + (has_key ? TAGLEN : 0);  // the payload's tag
}

Result<void> HandshakeState::mix_dh(Token token) {
    const bool initiator = role_ == Role::Initiator;
    switch (token) {
        case EE:  // MixKey(DH(e, re))
            return mix_key_with_dh(symmetric_, e_, re_);
        case ES:  // MixKey(DH(e, rs)) as initiator, MixKey(DH(s, re)) as responder
            return initiator ? mix_key_with_dh(symmetric_, e_, rs_) : mix_key_with_dh(symmetric_, s_, re_);
        case SE:  // MixKey(DH(s, re)) as initiator, MixKey(DH(e, rs)) as responder
            return initiator ? mix_key_with_dh(symmetric_, s_, re_) : mix_key_with_dh(symmetric_, e_, rs_);
        case SS:  // MixKey(DH(s, rs))
            return mix_key_with_dh(symmetric_, s_, rs_);
        case E:
        case S:
            break;
    }
    return std::unexpected(Error::WrongState);  // not a DH token; the tables never ask for this
}

Result<void> HandshakeState::write_tokens(std::span<const std::uint8_t> payload,
                                          std::span<std::uint8_t> out) {
    const MessagePattern& message = pattern_table(pattern_).messages[message_index_];
    std::size_t at = 0;
    for (std::size_t i = 0; i < message.count; ++i) {
        switch (message.tokens[i]) {
            case E:  // e: e = GENERATE_KEYPAIR(); message += e.public_key; MixHash(e.public_key)
                e_ = fixed_ephemeral_ ? fixed_ephemeral_->clone() : TRY(Keypair::generate());
                std::memcpy(out.data() + at, e_->public_key().data(), DHLEN);
                at += DHLEN;
                symmetric_.mix_hash(e_->public_key());
                break;
            case S:  // s: message += EncryptAndHash(s.public_key)
                at += TRY(symmetric_.encrypt_and_hash(s_->public_key(), out.subspan(at)));
                break;
            case EE:
            case ES:
            case SE:
            case SS:
                TRY(mix_dh(message.tokens[i]));
                break;
        }
    }
    // payload: message += EncryptAndHash(payload)
    TRY(symmetric_.encrypt_and_hash(payload, out.subspan(at)));
    ++message_index_;
    return {};
}

Result<void> HandshakeState::read_tokens(std::span<const std::uint8_t> message,
                                         std::span<std::uint8_t> payload_out) {
    const MessagePattern& pattern = pattern_table(pattern_).messages[message_index_];
    std::size_t at = 0;
    for (std::size_t i = 0; i < pattern.count; ++i) {
        switch (pattern.tokens[i]) {
            case E: {  // e: re = the next DHLEN bytes; MixHash(re.public_key)
                PublicKey re;
                std::memcpy(re.data(), message.data() + at, DHLEN);
                at += DHLEN;
                re_ = re;
                symmetric_.mix_hash(re);
                break;
            }
            case S: {  // s: rs = DecryptAndHash(the next DHLEN + 16 bytes, or DHLEN without a key)
                const std::size_t length = DHLEN + (symmetric_.has_key() ? TAGLEN : 0);
                PublicKey rs;
                TRY(symmetric_.decrypt_and_hash(message.subspan(at, length), rs));
                at += length;
                rs_ = rs;
                break;
            }
            case EE:
            case ES:
            case SE:
            case SS:
                TRY(mix_dh(pattern.tokens[i]));
                break;
        }
    }
    // payload: payload = DecryptAndHash(the rest of the message)
    TRY(symmetric_.decrypt_and_hash(message.subspan(at), payload_out));
    ++message_index_;
    return {};
}

Result<std::size_t> HandshakeState::write_message(std::span<const std::uint8_t> payload,
                                                  std::span<std::uint8_t> out) {
    if (next_step() != Step::Write) return std::unexpected(Error::WrongState);
    const std::size_t overhead = TRY(next_message_overhead());
    if (payload.size() > MAX_MESSAGE_LEN - overhead) return std::unexpected(Error::BadMessageLength);
    const std::size_t length = overhead + payload.size();
    if (out.size() < length) return std::unexpected(Error::BufferTooSmall);

    HandshakeState saved = clone();
    if (auto written = write_tokens(payload, out.first(length)); !written) {
        base::wipe(out.data(), length);
        *this = std::move(saved);
        return std::unexpected(written.error());
    }
    return length;
}

Result<std::size_t> HandshakeState::read_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> payload_out) {
    if (next_step() != Step::Read) return std::unexpected(Error::WrongState);
    const std::size_t overhead = TRY(next_message_overhead());
    if (message.size() > MAX_MESSAGE_LEN || message.size() < overhead)
        return std::unexpected(Error::BadMessageLength);
    const std::size_t payload_length = message.size() - overhead;
    if (payload_out.size() < payload_length) return std::unexpected(Error::BufferTooSmall);

    HandshakeState saved = clone();
    if (auto read = read_tokens(message, payload_out.first(payload_length)); !read) {
        base::wipe(payload_out.data(), payload_length);
        *this = std::move(saved);
        return std::unexpected(read.error());
    }
    return payload_length;
}

Result<std::pair<CipherState, CipherState>> HandshakeState::take_transport_keys() {
    if (next_step() != Step::Split || !rs_) return std::unexpected(Error::WrongState);
    // c1 carries initiator-to-responder messages, c2 the other direction.
    auto [c1, c2] = symmetric_.split();
    if (role_ == Role::Initiator) return std::pair{std::move(c1), std::move(c2)};
    return std::pair{std::move(c2), std::move(c1)};
}

Result<TransportState> HandshakeState::split() {
    auto [send, receive] = TRY(take_transport_keys());
    TransportState transport(std::move(send), std::move(receive), *rs_, symmetric_.handshake_hash());
    wipe();
    return transport;
}

Result<StatelessTransportState> HandshakeState::split_stateless() {
    auto [send, receive] = TRY(take_transport_keys());
    StatelessTransportState transport(std::move(send), std::move(receive), *rs_, symmetric_.handshake_hash());
    wipe();
    return transport;
}

}  // namespace zvm::p2p::noise
