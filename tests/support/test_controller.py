#!/usr/bin/python3
"""The controller's side of the worker's exchanges, for tests.

An HTTPS server on a loopback address with a test CA made at start, written with
an HTTP stack independent of the worker's own (aiohttp, cryptography).

    test_controller.py --state-dir DIR [--config FILE] [--host 127.0.0.1]

It listens on a port the kernel picks, then prints "PORT <n>" on standard output
and writes the same number to DIR/port. It stops cleanly on SIGTERM or SIGINT.

The state directory:
    ca.pem, ca.key.pem    the controller CA (kept: a restart with the same
                          directory keeps the CA, so enrolled workers stay valid)
    pin                   SPKI pin of the CA
    token                 an enrollment token the controller accepts
    server-chain.pem      the certificate chain the server presents
    requests.jsonl        one JSON object per request received, written before
                          the answer: method, path, headers, body, peer_cert
    port                  the listening port

The configuration (JSON object, every key optional):
    "server_chain":  which chain the server presents:
                     "ca" (default: leaf issued by the CA, then the CA),
                     "intermediate" (leaf, intermediate, CA),
                     "foreign" (leaf and CA of another CA, whose pin no token names)
    "worker_id", "org_id", "role":  the identity handed out by enrollment
    "routes": {PATH: {...}} behaviour of one path:
        "status":  the answer's status (enroll default 200)
        "body":    a raw answer text, sent instead of the computed one
        "fields":  members merged into the computed JSON answer
        "delay_s": seconds to wait before answering

Paths served: POST "/enroll" (token enrollment). The route table in
`Controller.routes` is where the renewal, the LAN enrollment paths and the
WebSocket session endpoint belong.
"""

import argparse
import asyncio
import base64
import datetime
import json
import os
import secrets
import signal
import ssl
import sys

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import serialization

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_pki  # noqa: E402

TOKEN_PREFIX = "gpuz-enr1."


def write_text(path, text, mode=0o644):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


class Controller:
    def __init__(self, state_dir, config):
        self.state_dir = state_dir
        self.config = config
        self.requests_path = os.path.join(state_dir, "requests.jsonl")
        self.ca = self._load_or_make_ca()
        self.pin = self.ca.pin()
        self.token = self._load_or_make_token()
        self.server_chain_path, self.server_key_path = self._make_server_chain()

    # ---- keys and certificates

    def _path(self, name):
        return os.path.join(self.state_dir, name)

    def _load_or_make_ca(self):
        cert, key = self._path("ca.pem"), self._path("ca.key.pem")
        if os.path.exists(cert) and os.path.exists(key):
            ca = test_pki.load_entity(cert, key, "ca")
        else:
            ca = test_pki.make_cert("gpu-zorvane test controller CA", ca=True)
            ca.name = "ca"
            test_pki.write_entity(self.state_dir, ca)
        write_text(self._path("pin"), ca.pin())
        return ca

    def _load_or_make_token(self):
        path = self._path("token")
        if os.path.exists(path):
            with open(path) as f:
                return f.read().strip()
        secret = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
        token = TOKEN_PREFIX + secret + "_" + self.pin
        write_text(path, token, 0o600)
        return token

    def _make_server_chain(self):
        mode = self.config.get("server_chain", "ca")
        sans = ["127.0.0.1", "::1", "localhost"]
        if mode == "ca":
            leaf = test_pki.make_cert("controller", issuer=self.ca, sans=sans, eku="server")
            chain = [leaf, self.ca]
        elif mode == "intermediate":
            inter = test_pki.make_cert("controller intermediate", issuer=self.ca, ca=True)
            leaf = test_pki.make_cert("controller", issuer=inter, sans=sans, eku="server")
            chain = [leaf, inter, self.ca]
        elif mode == "foreign":
            foreign = test_pki.make_cert("foreign CA", ca=True)
            leaf = test_pki.make_cert("controller", issuer=foreign, sans=sans, eku="server")
            chain = [leaf, foreign]
        else:
            raise SystemExit(f"unknown server_chain {mode!r}")
        chain_path, key_path = self._path("server-chain.pem"), self._path("server.key.pem")
        write_text(chain_path, "".join(e.cert_pem() for e in chain))
        write_text(key_path, leaf.key_pem(), 0o600)
        return chain_path, key_path

    def ssl_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.server_chain_path, self.server_key_path)
        # Enrolled workers present their client certificate; enrollment has none.
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.load_verify_locations(self._path("ca.pem"))
        return ctx

    # ---- requests

    def route_config(self, path):
        return self.config.get("routes", {}).get(path, {})

    def record(self, request, body_text):
        peer = None
        ssl_obj = request.transport.get_extra_info("ssl_object") if request.transport else None
        if ssl_obj is not None:
            der = ssl_obj.getpeercert(binary_form=True)
            if der:
                peer = x509.load_der_x509_certificate(der).public_bytes(serialization.Encoding.PEM).decode()
        entry = {
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "headers": {k: v for k, v in request.headers.items()},
            "body": body_text,
            "peer_cert": peer,
        }
        with open(self.requests_path, "a") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()
            os.fsync(f.fileno())

    async def answer(self, path, status, payload):
        """The configured answer of a path, else `status` with the JSON `payload`."""
        cfg = self.route_config(path)
        if cfg.get("delay_s"):
            await asyncio.sleep(float(cfg["delay_s"]))
        status = int(cfg.get("status", status))
        if "body" in cfg:
            return web.Response(status=status, text=cfg["body"], content_type="application/json")
        if isinstance(payload, dict):
            payload = {**payload, **cfg.get("fields", {})}
        return web.json_response(payload, status=status)

    async def handle_enroll(self, request):
        body = await request.text()
        self.record(request, body)
        try:
            data = json.loads(body)
            token, csr_pem, installation_id = data["token"], data["csr"], data["installation_id"]
        except (ValueError, KeyError, TypeError) as e:
            return await self.answer("/enroll", 400, {"error": f"bad enrollment request: {e}"})
        if token != self.token:
            return await self.answer("/enroll", 403, {"error": "enrollment token rejected"})
        try:
            csr = x509.load_pem_x509_csr(csr_pem.encode())
        except ValueError as e:
            return await self.answer("/enroll", 400, {"error": f"bad certificate request: {e}"})
        if not csr.is_signature_valid:
            return await self.answer("/enroll", 400, {"error": "certificate request signature invalid"})
        worker_id = self.config.get("worker_id") or "wkr-" + installation_id[:8]
        cert = test_pki.issue_from_csr(self.ca, csr, worker_id)
        not_after = cert.cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
        return await self.answer("/enroll", 200, {
            "worker_id": worker_id,
            "org_id": self.config.get("org_id", "org-test"),
            "role": self.config.get("role", "worker"),
            "certificate": cert.cert_pem(),
            "ca": self.ca.cert_pem(),
            "spki_pin": self.pin,
            "not_after": not_after.strftime("%Y-%m-%dT%H:%M:%SZ"),
        })

    def routes(self):
        return [
            web.post("/enroll", self.handle_enroll),
        ]


async def serve(args):
    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    os.makedirs(args.state_dir, exist_ok=True)
    controller = Controller(args.state_dir, config)

    app = web.Application(client_max_size=4 * 1024 * 1024)
    app.add_routes(controller.routes())
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, 0, ssl_context=controller.ssl_context())
    await site.start()
    port = site._server.sockets[0].getsockname()[1]

    write_text(os.path.join(args.state_dir, "port"), str(port))
    print(f"PORT {port}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--config")
    parser.add_argument("--host", default="127.0.0.1")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
