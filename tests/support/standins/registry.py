#!/usr/bin/env python3
"""A read-only container registry for the tests (registry API v2).

Serves one image, exported as a folder of manifest and blobs (`skopeo copy
docker-daemon:... dir:...`), under every repository name and every tag; a
manifest asked for by digest must be that manifest's digest.

  registry.py --content DIR --listen ADDR --port-file FILE --log FILE
              [--tls-cert PEM --tls-key PEM --client-ca PEM]
              [--grant-file FILE]

With the TLS options it requires a client certificate issued by the client CA.
With --grant-file every request needs basic auth "registry" and the grant the
file holds (read at each request, so a test can change it); anything else is
refused with 401 and a Basic challenge, as registries do. Each request is
logged as one JSON line {method, path, auth} where auth is "none", "ok" or
"refused". The chosen port is written to the port file once listening.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import socket
import ssl
import sys
import threading

MANIFEST_TYPES = "application/vnd.docker.distribution.manifest.v2+json"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--content", required=True)
    ap.add_argument("--listen", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--client-ca")
    ap.add_argument("--grant-file")
    args = ap.parse_args()

    with open(os.path.join(args.content, "manifest.json"), "rb") as f:
        manifest = f.read()
    manifest_digest = "sha256:" + hashlib.sha256(manifest).hexdigest()
    media_type = json.loads(manifest).get("mediaType", MANIFEST_TYPES)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def record(self, auth):
            with log_lock, open(args.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "auth": auth}) + "\n")

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Docker-Distribution-API-Version", "registry/2.0")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def error(self, status, code, message, headers=()):
            body = json.dumps({"errors": [{"code": code, "message": message}]}).encode()
            self.answer(status, body, [("Content-Type", "application/json")] + list(headers))

        def authorised(self):
            if not args.grant_file:
                self.record("none")
                return True
            with open(args.grant_file) as f:
                grant = f.read().strip()
            expected = "Basic " + base64.b64encode(f"registry:{grant}".encode()).decode()
            if self.headers.get("Authorization") == expected:
                self.record("ok")
                return True
            self.record("refused")
            self.error(401, "UNAUTHORIZED", "authentication required",
                       [("WWW-Authenticate", 'Basic realm="gpuz-test-registry"')])
            return False

        def do_GET(self):
            if not self.authorised():
                return
            path = self.path.split("?", 1)[0]
            if path in ("/v2/", "/v2"):
                return self.answer(200, b"{}", [("Content-Type", "application/json")])
            m = re.fullmatch(r"/v2/(.+)/manifests/([^/]+)", path)
            if m:
                ref = m.group(2)
                if ref.startswith("sha256:") and ref != manifest_digest:
                    return self.error(404, "MANIFEST_UNKNOWN", "manifest unknown")
                return self.answer(200, manifest, [("Content-Type", media_type),
                                                   ("Docker-Content-Digest", manifest_digest)])
            m = re.fullmatch(r"/v2/(.+)/blobs/sha256:([0-9a-f]{64})", path)
            if m:
                blob = os.path.join(args.content, m.group(2))
                if not os.path.isfile(blob):
                    return self.error(404, "BLOB_UNKNOWN", "blob unknown")
                with open(blob, "rb") as f:
                    data = f.read()
                return self.answer(200, data, [("Content-Type", "application/octet-stream"),
                                               ("Docker-Content-Digest", "sha256:" + m.group(2))])
            return self.error(404, "NAME_UNKNOWN", "not found")

        do_HEAD = do_GET

        def do_POST(self):
            if self.authorised():
                self.error(405, "UNSUPPORTED", "this registry is read-only")

        do_PUT = do_PATCH = do_DELETE = do_POST

    family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET

    class Server(http.server.ThreadingHTTPServer):
        address_family = family
        daemon_threads = True

    server = Server((args.listen, 0), Handler)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        ctx.load_verify_locations(args.client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
