#!/usr/bin/python3
"""HTTP/1.x server whose answers the test scripts line by line on stdin.

Listens on 127.0.0.1 with an ephemeral port and prints "PORT <n>". Commands on
standard input, one per line, each answered on standard output:
  SET <method> <target> <status> <mode> <hex body> [<hex reason>]   -> "OK"
      mode "answer" sends the status with the body (and the reason given,
      else the usual one for the status), "silent" never answers,
      "close" closes the connection without a byte. The target is matched
      byte for byte against the request line's target (path and query as
      sent, escapes included). A later SET for the same pair replaces it.
  LOG -> one line "REQ <hex request line> <hex header block> <hex body>" per
         request received so far, in arrival order, then "END".
Requests nobody scripted get 404 with the body "no script". The peer stops when
its standard input closes. Written apart from the library's HTTP code so that
a fault cannot hide in both.
"""
import http.client
import socket
import sys
import threading

SCRIPT = {}
RECORDED = []
LOCK = threading.Lock()


def read_exact(conn, data, length):
    while len(data) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_line(conn, data):
    while b"\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError
        data += chunk
    line, _, rest = data.partition(b"\r\n")
    return line, rest


def read_request(conn, data):
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError
        data += chunk
    head, _, data = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    body = b""
    if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
        while True:
            size_line, data = read_line(conn, data)
            size = int(size_line.split(b";")[0], 16)
            data = read_exact(conn, data, size + 2)
            body += data[:size]
            data = data[size + 2:]
            if size == 0:
                break
    else:
        length = int(headers.get(b"content-length", b"0"))
        data = read_exact(conn, data, length)
        body, data = data[:length], data[length:]
    return lines[0], b"\r\n".join(lines[1:]), body, headers, data


def serve(conn):
    data = b""
    try:
        while True:
            line, head, body, headers, data = read_request(conn, data)
            parts = line.decode("latin-1").split(" ")
            key = (parts[0], parts[1] if len(parts) > 1 else "")
            with LOCK:
                RECORDED.append((line, head, body))
                status, mode, reply, reason = SCRIPT.get(key, (404, "answer", b"no script", None))
            if mode == "silent":
                threading.Event().wait(60)
                return
            if mode == "close":
                return
            if reason is None:
                reason = http.client.responses.get(status, "Whatever").encode()
            out = (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n" % (status, reason, len(reply)))
            conn.sendall(out + reply)
            version = parts[2] if len(parts) > 2 else ""
            if version == "HTTP/1.0" or headers.get(b"connection", b"").lower() == b"close":
                return
    except (OSError, EOFError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    for command in sys.stdin:
        words = command.split()
        if not words:
            continue
        if words[0] == "SET":
            body = bytes.fromhex(words[5]) if len(words) > 5 and words[5] != "-" else b""
            reason = bytes.fromhex(words[6]) if len(words) > 6 else None
            with LOCK:
                SCRIPT[(words[1], words[2])] = (int(words[3]), words[4], body, reason)
            print("OK", flush=True)
        elif words[0] == "LOG":
            with LOCK:
                for line, head, body in RECORDED:
                    print("REQ %s %s %s" % (line.hex() or "-", head.hex() or "-", body.hex() or "-"))
            print("END", flush=True)


if __name__ == "__main__":
    main()
