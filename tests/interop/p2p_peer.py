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
import sys

from noise_peer import fail, say, start_handshake
from wire import HANDSHAKE, KK, XX, address_of, envelope, open_socket, packet, reply_message, send_data, \
    xx_handshake


def scenario_xx(port, responder_participant, our_participant, our_static, session_id, data):
    sock = open_socket()
    say("xx-address", address_of(sock))
    address = ("127.0.0.1", port)
    sending = xx_handshake(sock, address, session_id, our_static, our_participant, responder_participant)
    for item in data:
        channel, header_nonce, plaintext_hex = item.split(":")
        channel, header_nonce = int(channel), int(header_nonce)
        send_data(sock, address, sending, session_id, channel, header_nonce, bytes.fromhex(plaintext_hex))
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
