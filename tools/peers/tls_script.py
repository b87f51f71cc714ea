#!/usr/bin/python3
"""A TLS 1.2 server on 127.0.0.1 that misbehaves on purpose, for the TLS session tests.

    /usr/bin/python3 tools/peers/tls_script.py --cert C --key K [--port N] [--ignore-stdin]
                                               [--default NAME]

TLS runs over memory buffers (ssl.MemoryBIO), so the script decides what goes on the wire and
when. The server name the client sends (SNI) picks the behaviour:

  early.test     writes three records of "early\\n" and its close_notify in the same write as the
                 last handshake flight, before reading anything: the client meets application
                 records in the bytes that end its handshake
  truncate.test  reads the client's first bytes, answers "truncated\\n", and ends the TCP
                 connection without a close_notify
  corrupt.test   reads the client's first bytes, then writes one good record ("good record\\n")
                 and a record of garbage in one write, and waits for the client to close
  http.test      reads one HTTP/1.1 request and answers it with a 200 whose body is
                 BODY_BYTES of text, framed as the path says, then ends the TCP connection:
                   /unframed         no Content-Length, not chunked; no close_notify
                   /unframed-notify  the same, with a close_notify before the end
                   /length           Content-Length; no close_notify
                   /chunked          chunked; no close_notify
                 any other path gets a 404 with Content-Length and a close_notify

Any other name (or none) behaves as --default says (early.test unless given), so a client that
cannot choose its server name (one connecting to 127.0.0.1) still gets the scenario it needs. Prints the port once listening; stops on SIGTERM
or SIGINT, or when stdin ends unless --ignore-stdin. Standard library only.
"""

import os
import socket
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common  # noqa: E402


def send_pending(sock, outgoing):
    data = outgoing.read()
    if data:
        sock.sendall(data)


def drain(sock):
    """Reads until the client closes, so that closing never turns unread bytes into a reset."""
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def handshake(sock, tls, incoming, outgoing):
    """Runs the handshake; the last flight stays in outgoing. False when the client went away."""
    while True:
        try:
            tls.do_handshake()
            return True
        except ssl.SSLWantReadError:
            send_pending(sock, outgoing)
            data = sock.recv(65536)
            if not data:
                return False
            incoming.write(data)


def read_some(sock, tls, incoming):
    """The client's first application bytes, or b"" when it closed first."""
    while True:
        try:
            return tls.read(65536)
        except ssl.SSLWantReadError:
            data = sock.recv(65536)
            if not data:
                return b""
            incoming.write(data)


BODY_BYTES = 20000
BODY = b"".join(b"line %05d of a body that only its framing ends\n" % i
                for i in range(BODY_BYTES // 48 + 1))[:BODY_BYTES]


def read_request(sock, tls, incoming):
    """The request head's first line, or b"" when the client closed first."""
    got = b""
    while b"\r\n\r\n" not in got:
        data = read_some(sock, tls, incoming)
        if not data:
            return b""
        got += data
    return got.split(b"\r\n", 1)[0]


def answer_http(sock, tls, incoming, outgoing):
    line = read_request(sock, tls, incoming)
    if not line:
        return
    parts = line.split(b" ")
    path = parts[1] if len(parts) > 1 else b""
    notify = False
    if path in (b"/unframed", b"/unframed-notify"):
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
        payload = BODY
        notify = path == b"/unframed-notify"
    elif path == b"/length":
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY)
        payload = BODY
    elif path == b"/chunked":
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        payload = b"".join(b"%x\r\n%s\r\n" % (len(BODY[i:i + 4096]), BODY[i:i + 4096])
                           for i in range(0, len(BODY), 4096)) + b"0\r\n\r\n"
    else:
        head = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
        payload = b""
        notify = True
    tls.write(head + payload)
    if notify:
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass
    send_pending(sock, outgoing)
    sock.shutdown(socket.SHUT_WR)


def serve(ctx, names, default, sock):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
    try:
        if not handshake(sock, tls, incoming, outgoing):
            return
        scenario = names.pop(id(tls), None)
        if scenario not in ("early.test", "truncate.test", "corrupt.test", "http.test"):
            scenario = default
        if scenario == "http.test":
            send_pending(sock, outgoing)
            answer_http(sock, tls, incoming, outgoing)
        elif scenario == "truncate.test":
            send_pending(sock, outgoing)
            if read_some(sock, tls, incoming):
                tls.write(b"truncated\n")
                send_pending(sock, outgoing)
            sock.shutdown(socket.SHUT_WR)
        elif scenario == "corrupt.test":
            send_pending(sock, outgoing)
            if read_some(sock, tls, incoming):
                tls.write(b"good record\n")
                # An application data record whose bytes decrypt to nothing valid.
                garbage = b"\x17\x03\x03\x00\x28" + bytes(range(40))
                sock.sendall(outgoing.read() + garbage)
        else:
            for _ in range(3):
                tls.write(b"early\n")
            try:
                tls.unwrap()
            except ssl.SSLWantReadError:
                pass  # the close_notify is written; the client's answer is not awaited
            send_pending(sock, outgoing)
        drain(sock)
    except (OSError, ssl.SSLError):
        pass
    finally:
        sock.close()


def main():
    ap = peer_common.arguments("A TLS server that misbehaves on purpose.")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--default", default="early.test",
                    choices=["early.test", "truncate.test", "corrupt.test", "http.test"],
                    help="the behaviour for a server name that picks none")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    # Each connection's server name, keyed by its TLS object until the handshake ends.
    names = {}

    def remember_name(tls, name, _ctx):
        names[id(tls)] = name
        return None

    ctx.sni_callback = remember_name
    port, listeners = peer_common.listen_loopback(args.port, ipv6=False)
    peer_common.accept_forever(listeners[0], lambda sock: serve(ctx, names, args.default, sock), nodelay=True)
    peer_common.run_until_stopped([port], args.ignore_stdin)


if __name__ == "__main__":
    main()
