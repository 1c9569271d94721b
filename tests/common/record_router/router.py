#!/usr/bin/python3
"""A local record-protocol message router for the publisher tests.

It listens on 127.0.0.1 (a kernel-chosen port, printed as "PORT <n>"),
accepts one publisher connection at a time and is driven line by line on
standard input. It encodes and decodes the wire itself (blocks, frames,
requests and messages), independently of the library's encoders, and it
checks every reply and update against the requests it sent, per tag.

Commands (tokens "name=value", values percent-encoded):
  REQ type=<1..5> tag=<n> [service=] [key=] [options=] [auth=] [block=<n>]
  CTRL key=<word> [perms=] [err=<n>] [desc=]       a 'C' frame
  FRAME letter=<c> [key=]                          a message in a frame of any letter
  ZREQ type= tag= [service=] [key=] count=<n>      n copies of a REQ, deflated into
                                                   compressed blocks
  RAW hex=<bytes>                                  bytes as they are
  RELEASE                                          sends the REQs given with "hold" at once
  STALL on|off                                     stop / resume reading
  DROP                                             close the current connection
  SYNC id=<x>                                      answers "SYNC id=<x>" in order
  QUIT
Output lines:
  PORT <n>
  ACCEPT conn=<n>
  MSG conn= frame= tag= flags= key= err= desc= perms= fields=<fid:value;...> check=<ok|why>
  CLOSED conn=<n>
  BADBLOCK conn= header=<hex>
"""
import os
import select
import socket
import struct
import sys
import urllib.parse
import zlib

MSG_COMPLETE = 32
MSG_CLOSED = 64
MSG_ERROR = 128
MSG_STALE = 16
MSG_PERMS = 8
WATCH, SNAP, CANCEL = 1, 2, 3


def q(v):
    if isinstance(v, bytes):
        return urllib.parse.quote_from_bytes(v, safe="")
    return urllib.parse.quote(str(v), safe="")


def out(line):
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # The test that drives this router has gone: so does the router,
        # quietly (an exit through the interpreter would flush again).
        os._exit(0)


def text(b):
    return struct.pack(">H", len(b)) + b


def encode_request(tag, rtype, service, key, options, auth, symtype=0):
    return (struct.pack(">iBB", tag, rtype, symtype) + text(service) + text(key)
            + text(options) + text(auth))


def encode_message(tag, flags, key, err=0, desc=b"", perms=b"", fields=()):
    if err:
        flags |= MSG_ERROR | MSG_CLOSED
    if perms:
        flags |= MSG_PERMS
    b = struct.pack(">iBB", tag, flags, 0x66) + text(key)
    if flags & MSG_ERROR:
        b += struct.pack(">h", err) + text(desc)
    if flags & MSG_PERMS:
        b += text(perms)
    fids = b"".join(struct.pack("<H", f) for f, _ in fields)
    vals = b"".join(bytes([len(v)]) + v for _, v in fields)
    data = bytes([len(fields)]) + fids + vals
    return b + struct.pack(">H", len(data)) + data


def decode_message(b):
    """Returns a dict, or raises ValueError on any layout fault."""
    p = 0

    def take(n):
        nonlocal p
        if p + n > len(b):
            raise ValueError("short")
        r = b[p:p + n]
        p += n
        return r

    tag, flags, _marker = struct.unpack(">iBB", take(6))
    (klen,) = struct.unpack(">H", take(2))
    key = take(klen)
    err, desc, stale, perms = 0, b"", b"", b""
    if flags & MSG_ERROR:
        (err,) = struct.unpack(">h", take(2))
        (n,) = struct.unpack(">H", take(2))
        desc = take(n)
    if flags & MSG_STALE:
        (n,) = struct.unpack(">H", take(2))
        stale = take(n)
    if flags & MSG_PERMS:
        (n,) = struct.unpack(">H", take(2))
        perms = take(n)
    (dlen,) = struct.unpack(">H", take(2))
    data = take(dlen)
    if p != len(b):
        raise ValueError("trailing bytes")
    if dlen < 1:
        raise ValueError("no field count")
    n = data[0]
    if 1 + 2 * n > dlen:
        raise ValueError("fid list")
    fids = [struct.unpack("<H", data[1 + 2 * i:3 + 2 * i])[0] for i in range(n)]
    vp = 1 + 2 * n
    fields = []
    for f in fids:
        if vp >= len(data):
            raise ValueError("values")
        ln = data[vp]
        if vp + 1 + ln > len(data):
            raise ValueError("value length")
        fields.append((f, data[vp + 1:vp + 1 + ln]))
        vp += 1 + ln
    if vp != len(data):
        raise ValueError("value bytes")
    return dict(tag=tag, flags=flags, key=key, err=err, desc=desc, perms=perms, fields=fields)


