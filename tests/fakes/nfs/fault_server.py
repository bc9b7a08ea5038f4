#!/usr/bin/env python3
"""A scripted NFSv3 server for the origin client's fault tests.

It speaks ONC-RPC over TCP (record marking) on one port for the portmapper,
MOUNT 3 and NFS 3 together, and serves a tiny tree: the root directory holding a
regular file "file" and a directory "dir". Files created in the root are kept in
memory. Flags make it misbehave in one chosen way. It prints "ready <port>" once
it listens and serves until killed. With --log-calls every MNT and every NFS
write-side call (and LOOKUP) is printed to standard error as one JSON line.

With --tree hub it serves a hub instead: "hub/models--org--m" with "refs/main"
(revision a*40) and "config.json", plus one extra entry of the repository folder
chosen by --extra-kind (a file, a link, or a folder whose handle is the
repository's own), named by --extra-name ("\\0" stands for a NUL byte). The
repository folder's listing can loop (--readdir repeat: one cookie again and
again) or never end (--readdir endless: pages of 4 KiB names).

With --reorder, READ and WRITE answers are held while more calls are waiting on
the connection and then sent last first, as a server working on several calls at
once may answer them. With --commit-restarts N the first N COMMITs answer another
write verifier than the WRITEs got, as a server that restarted in between does.
With --lose-unstable N the first N COMMITs are never answered: the server
"restarts" instead, closing the connection, turning every byte it had taken
UNSTABLE and not yet committed into zeros (sizes kept) and answering another
write verifier from then on; with --restart-at-write N the same happens at the
Nth WRITE, which is not carried out.

With --proxy-nfs and --proxy-mount it serves no tree of its own: it forwards
every call to a real server on 127.0.0.1 (MOUNT to one port, NFS to the other,
chosen by the first call of a connection) and misbehaves once, on the first
WRITE at --fault-offset: that WRITE is not forwarded, and once --fault-after
later WRITEs have been carried out and answered (or, with --fault-idle, nothing
else is outstanding and the client has sent nothing for that long) it is
answered with the status
--fault-status (NFS3ERR_JUKEBOX by default), or, with --fault-drop, the client's
connection is cut instead. With --fault-commit the first COMMIT sent after that
WRITE is the one held instead (the WRITE goes through), and shown at once. With
--fault-down the server is gone once the fault showed: every connection is closed
as soon as it is made, as for a node that died there. With --verifier-flip every
WRITE and COMMIT answer carries another write verifier than the real server's, as
a server that restarted since the client last wrote answers.
"""
import argparse
import json
import select
import socket
import struct
import sys
import threading
import time

NF3REG, NF3DIR, NF3LNK = 1, 2, 5
ROOT, FILE, DIR = b"root-handle", b"file-handle", b"dir-handle"
HUB, REPO, REFS, MAIN, CONFIG, EXTRA = b"hub", b"repo", b"refs", b"main", b"config", b"extra"
REVISION = b"a" * 40
CONFIG_DATA = b"hello"


DROP = object()  # answer() result: close the connection without a reply


def p32(v):
    return struct.pack(">I", v)


def p64(v):
    return struct.pack(">Q", v)


