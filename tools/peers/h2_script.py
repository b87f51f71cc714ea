#!/usr/bin/python3
"""A scripted, deliberately misbehaving HTTP/2 server for the R tests (python3-h2 from Debian).

    /usr/bin/python3 tools/peers/h2_script.py [--port N] [--h1-port M] [--ignore-stdin]

Speaks cleartext HTTP/2 by prior knowledge (no TLS, no upgrade) on 127.0.0.1 at --port, and a
small keep-alive HTTP/1.1 server on 127.0.0.1 at --h1-port (below). Prints the two ports on the
first line of stdout ("<h2 port> <h1 port>"); 0 (the default) lets the kernel choose. Stops when
stdin reaches end of file (unless --ignore-stdin) or on SIGTERM/SIGINT.

HTTP/2. Each connection has its own thread. The server keeps the protocol's initial windows of
65535 bytes (a smaller SETTINGS value would race the DATA a client may send before it has seen
the server's SETTINGS); received DATA is acknowledged (WINDOW_UPDATE) as it arrives, except on
/window-closed. A response starts once the request has ended (END_STREAM), so a request body is
always read first; with early=1 it starts as soon as the request head is in. Ordinary responses
carry "x-conn: <n>" (the connection's serial number) and "x-request-index: <i>" (1 for the first
request on the connection), so tests can see reuse. The behaviour is chosen by the request path:

  /ok                     200 "hello from the h2 script\\n"
  /big?mb=N               200 with N MiB (default 1) of the pattern "0123456789abcdef", no
                          content-length, sent within the client's flow-control windows
  /trailers               200 "hello trailers\\n", then a trailers HEADERS frame with END_STREAM:
                          "x-checksum: abc123", "x-done: yes"
  /interim                a 103 head (with a link field), then 200 "final\\n"
  /status?code=N          status N (600 too) with the body "status N\\n" (none for 1xx, 204, 304)
  /many-headers?n=N       200 with N (default 1001) extra fields "x-field-<i>"
  /many-trailers?n=N      200 "ok", then N (default 1001) trailer fields "x-trailer-<i>"
  /echo-headers           200; the body lists the received header block, one "name: value" line
                          per field in received order, pseudo-headers (":method", ":scheme",
                          ":authority", ":path") included; with indexing=1 each line of a
                          field the client sent never-indexed (HPACK, RFC 7541 section 7.1.3)
                          ends in " [never-indexed]"
  /echo-body              200; the body is "length=<n>\\nsha256=<hex>\\nmd5=<hex>\\n" of the
                          request body as received
  /rst?code=N&after=K&complete=C
                          200 head, K (default 0) body bytes, then RST_STREAM with error code N
                          (default 8, CANCEL; 0 is NO_ERROR) before END_STREAM; with complete=1
                          the K bytes end the stream (END_STREAM) and the RST_STREAM follows it
                          (the RFC 9113 section 8.1 way to stop a request body early; use with
                          early=1)
  /goaway?after=K&last=L&code=N
                          without after: GOAWAY instead of a response; with after=K: 200 head and
                          K body bytes first. The GOAWAY names last stream id L (default 0, so the
                          request's stream was not processed) and error code N (default 0). With
                          last=stream it names the request's own stream and the server then
                          closes the connection before the response ends. Otherwise the server
                          waits (up to 30 s) for the client to close
  /hang                   never answers (until the client closes)
  /window-closed          never acknowledges request DATA (no WINDOW_UPDATE for the stream or
                          the connection), so a request body larger than 65535 bytes stalls;
                          never answers
  /ping-silent            200 "ping-silent\\n"; from now on this connection never acknowledges
                          a PING
  /idle-ping?ms=M         200 "idle-ping\\n"; when no new request arrives within M ms (default
                          100), the server sends a PING on the idle connection (answered or not,
                          the connection stays usable)
  /idle-goaway?ms=M       200 "idle-goaway\\n"; when no new request arrives within M ms (default
                          100), the server sends GOAWAY (NO_ERROR, last stream = this one) and
                          keeps the connection open until the client closes
  /bad-frame?kind=K       breaks the protocol with a raw frame: data0 (default: a DATA frame on
                          stream 0, a connection error), window0 (a WINDOW_UPDATE of 0 on the
                          connection), uppercase (a response head with the field name "X-Upper",
                          which makes the response malformed), nostatus (a response head without
                          ":status")
Anything else: 404 "not found\\n".

HTTP/1.1 (--h1-port), for idle keep-alive connections the server gives up. Every request body
(Content-Length or chunked) is read first; responses (without a body for HEAD) have
Content-Length, "X-Conn" and "X-Request-Index" as above, and the connection is kept alive
unless said otherwise:

  /idle-close?ms=M        200 "idle-close\\n"; when no new request arrives within M ms (default
                          200), the server closes the connection
  /drop-next              200 "drop-next\\n"; the next request on this connection is read and
                          then the connection is closed without a byte of response (a server
                          idle timeout that races the client's next request)
  /close-now              reads the request and closes without a byte of response
  anything else           200 "ok\\n"
"""

