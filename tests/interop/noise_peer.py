#!/usr/bin/python3
"""One side of a Noise handshake played by dissononce, a Noise implementation nobody here wrote.

Usage: noise_peer.py XX|KK initiator|responder STATIC_PRIVATE_HEX [REMOTE_STATIC_PUBLIC_HEX]

The other side (our C++ code, in tests/unit/noise_interop_test.cpp) talks to it over standard input
and output, one line per step, bytes in lower-case hex:

  msg HEX            a handshake message, in pattern order, from whichever side writes it; the
                     payload of message i is "<writer's role> <i>" and the reader checks it
  hash HEX           (peer) the handshake hash once the handshake is done
  remote HEX         (peer) the static public key it learnt or was given for the other side
  data NONCE HEX     (other side) a transport message encrypted under that explicit 64-bit nonce;
  data NONCE HEX     (peer) the answer: "echo " + the plaintext, encrypted under the same nonce
  end                (other side) the conversation is over; the peer exits with status 0

On any failure the peer prints "error TEXT" and exits with status 1. The prologue is empty.
"""

import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.exceptions.decrypt import DecryptFailedException
from dissononce.hash.blake2b import Blake2bHash
from dissononce.processing.handshakepatterns.interactive.KK import KKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


PATTERNS = {"XX": XXHandshakePattern, "KK": KKHandshakePattern}


def start_handshake(pattern_name, initiator, static_private_hex, remote_static_hex=None):
    """A dissononce HandshakeState for Noise_<pattern>_25519_ChaChaPoly_BLAKE2b with an empty
    prologue; returns (pattern, state). Also used by p2p_peer.py."""
    pattern = PATTERNS[pattern_name]()
    dh = X25519DH()
    static = dh.generate_keypair(PrivateKey(bytes.fromhex(static_private_hex)))
    remote = PublicKey(bytes.fromhex(remote_static_hex)) if remote_static_hex else None
    handshake = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2bHash()), dh)
    handshake.initialize(pattern, initiator, b"", s=static, rs=remote)
    return pattern, handshake


def say(*words):
    print(*words, flush=True)


def fail(text):
    say("error", text)
    sys.exit(1)


def expect(keyword):
    line = sys.stdin.readline()
    if not line:
        fail("unexpected end of input")
    words = line.split()
    if not words or words[0] != keyword:
        fail("expected %s, got %r" % (keyword, line.strip()))
    return words[1:]


def main():
    if len(sys.argv) not in (4, 5):
        fail("usage: noise_peer.py XX|KK initiator|responder STATIC_PRIVATE_HEX [REMOTE_STATIC_PUBLIC_HEX]")
    pattern_name, role, static_hex = sys.argv[1:4]
    if pattern_name not in PATTERNS or role not in ("initiator", "responder"):
        fail("bad arguments")
    initiator = role == "initiator"
    other_role = "responder" if initiator else "initiator"
    pattern, handshake = start_handshake(pattern_name, initiator, static_hex,
                                         sys.argv[4] if len(sys.argv) == 5 else None)

    ciphers = None
    for index in range(len(pattern.message_patterns)):
        we_write = (index % 2 == 0) == initiator
        try:
            if we_write:
                message = bytearray()
                ciphers = handshake.write_message(("%s %d" % (role, index)).encode(), message)
                say("msg", bytes(message).hex())
            else:
                (message_hex,) = expect("msg")
                payload = bytearray()
                ciphers = handshake.read_message(bytes.fromhex(message_hex), payload)
                if bytes(payload) != ("%s %d" % (other_role, index)).encode():
                    fail("unexpected payload %r in message %d" % (bytes(payload), index))
        except DecryptFailedException:
            fail("decryption failed in message %d" % index)

    say("hash", handshake.symmetricstate.get_handshake_hash().hex())
    say("remote", handshake.rs.data.hex())

    # c1 carries initiator-to-responder messages, c2 the other way.
    sending, receiving = ciphers if initiator else (ciphers[1], ciphers[0])
    while True:
        line = sys.stdin.readline()
        if not line or line.strip() == "end":
            return
        words = line.split()
        if len(words) != 3 or words[0] != "data":
            fail("expected data or end, got %r" % line.strip())
        nonce = int(words[1])
        receiving.set_nonce(nonce)
        try:
            plaintext = receiving.decrypt_with_ad(b"", bytes.fromhex(words[2]))
        except DecryptFailedException:
            fail("decryption failed under nonce %d" % nonce)
        sending.set_nonce(nonce)
        say("data", nonce, sending.encrypt_with_ad(b"", b"echo " + plaintext).hex())


if __name__ == "__main__":
    main()