def blocks(frame_stream, size=2047):
    outb = b""
    for i in range(0, len(frame_stream), size):
        piece = frame_stream[i:i + size]
        outb += struct.pack(">H", len(piece)) + piece
    return outb


class Conn:
    def __init__(self, sock, num):
        self.sock = sock
        self.num = num
        self.raw = b""
        self.stream = b""
        self.tags = {}  # tag -> dict(type, key, state)
        self.stalled = False
        self.dead = False
        self.held = b""

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.dead = True

    def check(self, m):
        tag = m["tag"]
        if tag == 0:
            return "ok"
        t = self.tags.get(tag)
        if t is None:
            return "unknown_tag"
        if t["state"] == "closed":
            return "after_close"
        if t["type"] == SNAP and (m["flags"] & (MSG_COMPLETE | MSG_CLOSED)) not in (
                0, MSG_COMPLETE | MSG_CLOSED):
            return "snap_not_closed"
        if m["flags"] & MSG_CLOSED:
            t["state"] = "closed"
        elif m["flags"] & MSG_COMPLETE:
            if t["state"] == "active":
                return "second_final"
            t["state"] = "active"
        return "ok"

    def feed(self, data):
        # Offsets rather than slicing per block: bulk tests send megabytes.
        self.raw += data
        raw, p = self.raw, 0
        parts = []
        while len(raw) - p >= 2:
            (hdr,) = struct.unpack_from(">H", raw, p)
            if hdr & 0xF800:
                out("BADBLOCK conn=%d header=%04x" % (self.num, hdr))
                self.raw = b""
                return
            ln = hdr & 0x7FF
            if len(raw) - p < 2 + ln:
                break
            parts.append(raw[p + 2:p + 2 + ln])
            p += 2 + ln
        self.raw = raw[p:]
        self.stream += b"".join(parts)
        stream, sp = self.stream, 0
        while len(stream) - sp >= 4:
            letter = chr(stream[sp])
            (n,) = struct.unpack(">I", b"\0" + stream[sp + 1:sp + 4])
            if len(stream) - sp < 4 + n:
                break
            body = stream[sp + 4:sp + 4 + n]
            sp += 4 + n
            try:
                m = decode_message(body)
                check = self.check(m) if letter == "R" else "ok"
            except ValueError as e:
                out("MSG conn=%d frame=%s bad=%s" % (self.num, q(letter), q(str(e))))
                continue
            fields = ";".join("%d:%s" % (f, q(v)) for f, v in m["fields"])
            out("MSG conn=%d frame=%s tag=%d flags=%d key=%s err=%d desc=%s perms=%s fields=%s "
                "check=%s" % (self.num, q(letter), m["tag"], m["flags"], q(m["key"]), m["err"],
                              q(m["desc"]), q(m["perms"]), fields or "-", check))
        self.stream = stream[sp:]


def parse_args(tokens):
    args = {}
    for t in tokens:
        if "=" in t:
            k, v = t.split("=", 1)
            args[k] = urllib.parse.unquote_to_bytes(v)
        else:
            args[t] = b""
    return args


