"""The transport's datagrams as our dissononce peers build them: the 18-byte header, the "ZVHS"
handshake envelope, the reply check, the XX handshake as initiator and data packets. Used by
p2p_peer.py and connector_peer.py."""

import socket
import struct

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


def xx_handshake(sock, address, session_id, our_static, our_participant, responder_participant):
    """XX as initiator: an empty first payload, the reply must carry responder_participant (said as
    "responder PARTICIPANT"), our participant id goes into message 3. Returns the sending cipher."""
    _, handshake = start_handshake("XX", True, our_static)
    first = bytearray()
    handshake.write_message(b"", first)
    sock.sendto(packet(HANDSHAKE, session_id, 0, 0, envelope(XX, None, bytes(first))), address)

    payload = bytearray()
    handshake.read_message(reply_message(sock, session_id, XX, None), payload)
    say("responder", bytes(payload).decode("ascii", "replace"))
    if bytes(payload) != responder_participant.encode():
        fail("the reply names another participant")

    third = bytearray()
    sending, _ = handshake.write_message(our_participant.encode(), third)
    sock.sendto(packet(HANDSHAKE, session_id, 0, 0, envelope(XX, None, bytes(third))), address)
    return sending


def send_data(sock, address, sending, session_id, channel, header_nonce, plaintext):
    """One data packet, encrypted under the Noise nonce channel << 56 | the header nonce's low 56 bits."""
    sending.set_nonce(channel << 56 | (header_nonce & NONCE_MASK))
    ciphertext = sending.encrypt_with_ad(b"", plaintext)
    sock.sendto(packet(DATA, session_id, channel, header_nonce, ciphertext), address)