import hashlib
import select
import socket
import struct
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.exceptions

import peer_common

PATTERN = b"0123456789abcdef"
PATTERN_BLOCK = PATTERN * 4096  # 64 KiB

_serial = 0
_serial_lock = threading.Lock()


def next_serial():
    global _serial
    with _serial_lock:
        _serial += 1
        return _serial


def frame(ftype, flags, stream_id, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream_id & 0x7FFFFFFF) + payload


def drop_ping_acks(data):
    """The frames of data without PING frames that carry the ACK flag."""
    out = bytearray()
    i = 0
    while i + 9 <= len(data):
        length = int.from_bytes(data[i:i + 3], "big")
        end = i + 9 + length
        if not (data[i + 3] == 0x6 and data[i + 4] & 0x1):
            out += data[i:end]
        i = end
    out += data[i:]
    return bytes(out)


class Pattern:
    """total bytes of the repeating pattern, handed out in pieces."""

    def __init__(self, total):
        self.left = total
        self.pos = 0

    def take(self, n):
        n = min(n, self.left, len(PATTERN_BLOCK) - self.pos % len(PATTERN))
        start = self.pos % len(PATTERN)
        piece = PATTERN_BLOCK[start:start + n]
        self.pos += n
        self.left -= n
        return piece


class Bytes:
    def __init__(self, data):
        self.data = data
        self.left = len(data)

    def take(self, n):
        off = len(self.data) - self.left
        n = min(n, self.left)
        self.left -= n
        return self.data[off:off + n]


class Stream:
    def __init__(self, sid, headers):
        self.sid = sid
        self.headers = headers  # list of (bytes name, bytes value)
        fields = dict(headers)
        parts = urllib.parse.urlsplit(fields.get(b":path", b"/").decode("latin-1"))
        self.path = parts.path
        self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        self.body_len = 0
        self.sha256 = hashlib.sha256()
        self.md5 = hashlib.md5()
        self.ended = False
        self.started = False
        self.steps = []  # what is left to send, in order
        self.wake = None  # a "sleep" step waits until this time

    def q(self, name, default=None):
        v = self.query.get(name)
        return v[0] if v else default

    def qint(self, name, default):
        try:
            return int(self.q(name, default))
        except (TypeError, ValueError):
            return default


