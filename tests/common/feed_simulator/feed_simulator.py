#!/usr/bin/python3
"""Local feed service for tests and demos: every remote endpoint the consumer
library talks to, in one process, on 127.0.0.1 with ports from the kernel.

  * authentication endpoint (plain TCP, one JSON object each way): endpoints
    discovery, secp521r1 key exchange and the encrypted datafeed token;
  * HTTPS one-time-password login and token services, with a test CA made at
    start-up (clients trust it through CURLOPT_CAINFO);
  * the control ROUTER: decrypts every request and answers it;
  * data XPUBs with a steady live quote stream, snapshots on request;
  * the recovery XPUB replaying past data.

It prints one JSON start line on stdout (ports, CA path, credentials) and then
reads commands from stdin, one per line, each acknowledged with a JSON line
{"ack": "<command>"} (see README.md for the list). It stops on SIGTERM, on
"quit", when stdin closes (unless --keep-running-without-stdin) or after
--max-seconds.
"""
import argparse
import email.utils
import hashlib
import hmac
import http.server
import json
import os
import queue
import re
import random
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import sys
import tempfile
import threading
import time
import uuid
import datetime
import ipaddress

import zmq
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

OTP_WINDOW = 10
PROTOCOL_VERSION = 2
TIMESTAMP = re.compile(r"^[0-9]{8}T[0-9]{6}$")
PASSWORD = re.compile(r"^[0-9A-F]{128}$")


def well_formed(msg, kind=None):
    """A client message as the service requires it: an object carrying the
    base members (protocol version 2, a time stamp of 15 characters) and, when
    given, the expected type."""
    if not isinstance(msg, dict):
        return False
    if kind is not None and msg.get("message_type") != kind:
        return False
    version = msg.get("protocol_version")
    if type(version) is not int or version != PROTOCOL_VERSION:
        return False
    stamp = msg.get("message_timestamp")
    return isinstance(stamp, str) and TIMESTAMP.match(stamp) is not None
DEFAULT_TOPICS = ["1|EQ|US|ABC|", "2|EQ|US|XYZ|", "3|FX|GB|GBPUSD|"]
MAX_RECOVERY_MESSAGES = 5
# Replayed updates are stamped in nanoseconds since the epoch, 64 bits signed:
# seconds beyond these cannot be stamped (1677-09-21 to 2262-04-11).
EARLIEST_STAMP_S = -(2 ** 63) // 10 ** 9 + 1
LATEST_STAMP_S = (2 ** 63 - 1) // 10 ** 9


def now_ns():
    return time.time_ns()


def log(state, text):
    if state.verbose:
        sys.stderr.write("feed_simulator: %s\n" % text)
        sys.stderr.flush()


def emit(obj):
    sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
    sys.stdout.flush()


class State:
    """Everything the endpoints share; `lock` guards it across threads."""

    def __init__(self, args, workdir):
        self.lock = threading.Lock()
        self.verbose = args.verbose
        self.workdir = workdir
        rnd = random.Random(args.seed)
        self.user = "simuser"
        self.serial = "1"
        self.key_id = "simkey"
        self.key_hex = "".join("%02X" % rnd.randrange(256) for _ in range(64))
        self.counter = 100          # next counter the login service expects
        self.login_sessions = {}    # session id -> login token
        self.datafeed_tokens = set()
        self.sessions = {}          # connection id bytes -> {"key", "logged_in"}
        self.topics = list(args.topics)
        # faults
        self.auth_fault = "none"
        self.otp_status = 200       # 200: check the password; 401 or 500: answer that
        self.token_status = 200
        self.mute_heartbeats = False
        self.drop_requests = False
        self.delay_ms = 0
        self.held_types = set()     # control reply types kept back until released
        self.recovery_pace_ms = 0   # gap between the messages of a granted recovery
        self.refuse_next = None     # response code for the next request (not a heartbeat)
        self.refuse_recovery = None  # response code for the next granted recovery
        self.hostile_next = None    # the next answer carrying hostile texts (HOSTILE_NEXT)
        self.counts = {}
        self.secrets = []           # every one-time topic handed out
        self.connection_ids = []    # every connection id handed out

    def count(self, name):
        self.counts[name] = self.counts.get(name, 0) + 1


# ---- test CA and HTTPS services ----------------------------------------------------

