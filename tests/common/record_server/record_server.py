#!/usr/bin/python3
"""Local RT record server for the consumer tests.

Usage: record_server.py [--token-tls CERT KEY]
Listens on 127.0.0.1 with an ephemeral port and prints "PORT <n>" (and
"TOKEN_PORT <n>" for the HTTPS token stub when --token-tls is given). It is
driven by JSON commands on standard input, one per line, and reports what it
sees as JSON events on standard output, one per line. It stops when its
standard input closes.

Written from the wire description of the record protocol, independently of
the library's encoders: a message is tag (be32), flags (u8), 0x66, key (be16
length + bytes), optional error (be16 code, be16 length, text), stale and
permissions texts, then be16 D, u8 n, n little-endian fids and n values of
one length byte each. Frames are a type letter and a be24 body length; blocks
are a be16 header (low 11 bits length, 0x800 = zlib) and the payload.
"""
import http.server
import json
import os
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

F_STALE, F_COMPLETE, F_CLOSED, F_ERROR, F_PERMS, F_INITIAL = 16, 32, 64, 128, 8, 2
FID_AUTH_SERVICE, FID_USER_HOST, FID_GENERATOR, FID_SALT = 8998, 8999, 9008, 9009
FID_SERVICE_NAME, FID_DEFAULT_SERVICE = 9000, 9010

# The 1024-bit prime of the second Oakley group; 128 bytes give AES-128.
OAKLEY2 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)

OUT_LOCK = threading.Lock()


def emit(ev):
    with OUT_LOCK:
        sys.stdout.write(json.dumps(ev) + "\n")
        sys.stdout.flush()


def b(s):
    return s.encode("latin-1") if isinstance(s, str) else bytes(s)


def text(t):
    t = b(t)
    return struct.pack(">H", len(t)) + t


def encode_message(m):
    flags = m.get("flags", 0)
    if m.get("complete"):
        flags |= F_COMPLETE
    if m.get("closed"):
        flags |= F_CLOSED
    if m.get("response"):
        flags |= F_INITIAL
    err = m.get("error")
    if err:
        flags |= F_ERROR | F_CLOSED
    if m.get("stale") is not None:
        flags |= F_STALE
    if m.get("perms"):
        flags |= F_PERMS
    out = struct.pack(">iBB", m.get("tag", 0), flags, 0x66) + text(m.get("key", ""))
    if flags & F_ERROR:
        out += struct.pack(">h", err[0]) + text(err[1])
    if flags & F_STALE:
        out += text(m.get("stale") or "")
    if flags & F_PERMS:
        out += text(m["perms"])
    fields = m.get("fields", [])
    fids = b"".join(struct.pack("<H", f) for f, _ in fields)
    vals = b"".join(bytes([len(b(v))]) + b(v) for _, v in fields)
    body = bytes([len(fields)]) + fids + vals
    return out + struct.pack(">H", len(body)) + body


def decode_message(buf):
    tag, flags, _ = struct.unpack_from(">iBB", buf, 0)
    p = 6
    (kl,) = struct.unpack_from(">H", buf, p)
    key = buf[p + 2:p + 2 + kl].decode("latin-1")
    p += 2 + kl
    m = {"tag": tag, "flags": flags, "key": key}
    if flags & F_ERROR:
        code, el = struct.unpack_from(">hH", buf, p)
        m["error"] = [code, buf[p + 4:p + 4 + el].decode("latin-1")]
        p += 4 + el
    for flag, name in ((F_STALE, "stale"), (F_PERMS, "perms")):
        if flags & flag:
            (ln,) = struct.unpack_from(">H", buf, p)
            m[name] = buf[p + 2:p + 2 + ln].decode("latin-1")
            p += 2 + ln
    (d,) = struct.unpack_from(">H", buf, p)
    n = buf[p + 2]
    fids = [struct.unpack_from("<H", buf, p + 3 + 2 * i)[0] for i in range(n)]
    q = p + 3 + 2 * n
    fields = []
    for f in fids:
        ln = buf[q]
        fields.append([f, buf[q + 1:q + 1 + ln].decode("latin-1")])
        q += 1 + ln
    if q != p + 2 + d or q != len(buf):
        raise ValueError("bad message length")
    m["fields"] = fields
    return m