class H2Conn:
    def __init__(self, sock):
        self.sock = sock
        self.serial = next_serial()
        self.requests = 0
        cfg = h2.config.H2Configuration(client_side=False, header_encoding=None,
                                        validate_inbound_headers=False,
                                        normalize_inbound_headers=False)
        self.h2 = h2.connection.H2Connection(config=cfg)
        self.streams = {}
        self.ping_silent = False
        self.window_closed = set()  # streams whose DATA is never acknowledged
        self.idle_action = None  # (time, kind)
        self.closing = False

    # Output.

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            if self.ping_silent:
                data = drop_ping_acks(data)
            self.sock.sendall(data)

    def raw(self, data):
        self.flush()
        self.sock.sendall(data)

    # Requests.

    def std_fields(self):
        return [(b"x-conn", str(self.serial).encode()),
                (b"x-request-index", str(self.requests).encode())]

    def plan(self, st):
        """Fills st.steps for the request's path."""
        path = st.path
        std = self.std_fields()

        def respond(status, body, fields=(), ctype=b"text/plain"):
            hdrs = [(b":status", str(status).encode())] + std + list(fields)
            no_body = status < 200 or status in (204, 304)
            if ctype:
                hdrs.append((b"content-type", ctype))
            if no_body:
                st.steps.append(("headers", hdrs, True))
                return
            hdrs.append((b"content-length", str(len(body)).encode()))
            st.steps.append(("headers", hdrs, False))
            st.steps.append(("data", Bytes(body), True))

        if path == "/ok":
            respond(200, b"hello from the h2 script\n")
        elif path == "/big":
            st.steps.append(("headers", [(b":status", b"200")] + std +
                             [(b"content-type", b"application/octet-stream")], False))
            st.steps.append(("data", Pattern(st.qint("mb", 1) << 20), True))
        elif path == "/trailers":
            st.steps.append(("headers", [(b":status", b"200")] + std +
                             [(b"content-type", b"text/plain")], False))
            st.steps.append(("data", Bytes(b"hello trailers\n"), False))
            st.steps.append(("headers", [(b"x-checksum", b"abc123"), (b"x-done", b"yes")], True))
        elif path == "/interim":
            st.steps.append(("headers", [(b":status", b"103"),
                                         (b"link", b"</style.css>; rel=preload")], False))
            respond(200, b"final\n")
        elif path == "/status":
            code = st.qint("code", 200)
            # h2 would refuse to send a status outside its idea of a response; write it raw.
            hdrs = [(b":status", str(code).encode())] + std + [(b"content-type", b"text/plain")]
            body = b"status %d\n" % code
            no_body = code < 200 or code in (204, 304)
            st.steps.append(("raw-headers", hdrs, no_body))
            if not no_body:
                st.steps.append(("raw-data", body, True))
        elif path == "/many-headers":
            n = st.qint("n", 1001)
            respond(200, b"ok", [(b"x-field-%d" % i, str(i).encode()) for i in range(n)])
        elif path == "/many-trailers":
            n = st.qint("n", 1001)
            st.steps.append(("headers", [(b":status", b"200")] + std, False))
            st.steps.append(("data", Bytes(b"ok"), False))
            st.steps.append(("headers", [(b"x-trailer-%d" % i, str(i).encode())
                                         for i in range(n)], True))
        elif path == "/echo-headers":
            marks = st.q("indexing") == "1"
            body = b"".join(n + b": " + v +
                            (b" [never-indexed]" if marks and not getattr(f, "indexable", True)
                             else b"") + b"\n"
                            for f in st.headers for n, v in [f])
            respond(200, body)
        elif path == "/echo-body":
            body = b"length=%d\nsha256=%s\nmd5=%s\n" % (
                st.body_len, st.sha256.hexdigest().encode(), st.md5.hexdigest().encode())
            respond(200, body)
        elif path == "/rst":
            code = st.qint("code", 8)
            after = st.qint("after", 0)
            complete = st.q("complete") == "1"
            st.steps.append(("headers", [(b":status", b"200")] + std +
                             [(b"content-type", b"application/octet-stream")], False))
            st.steps.append(("data", Pattern(after), complete))
            st.steps.append(("rst", code))
        elif path == "/goaway":
            after = st.q("after")
            last = st.q("last", "0")
            last_id = st.sid if last == "stream" else int(last)
            code = st.qint("code", 0)
            if after is not None:
                st.steps.append(("headers", [(b":status", b"200")] + std +
                                 [(b"content-type", b"application/octet-stream")], False))
                st.steps.append(("data", Pattern(int(after)), False))
            st.steps.append(("goaway", last_id, code))
            if last == "stream":
                st.steps.append(("sleep", 0.1))
                st.steps.append(("close",))
        elif path in ("/hang", "/window-closed"):
            pass
        elif path == "/ping-silent":
            self.ping_silent = True
            respond(200, b"ping-silent\n")
        elif path == "/idle-ping":
            respond(200, b"idle-ping\n")
            st.steps.append(("idle", st.qint("ms", 100), "ping"))
        elif path == "/idle-goaway":
            respond(200, b"idle-goaway\n")
            st.steps.append(("idle", st.qint("ms", 100), "goaway"))
        elif path == "/bad-frame":
            kind = st.q("kind", "data0")
            enc = self.h2.encoder
            if kind == "window0":
                st.steps.append(("raw", frame(0x8, 0, 0, struct.pack(">I", 0))))
            elif kind == "uppercase":
                block = enc.encode([(b":status", b"200"), (b"X-Upper", b"1")])
                st.steps.append(("raw", frame(0x1, 0x4 | 0x1, st.sid, block)))
            elif kind == "nostatus":
                block = enc.encode([(b"content-type", b"text/plain")])
                st.steps.append(("raw", frame(0x1, 0x4 | 0x1, st.sid, block)))
            else:
                st.steps.append(("raw", frame(0x0, 0, 0, b"bad")))
        else:
            respond(404, b"not found\n")

    def start(self, st):
        st.started = True
        self.requests += 1
        self.idle_action = None
        self.plan(st)

    def advance(self, st):
        """Sends what st's steps allow now; True when the stream has nothing left to do."""
        while st.steps:
            step = st.steps[0]
            kind = step[0]
            if kind == "headers":
                try:
                    self.h2.send_headers(st.sid, step[1], end_stream=step[2])
                except h2.exceptions.H2Error:
                    st.steps = []
                    return True
            elif kind == "raw-headers":
                block = self.h2.encoder.encode(step[1])
                self.raw(frame(0x1, 0x4 | (0x1 if step[2] else 0), st.sid, block))
            elif kind == "raw-data":
                self.raw(frame(0x0, 0x1 if step[2] else 0, st.sid, step[1]))
            elif kind == "data":
                src, end = step[1], step[2]
                if src.left == 0 and end:
                    self.h2.end_stream(st.sid)
                while src.left > 0:
                    try:
                        room = min(self.h2.local_flow_control_window(st.sid),
                                   self.h2.max_outbound_frame_size)
                    except h2.exceptions.H2Error:
                        st.steps = []
                        return True
                    if room <= 0:
                        return False
                    piece = src.take(room)
                    self.h2.send_data(st.sid, piece, end_stream=end and src.left == 0)
            elif kind == "rst":
                try:
                    self.h2.reset_stream(st.sid, error_code=step[1])
                except h2.exceptions.H2Error:
                    # The stream is closed as far as h2 knows (both sides ended): write it raw.
                    self.raw(frame(0x3, 0, st.sid, struct.pack(">I", step[1])))
            elif kind == "goaway":
                self.raw(frame(0x7, 0, 0, struct.pack(">II", step[1], step[2])))
            elif kind == "sleep":
                now = time.monotonic()
                if st.wake is None:
                    st.wake = now + step[1]
                if now < st.wake:
                    return False
                st.wake = None
            elif kind == "close":
                self.flush()
                self.closing = True
            elif kind == "idle":
                self.idle_action = (time.monotonic() + step[1] / 1000.0, step[2])
            elif kind == "raw":
                self.raw(step[1])
            st.steps.pop(0)
        return True

    def on_event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            st = Stream(ev.stream_id, ev.headers)
            self.streams[ev.stream_id] = st
            if st.path == "/window-closed":
                self.window_closed.add(ev.stream_id)
            if ev.stream_ended is not None:
                st.ended = True
            if st.ended or st.q("early") == "1":
                self.start(st)
        elif isinstance(ev, h2.events.DataReceived):
            st = self.streams.get(ev.stream_id)
            if st is not None:
                st.body_len += len(ev.data)
                st.sha256.update(ev.data)
                st.md5.update(ev.data)
            if ev.stream_id not in self.window_closed:
                try:
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                except h2.exceptions.H2Error:
                    pass
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.get(ev.stream_id)
            if st is not None:
                st.ended = True
                if not st.started:
                    self.start(st)
        elif isinstance(ev, h2.events.StreamReset):
            self.streams.pop(ev.stream_id, None)
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.closing = True

    def run(self):
        self.h2.initiate_connection()
        self.flush()
        quiet_since = time.monotonic()
        while not self.closing:
            now = time.monotonic()
            waits = [st.wake for st in self.streams.values() if st.wake is not None]
            if self.idle_action is not None and not any(s.steps for s in self.streams.values()):
                waits.append(self.idle_action[0])
            timeout = max(0.0, min(waits) - now) if waits else 30.0
            readable, _, _ = select.select([self.sock], [], [], timeout)
            if readable:
                data = self.sock.recv(65536)
                if not data:
                    return
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError:
                    self.flush()
                    return
                for ev in events:
                    self.on_event(ev)
            elif now - quiet_since >= 60:
                return  # a minute without a byte: a client that went away without closing
            if readable:
                quiet_since = time.monotonic()
            for sid in list(self.streams):
                st = self.streams.get(sid)
                if st is not None and st.started and self.advance(st) and not st.steps:
                    if st.ended:
                        self.streams.pop(sid, None)
            if self.idle_action is not None and time.monotonic() >= self.idle_action[0]:
                kind = self.idle_action[1]
                self.idle_action = None
                if kind == "ping":
                    self.h2.ping(b"idleping")
                else:
                    last = self.h2.highest_inbound_stream_id
                    self.raw(frame(0x7, 0, 0, struct.pack(">II", last, 0)))
            self.flush()