def main():
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    out("PORT %d" % lsock.getsockname()[1])
    conn = None
    nconn = 0
    inbuf = b""
    pending_cmds = []

    def close_conn():
        nonlocal conn
        if conn is not None:
            try:
                conn.sock.close()
            except OSError:
                pass
            out("CLOSED conn=%d" % conn.num)
            conn = None

    while True:
        rl = [0, lsock] if conn is None else [0]
        if conn is not None and not conn.stalled:
            rl.append(conn.sock)
        r, _, _ = select.select(rl, [], [], 1.0)
        if lsock in r and conn is None:
            s, _ = lsock.accept()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            nconn += 1
            conn = Conn(s, nconn)
            out("ACCEPT conn=%d" % nconn)
        if conn is not None and conn.sock in r:
            try:
                data = conn.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                close_conn()
            else:
                conn.feed(data)
        if 0 in r:
            chunk = os.read(0, 65536)
            if not chunk:
                close_conn()
                return
            inbuf += chunk
            while b"\n" in inbuf:
                line, inbuf = inbuf.split(b"\n", 1)
                pending_cmds.append(line.decode())
        # Commands that need a connection wait for one.
        while pending_cmds:
            tokens = pending_cmds[0].split()
            if not tokens:
                pending_cmds.pop(0)
                continue
            cmd, a = tokens[0], parse_args(tokens[1:])
            needs_conn = cmd in ("REQ", "ZREQ", "CTRL", "FRAME", "RAW")
            if needs_conn and conn is None:
                break
            pending_cmds.pop(0)
            if cmd == "QUIT":
                close_conn()
                return
            if cmd == "SYNC":
                out("SYNC id=%s" % a.get("id", b"").decode())
            elif cmd == "DROP":
                close_conn()
            elif cmd == "STALL":
                if conn is not None:
                    conn.stalled = "on" in a
            elif cmd == "REQ":
                tag = int(a["tag"])
                rtype = int(a["type"])
                body = encode_request(tag, rtype, a.get("service", b""), a.get("key", b""),
                                      a.get("options", b""), a.get("auth", b""))
                if rtype in (WATCH, SNAP):
                    prev = conn.tags.get(tag)
                    if prev is None or prev["state"] == "closed":
                        conn.tags[tag] = dict(type=rtype, key=a.get("key", b""), state="pending")
                frame = b"Q" + struct.pack(">I", len(body))[1:] + body
                data = blocks(frame, int(a.get("block", b"2047")))
                if "hold" in a:
                    conn.held += data
                else:
                    conn.send(data)
            elif cmd == "ZREQ":
                # count copies of one request frame, deflated as one stream
                # and sent in compressed blocks.
                body = encode_request(int(a["tag"]), int(a["type"]), a.get("service", b""),
                                      a.get("key", b""), b"", b"")
                frame = b"Q" + struct.pack(">I", len(body))[1:] + body
                packed = zlib.compress(frame * int(a.get("count", b"1")), 9)
                data = b""
                for i in range(0, len(packed), 2047):
                    piece = packed[i:i + 2047]
                    data += struct.pack(">H", 0x0800 | len(piece)) + piece
                conn.send(data)
            elif cmd in ("CTRL", "FRAME"):
                letter = "C" if cmd == "CTRL" else a.get("letter", b"R").decode()
                body = encode_message(0, 0, a.get("key", b""), int(a.get("err", b"0")),
                                      a.get("desc", b""), a.get("perms", b""))
                frame = letter.encode() + struct.pack(">I", len(body))[1:] + body
                conn.send(blocks(frame))
            elif cmd == "RELEASE":
                if conn is not None:
                    conn.send(conn.held)
                    conn.held = b""
            elif cmd == "RAW":
                conn.send(bytes.fromhex(a["hex"].decode()))
            if conn is not None and conn.dead:
                close_conn()


if __name__ == "__main__":
    main()