def decode_request(buf):
    tag, typ, sym = struct.unpack_from(">iBB", buf, 0)
    p = 6
    parts = []
    for _ in range(4):
        (ln,) = struct.unpack_from(">H", buf, p)
        parts.append(buf[p + 2:p + 2 + ln])
        p += 2 + ln
    if p != len(buf):
        raise ValueError("bad request length")
    return {"tag": tag, "type": typ, "symbol_type": sym, "service": parts[0].decode("latin-1"),
            "key": parts[1].decode("latin-1"), "options": parts[2].decode("latin-1"),
            "token": parts[3]}


def frame(letter, body):
    return letter.encode() + struct.pack(">I", len(body))[1:] + body


class Conn:
    def __init__(self, server, sock, cid):
        self.server = server
        self.sock = sock
        self.cid = cid
        self.comp = zlib.compressobj()
        self.inbuf = b""
        self.frames = b""
        self.logged_in = False
        self.dh_secret = None
        self.salt = None
        self.lock = threading.Lock()
        self.alive = True

    # --- output
    def blocks(self, data, compress, max_payload):
        if compress:
            data = self.comp.compress(data) + self.comp.flush(zlib.Z_SYNC_FLUSH)
        out = b""
        for i in range(0, len(data), max_payload):
            chunk = data[i:i + max_payload]
            out += struct.pack(">H", len(chunk) | (0x800 if compress else 0)) + chunk
        return out

    def send_frames(self, frames_bytes, compress=None, max_payload=None, pieces=None):
        cfg = self.server.cfg
        compress = cfg.get("compress", False) if compress is None else compress
        max_payload = max_payload or cfg.get("block", 2047)
        data = self.blocks(frames_bytes, compress, max_payload)
        with self.lock:
            try:
                if pieces:
                    step = max(1, len(data) // pieces)
                    for i in range(0, len(data), step):
                        self.sock.sendall(data[i:i + step])
                        time.sleep(0.02)
                else:
                    self.sock.sendall(data)
            except OSError:
                pass

    def send_msg(self, m, letter="R", **kw):
        self.send_frames(frame(letter, encode_message(m)), **kw)

    # --- login
    def send_init(self):
        cfg = self.server.cfg
        m = {"tag": 0, "key": "", "fields": []}
        mode = cfg.get("login", "token")
        if mode == "token" and cfg.get("token_host"):
            m["fields"].append([FID_AUTH_SERVICE, cfg["token_host"]])
        if mode in ("dh", "token"):
            p = int(cfg["dh_prime"], 16) if cfg.get("dh_prime") else OAKLEY2
            self.dh_p = p
            self.dh_x = secrets.randbelow(p - 3) + 2
            pub = pow(2, self.dh_x, p)
            self.salt = os.urandom(32)
            m["key"] = "%X" % pub
            m["perms"] = "%X" % p
            m["fields"].append([FID_GENERATOR, "2"])
            m["fields"].append([FID_SALT, self.salt.decode("latin-1")])
        if cfg.get("init_omit"):
            m["fields"] = [f for f in m["fields"] if f[0] not in cfg["init_omit"]]
        m["fields"] += cfg.get("init_extra", [])
        frames = frame("R", encode_message(m))
        if cfg.get("login_with_init"):
            # The login reply travels in the same block as the init message.
            frames += frame("R", encode_message(self.login_reply()))
            self.logged_in = True
        self.send_frames(frames)

    def login_reply(self):
        cfg = self.server.cfg
        if cfg.get("refuse"):
            return {"tag": 0, "key": "CONNECTED", "error": [-64, cfg["refuse"]]}
        fields = [[FID_SERVICE_NAME, s] for s in cfg.get("services", ["QRV1"])]
        if cfg.get("default"):
            fields.append([FID_DEFAULT_SERVICE, cfg["default"]])
        return {"tag": 0, "key": "CONNECTED", "fields": fields}

    def handle_login(self, req):
        ev = {"ev": "login", "cid": self.cid, "tag": req["tag"], "type": req["type"],
              "service": req["service"], "key": req["key"], "options": req["options"],
              "token": req["token"].decode("latin-1")}
        if req["tag"] == 2 and req["key"]:
            try:
                client_pub = int(req["key"], 16)
                s = pow(client_pub, self.dh_x, self.dh_p)
                plen = (self.dh_p.bit_length() + 7) // 8
                sec = s.to_bytes((s.bit_length() + 7) // 8, "big").ljust(plen, b"\0")
                key = sec[:plen // 8]
                off = self.salt[0] & 0x0F
                iv = self.salt[off:off + 16]
                d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
                plain = d.update(req["token"]) + d.finalize()
                cred, rest = plain.split(b"\0", 1)
                user, password = cred.split(b":", 1)
                ev["user"] = user.decode("latin-1")
                ev["password"] = password.decode("latin-1")
                ev["time"] = struct.unpack(">I", rest[:4])[0]
                ev["padding_ok"] = rest[4:] == iv[:len(rest) - 4]
            except Exception as e:  # reported to the test, which fails on it
                ev["decrypt_error"] = str(e)
        emit(ev)
        if self.server.cfg.get("silent_login"):
            return
        # "after_login": messages that travel in the same block as the reply.
        frames = frame("R", encode_message(self.login_reply()))
        for m in self.server.cfg.get("after_login", []):
            frames += frame("R", encode_message(m))
        self.send_frames(frames)
        self.logged_in = True

    def handle_request(self, req):
        if not self.logged_in:
            if req["type"] == 4:
                self.handle_login(req)
            else:
                emit({"ev": "bad_request_before_login", "cid": self.cid})
            return
        emit({"ev": "req", "cid": self.cid, "tag": req["tag"], "type": req["type"],
              "service": req["service"], "key": req["key"]})
        cfg = self.server.cfg
        if req["type"] in (1, 2) and cfg.get("auto_reply", True):
            m = {"tag": req["tag"], "key": req["key"], "complete": True, "response": True,
                 "fields": [[1, "img-" + req["key"]], [2, str(req["tag"])]]}
            if req["type"] == 2:
                m["closed"] = True
            self.send_msg(m)
        elif req["type"] == 3 and cfg.get("auto_close", True):
            self.send_msg({"tag": req["tag"], "key": "", "closed": True})

    def handle_ctrl(self, m):
        emit({"ev": "ctrl", "cid": self.cid, "key": m["key"], "perms": m.get("perms", "")})
        if m["key"] == "KA_REQ" and self.server.cfg.get("answer_ka", True):
            self.send_msg({"tag": 0, "key": "KA_RESP", "perms": m.get("perms", "")}, letter="C")

    # --- input
    def run(self):
        if not self.server.cfg.get("no_init"):
            self.send_init()
        try:
            while self.alive:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.inbuf += data
                while len(self.inbuf) >= 2:
                    (h,) = struct.unpack_from(">H", self.inbuf, 0)
                    ln = h & 0x7FF
                    if len(self.inbuf) < 2 + ln:
                        break
                    if h & 0x800:
                        emit({"ev": "error", "what": "client sent a compressed block"})
                    self.frames += self.inbuf[2:2 + ln]
                    self.inbuf = self.inbuf[2 + ln:]
                while len(self.frames) >= 4:
                    ln = struct.unpack(">I", b"\0" + self.frames[1:4])[0]
                    if len(self.frames) < 4 + ln:
                        break
                    letter, body = chr(self.frames[0]), self.frames[4:4 + ln]
                    self.frames = self.frames[4 + ln:]
                    if letter == "Q":
                        self.handle_request(decode_request(body))
                    elif letter == "C":
                        self.handle_ctrl(decode_message(body))
                    else:
                        emit({"ev": "error", "what": "frame " + letter})
        except (OSError, ValueError, struct.error) as e:
            emit({"ev": "error", "what": str(e)})
        emit({"ev": "closed", "cid": self.cid})
        try:
            self.sock.close()
        except OSError:
            pass


class TokenHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        cfg = SERVER.cfg
        emit({"ev": "token_req", "path": self.path,
              "user": self.headers.get("X-Qrv-Username"),
              "serial": self.headers.get("X-Qrv-Serial"),
              "password": self.headers.get("X-Qrv-Password")})
        status = cfg.get("token_status", 200)
        body = b(cfg.get("token_body", "tok-123"))
        self.send_response(status, cfg.get("token_reason", "Whatever"))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server:
    def __init__(self):
        self.cfg = {}
        self.conns = []
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(16)

    def accept_loop(self):
        while True:
            s, _ = self.lsock.accept()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            c = Conn(self, s, len(self.conns))
            self.conns.append(c)
            emit({"ev": "conn", "cid": c.cid})
            threading.Thread(target=c.run, daemon=True).start()

    def conn(self, cmd):
        cid = cmd.get("cid", -1)
        return self.conns[cid] if self.conns else None

    def command(self, cmd):
        op = cmd["cmd"]
        if op == "config":
            self.cfg.update(cmd["set"])
        elif op == "send":
            c = self.conn(cmd)
            msgs = cmd["msgs"] if "msgs" in cmd else [cmd["msg"]]
            data = b"".join(frame(cmd.get("letter", "R"), encode_message(m)) for m in msgs)
            if c and cmd.get("background"):
                # A flood the peer may not read: sent on a thread of its own,
                # with a "sent" event once the last byte is out.
                def flood(conn=c, data=data, cmd=cmd):
                    conn.send_frames(data, compress=cmd.get("compress"),
                                     max_payload=cmd.get("block"))
                    emit({"ev": "sent", "cid": conn.cid})

                threading.Thread(target=flood, daemon=True).start()
            elif c:
                c.send_frames(data, compress=cmd.get("compress"), max_payload=cmd.get("block"),
                              pieces=cmd.get("pieces"))
        elif op == "raw":
            c = self.conn(cmd)
            if c:
                with c.lock:
                    c.sock.sendall(bytes.fromhex(cmd["hex"]))
        elif op == "frames":
            # Frames built here byte by byte: a body of the given hex and a
            # run of zero bytes, under a length that may lie ("declared").
            c = self.conn(cmd)
            body = bytes.fromhex(cmd.get("hex", "")) + bytes(cmd.get("zeros", 0))
            length = cmd.get("declared", len(body))
            one = cmd.get("letter", "R").encode("latin-1") + struct.pack(">I", length)[1:] + body
            if c:
                c.send_frames(one * cmd.get("count", 1), compress=cmd.get("compress"),
                              max_payload=cmd.get("block"))
        elif op == "drip":
            # The head of a frame declared "declared" bytes long with "first"
            # bytes of its body, then one more byte every "interval_ms", each
            # in a block of its own, until "count" bytes or the peer closes.
            c = self.conn(cmd)
            if c:
                head = b"R" + struct.pack(">I", cmd["declared"])[1:] + bytes(cmd.get("first", 0))
                c.send_frames(head, compress=False)

                def drip(conn=c, n=cmd.get("count", 1000), pause=cmd.get("interval_ms", 50)):
                    for _ in range(n):
                        time.sleep(pause / 1000.0)
                        if not conn.alive:
                            break
                        with conn.lock:
                            try:
                                conn.sock.sendall(b"\x00\x01\x00")
                            except OSError:
                                break
                    emit({"ev": "drip_end", "cid": conn.cid})

                threading.Thread(target=drip, daemon=True).start()
        elif op == "reset":
            # Closed with a reset rather than an orderly end of stream.
            c = self.conn(cmd)
            if c:
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.alive = False
                try:
                    # Wakes the connection's reader, which then closes.
                    c.sock.shutdown(socket.SHUT_RD)
                except OSError:
                    pass
        elif op == "drop":
            c = self.conn(cmd)
            if c:
                c.alive = False
                try:
                    c.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        emit({"ev": "ack", "seq": cmd.get("seq", 0)})


SERVER = None


def main():
    global SERVER
    SERVER = Server()
    print("PORT %d" % SERVER.lsock.getsockname()[1], flush=True)
    if len(sys.argv) >= 4 and sys.argv[1] == "--token-tls":
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TokenHandler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
        print("TOKEN_PORT %d" % httpd.server_address[1], flush=True)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
    threading.Thread(target=SERVER.accept_loop, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if line:
            SERVER.command(json.loads(line))
    os._exit(0)


if __name__ == "__main__":
    main()