def make_pki(workdir):
    def key():
        return ec.generate_private_key(ec.SECP256R1())

    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    now = datetime.datetime.utcnow()
    ca_key = key()
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "feed-simulator test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    srv_key = key()
    srv = (x509.CertificateBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
           .issuer_name(ca_name).public_key(srv_key.public_key())
           .serial_number(x509.random_serial_number())
           .not_valid_before(now - datetime.timedelta(minutes=5))
           .not_valid_after(now + datetime.timedelta(days=2))
           .add_extension(x509.SubjectAlternativeName(
               [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
               critical=False)
           .sign(ca_key, hashes.SHA256()))
    paths = {n: os.path.join(workdir, n) for n in ("ca.pem", "server.pem", "server.key")}
    write(paths["ca.pem"], ca.public_bytes(serialization.Encoding.PEM))
    write(paths["server.pem"], srv.public_bytes(serialization.Encoding.PEM))
    write(paths["server.key"], srv_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    return paths


def expected_password(key_hex, counter):
    mac = hmac.new(bytes.fromhex(key_hex), struct.pack(">q", counter), hashlib.sha512)
    return mac.hexdigest().upper()


def make_https_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            log(state, "https: " + fmt % a)

        def reply(self, status, headers=(), body=b""):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if self.path != "/otp/login":
                return self.reply(404)
            with state.lock:
                state.count("otp_login")
                if state.otp_status != 200:
                    return self.reply(state.otp_status, [("X-Brelvan-Request-Key", "sim-refused")])
                try:
                    req = json.loads(body)
                    password = req["otp"]
                    user = req["username"]
                    serial = req["serial"]
                    key_id = req["keyId"]
                except (ValueError, KeyError, TypeError):
                    return self.reply(401, [("X-Brelvan-Request-Key", "sim-bad-body")])
                if (self.headers.get("Content-Type") != "application/json"
                        or not isinstance(password, str) or not PASSWORD.match(password)):
                    return self.reply(401, [("X-Brelvan-Request-Key", "sim-bad-body")])
                accepted = None
                if user == state.user and serial == state.serial and key_id == state.key_id:
                    for c in range(state.counter, state.counter + OTP_WINDOW + 1):
                        if hmac.compare_digest(expected_password(state.key_hex, c), password):
                            accepted = c
                            break
                if accepted is None:
                    return self.reply(401, [("X-Brelvan-Request-Key", "sim-wrong-password")])
                state.counter = accepted + 1
                session = os.urandom(12).hex()
                token = os.urandom(12).hex()
                state.login_sessions[session] = token
            expires = email.utils.formatdate(time.time() + 3600, usegmt=True)
            self.reply(200, [("X-Qrv-Auth-Token", token),
                             ("Set-Cookie", "QrvSessionId=%s; Expires=%s; Path=/" % (session, expires))])

        def do_GET(self):
            if self.path != "/tiko/token":
                return self.reply(404)
            with state.lock:
                state.count("token")
                if state.token_status != 200:
                    self.send_response_only(state.token_status, "Token Refused")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                session = self.headers.get("X-Qrv-QrvSessionId", "")
                token = self.headers.get("X-Qrv-Auth-Token", "")
                if state.login_sessions.get(session) != token or not token:
                    self.send_response_only(401, "Unknown Session")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                datafeed = os.urandom(24).hex()
                state.datafeed_tokens.add(datafeed)
            self.reply(200, [("Content-Type", "text/plain")], datafeed.encode())

    return Handler


def start_https(state, pki):
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_https_handler(state))
    httpd.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki["server.pem"], pki["server.key"])
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


# ---- authentication endpoint (plain TCP) -------------------------------------------

class ConnectionClosed(Exception):
    pass


# What a hostile authentication endpoint puts into a text of its choice: a
# line break with a forged log line behind it, a terminal escape and 3,000
# more bytes.
HOSTILE_TEXT = "\nERROR forged line\n\x1b[2J" + "x" * 3000

# Authentication responses sent as hostile_reply makes them.
HOSTILE_REPLIES = {"auth_hostile_not_json", "auth_hostile_error", "auth_hostile_empty_expire"}


def hostile_reply(reply, raw_controls):
    """The reply's text with a member of the server's choosing ahead of its
    own. With raw_controls that member's string holds HOSTILE_TEXT's bytes
    unescaped: one object by its braces, but no JSON. Otherwise the reply
    stays JSON and carries what JSON lets through unescaped: a line break
    between members, DEL and a C1 control character (CSI, as UTF-8) in a
    string, then 3,000 more bytes."""
    if raw_controls:
        note = '"note":"%s"' % HOSTILE_TEXT
    else:
        note = '\r\n"note":"ERROR forged line \x7f\u009b2J%s"' % ("x" * 3000)
    return ("{" + note + "," + json.dumps(reply, separators=(",", ":"))[1:]).encode()


# Endpoint addresses a hostile authentication endpoint names, by fault: the
# hostile text alone is refused by ZeroMQ, behind "inproc://" it is taken (and
# leads nowhere).
HOSTILE_ENDPOINTS = {
    "endpoints_hostile_control": {"broadcast_control": HOSTILE_TEXT},
    "endpoints_hostile_inproc_control": {"broadcast_control": "inproc://" + HOSTILE_TEXT,
                                         "broadcast_recovery": HOSTILE_TEXT},
    "endpoints_hostile_host": {"broadcast_host": HOSTILE_TEXT},
    "endpoints_hostile_inproc_host": {"broadcast_host": "inproc://" + HOSTILE_TEXT},
    "endpoints_hostile_inproc_recovery": {"broadcast_recovery": "inproc://" + HOSTILE_TEXT},
}

# A hostile feed server's own texts: a refusal's code and key, and the topic
# it echoes.
HOSTILE_CODE = "NOT_NOW" + HOSTILE_TEXT
HOSTILE_KEY = "refused by simulator" + HOSTILE_TEXT
HOSTILE_TOPIC = "1|EQ|US|ABC|" + HOSTILE_TEXT


# How long the authentication endpoint waits for a client's next message.
AUTH_IDLE_SECONDS = 120


def make_auth_handler(state, endpoints):
    class Handler(socketserver.BaseRequestHandler):
        def setup(self):
            # Between its messages a client makes a key pair and fetches its
            # token over HTTPS: on a loaded machine under a sanitizer that
            # has taken over 10 s. The limit only ends conversations a
            # client abandoned.
            self.request.settimeout(AUTH_IDLE_SECONDS)
            self.pending = b""

        def read_object(self):
            framer = wire.ObjectFramer()
            data = self.pending
            end = framer.feed(data) if data else -1
            while end < 0:
                chunk = self.request.recv(4096)
                if not chunk:
                    raise ConnectionClosed()
                offset = len(data)
                data += chunk
                found = framer.feed(chunk)
                end = offset + found if found >= 0 else -1
            self.pending = data[end:]
            return json.loads(data[:end])

        def send(self, obj, fault):
            text = json.dumps(obj, separators=(",", ":")).encode()
            if fault == "split_replies":
                for part in (text[:5], text[5:-3], text[-3:]):
                    self.request.sendall(part)
                    time.sleep(0.03)
            elif fault == "merged_reply":
                self.request.sendall(text + b'{"message_type":"extra"}')
            else:
                self.request.sendall(text)

        def handle(self):
            try:
                self.conversation()
            except (ConnectionClosed, OSError, ValueError) as e:
                log(state, "auth connection ended: %r" % e)

        def conversation(self):
            with state.lock:
                fault = state.auth_fault
            first = self.read_object()
            if not well_formed(first):
                log(state, "malformed first message: %r" % (first,))
                return
            kind = first.get("message_type")
            with state.lock:
                state.count("auth_" + str(kind))
            if kind == "endpoints_request":
                if fault == "close_after_endpoints_request":
                    return
                reply = dict(message_type="endpoints_response", **endpoints)
                reply.update(HOSTILE_ENDPOINTS.get(fault, {}))
                if fault in ("endpoints_missing", "endpoints_hostile_missing"):
                    del reply["tiko_auth_service"]
                if fault == "endpoints_hostile_missing":
                    self.request.sendall(hostile_reply(reply, False))
                    return
                self.send(reply, fault)
                return
            if kind != "login_request":
                return
            if fault == "close_after_login_request":
                return
            server_key = ec.generate_private_key(ec.SECP521R1())
            point = server_key.public_key().public_bytes(
                serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
            if fault == "public_key_not_json":
                self.request.sendall(b"this is not json}")
                return
            reply = {"message_type": "public_key", "public_key": point.hex().upper(), "error": ""}
            if fault == "public_key_error":
                reply["error"] = "login refused by simulator"
            elif fault == "public_key_empty":
                reply["public_key"] = ""
            elif fault == "public_key_off_curve":
                # The last digit of y changed: no longer a point of the curve.
                text = reply["public_key"]
                reply["public_key"] = text[:-1] + ("0" if text[-1] != "0" else "1")
            elif fault == "public_key_hostile_error":
                reply["error"] = "login refused by simulator" + HOSTILE_TEXT
                self.request.sendall(hostile_reply(reply, False))
                return
            self.send(reply, fault)
            client = self.read_object()
            if fault == "close_after_public_key":
                return
            try:
                if not well_formed(client, "public_key"):
                    raise ValueError("not a public_key message")
                # Refuses points off the curve and encodings other than the
                # uncompressed point.
                text = client.get("public_key")
                if not isinstance(text, str) or not text.startswith("04"):
                    raise ValueError("not an uncompressed point")
                peer = ec.EllipticCurvePublicKey.from_encoded_point(
                    ec.SECP521R1(), bytes.fromhex(text))
                key = hashlib.sha256(server_key.exchange(ec.ECDH(), peer)).digest()
            except ValueError as e:
                log(state, "client public key refused: %s" % e)
                self.send({"message_type": "key_exchange_complete",
                           "error": "invalid public key"}, fault)
                return
            reply = {"message_type": "key_exchange_complete",
                     "error": "key exchange refused" if fault == "kex_error" else ""}
            if fault == "kex_hostile_not_json":
                self.request.sendall(hostile_reply(reply, True))
                return
            self.send(reply, fault)
            auth = self.read_object()
            if fault == "close_after_auth_request":
                return
            reply = {"message_type": "authentication_response", "error": "",
                     "connection_id": "", "expire_time": ""}
            try:
                if not well_formed(auth, "authentication_request"):
                    raise ValueError("not an authentication_request")
                iv = bytes.fromhex(auth["iv"])
                if len(iv) != 16:
                    raise ValueError("IV of %d bytes" % len(iv))
                token = wire.decrypt(key, iv, bytes.fromhex(auth["payload"])).decode()
            except (ValueError, KeyError, TypeError, AttributeError):
                token = None
            with state.lock:
                known = token in state.datafeed_tokens
            if not known:
                reply["error"] = "invalid datafeed token"
            elif fault in ("auth_error", "auth_hostile_error"):
                reply["error"] = "authentication refused by simulator"
            else:
                conn = uuid.uuid4()
                while conn.bytes[0] == 0:
                    # ZeroMQ reserves socket identities that begin with a zero
                    # byte, and the client uses the id as its identity.
                    conn = uuid.uuid4()
                with state.lock:
                    state.sessions[conn.bytes] = {"key": key, "logged_in": False}
                    state.connection_ids.append(str(conn))
                reply["connection_id"] = str(conn)
                reply["expire_time"] = "2099-12-31T23:59:59Z"
                if fault == "auth_bad_id":
                    reply["connection_id"] = str(conn)[:20]
                elif fault in ("auth_empty_expire", "auth_hostile_empty_expire"):
                    reply["expire_time"] = ""
                elif fault == "brace_in_string":
                    reply["expire_time"] = "never} or {later}"
                elif fault == "auth_hostile_id":
                    reply["connection_id"] = str(conn)[:20] + HOSTILE_TEXT
                elif fault == "auth_hostile_expire":
                    reply["expire_time"] += HOSTILE_TEXT
            if fault in HOSTILE_REPLIES:
                self.request.sendall(hostile_reply(reply, fault == "auth_hostile_not_json"))
                return
            self.send(reply, fault)

    return Handler


def start_auth(state, endpoints):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), make_auth_handler(state, endpoints))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---- control, data and recovery (ZeroMQ) ---------------------------------------------

