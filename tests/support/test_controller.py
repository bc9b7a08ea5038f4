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

    "ws_sessions": [SCRIPT, ...] what the WebSocket endpoint does in its first,
                     second, ... session (the last script repeats; none: hold).
                     A script is a list of steps, run in order:
        {"expect_frames": N, "timeout_s": T}  wait until this session received N
                                               text frames
        {"send": MESSAGE}          send one text frame: MESSAGE as JSON, with
                                   "timestamp" added when missing; "{port}" in any
                                   text is replaced by the listening port
        {"await_response": ID, "timeout_s": T}  wait for the worker's
                                   "worker:command_response" whose requestId is ID
        {"sleep_s": S}
        {"close": CODE, "reason": TEXT}  close the WebSocket with that code
        {"silence": true}          stop reading and answering pings; keep the
                                   connection until the worker drops it
        {"hold": true}             keep reading until the worker closes (also
                                   what happens after the last step)

Paths served: POST "/enroll" (token enrollment) and GET "/ws/worker" (the
WebSocket session; a client certificate from the controller CA is required).

    ws.jsonl              one JSON object per WebSocket event: {"session", "t"
                          (epoch seconds), "event"} with "open" (method, path,
                          version, raw_headers in order), "frame" (kind, data,
                          code for close frames), "end" (how)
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
import time

from aiohttp import WSMsgType, web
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
        self.port = 0
        self.ws_count = 0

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

    # ---- WebSocket session endpoint

    def ws_log(self, session, event, **fields):
        entry = {"session": session, "t": time.time(), "event": event, **fields}
        with open(self._path("ws.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()

    def ws_script(self, session):
        scripts = self.config.get("ws_sessions", [])
        if not scripts:
            return [{"hold": True}]
        script = scripts[min(session, len(scripts) - 1)]
        return json.loads(json.dumps(script).replace("{port}", str(self.port)))

    async def ws_reader(self, ws, session, state):
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.TEXT:
                self.ws_log(session, "frame", kind="text", data=msg.data)
                state["texts"].append(msg.data)
            elif msg.type == WSMsgType.BINARY:
                self.ws_log(session, "frame", kind="binary", data=msg.data.hex())
            elif msg.type == WSMsgType.PING:
                self.ws_log(session, "frame", kind="ping", data=msg.data.hex())
                await ws.pong(msg.data)
            elif msg.type == WSMsgType.PONG:
                self.ws_log(session, "frame", kind="pong", data=msg.data.hex())
            elif msg.type == WSMsgType.CLOSE:
                self.ws_log(session, "frame", kind="close", code=msg.data, data=msg.extra)
                await ws.close()
                return "worker closed"
            else:
                return f"stream ended ({msg.type.name})"
            state["changed"].set()

    async def wait_state(self, state, cond, timeout_s):
        deadline = time.monotonic() + timeout_s
        while not cond():
            left = deadline - time.monotonic()
            if left <= 0 or state["reader"].done():
                raise TimeoutError("script step timed out")
            state["changed"].clear()
            try:
                await asyncio.wait_for(state["changed"].wait(), min(left, 0.5))
            except asyncio.TimeoutError:
                pass

    @staticmethod
    def is_response_to(text, rid):
        try:
            m = json.loads(text)
        except ValueError:
            return False
        return m.get("type") == "worker:command_response" and m.get("payload", {}).get("requestId") == rid

    async def handle_ws(self, request):
        self.record(request, "")
        ssl_obj = request.transport.get_extra_info("ssl_object") if request.transport else None
        if ssl_obj is None or not ssl_obj.getpeercert(binary_form=True):
            return web.Response(status=401, text="client certificate required")
        session = self.ws_count
        self.ws_count += 1
        ws = web.WebSocketResponse(autoping=False, max_msg_size=64 * 1024 * 1024)
        await ws.prepare(request)
        self.ws_log(session, "open", method=request.method, path=request.path_qs,
                    version=f"{request.version.major}.{request.version.minor}",
                    raw_headers=[[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers])
        state = {"texts": [], "changed": asyncio.Event()}
        state["reader"] = asyncio.create_task(self.ws_reader(ws, session, state))
        how = None
        try:
            for step in self.ws_script(session):
                if "expect_frames" in step:
                    n = int(step["expect_frames"])
                    await self.wait_state(state, lambda: len(state["texts"]) >= n, float(step.get("timeout_s", 15)))
                elif "send" in step:
                    m = dict(step["send"])
                    m.setdefault("timestamp", int(time.time() * 1000))
                    await ws.send_str(json.dumps(m))
                    self.ws_log(session, "sent", data=m)
                elif "await_response" in step:
                    rid = step["await_response"]
                    await self.wait_state(state, lambda: any(self.is_response_to(t, rid) for t in state["texts"]),
                                          float(step.get("timeout_s", 15)))
                elif "sleep_s" in step:
                    await asyncio.sleep(float(step["sleep_s"]))
                elif "close" in step:
                    # A proper closing handshake: the reader stops so that close()
                    # waits for the worker's answer, and the worker drops the
                    # connection first (closing it here with the worker's frames
                    # unread would reset it before the worker read the close frame).
                    state["reader"].cancel()
                    try:
                        await state["reader"]
                    except asyncio.CancelledError:
                        pass
                    reason = step.get("reason", "").encode()
                    await ws.close(code=int(step["close"]), message=reason)
                    for _ in range(50):
                        if request.transport is None or request.transport.is_closing():
                            break
                        await asyncio.sleep(0.1)
                    how = f"controller closed with {step['close']}"
                    break
                elif step.get("silence"):
                    state["reader"].cancel()
                    while request.transport is not None and not request.transport.is_closing():
                        await asyncio.sleep(0.1)
                    how = "worker dropped a silent connection"
                    break
                elif step.get("hold"):
                    break
            if how is None:
                how = await state["reader"]
        except TimeoutError as e:
            how = f"script failed: {e}"
            await ws.close(code=1011, message=b"test script failed")
        finally:
            if not state["reader"].done():
                state["reader"].cancel()
            self.ws_log(session, "end", how=how)
        return ws

    def routes(self):
        return [
            web.post("/enroll", self.handle_enroll),
            web.get("/ws/worker", self.handle_ws),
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
    controller.port = port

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