def opaque(b):
    return p32(len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        v = struct.unpack_from(">I", self.data, self.pos)[0]
        self.pos += 4
        return v

    def u64(self):
        v = struct.unpack_from(">Q", self.data, self.pos)[0]
        self.pos += 8
        return v

    def opaque(self):
        n = self.u32()
        b = self.data[self.pos:self.pos + n]
        self.pos += n + (4 - n % 4) % 4
        return b


def fattr(kind, size):
    return (p32(kind) + p32(0o644) + p32(1) + p32(0) + p32(0) + p64(size) + p64(size) + p32(0) * 2 +
            p64(1) + p64(hash(kind) & 0xffff) + p32(0) * 6)


def post_op(kind, size):
    return p32(1) + fattr(kind, size)


class Server:
    def __init__(self, args):
        self.a = args
        self.content = bytes((i * 7 + 3) % 251 for i in range(args.file_data))
        self.peer_ports = []
        self.lock = threading.Lock()
        self.created = {}  # name -> bytearray, files made by CREATE in the root
        self.stable = {}  # name -> bytes of it that survive a restart
        self.commits = 0
        self.writes = 0
        self.restarts = 0
        self.verifier = b"writverf"

    def restart(self):
        """What a restart leaves of the files: the bytes stored stably, zeros for
        the rest, the sizes as they were; and a new write verifier."""
        self.log(proc="RESTART")
        for name, content in self.created.items():
            kept = self.stable.get(name, b"")[:len(content)]
            self.created[name] = bytearray(kept + b"\0" * (len(content) - len(kept)))
        self.restarts += 1
        self.verifier = b"restart%d" % (self.restarts % 10)

    def log(self, **call):
        if self.a.log_calls:
            with self.lock:
                print(json.dumps(call), file=sys.stderr, flush=True)

    def tree_kind(self, handle):
        if handle in (MAIN, CONFIG):
            return NF3REG, len(REVISION if handle == MAIN else CONFIG_DATA)
        if handle == EXTRA:
            return (NF3LNK, 0) if self.a.extra_kind == "link" else (NF3REG, len(CONFIG_DATA))
        return NF3DIR, 4096

    def tree_listing(self, handle):
        """(name, handle) pairs of a folder of the hub tree."""
        if handle == ROOT:
            return [(b"hub", HUB)]
        if handle == HUB:
            return [(b"models--org--m", REPO)]
        if handle == REFS:
            return [(b"main", MAIN)]
        if handle == REPO:
            out = [(b"refs", REFS), (b"config.json", CONFIG)]
            if self.a.extra_kind:
                name = self.a.extra_name.encode().replace(b"\\0", b"\0")
                out.append((name, REPO if self.a.extra_kind == "dir-self" else EXTRA))
            return out
        return []

    def tree_readdirplus(self, handle, cookie):
        head = p32(0) + p32(0) + b"verifier"
        if handle == REPO and self.a.readdir == "repeat":
            return head + self.entry(11, b"config.json", 7, CONFIG, True) + p32(0) + p32(0)
        if handle == REPO and self.a.readdir == "endless":
            body = b""
            for i in range(7):
                n = cookie + i + 1
                body += self.entry(100 + n, (b"%08d" % n) * 512, n, CONFIG, True)
            return head + body + p32(0) + p32(0)
        body = b""
        for i, (name, h) in enumerate(self.tree_listing(handle)):
            body += self.entry(20 + i, name, 20 + i, h, True)
        return head + body + p32(0) + p32(1)

    def attrs(self, handle):
        if self.a.tree == "hub":
            return self.tree_kind(handle)
        if handle == FILE:
            return NF3REG, self.a.file_size
        if handle.startswith(b"new-"):
            return NF3REG, len(self.created.get(handle[4:], b""))
        return NF3DIR, 4096

    @staticmethod
    def sattr(r):
        """A sattr3 as {"mode": the mode or None, "others": whether uid, gid,
        size or a time is set too}."""
        mode = r.u32() if r.u32() else None
        others = False
        if r.u32():  # uid
            r.u32()
            others = True
        if r.u32():  # gid
            r.u32()
            others = True
        if r.u32():  # size
            r.u64()
            others = True
        for _ in range(2):  # atime, mtime: DONT_CHANGE, SET_TO_SERVER_TIME, SET_TO_CLIENT_TIME
            how = r.u32()
            if how == 2:
                r.u32()
                r.u32()
            others = others or how != 0
        return {"mode": mode, "others": others}

    def write_side(self, proc, r):
        wcc = p32(0) + p32(0)
        if proc in (8, 9):  # CREATE, MKDIR
            r.opaque()
            name = r.opaque()
            how = r.u32() if proc == 8 else None
            attrs = self.sattr(r)
            self.log(proc="CREATE" if proc == 8 else "MKDIR", name=name.decode(), how=how, sattr=attrs)
            if proc == 9 and name in (b"file", b"dir"):
                return p32(17) + wcc
            if proc == 8:
                self.created.setdefault(name, bytearray())
            handle = b"new-" + name
            fh = p32(0) if self.a.create_without_handle else p32(1) + opaque(handle)
            return p32(0) + fh + p32(0) + wcc
        if proc == 7:  # WRITE
            h = r.opaque()
            offset, count, stable = r.u64(), r.u32(), r.u32()
            data = r.opaque()
            self.log(proc="WRITE", offset=offset, count=count, stable=stable, data=len(data))
            self.writes += 1
            if self.writes == self.a.restart_at_write:
                self.restart()
                return DROP
            accepted = 0 if self.a.write_zero else min(count, self.a.write_max or count)
            content = self.created.setdefault(h[4:], bytearray()) if h.startswith(b"new-") else bytearray()
            end = offset + accepted
            if len(content) < end:
                content.extend(b"\0" * (end - len(content)))
            content[offset:end] = data[:accepted]
            if self.a.write_committed != 0 and h.startswith(b"new-"):
                self.stable[h[4:]] = bytes(content)
            return p32(0) + wcc + p32(accepted) + p32(self.a.write_committed) + self.verifier
        if proc == 21:  # COMMIT
            h = r.opaque()
            offset, count = r.u64(), r.u32()
            self.log(proc="COMMIT", offset=offset, count=count)
            self.commits += 1
            if self.commits <= self.a.lose_unstable:
                self.restart()
                return DROP
            if h.startswith(b"new-") and h[4:] in self.created:
                self.stable[h[4:]] = bytes(self.created[h[4:]])
            return p32(0) + wcc + (b"rebooted" if self.commits <= self.a.commit_restarts else self.verifier)
        if proc == 12:  # REMOVE
            r.opaque()
            name = r.opaque()
            self.log(proc="REMOVE", name=name.decode())
            if name in self.created:
                del self.created[name]
                return p32(0) + wcc
            return p32(2) + wcc
        if proc == 18:  # FSSTAT
            r.opaque()
            self.log(proc="FSSTAT")
            return (p32(0) + p32(0) + p64(self.a.tbytes) + p64(self.a.tbytes // 2) + p64(self.a.abytes) +
                    p64(1000) + p64(500) + p64(400) + p32(0))
        return None

    def entry(self, fileid, name, cookie, handle, with_attrs):
        out = p32(1) + p64(fileid) + opaque(name) + p64(cookie)
        if with_attrs:
            kind, size = self.attrs(handle)
            out += post_op(kind, size)
        else:
            out += p32(0)
        out += p32(1) + opaque(handle)
        return out

    def readdirplus(self, r):
        handle = r.opaque()
        cookie = r.u64()
        if self.a.tree == "hub":
            return self.tree_readdirplus(handle, cookie)
        mode = self.a.readdir
        head = p32(0) + p32(0) + b"verifier"
        if mode == "noprogress":
            return head + p32(0) + p32(0)
        if mode == "dots" and cookie == 0:
            return head + self.entry(1, b".", 5, ROOT, True) + self.entry(2, b"..", 6, ROOT, True) + p32(0) + p32(0)
        with_attrs = mode != "noattrs"
        body = self.entry(3, b"file", 7, FILE, with_attrs) + self.entry(4, b"dir", 8, DIR, with_attrs)
        return head + body + p32(0) + p32(1)

    def nfs(self, proc, r):
        if proc == 0:
            return b""
        if proc == 1:  # GETATTR
            h = r.opaque()
            kind, size = self.attrs(h)
            return p32(0) + fattr(kind, size)
        if proc in (7, 8, 9, 12, 18, 21):
            return self.write_side(proc, r)
        if proc == 3 and self.a.tree == "hub":  # LOOKUP in the hub tree
            d = r.opaque()
            name = r.opaque()
            self.log(proc="LOOKUP", name=name.decode(errors="replace"))
            found = dict(self.tree_listing(d))
            if name not in found:
                return p32(2) + p32(0)
            kind, size = self.tree_kind(found[name])
            return p32(0) + opaque(found[name]) + post_op(kind, size) + p32(0)
        if proc == 5 and self.a.tree == "hub":  # READLINK
            r.opaque()
            return p32(0) + p32(0) + opaque(self.a.link_target.encode())
        if proc == 3:  # LOOKUP
            r.opaque()
            name = r.opaque()
            self.log(proc="LOOKUP", name=name.decode(errors="replace"))
            handles = {b"file": FILE, b"dir": DIR}
            handles.update({n: b"new-" + n for n in self.created})
            if name not in handles:
                return p32(2) + p32(0)
            h = handles[name]
            kind, size = self.attrs(h)
            attrs = p32(0) if self.a.lookup_without_attrs else post_op(kind, size)
            return p32(0) + opaque(h) + attrs + p32(0)
        if proc == 6:  # READ
            h = r.opaque()
            offset = r.u64()
            count = r.u32()
            if self.a.read_max:
                count = min(count, self.a.read_max)
            content = self.content
            if h.startswith(b"new-"):
                content = bytes(self.created.get(h[4:], b""))
            if self.a.tree == "hub":
                content = REVISION if h == MAIN else CONFIG_DATA
            data = content[offset:offset + count]
            eof = 1 if offset + len(data) >= len(content) else 0
            if self.a.read_overlong:
                data = data + b"\0" * 8
            count_field = len(data) + (1 if self.a.read_count_off else 0)
            return p32(0) + p32(0) + p32(count_field) + p32(eof) + opaque(data)
        if proc == 17:
            return self.readdirplus(r)
        if proc == 19:  # FSINFO
            return (p32(0) + p32(0) + p32(self.a.rtmax) + p32(self.a.rtmax) + p32(1) + p32(self.a.wtmax) +
                    p32(self.a.wtmax) + p32(1) + p32(4096) + p64(1 << 40) + p32(0) + p32(1) + p32(0))
        return None

    def reply(self, xid, body):
        return p32(xid) + p32(1) + p32(0) + p32(0) + p32(0) + p32(0) + body

    def answer(self, msg):
        r = Reader(msg)
        xid = r.u32()
        r.u32()
        r.u32()
        prog, vers, proc = r.u32(), r.u32(), r.u32()
        r.u32()
        r.opaque()
        r.u32()
        r.opaque()
        if self.a.silent:
            return None
        if prog == 100000:
            return self.reply(xid, p32(self.a.getport))
        if prog == 100005:
            if self.a.mount_unavail:
                return p32(xid) + p32(1) + p32(0) + p32(0) + p32(0) + p32(1)
            if proc == 1:
                self.log(proc="MNT")
                if self.a.refuse_mount:
                    return self.reply(xid, p32(13))
                return self.reply(xid, p32(0) + opaque(ROOT) + p32(1) + p32(1))
            return self.reply(xid, b"")
        if prog == 100003:
            if self.a.nfs_mismatch:
                return p32(xid) + p32(1) + p32(0) + p32(0) + p32(0) + p32(2) + p32(4) + p32(4)
            body = self.nfs(proc, r)
            if body is DROP:
                return DROP
            if proc in self.a.silent_proc:  # logged, never answered
                return None
            if body is None:
                return p32(xid) + p32(1) + p32(0) + p32(0) + p32(0) + p32(3)
            return self.reply(xid, body)
        return p32(xid) + p32(1) + p32(0) + p32(0) + p32(0) + p32(1)

    def serve(self, conn, peer):
        held = []

        def send(out):
            if self.a.trickle:
                # In small pieces with a pause between them: the client sees a
                # reply arrive a little at a time, its end last of all.
                record = p32(0x80000000 | len(out)) + out
                for at in range(0, len(record), self.a.trickle):
                    conn.sendall(record[at:at + self.a.trickle])
                    time.sleep(0.001)
                return
            if self.a.whole_records:
                conn.sendall(p32(0x80000000 | len(out)) + out)
                return
            # Sent as two fragments, so the client must join them.
            half = len(out) // 2
            conn.sendall(p32(half) + out[:half] + p32(0x80000000 | (len(out) - half)) + out[half:])

        with conn:
            while True:
                if held and not select.select([conn], [], [], 0.05)[0]:
                    for out in reversed(held):
                        send(out)
                    held = []
                    continue
                msg = b""
                while True:
                    head = self.recv_exact(conn, 4)
                    if head is None:
                        return
                    (h,) = struct.unpack(">I", head)
                    part = self.recv_exact(conn, h & 0x7fffffff)
                    if part is None:
                        return
                    msg += part
                    if h & 0x80000000:
                        break
                out = self.answer(msg)
                if out is DROP:
                    return
                if out is None:
                    continue
                (prog, _, proc) = struct.unpack_from(">III", msg, 12)
                if self.a.reorder and prog == 100003 and proc in (6, 7):
                    held.append(out)
                    continue
                send(out)

    @staticmethod
    def recv_exact(conn, n):
        buf = bytearray(n)
        view = memoryview(buf)
        got = 0
        while got < n:
            try:
                k = conn.recv_into(view[got:], n - got)
            except OSError:
                return None
            if not k:
                return None
            got += k
        return bytes(buf)


def read_record(conn):
    """One whole RPC record (its fragments joined), or None at the end."""
    msg = bytearray()
    while True:
        head = Server.recv_exact(conn, 4)
        if head is None:
            return None
        (h,) = struct.unpack(">I", head)
        part = Server.recv_exact(conn, h & 0x7fffffff)
        if part is None:
            return None
        msg += part
        if h & 0x80000000:
            return bytes(msg)


class Proxy:
    """Forwards calls to the real server and refuses (or cuts off) one WRITE."""

    def __init__(self, args):
        self.a = args
        self.lock = threading.RLock()  # logging takes it too
        self.fired = False
        self.commit_armed = False  # --fault-commit: the WRITE at --fault-offset went through
        self.down = False

    def log(self, **call):
        if self.a.log_calls:
            with self.lock:
                print(json.dumps(call), file=sys.stderr, flush=True)

    def serve(self, conn, peer):
        st = {"upstream": None, "held": None, "later": set(), "answered": 0, "pending": {},
              "last": time.monotonic(), "done": False}
        send_lock = threading.Lock()

        def to_client(record):
            with send_lock:
                conn.sendall(p32(0x80000000 | len(record)) + record)

        def show_fault():
            # Called with self.lock held.
            xid = st["held"]
            st["held"] = None
            st["done"] = True
            self.down = self.a.fault_down
            if self.a.fault_drop:
                self.log(proc="FAULT", what="connection cut", later=st["answered"])
                for c in (conn, st["upstream"]):
                    try:
                        c.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            self.log(proc="FAULT", what="refused", status=self.a.fault_status, later=st["answered"])
            body = p32(self.a.fault_status) + p32(0) + p32(0)  # wcc_data: nothing before, nothing after
            to_client(p32(xid) + p32(1) + p32(0) + p32(0) + p32(0) + p32(0) + body)

        def pump():
            up = st["upstream"]
            while True:
                rec = read_record(up)
                if rec is None:
                    try:
                        conn.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                (xid,) = struct.unpack_from(">I", rec, 0)
                with self.lock:
                    proc = st["pending"].pop(xid, None)
                if self.a.verifier_flip and proc in (7, 21):
                    rec = flip_verifier(rec)
                try:
                    to_client(rec)
                except OSError:
                    return
                with self.lock:
                    if st["held"] is not None and xid in st["later"]:
                        st["answered"] += 1
                        if st["answered"] >= self.a.fault_after:
                            show_fault()

        def watch():
            while True:
                time.sleep(0.05)
                with self.lock:
                    if st["held"] is None:
                        return
                    if not st["pending"] and time.monotonic() - st["last"] > self.a.fault_idle:
                        show_fault()
                        return

        with conn:
            if self.down:
                return
            while True:
                msg = read_record(conn)
                if msg is None:
                    break
                r = Reader(msg)
                xid = r.u32()
                r.u32()
                r.u32()
                prog, vers, proc = r.u32(), r.u32(), r.u32()
                if st["upstream"] is None:
                    port = self.a.proxy_mount if prog == 100005 else self.a.proxy_nfs
                    st["upstream"] = socket.create_connection(("127.0.0.1", port))
                    threading.Thread(target=pump, daemon=True).start()
                is_write = prog == 100003 and proc == 7
                with self.lock:
                    st["last"] = time.monotonic()
                    if is_write:
                        r.u32()
                        r.opaque()  # credential
                        r.u32()
                        r.opaque()  # verifier
                        r.opaque()  # file handle
                        offset, count = r.u64(), r.u32()
                        if self.a.fault_commit:
                            self.commit_armed = self.commit_armed or offset == self.a.fault_offset
                        elif not self.fired and offset == self.a.fault_offset:
                            self.fired = True
                            st["held"] = xid
                            self.log(proc="WRITE", offset=offset, count=count, held=True)
                            if self.a.fault_idle > 0:
                                threading.Thread(target=watch, daemon=True).start()
                            continue
                        self.log(proc="WRITE", offset=offset, count=count)
                        if st["held"] is not None:
                            st["later"].add(xid)
                    elif prog == 100003 and proc == 21:
                        if self.commit_armed and not self.fired:
                            self.fired = True
                            st["held"] = xid
                            self.log(proc="COMMIT", held=True)
                            show_fault()
                            continue
                        self.log(proc="COMMIT")
                    st["pending"][xid] = proc
                try:
                    st["upstream"].sendall(p32(0x80000000 | len(msg)) + msg)
                except OSError:
                    break
            if st["upstream"] is not None:
                try:
                    st["upstream"].shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def flip_verifier(rec):
    """A WRITE or COMMIT reply with another write verifier: the 8 bytes that end
    a successful one."""
    r = Reader(rec)
    r.u32()  # xid
    if r.u32() != 1 or r.u32() != 0:  # a REPLY, MSG_ACCEPTED
        return rec
    r.u32()
    r.opaque()  # the reply's verifier
    if r.u32() != 0 or r.u32() != 0:  # SUCCESS, NFS3_OK
        return rec
    return rec[:-8] + bytes(b ^ 0x5a for b in rec[-8:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--silent", action="store_true", help="accept connections, answer nothing")
    ap.add_argument("--silent-proc", type=int, action="append", default=[], help="NFS procedure never answered")
    ap.add_argument("--readdir", default="normal",
                    choices=["normal", "noprogress", "dots", "noattrs", "repeat", "endless"])
    ap.add_argument("--tree", default="flat", choices=["flat", "hub"], help="the tree served")
    ap.add_argument("--extra-kind", default="", choices=["", "file", "link", "dir-self"],
                    help="an extra entry of the hub tree's repository folder")
    ap.add_argument("--extra-name", default="extra", help="its name (\\0 stands for NUL)")
    ap.add_argument("--link-target", default="config.json", help="the target a link of the hub tree reads")
    ap.add_argument("--lookup-without-attrs", action="store_true")
    ap.add_argument("--rtmax", type=int, default=1048576)
    ap.add_argument("--wtmax", type=int, default=1048576)
    ap.add_argument("--read-max", type=int, default=0, help="largest READ answer")
    ap.add_argument("--read-overlong", action="store_true", help="READ answers 8 bytes more than asked")
    ap.add_argument("--read-count-off", action="store_true", help="READ's count is one more than its data")
    ap.add_argument("--whole-records", action="store_true", help="every reply in one fragment")
    ap.add_argument("--trickle", type=int, default=0,
                    help="every reply in one fragment, sent in pieces of this many bytes with a pause between")
    ap.add_argument("--file-size", type=int, default=3000, help="size the attributes announce")
    ap.add_argument("--file-data", type=int, default=3000, help="bytes the file really holds")
    ap.add_argument("--getport", type=int, default=0, help="the portmapper's answer")
    ap.add_argument("--mount-unavail", action="store_true", help="MOUNT answered PROG_UNAVAIL")
    ap.add_argument("--nfs-mismatch", action="store_true", help="NFS answered PROG_MISMATCH 4..4")
    ap.add_argument("--log-calls", action="store_true", help="print MNT and write-side calls to stderr")
    ap.add_argument("--refuse-mount", action="store_true", help="MNT answered MNT3ERR_ACCES")
    ap.add_argument("--create-without-handle", action="store_true", help="CREATE and MKDIR send no handle")
    ap.add_argument("--write-max", type=int, default=0, help="most bytes one WRITE accepts")
    ap.add_argument("--write-zero", action="store_true", help="every WRITE accepts 0 bytes")
    ap.add_argument("--write-committed", type=int, default=2, help="stable_how answered by WRITE")
    ap.add_argument("--reorder", action="store_true", help="answer waiting READs and WRITEs last first")
    ap.add_argument("--commit-restarts", type=int, default=0, help="COMMITs answered with a changed verifier")
    ap.add_argument("--tbytes", type=int, default=1 << 40, help="FSSTAT total bytes")
    ap.add_argument("--abytes", type=int, default=3 << 38, help="FSSTAT bytes available to the caller")
    ap.add_argument("--lose-unstable", type=int, default=0,
                    help="COMMITs that make the server restart instead of answering")
    ap.add_argument("--restart-at-write", type=int, default=0,
                    help="the WRITE (counted from 1) at which the server restarts instead of answering")
    ap.add_argument("--proxy-nfs", type=int, default=0, help="forward NFS calls to this port of 127.0.0.1")
    ap.add_argument("--proxy-mount", type=int, default=0, help="forward MOUNT calls to this port of 127.0.0.1")
    ap.add_argument("--fault-offset", type=int, default=-1, help="the first WRITE at this offset is refused")
    ap.add_argument("--fault-after", type=int, default=1, help="later WRITEs answered before it is refused")
    ap.add_argument("--fault-status", type=int, default=10008, help="the status it is refused with")
    ap.add_argument("--fault-drop", action="store_true", help="cut the connection instead of refusing")
    ap.add_argument("--fault-commit", action="store_true",
                    help="hold the first COMMIT after the WRITE at --fault-offset instead of that WRITE")
    ap.add_argument("--fault-down", action="store_true", help="close every connection once the fault showed")
    ap.add_argument("--verifier-flip", action="store_true",
                    help="answer WRITEs and COMMITs with another write verifier than the real server's")
    ap.add_argument("--fault-idle", type=float, default=0,
                    help="seconds without a call, nothing outstanding, after which it is refused anyway (0: never)")
    args = ap.parse_args()
    server = Proxy(args) if args.proxy_nfs else Server(args)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    print("ready", ls.getsockname()[1], flush=True)
    while True:
        conn, peer = ls.accept()
        threading.Thread(target=server.serve, args=(conn, peer), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
