#!/usr/bin/python3
"""A peer of a P2PManager played by dissononce, a Noise implementation nobody here wrote.

Usage: p2p_peer.py PORT RESPONDER_PARTICIPANT RESPONDER_STATIC_HEX OUR_PARTICIPANT
                   OUR_STATIC_PRIVATE_HEX SESSION_ID [CHANNEL:HEADER_NONCE:PLAINTEXT_HEX ...]

It talks UDP to the manager on 127.0.0.1:PORT, building every packet itself (18-byte header, the
"ZVHS" handshake envelope), and runs three scenarios in turn, each from a socket of its own:

  1. XX as initiator with session id SESSION_ID: an empty first payload, the responder's reply must
     carry RESPONDER_PARTICIPANT, our participant id goes into message 3; then one data packet per
     CHANNEL:HEADER_NONCE:PLAINTEXT_HEX argument, encrypted under the Noise nonce
     CHANNEL << 56 | (HEADER_NONCE & 0x00FFFFFFFFFFFFFF).
  2. KK as initiator with RESPONDER_STATIC_HEX as the responder's key; a responder that does not
     know us must not answer.
  3. XX again: the first message, then after the reply the very same datagram once more (the
     manager must give up that session), then a third copy, which must be answered anew.

It reports on standard output, one line each, and exits with status 0:

  xx-address ADDRESS         the source address of scenario 1
  responder PARTICIPANT      the participant id in the responder's reply
  sent CHANNEL HEADER_NONCE  a data packet went out
  kk-address ADDRESS         the source address of scenario 2
  kk-reply none|some         whether anything came back within half a second
  repeat-address ADDRESS     the source address of scenario 3
  reopened                   the third copy was answered with a fresh reply
  done

On any failure it prints "error TEXT" and exits with status 1.
"""

import socket
import struct
import sys

from noise_peer import fail, say, start_handshake

HEADER = struct.Struct(">BQBQ")  # msg_type, session id, channel, nonce
HANDSHAKE, DATA = 0, 1
XX, KK = 0, 1
NONCE_MASK = 0x00FFFFFFFFFFFFFF
REPLY_TIMEOUT = 5.0


def packet(msg_type, session_id, channel, nonce, body):
    return HEADER.pack(msg_type, session_id, channel, nonce) + body


def envelope(selector, identity, message):
    return b"ZVHS" + bytes([1, selector]) + (identity or bytes(32)) + message


def address_of(sock):
    host, port = sock.getsockname()[:2]
    return "%s:%d" % (host, port)


def open_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    return sock


def reply_message(sock, session_id, selector, identity):
    """The Noise message of the next handshake reply, checking its header and envelope."""
    sock.settimeout(REPLY_TIMEOUT)
    try:
        datagram = sock.recv(1500)
    except socket.timeout:
        fail("no handshake reply")
    if len(datagram) < HEADER.size + 39:
        fail("short reply of %d bytes" % len(datagram))
    msg_type, reply_id, channel, nonce = HEADER.unpack_from(datagram)
    if (msg_type, reply_id, channel, nonce) != (HANDSHAKE, session_id, 0, 0):
        fail("unexpected reply header %r" % ((msg_type, reply_id, channel, nonce),))
    body = datagram[HEADER.size:]
    if body[:6] != b"ZVHS" + bytes([1, selector]) or body[6:38] != (identity or bytes(32)):
        fail("unexpected reply envelope %s" % body[:38].hex())
    return body[38:]


def scenario_xx(port, responder_participant, our_participant, our_static, session_id, data):
    sock = open_socket()
    say("xx-address", address_of(sock))
    _, handshake = start_handshake("XX", True, our_static)
    first = bytearray()
    handshake.write_message(b"", first)
    sock.sendto(packet(HANDSHAKE, session_id, 0, 0, envelope(XX, None, bytes(first))), ("127.0.0.1", port))

    payload = bytearray()
    handshake.read_message(reply_message(sock, session_id, XX, None), payload)
    say("responder", bytes(payload).decode("ascii", "replace"))
    if bytes(payload) != responder_participant.encode():
        fail("the reply names another participant")

    third = bytearray()
    sending, _ = handshake.write_message(our_participant.encode(), third)
    sock.sendto(packet(HANDSHAKE, session_id, 0, 0, envelope(XX, None, bytes(third))), ("127.0.0.1", port))

    for item in data:
        channel, header_nonce, plaintext_hex = item.split(":")
        channel, header_nonce = int(channel), int(header_nonce)
        sending.set_nonce(channel << 56 | (header_nonce & NONCE_MASK))
        ciphertext = sending.encrypt_with_ad(b"", bytes.fromhex(plaintext_hex))
        sock.sendto(packet(DATA, session_id, channel, header_nonce, ciphertext), ("127.0.0.1", port))
        say("sent", channel, header_nonce)


def scenario_kk(port, responder_static, our_participant, our_static, session_id):
    sock = open_socket()
    say("kk-address", address_of(sock))
    _, handshake = start_handshake("KK", True, our_static, responder_static)
    first = bytearray()
    handshake.write_message(our_participant.encode(), first)
    identity = handshake.s.public.data
    sock.sendto(packet(HANDSHAKE, session_id, 0, 0, envelope(KK, identity, bytes(first))), ("127.0.0.1", port))
    sock.settimeout(0.5)
    try:
        sock.recv(1500)
        say("kk-reply", "some")
    except socket.timeout:
        say("kk-reply", "none")


def scenario_repeat(port, our_static, session_id):
    sock = open_socket()
    say("repeat-address", address_of(sock))
    _, handshake = start_handshake("XX", True, our_static)
    first = bytearray()
    handshake.write_message(b"", first)
    datagram = packet(HANDSHAKE, session_id, 0, 0, envelope(XX, None, bytes(first)))
    sock.sendto(datagram, ("127.0.0.1", port))
    second = reply_message(sock, session_id, XX, None)
    # The session now waits for message 3: a repeated first message cannot be read as one.
    sock.sendto(datagram, ("127.0.0.1", port))
    sock.sendto(datagram, ("127.0.0.1", port))
    if reply_message(sock, session_id, XX, None) == second:
        fail("the third copy was answered with the old reply")
    say("reopened")


def main():
    if len(sys.argv) < 7:
        fail("usage: p2p_peer.py PORT RESPONDER_PARTICIPANT RESPONDER_STATIC_HEX OUR_PARTICIPANT "
             "OUR_STATIC_PRIVATE_HEX SESSION_ID [CHANNEL:HEADER_NONCE:PLAINTEXT_HEX ...]")
    port = int(sys.argv[1])
    responder_participant, responder_static, our_participant, our_static = sys.argv[2:6]
    session_id = int(sys.argv[6])
    data = sys.argv[7:]
    scenario_xx(port, responder_participant, our_participant, our_static, session_id, data)
    scenario_kk(port, responder_static, our_participant, our_static, session_id + 1)
    scenario_repeat(port, our_static, session_id + 2)
    say("done")


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # a dissononce failure, a malformed argument: report, exit 1
        fail("%s: %s" % (type(error).__name__, error))
