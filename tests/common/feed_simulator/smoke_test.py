#!/usr/bin/python3
"""Smoke test of the feed simulator on its own: a small Python client walks
the whole road (discovery, HTTPS login and token with the test CA, key
exchange, control log-in and heartbeat, subscribe with snapshot, live data,
configuration file, recovery, unsubscribe, faults) and checks the bytes.
Exits 0 when every check passed; prints "N passed, 0 failed".
"""
import hashlib
import hmac
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import time
import urllib.request
import uuid

import zmq
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wire  # noqa: E402

PASSED = 0


def check(cond, what):
    global PASSED
    if not cond:
        print("FAILED: " + what)
        print("%d passed, 1 failed" % PASSED)
        sys.exit(1)
    PASSED += 1


class Sim:
    def __init__(self):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "feed_simulator.py"), "--max-seconds", "60",
             "--tick-ms", "20"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            reply = json.loads(self.proc.stdout.readline())
            if reply.get("ack") == line or reply.get("error") == line:
                return reply

    def stats(self):
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        stats = json.loads(self.proc.stdout.readline())
        # Its ack follows; read here, it is not taken for the next reply.
        json.loads(self.proc.stdout.readline())
        return stats


def with_base(m):
    """The message with the base members every client message carries, unless
    it is marked raw (to see the simulator refuse it)."""
    if not isinstance(m, dict):
        return m
    m = dict(m)
    if m.pop("_raw", False):
        return m
    out = {"message_type": m.get("message_type"), "protocol_version": 2,
           "message_timestamp": time.strftime("%Y%m%dT%H%M%S", time.gmtime())}
    out.update(m)
    return out


def tcp_exchange(address, messages):
    host, port = address.split(":")
    s = socket.create_connection((host, int(port)), timeout=10)
    replies = []
    pending = b""
    for m in messages:
        if callable(m):
            m = m(replies)
        s.sendall(json.dumps(with_base(m)).encode())
        framer = wire.ObjectFramer()
        data = pending
        end = framer.feed(data) if data else -1
        while end < 0:
            chunk = s.recv(4096)
            if not chunk:
                replies.append(None)
                s.close()
                return replies
            offset = len(data)
            data += chunk
            found = framer.feed(chunk)
            end = offset + found if found >= 0 else -1
        pending = data[end:]
        replies.append(json.loads(data[:end]))
    s.close()
    return replies


def password(key_hex, counter):
    return hmac.new(bytes.fromhex(key_hex), struct.pack(">q", counter),
                    hashlib.sha512).hexdigest().upper()


def https(ctx, method, url, body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), b""


def authenticate(sim, counter):
    info = sim.info
    ep = info["endpoints"]
    ctx = ssl.create_default_context(cafile=info["ca"])
    body = json.dumps({"username": info["user"], "serial": info["serial"],
                       "otp": password(info["key"], counter), "keyId": info["key_id"]}).encode()
    status, headers, _ = https(ctx, "POST", "https://%s%s" % (ep["otp_auth_host"], ep["otp_auth_service"]),
                               body, {"Content-Type": "application/json"})
    check(status == 200, "login with counter %d accepted" % counter)
    session = headers["Set-Cookie"].split("QrvSessionId=")[1].split(";")[0]
    status, _, token = https(ctx, "GET", "https://%s%s" % (ep["tiko_auth_host"], ep["tiko_auth_service"]),
                             None, {"X-Qrv-QrvSessionId": session,
                                    "X-Qrv-Auth-Token": headers["X-Qrv-Auth-Token"]})
    check(status == 200 and token, "datafeed token issued")

    own = ec.generate_private_key(ec.SECP521R1())
    point = own.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint).hex().upper()
    state = {}

    def auth_request(replies):
        peer = ec.EllipticCurvePublicKey.from_encoded_point(
            ec.SECP521R1(), bytes.fromhex(replies[0]["public_key"]))
        state["key"] = hashlib.sha256(own.exchange(ec.ECDH(), peer)).digest()
        iv, enc = wire.encrypt(state["key"], token)
        return {"message_type": "authentication_request", "iv": iv.hex(), "payload": enc.hex()}

    replies = tcp_exchange(info["auth"], [{"message_type": "login_request"},
                                          {"message_type": "public_key", "public_key": point},
                                          auth_request])
    check(replies[0]["message_type"] == "public_key" and len(replies[0]["public_key"]) == 266,
          "server public key is 266 hex digits")
    check(replies[1] == {"message_type": "key_exchange_complete", "error": ""}, "key exchange complete")
    check(replies[2]["error"] == "" and uuid.UUID(replies[2]["connection_id"]) and replies[2]["expire_time"],
          "authentication response carries a connection id")
    return uuid.UUID(replies[2]["connection_id"]).bytes, state["key"]


