#!/usr/bin/python3
"""Scripted HTTP/1.1 peer for the client tests.

Usage: http_peer.py [--tls CERT KEY]
Listens on 127.0.0.1 with an ephemeral port, prints "PORT <n>" and serves
until its standard input closes. Each request's path picks a raw response, so
tests can send bytes no well-behaved server library would produce.
"""
import email.utils
import json
import socket
import ssl
import sys
import threading
import time

RAW = {
    "/continue": b"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                 b"HTTP/1.1 200 Fine Thanks\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok",
    "/noreason": b"HTTP/1.1 204 \r\nContent-Length: 0\r\n\r\n",
    "/headers": b"HTTP/1.1 200 OK\r\nEmpty:\r\nSpaced Name : value  \r\nX-Dup: a\r\nX-Dup: b\r\n"
                b"Content-Length: 0\r\n\r\n",
    "/redirect": b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
    "/http10": b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold",
    "/setcookie": b"HTTP/1.1 200 OK\r\nSet-Cookie: QrvSessionId=s3cret-cookie; Path=/\r\n"
                  b"X-Visible: shown\r\nContent-Length: 2\r\n\r\nok",
    # The connection closes after these: a body cut short.
    "/truncated": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
    "/truncated-chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nshort\r\n",
}


def sized_body(conn, path):
    """/length/<n>, /chunked/<n> and /close/<n>: n bytes of body, framed by a
    length, by 16 KiB chunks or by the close; sending stops when the client
    goes."""
    kind, n = path.split("/")[1], int(path.split("/")[2])
    piece = b"x" * 16384
    if kind == "length":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
    elif kind == "chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
    left = n
    while left > 0:
        part = piece[:min(left, len(piece))]
        conn.sendall(b"%x\r\n%s\r\n" % (len(part), part) if kind == "chunked" else part)
        left -= len(part)
    if kind == "chunked":
        conn.sendall(b"0\r\n\r\n")


RECORDED = []
RECORD_LOCK = threading.Lock()
HITS = {}
HELD = {}  # name -> threading.Event: answers held until /release/<name>


def held(name):
    with RECORD_LOCK:
        return HELD.setdefault(name, threading.Event())


def cookie_date(offset):
    return email.utils.formatdate(time.time() + offset, usegmt=True)


def otp_reply(scenario, hit):
    """One-time-password login service: the scenario names the answer."""
    token = "X-Qrv-Auth-Token: tok-123\r\n"
    good_cookie = "Set-Cookie: QrvSessionId=sess-9; Expires=%s; Path=/\r\n" % cookie_date(3600)
    if scenario == "500then200":
        scenario = "500" if hit == 0 else "ok"
    if scenario == "ok":
        head = "200 OK\r\n" + token + good_cookie
    elif scenario == "far":
        head = "200 OK\r\n" + token + "Set-Cookie: QrvSessionId=sess-9; Expires=%s\r\n" % cookie_date(100 * 86400)
    elif scenario == "noexpires":
        head = "200 OK\r\n" + token + "Set-Cookie: QrvSessionId=sess-9; Path=/\r\n"
    elif scenario == "expired":
        head = "200 OK\r\n" + token + "Set-Cookie: QrvSessionId=sess-9; Expires=%s\r\n" % cookie_date(-3600)
    elif scenario == "nosession":
        head = "200 OK\r\n" + token + "Set-Cookie: Other=1; Expires=%s\r\n" % cookie_date(3600)
    elif scenario == "notoken":
        head = "200 OK\r\n" + good_cookie
    elif scenario == "401":
        head = "401 Unauthorized\r\nX-Brelvan-Request-Key: rk-7\r\n"
    elif scenario == "401longkey":  # a request key far longer than any log line should be
        head = "401 Unauthorized\r\nX-Brelvan-Request-Key: rk-" + "k" * 60000 + "\r\n"
    elif scenario == "401ctlkey":  # a request key with a terminal escape and a bare CR
        head = "401 Unauthorized\r\nX-Brelvan-Request-Key: rk-\x1b[2J-\r-7\r\n"
    elif scenario == "longexpires":  # a cookie expiry far longer than any log line should be
        head = "200 OK\r\n" + token + "Set-Cookie: QrvSessionId=sess-9; Expires=" + "e" * 60000 + "\r\n"
    elif scenario == "ctlexpires":  # a cookie expiry with a terminal escape and a bare CR
        head = "200 OK\r\n" + token + "Set-Cookie: QrvSessionId=sess-9; Expires=\x1b[2J-\r-7; Path=/\r\n"
    else:
        head = "%s Whatever\r\n" % scenario
    return ("HTTP/1.1 " + head + "Content-Length: 0\r\n\r\n").encode()


