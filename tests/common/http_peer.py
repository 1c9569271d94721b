#!/usr/bin/python3
"""Scripted HTTP/1.1 peer for the client tests.

Usage: http_peer.py [--tls CERT KEY]
Listens on 127.0.0.1 with an ephemeral port, prints "PORT <n>" and serves
until its standard input closes. Each request's path picks a raw response, so
tests can send bytes no well-behaved server library would produce.
"""
import json
import socket
import ssl
import sys
import threading

RAW = {
    "/continue": b"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                 b"HTTP/1.1 200 Fine Thanks\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok",
    "/noreason": b"HTTP/1.1 204 \r\nContent-Length: 0\r\n\r\n",
    "/headers": b"HTTP/1.1 200 OK\r\nEmpty:\r\nSpaced Name : value  \r\nX-Dup: a\r\nX-Dup: b\r\n"
                b"Content-Length: 0\r\n\r\n",
    "/redirect": b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
    "/http10": b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold",
}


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

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            if ctx is not None:
                try:
                    conn = ctx.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    conn.close()
                    continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()  # the test closes our stdin to stop us


if __name__ == "__main__":
    main()
