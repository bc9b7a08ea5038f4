#!/usr/bin/python3
"""The controller's side of the worker's exchanges, for tests.

An HTTPS server on a loopback address with a test CA made at start, written with
an HTTP stack independent of the worker's own (aiohttp, cryptography).

    test_controller.py --state-dir DIR [--config FILE] [--host 127.0.0.1] [--port N]

It listens on the given port (default: one the kernel picks), then prints
"PORT <n>" on standard output and writes the same number to DIR/port. It stops
cleanly on SIGTERM or SIGINT.

The state directory:
    ca.pem, ca.key.pem    the controller CA (kept: a restart with the same
                          directory keeps the CA, so enrolled workers stay valid)
    pin                   SPKI pin of the CA
    token                 an enrollment token the controller accepts
    server-chain.pem      the certificate chain the server presents
    requests.jsonl        one JSON object per request received, written before
                          the answer: method, path, headers, body, peer_cert,
                          time (seconds since 1970, fractional)
    port                  the listening port
    discovery_port        the UDP port of the discovery announcer (when configured)
    discovery.jsonl       one JSON object per datagram the announcer received:
                          from, data, time

The configuration (JSON object, every key optional; a step's "timeout_s" below
defaults to 300, a limit only a hung worker reaches):
    "server_chain":  which chain the server presents:
                     "ca" (default: leaf issued by the CA, then the CA),
                     "intermediate" (leaf, intermediate, CA),
                     "foreign" (leaf and CA of another CA, whose pin no token names)
    "worker_id", "org_id", "role":  the identity handed out by enrollment
    "cert_lifetime_s":  lifetime of the certificates enrollment hands out
                        (default 30 days)
    "renew_lifetime_s": lifetime of the certificates "/renew" hands out
                        (default 30 days)
    "cert_validity":    "expired" (ended a day ago) or "future" (valid from a
                        day on) for the certificates enrollment hands out, in
                        place of a lifetime from now
    "routes": {PATH: {...}} behaviour of one path (claims: "/enroll/requests/claim"):
        "status":  the answer's status (enroll default 200)
        "body":    a raw answer text, sent instead of the computed one
        "fields":  members merged into the computed JSON answer
        "delay_s": seconds to wait before answering
        "sequence": a list of such objects used one per request, in order, before
                    the path's own settings apply
    "releases": a folder whose files "GET /api/releases/{name}" serves as they are
                (404 for a name that is not there), and those of its "corpus"
                subfolder as "GET /api/releases/corpus/{name}"; "delay_s" under "routes" for
                the path delays the answer
    "lan": LAN enrollment ("/enroll/discovery" and the claims):
        "mode":     "approval" (default: a pending request to claim) or "automatic"
                    (the certificate at once); also what the announcer announces
        "direct_status":    status of the automatic answer (default 201)
        "pending_answers":  claims answered "pending" first (default 2)
        "approved_answers": claims answered "approved" after those (default 0)
        "outcome":  what the next claim gets: "approve" (200 and the certificate,
                    default), "rejected", "expired" or any other status text
        "reason":   the reason given with "rejected" or "expired" (default none)
        "request_id": the id of pending requests (default a random hex text)
        "blocked":  refuse with 403 and error code "discovery_ip_blocked"
    "discovery": the LAN discovery announcer (UDP), off without this key:
        "port":     UDP port (0 or absent: one the kernel picks)
        "bind":     address to listen on (default: the HTTPS listen address)
        "cluster":  queries of other clusters get no answer (default "default")
        "host":     the announced host (default: the HTTPS listen address)
        "answers":  the announcements sent for each query (default: one, the
                    controller's own); each is merged over the controller's own,
                    "_omit" lists members to drop, "_raw" is sent as it is
        "reply_from": answer from a socket bound to this address instead

    "ws_sessions": [SCRIPT, ...] what the WebSocket endpoint does in its first,
                     second, ... session (the last script repeats; none: hold).
                     A script is a list of steps, run in order:
        {"expect_frames": N, "timeout_s": T}  wait until this session received N
                                               text frames
        {"send": MESSAGE}          send one text frame: MESSAGE as JSON, with
                                   "timestamp" added when missing; "{port}" in any
                                   text is replaced by the listening port, and a
                                   string "{data:ID}" by the "data" of this
                                   session's response to request ID ("{data:ID#KEY}":
                                   the member KEY of that data); "{file:PATH}" by
                                   the text of that file
        {"await_response": ID, "timeout_s": T}  wait for the worker's
                                   "worker:command_response" whose requestId is ID
        {"await_type": TYPE, "count": N, "timeout_s": T}  wait until this session
                                   received N frames of that message type
        {"sleep_s": S}
        {"await_file": PATH, "timeout_s": T}  wait until PATH exists (the test
                                   creates it once it has seen what it needs)
        {"close": CODE, "reason": TEXT}  close the WebSocket with that code
        {"silence": true}          stop reading and answering pings; keep the
                                   connection until the worker drops it
        {"hold": true}             keep reading until the worker closes (also
                                   what happens after the last step)
    "register_acks": [PAYLOAD, ...] answer each session's "worker:register" with a
                     "controller:register_ack" of that session's PAYLOAD (the last
                     repeats; e.g. "dataToken", "metricsScrapeToken"), and with
                     "dataGatewayCert" issued for the register's "dataGatewayCsr"
    "answers": {TYPE: [PAYLOAD, ...]} the worker's own requests answered at once:
                     a frame of type "worker:eviction_advice_request" gets a
                     "cmd:eviction_advice_response", one of type
                     "worker:transfer_grant_refresh_request" a
                     "cmd:transfer_grant_refresh_response"; each answer takes the
                     next PAYLOAD (the last repeats) with the request's
                     "requestId" put in. A PAYLOAD of null sends no answer.

Paths served: POST "/enroll" (token enrollment), "/enroll/discovery" and
"/enroll/requests/{id}/claim" (LAN enrollment), "/renew" (certificate renewal with
the node's client certificate), and GET "/ws/worker" (the WebSocket session; a
client certificate from the controller CA is required).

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
# How long a script step waits when its "timeout_s" is not given: the worker is a
# sanitized build that a loaded machine may slow for a minute, so only a hang
# should reach it.
STEP_LIMIT_S = 300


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
        self.sequence_used = {}
        self.lan_requests = {}
        self.listen_host = "127.0.0.1"
        self.port = 0
        self.ws_count = 0
        self.answers_used = {}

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
            "time": time.time(),
        }
        with open(self.requests_path, "a") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()
            os.fsync(f.fileno())

    def next_route_config(self, path):
        """The settings for this request of `path`: the next unused entry of its
        "sequence", else the path's own settings."""
        cfg = self.route_config(path)
        seq = cfg.get("sequence", [])
        used = self.sequence_used.get(path, 0)
        if used < len(seq):
            self.sequence_used[path] = used + 1
            return seq[used]
        return cfg

    async def answer(self, path, status, payload):
        """The configured answer of a path, else `status` with the JSON `payload`."""
        cfg = self.next_route_config(path)
        if cfg.get("delay_s"):
            await asyncio.sleep(float(cfg["delay_s"]))
        status = int(cfg.get("status", status))
        if "body" in cfg:
            return web.Response(status=status, text=cfg["body"], content_type="application/json")
        if isinstance(payload, dict):
            payload = {**payload, **cfg.get("fields", {})}
        return web.json_response(payload, status=status)

    def issue(self, csr, worker_id, lifetime_key):
        lifetime = self.config.get(lifetime_key)
        validity = self.config.get("cert_validity", "now") if lifetime_key == "cert_lifetime_s" else "now"
        # Worker certificates name the worker as other nodes' gateways read it.
        cert = test_pki.issue_from_csr(self.ca, csr, worker_id, validity=validity,
                                       lifetime_s=float(lifetime) if lifetime is not None else None,
                                       sans=[f"gpuz://worker/{worker_id}?v=1"])
        not_after = cert.cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
        return cert.cert_pem(), not_after.strftime("%Y-%m-%dT%H:%M:%SZ")

    def enroll_response(self, csr, worker_id):
        certificate, not_after = self.issue(csr, worker_id, "cert_lifetime_s")
        return {
            "worker_id": worker_id,
            "org_id": self.config.get("org_id", "org-test"),
            "role": self.config.get("role", "worker"),
            "certificate": certificate,
            "ca": self.ca.cert_pem(),
            "spki_pin": self.pin,
            "not_after": not_after,
        }

    @staticmethod
    def load_csr(csr_pem):
        """The request, or an error text."""
        try:
            csr = x509.load_pem_x509_csr(csr_pem.encode())
        except (ValueError, AttributeError) as e:
            return None, f"bad certificate request: {e}"
        if not csr.is_signature_valid:
            return None, "certificate request signature invalid"
        return csr, None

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
        return await self.answer("/enroll", 200, self.enroll_response(csr, worker_id))

    # ---- LAN enrollment

    def lan(self):
        return self.config.get("lan", {})

    async def handle_enroll_discovery(self, request):
        path = "/enroll/discovery"
        body = await request.text()
        self.record(request, body)
        lan = self.lan()
        if lan.get("blocked"):
            return await self.answer(path, 403, {"error": {"code": "discovery_ip_blocked",
                                                            "message": "source address blocked"}})
        try:
            data = json.loads(body)
            csr_pem, installation_id = data["csr"], data["installation_id"]
            data["cluster"], data["metadata"]["hostname"]
        except (ValueError, KeyError, TypeError) as e:
            return await self.answer(path, 400, {"error": f"bad discovery enrollment request: {e}"})
        csr, err = self.load_csr(csr_pem)
        if err:
            return await self.answer(path, 400, {"error": err})
        worker_id = self.config.get("worker_id") or "wkr-" + installation_id[:8]
        if lan.get("mode", "approval") == "automatic":
            return await self.answer(path, int(lan.get("direct_status", 201)), self.enroll_response(csr, worker_id))
        request_id = lan.get("request_id") or secrets.token_hex(8)
        secret = secrets.token_urlsafe(24)
        self.lan_requests[request_id] = {"secret": secret, "csr": csr, "worker_id": worker_id, "claims": 0}
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
        return await self.answer(path, 202, {
            "request_id": request_id,
            "claim_secret": secret,
            "status": "pending",
            "expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "spki_pin": self.pin,
        })

    async def handle_claim(self, request):
        path = "/enroll/requests/claim"
        body = await request.text()
        self.record(request, body)
        pending = self.lan_requests.get(request.match_info["request_id"])
        try:
            secret = json.loads(body)["claim_secret"]
        except (ValueError, KeyError, TypeError) as e:
            return await self.answer(path, 400, {"error": f"bad claim: {e}"})
        if pending is None:
            return await self.answer(path, 404, {"error": "no such enrollment request"})
        if secret != pending["secret"]:
            return await self.answer(path, 403, {"error": "claim secret rejected"})
        lan = self.lan()
        pending["claims"] += 1
        n = pending["claims"]
        waiting = int(lan.get("pending_answers", 2))
        approved = int(lan.get("approved_answers", 0))
        if n <= waiting:
            return await self.answer(path, 202, {"status": "pending"})
        if n <= waiting + approved:
            return await self.answer(path, 202, {"status": "approved"})
        outcome = lan.get("outcome", "approve")
        if outcome == "approve":
            return await self.answer(path, 200, self.enroll_response(pending["csr"], pending["worker_id"]))
        return await self.answer(path, 202, {"status": outcome, "reason": lan.get("reason")})

    # ---- renewal

    async def handle_renew(self, request):
        path = "/renew"
        body = await request.text()
        self.record(request, body)
        ssl_obj = request.transport.get_extra_info("ssl_object") if request.transport else None
        der = ssl_obj.getpeercert(binary_form=True) if ssl_obj is not None else None
        if not der:
            return await self.answer(path, 401, {"error": "client certificate required"})
        peer = x509.load_der_x509_certificate(der)
        try:
            csr_pem = json.loads(body)["csr"]
        except (ValueError, KeyError, TypeError) as e:
            return await self.answer(path, 400, {"error": f"bad renewal request: {e}"})
        csr, err = self.load_csr(csr_pem)
        if err:
            return await self.answer(path, 400, {"error": err})
        worker_id = peer.subject.get_attributes_for_oid(x509.oid.NameOID.COMMON_NAME)[0].value
        certificate, not_after = self.issue(csr, worker_id, "renew_lifetime_s")
        return await self.answer(path, 200, {"certificate": certificate, "not_after": not_after})

    async def handle_release(self, request):
        self.record(request, "")
        cfg = self.next_route_config(request.path)
        if cfg.get("delay_s"):
            await asyncio.sleep(float(cfg["delay_s"]))
        folder = self.config.get("releases")
        if folder and request.path.startswith("/api/releases/corpus/"):
            folder = os.path.join(folder, "corpus")
        name = request.match_info["name"]
        path = os.path.join(folder, name) if folder else None
        if not path or "/" in name or name.startswith(".") or not os.path.isfile(path):
            return web.Response(status=404, text="no such release file")
        # Streamed from the file: a body handed over whole is encrypted in one go on
        # the event loop (hundreds of megabytes for an executable), and the loop then
        # answers no WebSocket ping for as long as that takes.
        return web.FileResponse(path, status=int(cfg.get("status", 200)),
                                headers={"Content-Type": "application/octet-stream"})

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

    async def acknowledge_register(self, ws, session, text):
        """With "register_acks" configured, answers "worker:register" with the
        session's acknowledgement: its tokens and, for a "dataGatewayCsr", a gateway
        certificate issued by the controller CA for 127.0.0.1 and localhost."""
        acks = self.config.get("register_acks")
        m = self.message_of_type(text, "worker:register")
        if not acks or m is None:
            return
        payload = dict(acks[min(session, len(acks) - 1)])
        csr_pem = (m.get("payload") or {}).get("dataGatewayCsr")
        if csr_pem:
            csr = x509.load_pem_x509_csr(csr_pem.encode())
            cert = test_pki.issue_from_csr(self.ca, csr, "data-gateway", eku="server",
                                           sans=["127.0.0.1", "localhost"])
            payload["dataGatewayCert"] = cert.cert_pem() + self.ca.cert_pem()
        reply = {"type": "controller:register_ack", "payload": payload, "timestamp": int(time.time() * 1000)}
        await ws.send_str(json.dumps(reply))
        self.ws_log(session, "sent", data=reply)

    ANSWER_TYPES = {
        "worker:eviction_advice_request": "cmd:eviction_advice_response",
        "worker:transfer_grant_refresh_request": "cmd:transfer_grant_refresh_response",
    }

    async def answer_request(self, ws, session, text):
        """Answers one of the worker's own requests from the configured payloads."""
        answers = self.config.get("answers", {})
        try:
            m = json.loads(text)
        except ValueError:
            return
        if not isinstance(m, dict) or m.get("type") not in self.ANSWER_TYPES or m.get("type") not in answers:
            return
        kind = m["type"]
        scripted = answers[kind]
        used = self.answers_used.get(kind, 0)
        self.answers_used[kind] = used + 1
        if not scripted:
            return
        payload = scripted[min(used, len(scripted) - 1)]
        if payload is None:
            return
        payload = dict(payload)
        payload["requestId"] = (m.get("payload") or {}).get("requestId")
        reply = {"type": self.ANSWER_TYPES[kind], "payload": payload, "timestamp": int(time.time() * 1000)}
        await ws.send_str(json.dumps(reply))
        self.ws_log(session, "sent", data=reply)

    async def ws_reader(self, ws, session, state):
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.TEXT:
                self.ws_log(session, "frame", kind="text", data=msg.data)
                state["texts"].append(msg.data)
                await self.acknowledge_register(ws, session, msg.data)
                await self.answer_request(ws, session, msg.data)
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

    @classmethod
    def with_response_data(cls, value, texts):
        """VALUE with each string "{data:ID}" replaced by the data of the response to ID,
        and each "{file:PATH}" by the text of that file (what a test learned from
        another session), without its trailing line end."""
        if isinstance(value, dict):
            return {k: cls.with_response_data(v, texts) for k, v in value.items()}
        if isinstance(value, list):
            return [cls.with_response_data(v, texts) for v in value]
        if isinstance(value, str) and value.startswith("{data:") and value.endswith("}"):
            rid = value[len("{data:"):-1]
            rid, _, member = rid.partition("#")
            for t in texts:
                if cls.is_response_to(t, rid):
                    data = json.loads(t)["payload"].get("data")
                    return data.get(member) if member and isinstance(data, dict) else data
            raise TimeoutError(f"no response to {rid} to take data from")
        if isinstance(value, str) and value.startswith("{file:") and value.endswith("}"):
            with open(value[len("{file:"):-1]) as f:
                return f.read().rstrip("\n")
        return value

    @staticmethod
    def is_response_to(text, rid):
        m = Controller.message_of_type(text, "worker:command_response")
        return m is not None and m.get("payload", {}).get("requestId") == rid

    @staticmethod
    def message_of_type(text, kind):
        """The frame as a message when it is one of that type, else None."""
        try:
            m = json.loads(text)
        except ValueError:
            return None
        return m if isinstance(m, dict) and m.get("type") == kind else None

    async def handle_ws(self, request):
        ssl_obj = request.transport.get_extra_info("ssl_object") if request.transport else None
        if ssl_obj is None or not ssl_obj.getpeercert(binary_form=True):
            self.record(request, "")
            return web.Response(status=401, text="client certificate required")
        session = self.ws_count
        self.ws_count += 1
        ws = web.WebSocketResponse(autoping=False, max_msg_size=64 * 1024 * 1024)
        # The request is logged once the upgrade is answered (and before the session's
        # "open" event): a controller answers the upgrade without first writing down
        # the worker's certificate, so the worker's connect does not wait for it.
        try:
            await ws.prepare(request)
        finally:
            self.record(request, "")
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
                    await self.wait_state(state, lambda: len(state["texts"]) >= n, float(step.get("timeout_s", STEP_LIMIT_S)))
                elif "send" in step:
                    m = self.with_response_data(dict(step["send"]), state["texts"])
                    m.setdefault("timestamp", int(time.time() * 1000))
                    await ws.send_str(json.dumps(m))
                    self.ws_log(session, "sent", data=m)
                elif "await_response" in step:
                    rid = step["await_response"]
                    await self.wait_state(state, lambda: any(self.is_response_to(t, rid) for t in state["texts"]),
                                          float(step.get("timeout_s", STEP_LIMIT_S)))
                elif "await_type" in step:
                    kind, n = step["await_type"], int(step.get("count", 1))
                    def enough(kind=kind, n=n):
                        return sum(self.message_of_type(t, kind) is not None for t in state["texts"]) >= n
                    await self.wait_state(state, enough, float(step.get("timeout_s", STEP_LIMIT_S)))
                elif "sleep_s" in step:
                    await asyncio.sleep(float(step["sleep_s"]))
                elif "await_file" in step:
                    path, limit = step["await_file"], float(step.get("timeout_s", STEP_LIMIT_S))
                    deadline = time.monotonic() + limit
                    while not os.path.exists(path):
                        if time.monotonic() >= deadline:
                            raise TimeoutError(f"no file {path} after {limit}s")
                        await asyncio.sleep(0.1)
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
            web.post("/enroll/discovery", self.handle_enroll_discovery),
            web.post("/enroll/requests/{request_id}/claim", self.handle_claim),
            web.post("/renew", self.handle_renew),
            web.get("/ws/worker", self.handle_ws),
            web.get("/api/releases/{name}", self.handle_release),
            web.get("/api/releases/corpus/{name}", self.handle_release),
        ]


