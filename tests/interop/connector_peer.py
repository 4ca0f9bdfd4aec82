#!/usr/bin/python3
"""A peer of a running Connector played by dissononce, a Noise implementation nobody here wrote.

Usage: connector_peer.py PORT RESPONDER_PARTICIPANT OUR_PARTICIPANT OUR_STATIC_PRIVATE_HEX SESSION_ID

It runs the XX handshake as initiator with the Connector on 127.0.0.1:PORT, building every packet
itself (18-byte header, the "ZVHS" handshake envelope): an empty first payload, the responder's
reply must carry RESPONDER_PARTICIPANT, our participant id goes into message 3. It then reads
commands from standard input, one per line:

  data CHANNEL PLAINTEXT_HEX   encrypt the plaintext and send it as one data packet on CHANNEL; each
                               channel counts its header nonces from 0, and the Noise nonce is
                               CHANNEL << 56 | the header nonce
  pause MILLISECONDS           wait a moment (lets the Connector keep up with long runs of packets)
  end                          exit with status 0

It reports on standard output: "responder PARTICIPANT" after the handshake, "sent N" after each
"data" command (N packets so far), "done" at the end. On any failure it prints "error TEXT" and
exits with status 1.
"""

import sys
import time

from noise_peer import fail, say
from wire import open_socket, send_data, xx_handshake


def main():
    if len(sys.argv) != 6:
        fail("usage: connector_peer.py PORT RESPONDER_PARTICIPANT OUR_PARTICIPANT OUR_STATIC_PRIVATE_HEX "
             "SESSION_ID")
    port = int(sys.argv[1])
    responder_participant, our_participant, our_static = sys.argv[2:5]
    session_id = int(sys.argv[5])
    address = ("127.0.0.1", port)
    sock = open_socket()
    sending = xx_handshake(sock, address, session_id, our_static, our_participant, responder_participant)

    nonces = {}
    sent = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "end":
            break
        if words[0] == "pause" and len(words) == 2:
            time.sleep(int(words[1]) / 1000.0)
            continue
        if words[0] != "data" or len(words) != 3:
            fail("unknown command %r" % line.strip())
        channel = int(words[1])
        nonce = nonces.get(channel, 0)
        nonces[channel] = nonce + 1
        send_data(sock, address, sending, session_id, channel, nonce, bytes.fromhex(words[2]))
        sent += 1
        say("sent", sent)
    say("done")


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # a dissononce failure, a malformed argument: report, exit 1
        fail("%s: %s" % (type(error).__name__, error))
