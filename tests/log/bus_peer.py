#!/usr/bin/python3
"""A second process on the host-local bus, for the post office tests.

  bus_peer.py send <n> <dest_pid> <dest_app> <subject> <body>
      sends one message and prints the answers addressed to this process
      ("<subject>|<body as repr>"), one per line, until n came (or 5 s passed;
      with n 0 it listens for 0.7 s)
  bus_peer.py raw <n> <hex> <dest_pid>
      sends the bytes as one datagram, then a _HEARTBEAT to dest_pid, and
      prints answers as above (so the caller sees that the reader went on)
"""
import os
import socket
import struct
import sys
import time

# The tests move their bus to a group and port of their own and say so here.
GROUP = (socket.inet_ntoa(struct.pack(">I", int(os.environ["QRVQD_BUS_GROUP"])))
         if "QRVQD_BUS_GROUP" in os.environ else "224.0.76.30")
PORT = int(os.environ.get("QRVQD_BUS_PORT", "30256"))


def field(b):
    return struct.pack(">H", len(b)) + b


def encode(dest_app, dest_pid, src_app, src_pid, subject, body):
    return b"".join(field(x.encode()) for x in (dest_app, dest_pid, src_app, src_pid, subject, body))


def decode(data):
    out, pos = [], 0
    for _ in range(6):
        if len(data) - pos < 2:
            return None
        (n,) = struct.unpack(">H", data[pos:pos + 2])
        pos += 2
        if n > len(data) - pos:
            return None
        out.append(data[pos:pos + n].decode("latin-1"))
        pos += n
    return out if pos == len(data) else None


def open_bus():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((GROUP, PORT))
    mreq = socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1")
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    return s


def print_answers(s, n):
    me = str(os.getpid())
    end = time.time() + (5.0 if n > 0 else 0.7)
    got = 0
    while time.time() < end and (n == 0 or got < n):
        s.settimeout(0.2)
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            continue
        m = decode(data)
        if m is None or m[1] != me or not m[4].startswith("%"):
            continue
        got += 1
        print("%s|%r" % (m[4], m[5]), flush=True)


def main():
    s = open_bus()
    me = str(os.getpid())
    n = int(sys.argv[2])
    if sys.argv[1] == "send":
        dest_pid, dest_app, subject, body = sys.argv[3:7]
        s.sendto(encode(dest_app, dest_pid, "peer", me, subject, body), (GROUP, PORT))
    elif sys.argv[1] == "raw":
        s.sendto(bytes.fromhex(sys.argv[3]), (GROUP, PORT))
        s.sendto(encode("*", sys.argv[4], "peer", me, "_HEARTBEAT", ""), (GROUP, PORT))
    print_answers(s, n)


if __name__ == "__main__":
    main()
