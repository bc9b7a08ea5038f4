#!/usr/bin/env python3
"""A stand-in Docker Engine API on a Unix socket, for daemons under test: an engine
that keeps its images in containerd, which this machine's engine does not.

    engine_api.py SOCKET [IMAGE_REF]

"/_ping" answers API 1.45; "/info" names the containerd snapshotter in its
"DriverStatus"; "/images/json" lists one image (IMAGE_REF, default
"docker.io/acc/busy:1"); "/images/create" answers a short, successful pull;
"/containers/json" lists nothing. Every other path is 404 with the engine's
"message". Requests may carry a "/v{version}" prefix, as the engine allows.
Each request is written to standard error as "METHOD PATH".
"""
import json
import os
import re
import socketserver
import sys
from http.server import BaseHTTPRequestHandler

SOCKET = sys.argv[1]
IMAGE = sys.argv[2] if len(sys.argv) > 2 else "docker.io/acc/busy:1"
INFO = {
    "ID": "stand-in",
    "Driver": "overlayfs",
    "DriverStatus": [["driver-type", "io.containerd.snapshotter.v1"]],
    "ServerVersion": "25.0.0",
}
IMAGES = [{
    "Id": "sha256:" + "5" * 64,
    "ParentId": "",
    "RepoTags": [IMAGE],
    "RepoDigests": [],
    "Created": 0,
    "Size": 4096,
    "Labels": None,
    "Containers": -1,
}]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Api-Version", "1.45")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def route(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        path = self.path.split("?", 1)[0]
        path = re.sub(r"^/v[0-9]+\.[0-9]+(?=/)", "", path)
        sys.stderr.write(f"{self.command} {path}\n")
        sys.stderr.flush()
        if path == "/_ping":
            return self.answer(200, b"OK", "text/plain; charset=utf-8")
        if self.command == "GET" and path == "/info":
            return self.answer(200, INFO)
        if self.command == "GET" and path == "/images/json":
            return self.answer(200, IMAGES)
        if self.command == "GET" and path == "/containers/json":
            return self.answer(200, [])
        if self.command == "POST" and path == "/images/create":
            progress = b"".join(json.dumps(item).encode() + b"\r\n" for item in (
                {"status": "Pulling from acc/busy", "id": "1"},
                {"status": "Digest: sha256:" + "6" * 64},
                {"status": "Status: Downloaded newer image for " + IMAGE},
            ))
            return self.answer(200, progress)
        return self.answer(404, {"message": f"page not found: {self.command} {path}"})

    do_GET = do_HEAD = do_POST = do_DELETE = do_PUT = route


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if os.path.exists(SOCKET):
    os.unlink(SOCKET)
with Server(SOCKET, Handler) as server:
    server.serve_forever()
