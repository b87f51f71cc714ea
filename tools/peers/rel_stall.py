#!/usr/bin/python3
"""Loopback listeners that stall a client, for the interrupt and download durability tests.

    /usr/bin/python3 tools/peers/rel_stall.py [--silent-port N] [--backlog-port M]
                                              [--trickle-port K]

All listen on 127.0.0.1 only; 0 lets the kernel choose. Prints "silent=<port>",
"backlog=<port>" and "trickle=<port>" on stdout once all are ready. Stops on SIGTERM or SIGINT.
Standard library only.

  silent    accepts every connection and reads whatever comes, without ever writing a byte.
            A plain HTTP request waits for its head there; a TLS client waits in its handshake,
            with its ClientHello unanswered.
  backlog   a listening socket that never accepts, with a backlog of 0 that this process fills
            itself with connections it keeps open. Linux drops a SYN that arrives while the
            accept queue is full (tcp_abort_on_overflow off, the default), so a client's
            connect() stays in progress, retransmitting its SYN, for as long as it waits.
  trickle   HTTP/1.1: answers every request (its body is not read; send none) with 200,
            Content-Length N and "Connection: close", and a body of N bytes of the repeating
            pattern "0123456789abcdef": the first F bytes at once, then P bytes every M ms.
            Query parameters bytes=N (default 1048576), first=F (default 65536), piece=P
            (default 4096), ms=M (default 100). A slow download whose content is known.
            With tag=T the bytes sent so far are counted under T, and /sent?tag=T answers with
            that count as its text body (0 for a tag not seen), so a test can tell that a
            download is under way whatever the client buffers.
"""

import argparse
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse

PATTERN = b"0123456789abcdef"

_sent = {}
_sent_lock = threading.Lock()


def listener(port, backlog):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(backlog)
    return s


def drain(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def serve_each(s, handler):
    """Accepts forever, each connection on its own thread."""
    while True:
        conn, _ = s.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def pattern(start, n):
    """n bytes of the repeating pattern, beginning at offset start of the body."""
    reps = PATTERN * ((n + 32) // len(PATTERN) + 1)
    off = start % len(PATTERN)
    return reps[off:off + n]


def answer(conn):
    """Reads one request and sends its slow body; returns early when the client goes."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = conn.recv(65536)
        if not got:
            return
        data += got
        if len(data) > 65536:
            return
    target = data.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)

    def q(name, default):
        try:
            return max(0, int(query[name][0]))
        except (KeyError, ValueError):
            return default

    tag = query.get("tag", [""])[0]
    if urllib.parse.urlsplit(target).path == "/sent":
        with _sent_lock:
            body = b"%d" % _sent.get(tag, 0)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
        return

    def count(k):
        if tag:
            with _sent_lock:
                _sent[tag] = _sent.get(tag, 0) + k

    n, first = q("bytes", 1048576), q("first", 65536)
    piece, ms = max(1, q("piece", 4096)), q("ms", 100)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Length: %d\r\nConnection: close\r\n\r\n" % n)
    sent = min(first, n)
    conn.sendall(pattern(0, sent))
    count(sent)
    while sent < n:
        time.sleep(ms / 1000.0)
        k = min(piece, n - sent)
        conn.sendall(pattern(sent, k))
        sent += k
        count(k)


def trickle(conn):
    try:
        answer(conn)
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    drain(conn)


def fill_backlog(port):
    """Connects to the never-accepting listener until a connect no longer completes: from then
    on its accept queue is full. Returns the connections that got in, which must stay open."""
    held = []
    for _ in range(64):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        deadline = time.monotonic() + 0.3
        done = False
        while time.monotonic() < deadline:
            err = c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                break
            try:
                c.getpeername()
                done = True
                break
            except OSError:
                time.sleep(0.01)
        if not done:
            # Its SYN was dropped: the queue is full. This half-open attempt is not needed.
            c.close()
            return held
        held.append(c)
    raise RuntimeError("the accept queue never filled")


def main():
    ap = argparse.ArgumentParser(description="stalling listeners for interrupt tests (loopback)")
    ap.add_argument("--silent-port", type=int, default=0)
    ap.add_argument("--backlog-port", type=int, default=0)
    ap.add_argument("--trickle-port", type=int, default=0)
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))

    silent = listener(args.silent_port, 128)
    slow = listener(args.trickle_port, 128)
    stuck = listener(args.backlog_port, 0)
    stuck_port = stuck.getsockname()[1]
    held = fill_backlog(stuck_port)
    threading.Thread(target=serve_each, args=(silent, drain), daemon=True).start()
    threading.Thread(target=serve_each, args=(slow, trickle), daemon=True).start()

    sys.stdout.write("silent=%d\nbacklog=%d\ntrickle=%d\n"
                     % (silent.getsockname()[1], stuck_port, slow.getsockname()[1]))
    sys.stdout.flush()
    # held stays referenced by this frame, so the queue stays full while the process lives.
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