def tiko_reply(scenario):
    """Token service: the body of a 200 answer is the datafeed token."""
    if scenario == "ok":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ndf-token\n"
    if scenario == "empty":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
    if scenario == "401":
        return b"HTTP/1.1 401 Ticket Rejected\r\nContent-Length: 0\r\n\r\n"
    if scenario == "401long":  # a reason far longer than any log line should be
        return ("HTTP/1.1 401 " + "r" * 5000 + "\r\nContent-Length: 0\r\n\r\n").encode()
    if scenario == "401ctl":  # a reason with a terminal escape
        return b"HTTP/1.1 401 Bad\x1b[2J\r\nContent-Length: 0\r\n\r\n"
    if scenario == "huge":  # far more than any token
        return b"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + b"t" * 1048576
    return ("HTTP/1.1 %s Nope\r\nContent-Length: 0\r\n\r\n" % scenario).encode()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, version = lines[0].split(" ", 2)
    headers = []
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
        if name.lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return method, path, version, headers, body


def respond(conn):
    req = read_request(conn)
    if req is None:
        return
    method, path, version, headers, body = req
    if path != "/requests":
        with RECORD_LOCK:
            RECORDED.append({"method": method, "path": path, "headers": headers,
                             "body": body.decode("latin-1")})
            hit = HITS.get(path, 0)
            HITS[path] = hit + 1
    if path == "/requests":
        with RECORD_LOCK:
            reply = json.dumps(RECORDED).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)
        return
    if path.startswith("/release/"):
        held(path[len("/release/"):]).set()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        return
    if path.startswith("/otp/"):
        scenario = path.split("/")[2]
        if scenario == "held":
            # /otp/held/<name>: answered as "ok" once /release/<name> was asked for.
            held(path.split("/", 3)[3]).wait(30)
            scenario = "ok"
        conn.sendall(otp_reply(scenario, hit))
        return
    if path.startswith("/tiko/"):
        conn.sendall(tiko_reply(path.split("/")[2]))
        return
    if path.startswith("http://"):
        # A request in absolute form is meant for a proxy: ask for credentials
        # first, then echo the request like any other.
        if not any(name.lower() == "proxy-authorization" for name, _ in headers):
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n")
            return
    if path.split("/")[1] in ("length", "chunked", "close") and path.count("/") == 2:
        sized_body(conn, path)
        return
    if path == "/silent":
        threading.Event().wait(30)
        return
    if path.startswith("/status/"):
        code = int(path.split("/")[2])
        extra = ""
        for name, value in headers:
            if name.lower() == "x-reply-headers":
                extra = value.replace("|", "\r\n") + "\r\n"
        reply_body = body
        out = ("HTTP/1.1 %d Status %d\r\n%sContent-Length: %d\r\n\r\n" % (code, code, extra, len(reply_body))).encode() + reply_body
    elif path in RAW:
        out = RAW[path]
    else:  # echo the request back as JSON
        reply = json.dumps({"method": method, "path": path, "version": version,
                            "headers": headers, "body": body.decode("latin-1")}).encode()
        out = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply
    conn.sendall(out)


def serve(conn):
    try:
        respond(conn)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ctx = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def handshake_and_serve(conn):
        # On the connection's own thread: a client slow to finish its
        # handshake (or one that never starts it) holds up no other.
        if ctx is not None:
            try:
                conn = ctx.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()
                return
        serve(conn)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handshake_and_serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()  # the test closes our stdin to stop us


if __name__ == "__main__":
    main()
