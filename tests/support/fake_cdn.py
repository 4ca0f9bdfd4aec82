#!/usr/bin/python3
"""A stand-in for the content delivery network the release tools talk to, over real HTTPS.

Usage: fake_cdn.py DIR

Makes a throwaway certificate authority and a server certificate with openssl in DIR (DIR/ca.pem is
the authority a client trusts through CURL_CA_BUNDLE), then serves HTTPS on 127.0.0.1 with a port of
its own choosing, and the same files over plain HTTP on a second port (for a browser, which has no
way to trust the test authority). It prints "https_port=N" and "http_port=N" on standard output once
both listen, and serves until it is killed.

One server plays every host; the Host header of each request is recorded, so a test can tell which
host a client meant. The certificate names localhost, storage.localhost, its region sub-hosts and
127.0.0.1 (curl resolves every *.localhost name to the loopback address itself).

  GET  /pullzone, GET /storagezone        the API host: the JSON of the scenario's "pullzones" or
                                           "storagezones" (status "<name>_status", default 200)
  POST /pullzone/{Id}/purgeCache           the API host: status "purge_status" (default 204)
  PUT  /{zone}/{path}                      the storage host: the body is kept as DIR/storage/{zone}/
                                           {path}; status "put_status" (default 201)
  GET  /{path} (anything else)             the release site: DIR/storage/{site_zone}/{path}
                                           ("index.html" for "/"), typed by its extension, or 404

DIR/scenario.json (read again for every request; missing means all defaults) may also hold
"responses": {"/path": {"status": N, "headers": {...}, "body": "text", "stall": SECONDS}} to answer a
path of any method with a fixed response ("stall" sends the headers and then nothing for that long).
A fixed response with "length": N sends N zero bytes as its body, announced by Content-Length, or
with "chunked": true in chunks without a length; it stops early when the client goes away. With
"drip": N as well, those bytes go out at N bytes a second (a twentieth of a second's worth at a time).

Every request is appended to DIR/requests.jsonl as one JSON object: method, path, host, headers (a
list of [name, value] pairs in the order received), body_size and body_sha256.
"""

import hashlib
import http.server
import json
import mimetypes
import os
import ssl
import subprocess
import sys
import threading
import time

HOST_NAMES = ["localhost", "storage.localhost", "ny.storage.localhost", "la.storage.localhost",
              "sg.storage.localhost", "uk.storage.localhost", "se.storage.localhost",
              "cdn.localhost"]


def make_certificates(directory):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Zorvanmire test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    names = ",".join(["DNS:" + name for name in HOST_NAMES] + ["IP:127.0.0.1"])
    with open(ext, "w") as f:
        f.write("subjectAltName=" + names + "\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


class Cdn:
    def __init__(self, directory):
        self.directory = directory
        self.storage = os.path.join(directory, "storage")
        self.log_lock = threading.Lock()

    def scenario(self):
        try:
            with open(os.path.join(self.directory, "scenario.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def record(self, entry):
        with self.log_lock:
            with open(os.path.join(self.directory, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")


def safe_parts(path):
    """The components of a request path, or None when one would leave the storage folder."""
    parts = [p for p in path.split("?", 1)[0].split("/") if p]
    if any(p in (".", "..") for p in parts):
        return None
    return parts


def make_handler(cdn):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def read_body(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = b""
            while len(body) < length:
                chunk = self.rfile.read(length - len(body))
                if not chunk:
                    break
                body += chunk
            return body

        def answer(self, status, body=b"", content_type="application/octet-stream", headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def answer_zeros(self, status, length, chunked, drip=None):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(length))
            self.end_headers()
            self.close_connection = True
            block = bytes(1 << 16 if drip is None else max(1, drip // 20))
            try:
                while length > 0:
                    piece = block[:min(length, len(block))]
                    if chunked:
                        self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    else:
                        self.wfile.write(piece)
                    length -= len(piece)
                    if drip is not None:
                        self.wfile.flush()
                        time.sleep(len(piece) / drip)
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass  # the client has had enough

        def answer_file(self, file_path):
            size = os.path.getsize(file_path)
            self.send_response(200)
            # Typed by its extension, as a CDN serves a site: a browser downloads a page served
            # as application/octet-stream instead of showing it.
            content_type = mimetypes.guess_type(file_path)[0] or "application/octet-stream"
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(file_path, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    self.wfile.write(chunk)

        def handle_any(self):
            body = self.read_body()
            cdn.record({
                "method": self.command,
                "path": self.path,
                "host": self.headers.get("Host", ""),
                "headers": [[name, value] for name, value in self.headers.items()],
                "body_size": len(body),
                "body_sha256": hashlib.sha256(body).hexdigest(),
            })
            scenario = cdn.scenario()
            fixed = scenario.get("responses", {}).get(self.path.split("?", 1)[0])
            if fixed is not None:
                if "stall" in fixed:
                    self.send_response(fixed.get("status", 200))
                    self.send_header("Content-Length", "1000000")
                    self.end_headers()
                    self.wfile.flush()
                    time.sleep(fixed["stall"])
                    self.close_connection = True
                    return
                if "length" in fixed:
                    self.answer_zeros(fixed.get("status", 200), fixed["length"], fixed.get("chunked", False),
                                      fixed.get("drip"))
                    return
                self.answer(fixed.get("status", 200), fixed.get("body", "").encode(),
                            headers=fixed.get("headers"))
                return

            parts = safe_parts(self.path)
            if parts is None:
                self.answer(400)
                return
            if self.command == "GET" and parts in (["pullzone"], ["storagezone"]):
                name = "pullzones" if parts == ["pullzone"] else "storagezones"
                self.answer(scenario.get(name + "_status", 200),
                            json.dumps(scenario.get(name, [])).encode(), "application/json")
            elif self.command == "POST" and len(parts) == 3 and parts[0] == "pullzone" \
                    and parts[2] == "purgeCache":
                self.answer(scenario.get("purge_status", 204))
            elif self.command == "PUT" and len(parts) >= 2:
                status = scenario.get("put_status", 201)
                if 200 <= status < 300:
                    target = os.path.join(cdn.storage, *parts)
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    with open(target, "wb") as f:
                        f.write(body)
                self.answer(status)
            elif self.command in ("GET", "HEAD"):
                file_path = os.path.join(cdn.storage, scenario.get("site_zone", "zvm-info"),
                                         *(parts or ["index.html"]))
                if os.path.isfile(file_path):
                    self.answer_file(file_path)
                else:
                    self.answer(404, b"not found")
            else:
                self.answer(405)

        do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = handle_any

    return Handler


def main():
    if len(sys.argv) != 2:
        print("usage: fake_cdn.py DIR", file=sys.stderr)
        sys.exit(2)
    directory = sys.argv[1]
    cdn = Cdn(directory)
    certificate, key = make_certificates(directory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)

    handler = make_handler(cdn)
    http.server.ThreadingHTTPServer.handle_error = lambda self, request, address: None
    https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    https.daemon_threads = True
    # The handshake happens on the first read, in the request's own thread, so a client that
    # connects and stalls holds up nobody else.
    https.socket = context.wrap_socket(https.socket, server_side=True, do_handshake_on_connect=False)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    plain.daemon_threads = True
    for server in (https, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("https_port=%d" % https.server_address[1])
    print("http_port=%d" % plain.server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