class DiscoveryAnnouncer(asyncio.DatagramProtocol):
    """Answers LAN discovery queries with the controller's announcement."""

    def __init__(self, controller, cfg):
        self.controller = controller
        self.cfg = cfg
        self.transport = None
        self.reply_transport = None
        self.log_path = os.path.join(controller.state_dir, "discovery.jsonl")

    def connection_made(self, transport):
        self.transport = transport

    def announcement(self):
        c = self.controller
        return {
            "v": 2,
            "kind": "duvevodive.announce",
            "cluster": self.cfg.get("cluster", "default"),
            "host": self.cfg.get("host", c.listen_host),
            "mtls_port": c.port,
            "spki_pin": c.pin,
            "enrollment_mode": c.lan().get("mode", "approval"),
            "enrollment_expires_at": None,
        }

    def answers(self):
        base = self.announcement()
        out = []
        for answer in self.cfg.get("answers", [{}]):
            if "_raw" in answer:
                out.append(answer["_raw"].encode())
                continue
            a = dict(base)
            for k, v in answer.items():
                if k != "_omit":
                    a[k] = v
            for k in answer.get("_omit", []):
                a.pop(k, None)
            out.append(json.dumps(a, separators=(",", ":")).encode())
        return out

    def datagram_received(self, data, addr):
        text = data.decode("utf-8", "replace")
        with open(self.log_path, "a") as f:
            f.write(json.dumps({"from": [addr[0], addr[1]], "data": text, "time": time.time()}) + "\n")
        try:
            q = json.loads(text)
        except ValueError:
            return
        if not isinstance(q, dict) or q.get("v") != 2 or q.get("kind") != "duvevodive.query":
            return
        if q.get("cluster") != self.cfg.get("cluster", "default"):
            return
        out = self.reply_transport or self.transport
        for a in self.answers():
            out.sendto(a, addr)


async def start_announcer(controller, cfg, default_bind):
    loop = asyncio.get_running_loop()
    bind = cfg.get("bind", default_bind)
    announcer = DiscoveryAnnouncer(controller, cfg)
    transport, _ = await loop.create_datagram_endpoint(lambda: announcer, local_addr=(bind, int(cfg.get("port", 0))))
    if cfg.get("reply_from"):
        reply, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol,
                                                       local_addr=(cfg["reply_from"], 0))
        announcer.reply_transport = reply
    port = transport.get_extra_info("sockname")[1]
    write_text(os.path.join(controller.state_dir, "discovery_port"), str(port))
    return transport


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
    site = web.TCPSite(runner, args.host, args.port, ssl_context=controller.ssl_context())
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    controller.listen_host = args.host
    controller.port = port

    announcer = None
    if "discovery" in config:
        announcer = await start_announcer(controller, config["discovery"], args.host)

    write_text(os.path.join(args.state_dir, "port"), str(port))
    print(f"PORT {port}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    if announcer is not None:
        announcer.close()
    await runner.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--config")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
