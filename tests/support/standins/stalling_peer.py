#!/usr/bin/python3
"""Peers that hold a worker at one step of its work, for tests of how it stops.

    stalling_peer.py tcp-backlog | tcp-silent | tcp-slam
    stalling_peer.py tls-upgrade-hold CHAIN_PEM KEY_PEM
    stalling_peer.py engine SOCKET_PATH HANG_TEXT

The tcp modes listen on 127.0.0.1 (a port the kernel picks) and print
"PORT <n>" once they do:
    tcp-backlog  never accepts and keeps its accept queue full, so the TCP
                 handshake of a new connection never completes
    tcp-silent   accepts and never says a word (a TLS handshake that never
                 ends); prints "ACCEPTED" for each connection
    tcp-slam     accepts and closes at once; prints "ACCEPTED" for each
    tls-upgrade-hold  completes the TLS handshake with the given certificate chain
                 and key (a controller's own), reads the WebSocket upgrade request
                 and never answers it; prints "UPGRADE" for each request read
engine: an engine API over HTTP/1.1 on the Unix socket SOCKET_PATH. It answers
the ping (API version 1.41) and the image and container lists (empty); a
request whose target contains HANG_TEXT is never answered (it prints
"HUNG <target>" first); anything else gets 404. Prints "READY" once it listens.

Runs until it is killed. Each line goes out as soon as it is written.
"""

import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading


def say(text):
    print(text, flush=True)


def serve_tcp(mode):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    port = srv.getsockname()[1]
    if mode == "tcp-backlog":
        # A queue of no length holds one finished handshake; with it taken by a
        # filler, the kernel drops every later SYN until the filler goes.
        srv.listen(0)
        fillers = []
        for _ in range(2):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
            fillers.append(c)
        say(f"PORT {port}")
        threading.Event().wait()
        return
    srv.listen(16)
    say(f"PORT {port}")
    kept = []
    while True:
        conn, _ = srv.accept()
        say("ACCEPTED")
        if mode == "tcp-slam":
            conn.close()
        else:
            kept.append(conn)


def serve_tls_upgrade_hold(chain, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say(f"PORT {srv.getsockname()[1]}")
    kept = []

    def hold(conn):
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = tls.recv(4096)
                if not chunk:
                    return
                request += chunk
            say("UPGRADE")
            kept.append(tls)
        except (OSError, ssl.SSLError):
            pass

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


class EngineHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    hang_text = ""

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", extra=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Api-Version", "1.41")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        target = self.path
        if self.hang_text and self.hang_text in target:
            say(f"HUNG {target}")
            threading.Event().wait()
        path = target.split("?", 1)[0]
        if path.endswith("/_ping"):
            self.answer(200, b"OK", "text/plain")
        elif path.endswith("/version"):
            self.answer(200, {"Version": "20.10.24", "ApiVersion": "1.41", "MinAPIVersion": "1.12"})
        elif path.endswith("/images/json") or path.endswith("/containers/json"):
            self.answer(200, [])
        else:
            self.answer(404, {"message": f"no such object: {path}"})

    do_GET = handle_any
    do_POST = handle_any
    do_HEAD = handle_any
    do_DELETE = handle_any


class UnixEngine(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        conn, _ = self.socket.accept()
        # BaseHTTPRequestHandler expects an address pair.
        return conn, ("engine", 0)


def serve_engine(path, hang_text):
    if os.path.exists(path):
        os.unlink(path)
    EngineHandler.hang_text = hang_text
    srv = UnixEngine(path, EngineHandler)
    say("READY")
    srv.serve_forever()


def main():
    if len(sys.argv) >= 2 and sys.argv[1] in ("tcp-backlog", "tcp-silent", "tcp-slam"):
        serve_tcp(sys.argv[1])
    elif len(sys.argv) == 4 and sys.argv[1] == "tls-upgrade-hold":
        serve_tls_upgrade_hold(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "engine":
        serve_engine(sys.argv[2], sys.argv[3])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