def rebind(sock, port):
    """Binds a port that a socket closed a moment ago held: ZeroMQ releases
    it on its I/O thread, so the first tries may still find it taken."""
    for _ in range(100):
        try:
            sock.bind("tcp://127.0.0.1:%d" % port)
            return
        except zmq.ZMQError as e:
            if e.errno != zmq.EADDRINUSE:
                raise
            time.sleep(0.02)
    sock.bind("tcp://127.0.0.1:%d" % port)


class Feed:
    def __init__(self, state, ctx, data_port_count, tick_ms):
        self.state = state
        self.ctx = ctx
        self.tick = tick_ms / 1000.0
        self.router = None
        self.control_port = 0
        self.bind_control()
        self.data = []            # XPUB per data port
        self.data_ports = []
        for _ in range(data_port_count):
            sock, port = self.bind_xpub(0)
            self.data.append(sock)
            self.data_ports.append(port)
        self.recovery, self.recovery_port = self.bind_xpub(0)
        self.quotes = {}
        for i, topic in enumerate(state.topics):
            self.quotes[topic] = {"port": i % data_port_count, "last": 100.0 + i,
                                  "bid": 10, "ask": 10, "genesis": now_ns(), "seq": 0}
        self.grants = {}          # data one-time topic -> grant
        self.recoveries = {}      # recovery one-time topic -> grant
        self.delayed = []         # (due, frames) of control replies
        self.held = []            # (type, frames) of control replies kept back until released
        self.paced = []           # (due, frames) of recovery messages still to send
        self.next_tick = time.monotonic()

    # sockets
    def bind_control(self, port=0):
        router = self.ctx.socket(zmq.ROUTER)
        router.setsockopt(zmq.LINGER, 0)
        router.setsockopt(zmq.ROUTER_MANDATORY, 0)
        if port:
            rebind(router, port)
        else:
            port = router.bind_to_random_port("tcp://127.0.0.1")
        self.router, self.control_port = router, port

    def bind_xpub(self, port):
        sock = self.ctx.socket(zmq.XPUB)
        sock.setsockopt(zmq.LINGER, 0)
        # Subscriptions reach us; the filter a subscriber gets is ours to set:
        # a one-time topic opens the live data of its real topic.
        sock.setsockopt(zmq.XPUB_MANUAL, 1)
        if port:
            rebind(sock, port)
        else:
            port = sock.bind_to_random_port("tcp://127.0.0.1")
        return sock, port

    def sockets(self):
        return [s for s in [self.router] + self.data + [self.recovery] if s is not None]

    # control replies
    def reply(self, identity, type_name, frames):
        msg = [identity, wire.header(wire.CONTROL_TYPES[type_name], now_ns())] + frames
        with self.state.lock:
            delay = self.state.delay_ms
            hold = type_name in self.state.held_types
        if hold:
            self.held.append((type_name, msg))
        elif delay:
            self.delayed.append((time.monotonic() + delay / 1000.0, msg))
        else:
            self.send_control(msg)

    def send_control(self, msg):
        if self.router is None:
            return
        try:
            self.router.send_multipart(msg, flags=zmq.DONTWAIT)
        except zmq.ZMQError as e:
            log(self.state, "control send failed: %s" % e)

    def matching(self, topic):
        return [t for t in self.state.topics if t.startswith(topic)] if topic else []

    def on_control(self, frames):
        if len(frames) != 4:
            log(self.state, "control message of %d frames dropped" % len(frames))
            return
        identity, request_id, iv, ciphertext = frames
        if len(request_id) != 16 or len(iv) != 16 or not ciphertext or len(ciphertext) % 16:
            log(self.state, "control message with frames of %d, %d and %d bytes dropped"
                % (len(request_id), len(iv), len(ciphertext)))
            return
        with self.state.lock:
            session = self.state.sessions.get(identity)
            drop = self.state.drop_requests
        if session is None:
            log(self.state, "request from an unknown identity dropped")
            return
        try:
            req = json.loads(wire.decrypt(session["key"], iv, ciphertext))
        except (ValueError, KeyError):
            log(self.state, "undecryptable request dropped")
            return
        if not well_formed(req):
            log(self.state, "request without the base members dropped")
            with self.state.lock:
                self.state.count("malformed")
            return
        kind = req.get("message_type", "")
        with self.state.lock:
            self.state.count(kind)
            refusal = None
            if kind != "heartbeat" and self.state.refuse_next is not None:
                refusal, self.state.refuse_next = self.state.refuse_next, None
            hostile = None
            if kind != "heartbeat" and self.state.hostile_next in ("refusal", "request_response"):
                hostile, self.state.hostile_next = self.state.hostile_next, None
        if drop:
            return
        if kind == "configuration_request" and self.take_hostile("configuration"):
            hostile = "refusal"
        if hostile is not None:
            self.refuse_hostile(identity, request_id, kind, req, hostile == "request_response")
            return
        if refusal is not None:
            self.reply(identity, "REQUEST_RESPONSE",
                       [request_id, refusal.encode(), b"refused by simulator"])
            return
        ok = [b"OK", b""]
        if kind == "login_request":
            session["logged_in"] = True
            self.reply(identity, "LOGIN_RESPONSE", [request_id] + ok)
        elif kind == "logout_request":
            session["logged_in"] = False
            self.reply(identity, "LOGOUT_RESPONSE", [request_id] + ok)
        elif kind == "heartbeat":
            with self.state.lock:
                muted = self.state.mute_heartbeats
            if not muted:
                self.reply(identity, "HEARTBEAT", [request_id])
        elif kind == "subscribe_request":
            self.on_subscribe(identity, session, request_id, req)
        elif kind == "unsubscribe_request":
            topic = req.get("topic", "")
            for ott, g in list(self.grants.items()):
                if g["identity"] == identity and g["topic"] == topic:
                    self.end_grant(ott, from_pipe=False)
        elif kind == "configuration_request":
            key = req.get("key", "")
            if key == "field_map.txt":
                self.reply(identity, "CONFIGURATION_RESPONSE",
                           [request_id] + ok + [key.encode(), wire.field_map_text().encode()])
            else:
                self.reply(identity, "CONFIGURATION_RESPONSE",
                           [request_id, b"NOT_FOUND", b"no such file", key.encode()])
        elif kind == "time_recovery_request":
            self.on_recovery_request(identity, session, request_id, req)
        else:
            self.reply(identity, "REQUEST_RESPONSE",
                       [request_id, b"UNKNOWN_REQUEST", ("cannot serve " + kind).encode()])

    def refuse_hostile(self, identity, request_id, kind, req, generic):
        """Refuses a request with hostile texts as code and key: in a
        REQUEST_RESPONSE when generic, else in the request's own answer (a
        subscription's or recovery's permission echoes a hostile topic)."""
        refusal = [HOSTILE_CODE.encode(), HOSTILE_KEY.encode()]
        own = {"login_request": ("LOGIN_RESPONSE", []),
               "logout_request": ("LOGOUT_RESPONSE", []),
               "subscribe_request": ("SUBSCRIBE_PERMISSION_RESPONSE", [HOSTILE_TOPIC.encode()]),
               "time_recovery_request": ("RECOVERY_PERMISSION_RESPONSE",
                                         [HOSTILE_TOPIC.encode()]),
               "configuration_request": ("CONFIGURATION_RESPONSE",
                                         [req.get("key", "").encode()])}
        if generic or kind not in own:
            self.reply(identity, "REQUEST_RESPONSE", [request_id] + refusal)
            return
        type_name, tail = own[kind]
        self.reply(identity, type_name, [request_id] + refusal + tail)

    def take_hostile(self, what):
        """Whether the next answer of kind `what` carries hostile texts (once)."""
        with self.state.lock:
            if self.state.hostile_next != what:
                return False
            self.state.hostile_next = None
            return True

    def on_subscribe(self, identity, session, request_id, req):
        topic = req.get("topic", "")
        tb = topic.encode()
        if not session["logged_in"]:
            code, key = b"NOT_LOGGED_IN", b"log in first"
        elif "|DENIED|" in topic:
            code, key = b"NOT_ENTITLED", b"topic not entitled"
        elif not self.matching(topic):
            code, key = b"NOT_FOUND", b"unknown topic"
        else:
            code = None
        if code:
            self.reply(identity, "SUBSCRIBE_PERMISSION_RESPONSE", [request_id, code, key, tb])
            return
        ott = str(uuid.uuid4())
        with self.state.lock:
            self.state.secrets.append(ott)
        port_index = self.quotes[self.matching(topic)[0]]["port"]
        self.grants[ott] = {"identity": identity, "request_id": request_id, "topic": topic,
                            "port": port_index, "snapshot": req.get("snapshot_required") == "Y",
                            "active": False}
        iv, enc = wire.encrypt(session["key"], ott.encode())
        if self.take_hostile("grant"):
            # A topic of the server's own and an IV one byte short: the grant
            # cannot be decrypted.
            tb, iv = HOSTILE_TOPIC.encode(), iv[:-1]
        self.reply(identity, "SUBSCRIBE_PERMISSION_RESPONSE",
                   [request_id, b"OK", b"", tb, wire.le16(self.data_ports[port_index]), iv, enc])

    def on_recovery_request(self, identity, session, request_id, req):
        topic = req.get("topic", "")
        tb = topic.encode()
        try:
            start, end = int(req.get("start_epoch", "")), int(req.get("end_epoch", ""))
        except ValueError:
            start, end = 1, 0
        if not session["logged_in"]:
            code, key = b"NOT_LOGGED_IN", b"log in first"
        elif not self.matching(topic):
            code, key = b"NOT_FOUND", b"unknown topic"
        elif end < start:
            code, key = b"INVALID_RANGE", b"end before start"
        elif start < EARLIEST_STAMP_S or end > LATEST_STAMP_S:
            code, key = b"INVALID_RANGE", b"range beyond the nanosecond time stamps"
        else:
            code = None
        if code:
            self.reply(identity, "RECOVERY_PERMISSION_RESPONSE", [request_id, code, key, tb])
            return
        ott = str(uuid.uuid4())
        with self.state.lock:
            self.state.secrets.append(ott)
        self.recoveries[ott] = {"identity": identity, "request_id": request_id, "topic": topic,
                                "start": start,
                                "count": min(end - start + 1, MAX_RECOVERY_MESSAGES)}
        iv, enc = wire.encrypt(session["key"], ott.encode())
        self.reply(identity, "RECOVERY_PERMISSION_RESPONSE", [request_id, b"OK", b"", tb, iv, enc])

    # data ports
    def on_data_subscription(self, index, frame):
        if not frame:
            return
        sock = self.data[index]
        ott = frame[1:].decode(errors="replace")
        grant = self.grants.get(ott)
        if grant is None or grant["port"] != index:
            log(self.state, "subscription to an unknown one-time topic ignored")
            return
        refusal = [HOSTILE_CODE.encode(), HOSTILE_KEY.encode(), grant["topic"].encode()]
        if frame[0] == 0:
            if grant["active"] and self.take_hostile("subscription"):
                # Refused: the grant stays, and the consumer takes it up again.
                self.reply(grant["identity"], "UNSUBSCRIBE_RESPONSE", [ott.encode()] + refusal)
            elif grant["active"]:
                self.end_grant(ott, from_pipe=True)
            return
        if not grant["active"] and self.take_hostile("subscription"):
            # Refused: the grant is gone, its unsubscription will be ignored.
            del self.grants[ott]
            self.reply(grant["identity"], "SUBSCRIBE_RESPONSE", [ott.encode()] + refusal)
            return
        topic = grant["topic"]
        sock.setsockopt(zmq.SUBSCRIBE, topic.encode())
        sock.setsockopt(zmq.SUBSCRIBE, ott.encode())
        if grant["active"]:
            return  # a reconnecting subscriber re-sends its subscriptions
        grant["active"] = True
        self.reply(grant["identity"], "SUBSCRIBE_RESPONSE", [ott.encode(), b"OK", b"", topic.encode()])
        if not grant["snapshot"]:
            return
        sent = 0
        for t in self.matching(topic):
            q = self.quotes[t]
            if q["port"] != index:
                continue
            subject = (ott + "|" + t).encode()
            body = wire.itermap([(wire.FIELD["MSG_GENESIS"], q["genesis"]),
                                 (wire.FIELD["LAST"], q["last"]),
                                 (wire.FIELD["BID_VOL"], q["bid"]),
                                 (wire.FIELD["ASK_VOL"], q["ask"])])
            sock.send_multipart([subject, wire.header(wire.SNAPSHOT_UPDATE, now_ns()), b"",
                                 subject, body])
            sent += 1
        sock.send_multipart([ott.encode(), wire.header(wire.SNAPSHOT_COMPLETE, now_ns()),
                             grant["request_id"], ott.encode(), wire.le32(sent)])

    def end_grant(self, ott, from_pipe):
        grant = self.grants.pop(ott)
        if from_pipe:
            # A filter can only be changed for the pipe whose subscription
            # message was read last: the one unsubscribing now.
            sock = self.data[grant["port"]]
            sock.setsockopt(zmq.UNSUBSCRIBE, grant["topic"].encode())
            sock.setsockopt(zmq.UNSUBSCRIBE, ott.encode())
        self.reply(grant["identity"], "UNSUBSCRIBE_RESPONSE",
                   [ott.encode(), b"OK", b"", grant["topic"].encode()])

    def on_recovery_subscription(self, frame):
        if not frame:
            return
        if frame[0] != 1:
            with self.state.lock:
                self.state.count("recovery_unsubscribe")
            return
        ott = frame[1:].decode(errors="replace")
        grant = self.recoveries.pop(ott, None)
        if grant is None:
            return
        topic = grant["topic"]
        if self.take_hostile("recovery"):
            # Refused after the grant with hostile texts, the topic echoed too.
            self.reply(grant["identity"], "RECOVERY_RESPONSE",
                       [grant["request_id"], HOSTILE_CODE.encode(), HOSTILE_KEY.encode(),
                        HOSTILE_TOPIC.encode()])
            return
        with self.state.lock:
            refusal, self.state.refuse_recovery = self.state.refuse_recovery, None
        if refusal is not None:
            # Refused after the grant: no data and no completion follow.
            self.reply(grant["identity"], "RECOVERY_RESPONSE",
                       [grant["request_id"], refusal.encode(), b"refused by simulator",
                        topic.encode()])
            return
        self.recovery.setsockopt(zmq.SUBSCRIBE, ott.encode())
        # Granted all the same where the echoed topic is hostile.
        echoed = HOSTILE_TOPIC if self.take_hostile("recovery_topic") else topic
        self.reply(grant["identity"], "RECOVERY_RESPONSE",
                   [grant["request_id"], b"OK", b"", echoed.encode()])
        targets = self.matching(topic)
        messages = []
        for i in range(grant["count"]):
            t = targets[i % len(targets)]
            code, sec_type, iso, symbol = wire.split_topic(t)
            genesis = (grant["start"] + i) * 1000000000
            body = wire.itermap([(wire.FIELD["QRV_PRODUCT_CODE"], code),
                                 (wire.FIELD["SECURITY_TYPE"], sec_type),
                                 (wire.FIELD["ISO_CODE"], iso),
                                 (wire.FIELD["VENDOR_SYMBOL"], symbol),
                                 (wire.FIELD["MSG_GENESIS"], genesis),
                                 (wire.FIELD["LAST"], 50.0 + i)])
            messages.append([(ott + "|" + t).encode(),
                             wire.header(wire.RECOVERY_UPDATE, genesis), body])
        messages.append([ott.encode(), wire.header(wire.RECOVERY_COMPLETE, now_ns()),
                         wire.le32(grant["count"])])
        with self.state.lock:
            pace = self.state.recovery_pace_ms / 1000.0
        if not pace:
            for m in messages:
                self.recovery.send_multipart(m)
            return
        # One at a time, the first at once, so that a test can cut the range.
        start = time.monotonic()
        for i, m in enumerate(messages):
            self.paced.append((start + i * pace, m))
        # By due time; a range's own messages keep their order.
        self.paced.sort(key=lambda entry: entry[0])

    def publish_tick(self):
        for topic, q in self.quotes.items():
            q["last"] = round(q["last"] + random.choice((-0.25, 0.25)), 2)
            q["bid"] = random.randint(1, 50)
            q["ask"] = random.randint(1, 50)
            q["genesis"] = now_ns()
            q["seq"] += 1
            body = wire.itermap([(wire.FIELD["QRV_SEQ_NUM"], q["seq"]),
                                 (wire.FIELD["LAST"], q["last"]),
                                 (wire.FIELD["BID_VOL"], q["bid"]),
                                 (wire.FIELD["ASK_VOL"], q["ask"])])
            self.data[q["port"]].send_multipart(
                [topic.encode(), wire.header(wire.STREAMING_UPDATE, q["genesis"]), body])

    # faults
    def force_disconnect(self, reason, times=1):
        with self.state.lock:
            identities = list(self.state.sessions)
        for identity in identities:
            for _ in range(times):
                self.send_control([identity,
                                   wire.header(wire.CONTROL_TYPES["FORCE_DISCONNECT"], now_ns()),
                                   reason.encode()])

    def drop_control(self):
        if self.router is not None:
            self.router.close(0)
            self.router = None

    def restore_control(self):
        if self.router is None:
            self.bind_control(self.control_port)

    def restart_data(self, index):
        self.data[index].close(0)
        self.data[index], _ = self.bind_xpub(self.data_ports[index])

    def poll_once(self, timeout_ms):
        poller = zmq.Poller()
        for s in self.sockets():
            poller.register(s, zmq.POLLIN)
        ready = dict(poller.poll(timeout_ms))
        if self.router is not None and self.router in ready:
            while True:
                try:
                    frames = self.router.recv_multipart(zmq.DONTWAIT)
                except zmq.Again:
                    break
                self.on_control(frames)
        for i, sock in enumerate(self.data):
            if sock in ready:
                while True:
                    try:
                        frame = sock.recv(zmq.DONTWAIT)
                    except zmq.Again:
                        break
                    self.on_data_subscription(i, frame)
        if self.recovery in ready:
            while True:
                try:
                    frame = self.recovery.recv(zmq.DONTWAIT)
                except zmq.Again:
                    break
                self.on_recovery_subscription(frame)
        now = time.monotonic()
        due = [m for t, m in self.delayed if t <= now]
        self.delayed = [(t, m) for t, m in self.delayed if t > now]
        for m in due:
            self.send_control(m)
        if self.paced:
            # By due time: a range's message never leaves before an earlier one.
            while self.paced and self.paced[0][0] <= now:
                self.recovery.send_multipart(self.paced.pop(0)[1])
        if self.held:
            with self.state.lock:
                kept = set(self.state.held_types)
            released = [m for t, m in self.held if t not in kept]
            self.held = [(t, m) for t, m in self.held if t in kept]
            for m in released:
                self.send_control(m)
        if now >= self.next_tick:
            self.publish_tick()
            self.next_tick = now + self.tick