def main():
    sim = Sim()
    try:
        run(sim)
    finally:
        sim.proc.terminate()
        sim.proc.wait(10)
    check(sim.proc.returncode == 0, "simulator ends cleanly on SIGTERM")
    print("%d passed, 0 failed" % PASSED)


def run(sim):
    info = sim.info
    replies = tcp_exchange(info["auth"], [{"message_type": "endpoints_request"}])
    check(replies[0]["message_type"] == "endpoints_response" and
          all(replies[0][k] for k in info["endpoints"]), "seven endpoints")

    sim.command("auth_fault public_key_error")
    r = tcp_exchange(info["auth"], [{"message_type": "login_request"}])
    check(r[0]["error"] == "login refused by simulator", "public key fault")
    sim.command("auth_fault none")

    counter = int(info["counter"])
    identity, key = authenticate(sim, counter + 3)   # inside the acceptance window
    sim.command("refuse_logins on")
    ctx = ssl.create_default_context(cafile=info["ca"])
    ep = info["endpoints"]
    body = json.dumps({"username": info["user"], "serial": "1", "otp": password(info["key"], counter + 4)}).encode()
    status, _, _ = https(ctx, "POST", "https://%s/otp/login" % ep["otp_auth_host"], body)
    check(status == 401, "refused login")
    sim.command("refuse_logins off")
    status, _, _ = https(ctx, "POST", "https://%s/otp/login" % ep["otp_auth_host"],
                         json.dumps({"username": info["user"], "otp": password(info["key"], counter)}).encode())
    check(status == 401, "a counter below the window is refused")
    # The right password of the right user, but not from the registered device.
    for field, value in (("keyId", "otherkey"), ("serial", "2")):
        login = {"username": info["user"], "serial": info["serial"],
                 "otp": password(info["key"], counter + 5), "keyId": info["key_id"]}
        login[field] = value
        status, _, _ = https(ctx, "POST", "https://%s/otp/login" % ep["otp_auth_host"],
                             json.dumps(login).encode(), {"Content-Type": "application/json"})
        check(status == 401, "a login with the wrong %s is refused" % field)

    # A first message without the base members ends the conversation.
    r = tcp_exchange(info["auth"], [{"message_type": "login_request", "_raw": True}])
    check(r == [None], "a login request without protocol version and time stamp is refused")
    # A client key that is not a point of the curve is refused with an error.
    own = ec.generate_private_key(ec.SECP521R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    off_curve = own[:-1] + bytes([own[-1] ^ 1])
    r = tcp_exchange(info["auth"], [{"message_type": "login_request"},
                                    {"message_type": "public_key", "public_key": off_curve.hex()}])
    check(r[1] == {"message_type": "key_exchange_complete", "error": "invalid public key"},
          "a client key off the curve is refused")

    zctx = zmq.Context()
    dealer = zctx.socket(zmq.DEALER)
    dealer.setsockopt(zmq.IDENTITY, identity)
    dealer.setsockopt(zmq.LINGER, 0)
    dealer.connect(ep["broadcast_control"])

    def request(obj):
        rid = uuid.uuid4().bytes
        iv, enc = wire.encrypt(key, obj if isinstance(obj, bytes) else json.dumps(with_base(obj)).encode())
        dealer.send_multipart([rid, iv, enc])
        return rid

    def control(timeout=3000):
        check(dealer.poll(timeout), "control reply arrives")
        frames = dealer.recv_multipart()
        return frames[0][0] & 0x0F, frames

    rid = request({"message_type": "subscribe_request", "topic": "1|EQ|US|ABC|",
                   "snapshot_required": "Y", "data_mode": "RT"})
    t, f = control()
    check(t == 2 and f[1] == rid and f[2] == b"NOT_LOGGED_IN" and len(f) == 5, "subscribe before log-in refused")

    rid = request({"message_type": "login_request"})
    t, f = control()
    check(t == 0 and f[1] == rid and f[2] == b"OK" and len(f[0]) == 9 and f[0][0] >> 4 == 1, "log-in response")
    rid = request({"message_type": "heartbeat"})
    t, f = control()
    check(t == 15 and f[1] == rid, "heartbeat reply")

    # Requests a server could not take are dropped; the next one is answered.
    request({"message_type": "heartbeat", "_raw": True})
    request(b"[1]")
    iv, enc = wire.encrypt(key, json.dumps(with_base({"message_type": "heartbeat"})).encode())
    dealer.send_multipart([b"abc", iv, enc])
    dealer.send_multipart([uuid.uuid4().bytes, iv, b""])
    rid = request({"message_type": "heartbeat"})
    t, f = control()
    check(t == 15 and f[1] == rid, "malformed requests dropped, the next one answered")
    check(sim.stats()["stats"].get("malformed") == 2, "requests without base members counted")

    rid = request({"message_type": "configuration_request", "key": "field_map.txt"})
    t, f = control()
    check(t == 9 and f[2] == b"OK" and f[4] == b"field_map.txt" and b"MSG_GENESIS 1409 INT64" in f[5],
          "field map served")

    rid = request({"message_type": "subscribe_request", "topic": "1|EQ|US|ABC|",
                   "snapshot_required": "Y", "data_mode": "RT"})
    t, f = control()
    check(t == 2 and f[2] == b"OK" and len(f) == 8 and f[4] == b"1|EQ|US|ABC|", "subscribe granted")
    port = struct.unpack("<H", f[5])[0]
    check(port in info["data_ports"], "granted port is a data port")
    ott = wire.decrypt(key, f[6], f[7]).decode()
    check(str(uuid.UUID(ott)) == ott, "one-time topic is a uuid text")

    sub = zctx.socket(zmq.XSUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.connect("%s:%d" % (ep["broadcast_host"], port))
    sub.send(b"\x01" + ott.encode())
    t, f = control()
    check(t == 5 and f[1] == ott.encode() and f[2] == b"OK" and f[4] == b"1|EQ|US|ABC|",
          "subscribe response after the data subscription")
    seen = {"snap": 0, "complete": None, "live": 0}
    deadline = time.time() + 5
    while time.time() < deadline and (seen["complete"] is None or seen["live"] < 3):
        if not sub.poll(200):
            continue
        m = sub.recv_multipart()
        kind = m[1][0] & 0x0F
        if kind == 1:
            check(m[0] == m[3] and m[0] == (ott + "|1|EQ|US|ABC|").encode() and m[2] == b"",
                  "snapshot update layout")
            check(struct.pack("<H", 1409) in m[4] and m[4][0] == 1, "snapshot body carries MSG_GENESIS")
            seen["snap"] += 1
        elif kind == 2:
            check(m[0] == ott.encode() and m[2] == rid and m[3] == ott.encode(), "snapshot complete layout")
            seen["complete"] = struct.unpack("<I", m[4])[0]
        elif kind == 0:
            check(m[0] == b"1|EQ|US|ABC|", "live updates only of the granted topic")
            seen["live"] += 1
    check(seen["complete"] == seen["snap"] == 1, "snapshot count matches")
    check(seen["live"] >= 3, "steady live stream")

    sim.command("restart_data %d" % info["data_ports"].index(port))
    time.sleep(0.3)
    got_live = False
    deadline = time.time() + 5
    while time.time() < deadline and not got_live:
        if sub.poll(200):
            got_live = (sub.recv_multipart()[1][0] & 0x0F) == 0
    check(got_live, "live data resumes after a publisher restart")

    # The confirmation kept back until released.
    sim.command("hold UNSUBSCRIBE_RESPONSE on")
    sub.send(b"\x00" + ott.encode())
    deadline = time.time() + 5
    while time.time() < deadline and sim.stats()["held"] != 1:
        time.sleep(0.05)
    check(sim.stats()["held"] == 1, "unsubscribe response kept back")
    sim.command("hold UNSUBSCRIBE_RESPONSE off")
    t, f = control()
    check(t == 6 and f[1] == ott.encode() and f[4] == b"1|EQ|US|ABC|", "unsubscribe response")

    rid = request({"message_type": "time_recovery_request", "topic": "2|EQ|US|XYZ|",
                   "start_epoch": "100", "end_epoch": "102", "data_mode": "RT"})
    t, f = control()
    check(t == 7 and f[2] == b"OK" and len(f) == 7, "recovery granted")
    rott = wire.decrypt(key, f[5], f[6]).decode()
    rsub = zctx.socket(zmq.XSUB)
    rsub.setsockopt(zmq.LINGER, 0)
    rsub.connect(ep["broadcast_recovery"])
    rsub.send(b"\x01" + rott.encode())
    t, f = control()
    check(t == 8 and f[1] == rid and f[4] == b"2|EQ|US|XYZ|", "recovery response")
    updates = 0
    while True:
        check(rsub.poll(3000), "recovery stream arrives")
        m = rsub.recv_multipart()
        if m[1][0] & 0x0F == 1:
            check(m[0] == rott.encode() and struct.unpack("<I", m[2])[0] == 3 == updates,
                  "recovery complete carries the count")
            break
        check(m[0] == (rott + "|2|EQ|US|XYZ|").encode(), "recovery update subject")
        updates += 1

    rid = request({"message_type": "time_recovery_request", "topic": "2|EQ|US|XYZ|",
                   "start_epoch": "5", "end_epoch": "4", "data_mode": "RT"})
    t, f = control()
    check(t == 7 and f[2] == b"INVALID_RANGE" and len(f) == 5, "reversed range refused")
    for start, end in (("-9223372037", "0"), ("0", "9223372037")):
        rid = request({"message_type": "time_recovery_request", "topic": "2|EQ|US|XYZ|",
                       "start_epoch": start, "end_epoch": end, "data_mode": "RT"})
        t, f = control()
        check(t == 7 and f[1] == rid and f[2] == b"INVALID_RANGE" and len(f) == 5,
              "range beyond the time stamps refused")
    rid = request({"message_type": "time_recovery_request", "topic": "2|EQ|US|XYZ|",
                   "start_epoch": "-9223372036", "end_epoch": "-9223372036", "data_mode": "RT"})
    t, f = control()
    check(t == 7 and f[1] == rid and f[2] == b"OK", "range at the earliest time stamp granted")
    rott = wire.decrypt(key, f[5], f[6]).decode()
    rsub.send(b"\x01" + rott.encode())
    t, f = control()
    check(t == 8 and f[1] == rid, "recovery at the earliest time stamp answered")
    check(rsub.poll(3000), "recovery at the earliest time stamp arrives")
    m = rsub.recv_multipart()
    check(m[1][1:] == struct.pack(">q", -9223372036 * 10 ** 9), "earliest time stamp sent")
    check(rsub.poll(3000) and rsub.recv_multipart()[1][0] & 0x0F == 1,
          "recovery at the earliest time stamp completes")

    # A paced range leaves one message at a time, its acceptance kept back
    # until released.
    sim.command("recovery_pace 200")
    sim.command("hold RECOVERY_RESPONSE on")
    rid = request({"message_type": "time_recovery_request", "topic": "2|EQ|US|XYZ|",
                   "start_epoch": "100", "end_epoch": "102", "data_mode": "RT"})
    t, f = control()
    check(t == 7 and f[2] == b"OK", "paced recovery granted")
    rott = wire.decrypt(key, f[5], f[6]).decode()
    asked = time.time()
    rsub.send(b"\x01" + rott.encode())
    check(rsub.poll(3000), "a paced range's first update comes")
    check(rsub.recv_multipart()[1][0] & 0x0F == 0, "a paced range starts with an update")
    check(sim.stats()["held"] == 1, "acceptance kept back")
    sim.command("hold RECOVERY_RESPONSE off")
    t, f = control()
    check(t == 8 and f[1] == rid and f[2] == b"OK", "kept-back acceptance released")
    kinds = []
    while not kinds or kinds[-1] != 1:
        check(rsub.poll(3000), "paced recovery arrives")
        kinds.append(rsub.recv_multipart()[1][0] & 0x0F)
    check(kinds == [0, 0, 1], "paced range in order, completion last")
    check(time.time() - asked >= 0.6, "a paced range's completion leaves three gaps after its start")
    check(sim.stats()["paced"] == 0, "nothing left to pace")
    sim.command("recovery_pace 0")
    check(sim.command("hold NO_SUCH_RESPONSE on").get("error") == "hold NO_SUCH_RESPONSE on",
          "only control replies that can be held")

    sim.command("mute_heartbeats on")
    request({"message_type": "heartbeat"})
    rid = request({"message_type": "logout_request"})
    t, f = control()
    check(t == 1 and f[1] == rid, "muted heartbeat is not answered; logout is")
    sim.command("mute_heartbeats off")

    sim.command("force_disconnect maintenance")
    t, f = control()
    check(t == 4 and f[1] == b"maintenance", "forced disconnect")

    sim.command("delay_ms 300")
    start = time.time()
    request({"message_type": "heartbeat"})
    t, f = control()
    check(t == 15 and time.time() - start >= 0.25, "delayed reply")
    sim.command("delay_ms 0")

    check(sim.command("no_such_command").get("error") == "no_such_command", "unknown commands are refused")
    stats = sim.stats()
    check(stats["stats"].get("heartbeat", 0) >= 3, "stats count requests")
    dealer.close()
    sub.close()
    rsub.close()
    zctx.term()


if __name__ == "__main__":
    main()
