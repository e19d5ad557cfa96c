#!/usr/bin/env python3
"""A hostile RTMP server for tests, in front of a real one.

    server.py --upstream PORT [--hostile N] [--flood BYTES]

Listens on 127.0.0.1 (a free port) and prints {"port": N} once listening. Its first N
connections (default 1) are hostile: after the handshake the server announces chunk size 0 and
then keeps sending small messages, up to BYTES (default 20 MB) or until the client hangs up.
Every later connection is passed through to 127.0.0.1:PORT untouched, so the client can
publish for real. For each connection that ends it prints one line:
    {"conn": i, "mode": "hostile"|"proxy", "clientClosed": bool, "sent": bytes}
It stops by itself after --lifetime seconds (default 600).
"""
import argparse
import json
import os
import select
import socket
import sys
import threading

HANDSHAKE = 1536


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        part = s.recv(n - len(b))
        if not part:
            raise ConnectionError("closed during handshake")
        b += part
    return b


def chunk0(csid, mtype, body, ts=0):
    """One message in a single type 0 chunk (bodies here are shorter than 128 bytes)."""
    return (bytes([csid]) + ts.to_bytes(3, "big") + len(body).to_bytes(3, "big") + bytes([mtype]) +
            (0).to_bytes(4, "little") + body)


def hostile(conn, i, flood):
    sent = 0
    client_closed = False
    try:
        c0c1 = recv_exact(conn, 1 + HANDSHAKE)
        s1 = bytes(HANDSHAKE)
        conn.sendall(b"\x03" + s1 + c0c1[1:])
        recv_exact(conn, HANDSHAKE)
        conn.sendall(chunk0(2, 1, (0).to_bytes(4, "big")))
        # What follows the bad chunk size: a command, over and over.
        name = b"onStatus"
        cmd = chunk0(3, 20, b"\x02" + len(name).to_bytes(2, "big") + name + b"\x00" + bytes(8) + b"\x05")
        block = cmd * 256
        conn.setblocking(False)
        while sent < flood:
            try:
                # Drain what the client sends; an empty read is its hang-up.
                while True:
                    data = conn.recv(65536)
                    if not data:
                        client_closed = True
                        break
            except BlockingIOError:
                pass
            if client_closed:
                break
            try:
                sent += conn.send(block)
            except BlockingIOError:
                select.select([conn], [conn], [], 1.0)
    except (ConnectionError, OSError):
        client_closed = True
    finally:
        conn.close()
    out({"conn": i, "mode": "hostile", "clientClosed": client_closed, "sent": sent})


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def proxy(conn, i, upstream):
    up = socket.create_connection(("127.0.0.1", upstream))
    t = threading.Thread(target=pipe, args=(up, conn), daemon=True)
    t.start()
    pipe(conn, up)
    t.join()
    conn.close()
    up.close()
    out({"conn": i, "mode": "proxy", "clientClosed": True, "sent": 0})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", type=int, required=True)
    ap.add_argument("--hostile", type=int, default=1)
    ap.add_argument("--flood", type=int, default=20 << 20)
    ap.add_argument("--lifetime", type=float, default=600)
    a = ap.parse_args()

    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(8)
    out({"port": ls.getsockname()[1]})

    threading.Timer(a.lifetime, lambda: os._exit(0)).start()
    i = 0
    while True:
        conn, _ = ls.accept()
        i += 1
        if i <= a.hostile:
            target, args = hostile, (conn, i, a.flood)
        else:
            target, args = proxy, (conn, i, a.upstream)
        threading.Thread(target=target, args=args, daemon=True).start()


if __name__ == "__main__":
    main()
