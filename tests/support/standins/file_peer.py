#!/usr/bin/python3
"""A directory served over HTTP as another node's model-transfer listener or as the
upstream hub, for the download tests: byte ranges (206), an optional grant check of
its own (HMAC-SHA256 over the token's first piece, Python's hmac), and faults the
test scripts per path. Every request is logged with its Range and Authorization.

  file_peer.py serve --root DIR --state-dir DIR [--secret S --node-id N]
                     [--tls-cert PEM --tls-key PEM]
      writes DIR/port once listening; reads DIR/faults.json (reloaded when it
      changes); appends one JSON line per request to DIR/requests.jsonl.
  file_peer.py token --secret S --grant JSON
      prints a data token for the grant.

faults.json maps a path (or "*") to a script:
  "status":       [codes]   answered first, one per request (e.g. 416, 429, 500)
  "retry_after":  text      the Retry-After of a scripted 429
  "reject":       [tokens]  grants answered 401
  "ignore_range": true      ranges answered 200 with the whole file
  "close_after":  [bytes]   one per request: the connection closes after that many body bytes
  "close_after_every": bytes  every request: the connection closes after that many body bytes
  "shift_range":  n         a range is answered with the bytes n further on, labelled as such
  "extra_bytes":  n         n bytes more than asked for, announced in Content-Length
  "rate":         n         bytes per second per response
  "redirect":     url       answered 302 to that URL
  "by_range":     {range: script}  merged over the path's script for requests
                                   with exactly that Range header
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import re
import ssl
import sys
import time

from aiohttp import web


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def b64url_decode(text: str):
    if "=" in text or not re.fullmatch(r"[A-Za-z0-9_-]*", text) or len(text) % 4 == 1:
        return None
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    return raw if b64url(raw) == text else None


def make_token(secret: str, grant_json: str) -> str:
    p = b64url(grant_json.encode())
    s = b64url(hmac.new(secret.encode(), p.encode(), hashlib.sha256).digest())
    return p + "." + s


def grant_ok(token: str, secret: str, node_id: str) -> bool:
    pieces = token.split(".")
    if len(pieces) != 2:
        return False
    sig = b64url_decode(pieces[1])
    if sig is None or len(sig) != 32:
        return False
    want = hmac.new(secret.encode(), pieces[0].encode(), hashlib.sha256).digest()
    if not hmac.compare_digest(want, sig):
        return False
    body = b64url_decode(pieces[0])
    try:
        grant = json.loads(body)
    except Exception:
        return False
    return (isinstance(grant, dict) and grant.get("sourceNodeId") == node_id
            and str(grant.get("destNodeId", "")).strip() != ""
            and isinstance(grant.get("expiresAt"), int) and time.time() * 1000 < grant["expiresAt"])


class Peer:
    def __init__(self, args):
        self.root = os.path.realpath(args.root)
        self.state = args.state_dir
        self.secret = args.secret
        self.node_id = args.node_id
        self.faults = {}
        self.faults_mtime = None
        self.queues = {}

    def script(self, path):
        fpath = os.path.join(self.state, "faults.json")
        try:
            st = os.stat(fpath)
            # The test replaces the file by a rename: a new inode even within one
            # timestamp tick.
            mtime = (st.st_ino, st.st_mtime_ns, st.st_size)
        except FileNotFoundError:
            mtime = None
        if mtime != self.faults_mtime:
            self.faults_mtime = mtime
            self.faults = json.load(open(fpath)) if mtime is not None else {}
            self.queues = {}
        return self.faults.get(path) or self.faults.get("*") or {}

    def pop(self, path, key, script):
        q = self.queues.setdefault((path, key), list(script.get(key, [])))
        return q.pop(0) if q else None

    def log(self, request, status):
        entry = {"path": request.path, "range": request.headers.get("Range"),
                 "authorization": request.headers.get("Authorization"), "status": status}
        with open(os.path.join(self.state, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    async def handle(self, request):
        path = request.path
        script = self.script(path)
        resp = await self.answer(request, path, script)
        if isinstance(resp, web.Response):
            self.log(request, resp.status)
        return resp

    async def answer(self, request, path, script):
        key = path
        rng_text = request.headers.get("Range")
        if rng_text in script.get("by_range", {}):
            script = {**script, **script["by_range"][rng_text]}
            key = path + "#" + rng_text
        if "redirect" in script:
            return web.Response(status=302, headers={"Location": script["redirect"]})
        auth = request.headers.get("Authorization", "")
        token = auth[7:] if auth.startswith("Bearer ") else None
        if token is not None and token in script.get("reject", []):
            return web.Response(status=401, text="grant rejected")
        if self.secret is not None and (token is None or not grant_ok(token, self.secret, self.node_id)):
            return web.Response(status=401, text="grant rejected")
        code = self.pop(key, "status", script)
        if code is not None:
            headers = {}
            if code == 429 and "retry_after" in script:
                headers["Retry-After"] = script["retry_after"]
            return web.Response(status=code, headers=headers, text="scripted")
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(self.root + os.sep) or not os.path.isfile(full):
            return web.Response(status=404, text="not found")
        size = os.path.getsize(full)
        start, end, status = 0, size, 200
        rng = request.headers.get("Range")
        if rng and not script.get("ignore_range"):
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng)
            if not m or int(m.group(1)) >= size:
                return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
            start = int(m.group(1))
            end = min(int(m.group(2)) + 1, size) if m.group(2) else size
            shift = min(int(script.get("shift_range", 0)), size - end)
            start, end = start + shift, end + shift
            status = 206
        extra = int(script.get("extra_bytes", 0))
        close_after = self.pop(key, "close_after", script)
        if close_after is None and "close_after_every" in script:
            close_after = int(script["close_after_every"])
        rate = script.get("rate")
        resp = web.StreamResponse(status=status)
        resp.content_length = end - start + extra
        if status == 206:
            resp.headers["Content-Range"] = f"bytes {start}-{end - 1}/{size}"
        # Logged before the body: a client may leave before its end.
        self.log(request, status)
        await resp.prepare(request)
        sent = 0
        began = time.monotonic()
        with open(full, "rb") as f:
            f.seek(start)
            left = end - start
            while left > 0 or extra > 0:
                piece = f.read(min(65536, left)) if left > 0 else b"x" * min(65536, extra)
                if left > 0:
                    left -= len(piece)
                else:
                    extra -= len(piece)
                if close_after is not None and sent + len(piece) >= close_after:
                    await resp.write(piece[: close_after - sent])
                    await asyncio.sleep(0.05)
                    request.transport.close()
                    return resp
                await resp.write(piece)
                sent += len(piece)
                if rate:
                    ahead = sent / rate - (time.monotonic() - began)
                    if ahead > 0:
                        await asyncio.sleep(ahead)
        await resp.write_eof()
        return resp


def serve(args):
    peer = Peer(args)
    app = web.Application()
    app.router.add_route("GET", "/{tail:.*}", peer.handle)
    ctx = None
    if args.tls_cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)

    async def main():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        tmp = os.path.join(args.state_dir, "port.tmp")
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, os.path.join(args.state_dir, "port"))
        await asyncio.Event().wait()

    asyncio.run(main())


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--root", required=True)
    s.add_argument("--state-dir", required=True)
    s.add_argument("--secret")
    s.add_argument("--node-id")
    s.add_argument("--tls-cert")
    s.add_argument("--tls-key")
    t = sub.add_parser("token")
    t.add_argument("--secret", required=True)
    t.add_argument("--grant", required=True)
    args = ap.parse_args()
    if args.cmd == "token":
        print(make_token(args.secret, args.grant))
    else:
        serve(args)


if __name__ == "__main__":
    main()