# ---- commands ----------------------------------------------------------------------

AUTH_FAULTS = {
    "none", "endpoints_missing", "close_after_endpoints_request", "close_after_login_request",
    "public_key_not_json", "public_key_error", "public_key_empty", "public_key_off_curve",
    "close_after_public_key",
    "kex_error", "close_after_auth_request", "auth_error", "auth_bad_id", "auth_empty_expire",
    "brace_in_string", "split_replies", "merged_reply",
    "auth_hostile_id", "auth_hostile_not_json", "auth_hostile_error", "auth_hostile_empty_expire",
    "auth_hostile_expire", "endpoints_hostile_missing", "public_key_hostile_error",
    "kex_hostile_not_json",
} | set(HOSTILE_ENDPOINTS)

# Control replies `hold` can keep back.
HOLDABLE = {"SUBSCRIBE_PERMISSION_RESPONSE", "SUBSCRIBE_RESPONSE", "UNSUBSCRIBE_RESPONSE",
            "RECOVERY_RESPONSE"}

HOSTILE_NEXT = {"refusal", "request_response", "grant", "subscription", "recovery",
                "recovery_topic", "configuration"}


def run_command(line, state, feed):
    """Applies one command; returns False for quit. Raises ValueError for a
    command it does not know."""
    words = line.split()
    if not words:
        return True
    cmd, rest = words[0], words[1:]

    def flag():
        if not rest or rest[0] not in ("on", "off"):
            raise ValueError("expected on or off")
        return rest[0] == "on"

    if cmd == "quit":
        return False
    if cmd == "auth_fault":
        if not rest or rest[0] not in AUTH_FAULTS:
            raise ValueError("unknown auth fault")
        with state.lock:
            state.auth_fault = rest[0]
    elif cmd == "refuse_logins":
        value = flag()
        with state.lock:
            state.otp_status = 401 if value else 200
    elif cmd == "otp_status":
        with state.lock:
            state.otp_status = int(rest[0])
    elif cmd == "token_status":
        with state.lock:
            state.token_status = int(rest[0])
    elif cmd == "mute_heartbeats":
        value = flag()
        with state.lock:
            state.mute_heartbeats = value
    elif cmd == "drop_requests":
        value = flag()
        with state.lock:
            state.drop_requests = value
    elif cmd == "hold_subscribe_responses":
        value = flag()
        with state.lock:
            if value:
                state.held_types.add("SUBSCRIBE_RESPONSE")
            else:
                state.held_types.discard("SUBSCRIBE_RESPONSE")
    elif cmd == "hold":
        if len(rest) != 2 or rest[0] not in HOLDABLE:
            raise ValueError("expected one of %s and on or off" % ", ".join(sorted(HOLDABLE)))
        rest = rest[1:]
        value = flag()
        with state.lock:
            if value:
                state.held_types.add(words[1])
            else:
                state.held_types.discard(words[1])
    elif cmd == "recovery_pace":
        pace = int(rest[0])
        if pace < 0:
            raise ValueError("a pace is 0 or more milliseconds")
        with state.lock:
            state.recovery_pace_ms = pace
        # What still waits goes on at the new pace, the next message at once.
        now = time.monotonic()
        feed.paced = [(now + i * pace / 1000.0, m) for i, (_, m) in enumerate(feed.paced)]
    elif cmd == "delay_ms":
        with state.lock:
            state.delay_ms = int(rest[0])
    elif cmd == "force_disconnect":
        feed.force_disconnect(" ".join(rest) or "forced by simulator")
    elif cmd == "force_disconnect_long":
        # A reason of N bytes that starts with a forged log line.
        size = int(rest[0])
        head = "maintenance\nERROR forged line\n"
        feed.force_disconnect(head + "x" * max(0, size - len(head)))
    elif cmd == "force_disconnect_repeat":
        # N in a row, sent together: losses that come close together.
        feed.force_disconnect(" ".join(rest[1:]) or "forced by simulator", int(rest[0]))
    elif cmd == "refuse_next":
        with state.lock:
            state.refuse_next = rest[0]
    elif cmd == "refuse_recovery":
        with state.lock:
            state.refuse_recovery = rest[0]
    elif cmd == "hostile_next":
        if not rest or rest[0] not in HOSTILE_NEXT:
            raise ValueError("unknown hostile answer")
        with state.lock:
            state.hostile_next = rest[0]
    elif cmd == "drop_control":
        feed.drop_control()
    elif cmd == "restore_control":
        feed.restore_control()
    elif cmd == "restart_data":
        feed.restart_data(int(rest[0]) if rest else 0)
    elif cmd == "stats":
        with state.lock:
            emit({"stats": dict(state.counts), "otp_counter": state.counter,
                  "grants": len(feed.grants), "held": len(feed.held),
                  "paced": len(feed.paced),
                  "sessions": len(state.sessions),
                  "seqs": {t: q["seq"] for t, q in feed.quotes.items()}})
    elif cmd == "secrets":
        with state.lock:
            emit({"secrets": list(state.secrets), "connection_ids": list(state.connection_ids)})
    else:
        raise ValueError("unknown command")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--max-seconds", type=float, default=120.0)
    parser.add_argument("--data-ports", type=int, default=2)
    parser.add_argument("--tick-ms", type=int, default=50)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--topics", nargs="*", default=DEFAULT_TOPICS)
    parser.add_argument("--keep-running-without-stdin", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="feed-simulator-")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        state = State(args, workdir)
        pki = make_pki(workdir)
        field_map = os.path.join(workdir, "field_map.txt")
        with open(field_map, "w") as f:
            f.write(wire.field_map_text())
        ctx = zmq.Context()
        feed = Feed(state, ctx, args.data_ports, args.tick_ms)
        https = start_https(state, pki)
        https_host = "localhost:%d" % https.server_address[1]
        endpoints = {
            "broadcast_host": "tcp://127.0.0.1",
            "broadcast_control": "tcp://127.0.0.1:%d" % feed.control_port,
            "broadcast_recovery": "tcp://127.0.0.1:%d" % feed.recovery_port,
            "otp_auth_host": https_host,
            "otp_auth_service": "/otp/login",
            "tiko_auth_host": https_host,
            "tiko_auth_service": "/tiko/token",
        }
        auth = start_auth(state, endpoints)
        commands = queue.Queue()

        def read_stdin():
            for line in sys.stdin:
                commands.put(line.strip())
            if not args.keep_running_without_stdin:
                commands.put("quit")

        threading.Thread(target=read_stdin, daemon=True).start()
        emit({
            "auth": "127.0.0.1:%d" % auth.server_address[1],
            "endpoints": endpoints,
            "data_ports": feed.data_ports,
            "topics": state.topics,
            "ca": pki["ca.pem"],
            "field_map": field_map,
            "workdir": workdir,
            "user": state.user,
            "serial": state.serial,
            "key_id": state.key_id,
            "key": state.key_hex,
            "counter": str(state.counter),
        })
        deadline = time.monotonic() + args.max_seconds
        running = True
        while running and not stop.is_set() and time.monotonic() < deadline:
            feed.poll_once(10)
            while True:
                try:
                    line = commands.get_nowait()
                except queue.Empty:
                    break
                try:
                    running = run_command(line, state, feed) and running
                    emit({"ack": line})
                except (ValueError, IndexError, zmq.ZMQError) as e:
                    emit({"error": line, "reason": str(e)})
        auth.shutdown()
        https.shutdown()
        for s in feed.sockets():
            s.close(0)
        ctx.term()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