class H1Conn:
    def __init__(self, sock):
        self.sock = sock
        self.serial = next_serial()
        self.requests = 0
        self.buf = b""
        self.idle_ms = None
        self.drop_next = False
        self.method = "GET"

    def fill(self, timeout):
        readable, _, _ = select.select([self.sock], [], [], timeout)
        if not readable:
            return False
        data = self.sock.recv(65536)
        if not data:
            raise EOFError()
        self.buf += data
        return True

    def read_until(self, marker, timeout=None):
        while marker not in self.buf:
            if not self.fill(timeout if timeout is not None else 300):
                return None
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self.fill(300)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_request(self, idle_timeout):
        head = self.read_until(b"\r\n\r\n", idle_timeout)
        if head is None:
            return None
        lines = head.decode("latin-1").split("\r\n")
        words = lines[0].split(" ")
        self.method = words[0]
        target = words[1] if len(words) > 1 else "/"
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name:
                fields[name.strip().lower()] = value.strip()
        if "chunked" in fields.get("transfer-encoding", "").lower():
            while True:
                size = int(self.read_until(b"\r\n").split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.read_until(b"\r\n") != b"\r\n":
                        pass
                    break
                self.read_exact(size + 2)
        elif fields.get("content-length"):
            self.read_exact(int(fields["content-length"]))
        return urllib.parse.urlsplit(target), fields

    def respond(self, body):
        head = ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                "X-Conn: %d\r\nX-Request-Index: %d\r\n\r\n" % (len(body), self.serial, self.requests))
        self.sock.sendall(head.encode("latin-1") + (b"" if self.method == "HEAD" else body))

    def run(self):
        while True:
            idle = self.idle_ms / 1000.0 if self.idle_ms is not None else 300
            got = self.read_request(idle)
            if got is None:
                return  # idle for too long: the server gives the connection up
            target, fields = got
            self.requests += 1
            self.idle_ms = None
            if self.drop_next or target.path == "/close-now":
                return
            query = urllib.parse.parse_qs(target.query)
            if target.path == "/idle-close":
                self.idle_ms = int(query.get("ms", ["200"])[0])
                self.respond(b"idle-close\n")
            elif target.path == "/drop-next":
                self.drop_next = True
                self.respond(b"drop-next\n")
            else:
                self.respond(b"ok\n")
            if "close" in fields.get("connection", "").lower():
                return


def serve(cls, sock):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        cls(sock).run()
    except (OSError, EOFError, ValueError, IndexError, h2.exceptions.H2Error):
        pass
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()


def main():
    ap = peer_common.arguments("scripted HTTP/2 test server (loopback only)")
    ap.add_argument("--h1-port", type=int, default=0)
    args = ap.parse_args()
    h2_port, (h2_listener,) = peer_common.listen_loopback(args.port, ipv6=False)
    h1_port, (h1_listener,) = peer_common.listen_loopback(args.h1_port, ipv6=False)
    peer_common.accept_forever(h2_listener, lambda sock: serve(H2Conn, sock))
    peer_common.accept_forever(h1_listener, lambda sock: serve(H1Conn, sock))
    peer_common.run_until_stopped([h2_port, h1_port], args.ignore_stdin)


if __name__ == "__main__":
    main()
