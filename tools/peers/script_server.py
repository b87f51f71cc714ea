#!/usr/bin/python3
"""A scripted, deliberately misbehaving HTTP/1.1 server for the R tests.

    /usr/bin/python3 tools/peers/script_server.py [--port N] [--ignore-stdin]

Listens on 127.0.0.1 (and on ::1 at the same port when the machine has it) and prints the port
on the first line of stdout; --port 0 (the default) lets the kernel choose. It stops when its
stdin reaches end of file (unless --ignore-stdin) or on SIGTERM/SIGINT. Standard library only.

Each connection is served by its own thread and kept alive between requests unless a behaviour
closes it. Every request body is read (Content-Length or chunked) before the response, so a
connection stays in step. The behaviour is chosen by the request path; query parameters
(percent-decoded) tune it. Ordinary responses carry "X-Conn: <n>" (the connection's serial
number) and "X-Request-Index: <i>" (1 for its first request), so tests can see reuse.

Well-formed responses
  /hello                  200 "hello from the script server\n"
  /body?bytes=N&chunk=K   N bytes of the repeating pattern "0123456789abcdef"; with chunk=K
                          sent chunked in K-byte chunks, else with Content-Length
  /drip?bytes=N&ms=M      Content-Length N (default 10), then one byte "x" every M ms (default
                          100); with chunked=1 each byte is its own chunk
  /slow-head?ms=M         waits M ms (default 1000), then answers 200 "slow\n"
  /status?code=N          status N with body "status N\n" (no body for 1xx, 204, 304 or HEAD)
  /redirect?to=URL&code=N N (default 302) with "Location: URL" (URL as given, may be relative)
  /loop                   302 with "Location: /loop"
  /set-header?name=A&value=B[&name=C&value=D...]
                          200 with those fields (values percent-decoded, so %FF sends a raw byte)
  /echo                   200, Content-Type application/octet-stream; the body is the request
                          exactly as received: head bytes (through the blank line) followed by
                          the body bytes as they came on the wire (chunk framing included). Sends
                          "100 Continue" first when the request has "Expect: 100-continue"
  /echo-redirect?key=K&to=URL&code=N
                          keeps the request exactly as received (as /echo shows it) under K and
                          answers N (default 307) with "Location: URL"; /echoed?key=K answers 200
                          with what was kept (empty when nothing was), so the first hop of a
                          redirect can be seen
  /echo-path/ANY          200 (for any path below /echo-path/), the body the request head as
                          received, for checking the request line a built path gives
  /trailers               chunked body "hello trailers\n" followed by trailers
                          "X-Checksum: abc123" and "X-Done: yes"
  /encoded?coding=C&n=R   a body of R (default 100) lines "line <i> of encoded text\n" encoded
                          by C: gzip (default), deflate (zlib wrapper), raw-deflate (no wrapper),
                          gzip-gzip (gzip twice, Content-Encoding "gzip, gzip"), identity,
                          unknown ("Content-Encoding: br" with identity bytes), corrupt (gzip
                          whose deflate data is damaged), truncated (gzip cut in half),
                          trailing (gzip followed by junk bytes), br, zstd, br-truncated and
                          zstd-truncated (cut in half; br and zstd need Debian's python3-brotli and
                          python3-zstandard, else 501), compress (identity bytes labelled
                          "compress", a coding nobody decodes); chunked=1 sends it chunked
  /close-delimited?bytes=N
                          200 without Content-Length or Transfer-Encoding: N bytes (default 100)
                          of the pattern, then the connection closes
  /connection-close       200 with "Connection: close" and Content-Length, then closes
  /http10                 an HTTP/1.0 response with Content-Length, then closes
  /interim                "100 Continue", "103 Early Hints" (with a Link field), then 200 "final\n"
  /flaky?key=K&fail=N&code=C&retry_after=S&close=1
                          the first N (default 2) requests with key K answer status C (default
                          503, with "Retry-After: S" when S is given, with close=1 the connection
                          is closed without a response instead); later ones answer 200 "ok after
                          <n> tries\n". Keys are independent
  /flaky-count?key=K      200 with the number of requests /flaky has seen for K (text)
  /conn-count?key=K       200 "open N closed M\n": of the connections that carried a request
                          with track=K (a query parameter any path takes, see below), how many
                          are still open and how many the server has seen end (the client
                          closed or reset it, or a behaviour closed it). A connection counts
                          from its first such request; closing is counted once the serving
                          thread has let the socket go, so poll for a count to settle
  /sse?kind=K&ms=M        Content-Type text/event-stream, chunked, with M ms (default 0) between
                          chunks. basic (default): events exercising comments, multi-line data,
                          event names, ids, retry, a field without a colon, CRLF and CR line
                          ends and a line split across chunks; drip=N: N events "tick <i>"
  /json?kind=K            a JSON body: object (default; Content-Type application/json), array,
                          latin1 (text/plain; charset=ISO-8859-1, body "caf\xe9\n"), bad (invalid
                          JSON with Content-Type application/json)
  /form-parts             parses a multipart/form-data body and answers JSON: "content_length"
                          (the request's Content-Length, or null), "chunked" (true or false) and
                          "parts", each with "name", "filename" and "type" (null when absent),
                          "size" and "sha256" of its content; 400 with the reason for a body it
                          cannot parse
  /need-length            411 for a body sent without Content-Length (chunked); else JSON with
                          "length" and "sha256" of the body
  /login                  a POST of a form with user=NAME answers 302 to /whoami, setting
                          "session=NAME-token; Path=/; HttpOnly"; without a user, 403
  /whoami                 200 "cookie: <the request's Cookie field>\n" ("cookie: none\n" when
                          it has none); 401 with the same body when no session cookie came
  /cookie-chain?n=N       N (default 3) redirects, each to /cookie-chain?n=N&i=<i+1> and each
                          setting "hop<i>=<i>; Path=/"; the last hop answers 200 with the
                          Cookie field it received as the body
  /digest?user=U&password=P&algorithm=A&qop=Q
                          HTTP Digest (RFC 7616) for user U (default "ann") with password P
                          (default "s3cret"): without a valid Authorization, 401 with one
                          "WWW-Authenticate: Digest" field per algorithm in A (comma-separated;
                          default SHA-256; MD5, MD5-sess, SHA-256, SHA-256-sess), realm
                          "morvel-test", a fresh nonce, opaque "op4que" and qop "auth" (qop=none:
                          no qop, the RFC 2069 form), body "digest refused: <reason>\n". An answer
                          whose every parameter checks out (a nonce this server issued, the
                          request's own target as uri, nc, cnonce, the response digest) gets 200
                          "digest ok, body of <n> bytes\n"
  /raw?data=BYTES&close=1 sends BYTES (percent-decoded) exactly as the whole response; close=1
                          (default) closes afterwards, close=0 keeps reading requests
  /pages?style=S&n=N&per=P&fail=K&how=H
                          one page of a paged API of N pages (default 3) of P items (default 2):
                          page i holds the numbers (i-1)*P+1 .. i*P. The JSON body has "page",
                          "items" and "query" (the request's query, each name with its list of
                          values), plus what the style adds. style=link (default): ?page=I, and
                          until the last page a Link field with rel="first" and rel="next"
                          references that keep the other parameters (relative; with abs=1
                          absolute, from the Host field). style=cursor: ?cursor=C, "next" holds
                          the next cursor ("c2", "c3", ...) or null on the last page.
                          style=page: ?page=I, with "total" (N*P) and "pages" (N). style=offset:
                          ?offset=O (items O+1 .. O+P), with "total". fail=K makes page K fail:
                          how=500 (default) answers 500, how=close sends half the body and closes

Misbehaviour
  /close-mid-body         Content-Length 1000, 10 bytes, then close
  /close-before-head      reads the request and closes without a byte
  /close-mid-head         sends half a status line and a field, then closes
  /switch                 101 Switching Protocols (Upgrade: websocket), then 5 bytes, then close
  /both-framing           Content-Length 5 and Transfer-Encoding chunked on one response
  /dup-length?same=1      two Content-Length fields, 5 and 6 (both 5 with same=1)
  /bad-chunk?kind=K       chunked body with a fault: size (non-hex size "zz"), overflow (a
                          20-digit size), crlf (chunk data not followed by CRLF), eof (close
                          inside a chunk), negative ("-5"), no-last (close after a full chunk
                          with no last chunk); default size
  /big-head?kb=N&one=1    a head of about N KiB (default 300, past the client's 256 KiB):
                          N fields "X-Fill-<i>" of 1000 bytes, or with one=1 a single field of
                          N KiB
  /many-headers?n=N       N (default 1200) small fields "X-Field-<i>" besides the server's own
                          four (X-Conn, X-Request-Index, Content-Type, Content-Length)
  /big-trailers?kb=N      chunked body "ok", then about N KiB (default 300) of trailer fields
                          "X-Trailer-<i>" of 1000 bytes
  /gzip-bomb?mb=N         gzip of N MiB of zeros (default 50), Content-Encoding gzip, Content-Length
  /deflate-bomb?mb=N      the same as a zlib-wrapped deflate stream
  /hang                   reads the request and never answers (until the client closes)
  /bad-status?line=TEXT   sends TEXT (default "HTTP/1.1 abc Broken") as the status line,
                          an empty field section and closes
  /no-reason              "HTTP/1.1 200\\r\\n" (no reason phrase) with Content-Length
  /bare-lf                a response head whose lines end in LF only
  /obs-fold               a field continued on the next line (obsolete line folding)
  /bad-header             a field line without a colon
  /space-before-colon     "X-Bad : value"
  /no-length              200 without framing on a keep-alive connection (close-delimited)
  /extra-body             Content-Length 5 followed by 10 bytes
  /head-body              answers HEAD with a Content-Length and a body anyway
  /reject-upload?key=K    reads only the request head, counts the request under K (read it with
                          /flaky-count), answers 413 and resets the connection (RST, not FIN)
                          while the client may still be sending the body

Anything else: 404 "not found\\n".

Any path also takes track=K, which marks the connection for /conn-count?key=K, so a test can see
whether the client released a connection rather than only that later requests still work.
"""

import gzip
import hashlib
import json
import os
import re
import socket
import struct
import threading
import time
import urllib.parse
import zlib

import peer_common

MAX_HEAD = 1 << 20
PATTERN = b"0123456789abcdef"

_conn_counter = 0
_conn_lock = threading.Lock()
_bomb_cache = {}
_bomb_lock = threading.Lock()
_flaky_counts = {}
_flaky_lock = threading.Lock()
_tracked = {}  # track key -> [open, closed]
_tracked_lock = threading.Lock()
_echoed = {}  # /echo-redirect key -> the request as received
_echoed_lock = threading.Lock()


class Closed(Exception):
    """The client went away."""


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.raw = bytearray()  # bytes of the current request as received
        global _conn_counter
        with _conn_lock:
            _conn_counter += 1
            self.serial = _conn_counter
        self.requests = 0
        self.track = None  # the track key of /conn-count once a request named one

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        self.buf += data

    def take(self, n):
        out = self.buf[:n]
        self.buf = self.buf[n:]
        self.raw += out
        return out

    def read_line(self, limit=MAX_HEAD):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                return self.take(i + 1)
            if len(self.buf) > limit:
                raise Closed()
            self.fill()

    def read_exact(self, n):
        while len(self.buf) < n:
            self.fill()
        return self.take(n)

    def send(self, data):
        self.sock.sendall(data)


class Request:
    def __init__(self, method, target, version, headers, head_bytes):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (lower-case name, value)
        self.head_bytes = head_bytes
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True, encoding="latin-1")
        self.body = b""
        self.body_wire = b""

    def header(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None

    def q(self, name, default=None):
        v = self.query.get(name)
        return v[0] if v else default

    def qint(self, name, default):
        try:
            return int(self.q(name, default))
        except (TypeError, ValueError):
            return default

    def qbytes(self, name, default=b""):
        v = self.query.get(name)
        return v[0].encode("latin-1") if v else default


def read_request(conn):
    conn.raw = bytearray()
    # Tolerate empty lines before a request line (RFC 9112 section 2.2).
    while True:
        line = conn.read_line()
        if line.strip():
            break
        conn.raw = bytearray()
    request_line = line
    headers = []
    total = len(line)
    while True:
        line = conn.read_line()
        total += len(line)
        if total > MAX_HEAD:
            raise Closed()
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers.append((name.strip().lower(), value.strip()))
    parts = request_line.decode("latin-1").strip().split(" ")
    if len(parts) != 3:
        parts = (parts + ["", "", ""])[:3]
    req = Request(parts[0], parts[1], parts[2], headers, bytes(conn.raw))
    return req


def read_body(conn, req):
    start = len(conn.raw)
    body = bytearray()
    te = req.header("transfer-encoding")
    if te is not None and "chunked" in te.lower():
        while True:
            line = conn.read_line(65536).decode("latin-1")
            size = int(line.split(";")[0].strip() or "0", 16)
            if size == 0:
                while True:
                    t = conn.read_line()
                    if t in (b"\r\n", b"\n"):
                        break
                break
            body += conn.read_exact(size)
            conn.read_line()
    else:
        cl = req.header("content-length")
        if cl:
            body += conn.read_exact(int(cl))
    req.body = bytes(body)
    req.body_wire = bytes(conn.raw[start:])


def parse_form(body, boundary):
    """The parts of a multipart/form-data body (RFC 7578), as dicts for /form-parts."""
    delim = b"--" + boundary
    if not body.startswith(delim):
        raise ValueError("the body does not start with the boundary")
    parts = []
    pos = len(delim)
    while body[pos:pos + 2] != b"--":
        if body[pos:pos + 2] != b"\r\n":
            raise ValueError("no CRLF after a delimiter")
        end = body.find(b"\r\n" + delim, pos)
        if end < 0:
            raise ValueError("a part without a following delimiter")
        chunk = body[pos + 2:end]
        split = chunk.find(b"\r\n\r\n")
        if split < 0:
            raise ValueError("a part without an empty line after its headers")
        fields = {}
        for line in chunk[:split].decode("utf-8").split("\r\n"):
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        params = dict(re.findall(r'(\w+)="([^"]*)"', fields.get("content-disposition", "")))
        content = chunk[split + 4:]
        parts.append({"name": params.get("name"), "filename": params.get("filename"),
                      "type": fields.get("content-type"), "size": len(content),
                      "sha256": hashlib.sha256(content).hexdigest()})
        pos = end + 2 + len(delim)
    if body[pos:] != b"--\r\n":
        raise ValueError("the close delimiter is not followed by CRLF alone")
    return parts


def head(status, reason, fields, version="HTTP/1.1"):
    out = ["%s %d %s\r\n" % (version, status, reason)]
    for n, v in fields:
        out.append("%s: %s\r\n" % (n, v))
    out.append("\r\n")
    return "".join(out).encode("latin-1")


REASONS = {
    100: "Continue", 101: "Switching Protocols", 103: "Early Hints", 200: "OK", 201: "Created",
    202: "Accepted", 204: "No Content", 206: "Partial Content", 301: "Moved Permanently",
    302: "Found", 303: "See Other", 304: "Not Modified", 307: "Temporary Redirect",
    308: "Permanent Redirect", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
    404: "Not Found", 405: "Method Not Allowed", 408: "Request Timeout", 418: "I'm a teapot",
    429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
    503: "Service Unavailable",
}


def pattern(n):
    reps = n // len(PATTERN) + 1
    return (PATTERN * reps)[:n]


def chunked(data, size):
    out = bytearray()
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    out += b"0\r\n\r\n"
    return bytes(out)


def bomb(kind, mb):
    key = (kind, mb)
    with _bomb_lock:
        if key not in _bomb_cache:
            wbits = 31 if kind == "gzip" else 15
            c = zlib.compressobj(9, zlib.DEFLATED, wbits)
            block = b"\0" * (1 << 20)
            out = bytearray()
            for _ in range(mb):
                out += c.compress(block)
            out += c.flush()
            _bomb_cache[key] = bytes(out)
        return _bomb_cache[key]


_digest_lock = threading.Lock()
_digest_nonces = set()


def digest_params(value):
    params = {}
    for m in re.finditer(r'([A-Za-z0-9_-]+)=(?:"((?:[^"\\]|\\.)*)"|([^\s,]*))', value):
        v = m.group(2) if m.group(2) is not None else m.group(3)
        params[m.group(1).lower()] = re.sub(r"\\(.)", r"\1", v)
    return params


def digest_check(req, user, password, realm, algorithms, qop):
    """None when the request's Authorization answers a challenge correctly, else the reason."""
    auth = req.header("authorization")
    if auth is None:
        return "no Authorization"
    if not auth.lower().startswith("digest "):
        return "not Digest"
    p = digest_params(auth[7:])
    alg = p.get("algorithm", "MD5")
    if alg not in algorithms:
        return "algorithm %s not offered" % alg
    hname = "sha256" if alg.startswith("SHA-256") else "md5"

    def h(text):
        return hashlib.new(hname, text.encode("utf-8")).hexdigest()

    with _digest_lock:
        known = p.get("nonce") in _digest_nonces
    if not known:
        return "unknown nonce"
    for name, want in (("username", user), ("realm", realm), ("uri", req.target),
                       ("opaque", "op4que")):
        if p.get(name) != want:
            return "%s is %r" % (name, p.get(name))
    ha1 = h("%s:%s:%s" % (user, realm, password))
    if alg.endswith("-sess"):
        ha1 = h("%s:%s:%s" % (ha1, p["nonce"], p.get("cnonce", "")))
    ha2 = h("%s:%s" % (req.method, req.target))
    if qop == "none":
        if "qop" in p:
            return "qop sent though none was offered"
        want = h("%s:%s:%s" % (ha1, p["nonce"], ha2))
    else:
        if p.get("qop") != "auth" or not re.fullmatch(r"[0-9a-f]{8}", p.get("nc", "")):
            return "qop or nc missing"
        if len(p.get("cnonce", "")) < 8:
            return "cnonce missing"
        want = h(":".join([ha1, p["nonce"], p["nc"], p["cnonce"], "auth", ha2]))
    if p.get("response") != want:
        return "wrong response"
    return None


class Handler:
    """Answers one request; returns True to keep the connection open."""

    def __init__(self, conn, req):
        self.conn = conn
        self.req = req
        self.is_head = req.method.upper() == "HEAD"

    def std_fields(self):
        return [("X-Conn", str(self.conn.serial)), ("X-Request-Index", str(self.conn.requests))]

    def respond(self, status, body=b"", fields=(), ctype="text/plain", close=False):
        f = list(fields) + self.std_fields()
        if ctype:
            f.append(("Content-Type", ctype))
        no_body = status < 200 or status in (204, 304)
        if not no_body:
            f.append(("Content-Length", str(len(body))))
        if close:
            f.append(("Connection", "close"))
        data = head(status, REASONS.get(status, "Status"), f)
        if not no_body and not self.is_head:
            data += body
        self.conn.send(data)
        return not close

    def run(self):
        # Routes below a prefix; every other route is one path.
        if self.req.path.startswith("/echo-path/"):
            return self.respond(200, self.req.head_bytes, ctype="application/octet-stream")
        name = "do_" + self.req.path.strip("/").replace("-", "_").replace("/", "_")
        fn = getattr(self, name, None)
        if fn is None or not self.req.path.startswith("/"):
            return self.respond(404, b"not found\n")
        return fn()

    # Well-formed responses.

    def do_hello(self):
        return self.respond(200, b"hello from the script server\n")

    def do_cacheable(self):
        # A response a cache may keep: Cache-Control from cc=, an ETag from etag= (answered with
        # 304 when If-None-Match names it), Vary from vary=. The body counts the requests of key=
        # that reached the server, so a test can tell a hit from a request.
        key = "cacheable:" + self.req.q("key", "")
        with _flaky_lock:
            n = _flaky_counts.get(key, 0) + 1
            _flaky_counts[key] = n
        fields = [("Date", time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime()))]
        for name, param in (("Cache-Control", "cc"), ("Vary", "vary"), ("Set-Cookie", "cookie")):
            value = self.req.q(param)
            if value is not None:
                fields.append((name, value))
        etag = self.req.q("etag")
        if etag is not None:
            fields.append(("ETag", '"%s"' % etag))
            if self.req.header("if-none-match") == '"%s"' % etag:
                return self.respond(304, fields=fields, ctype=None)
        vary = self.req.q("vary")
        seen = self.req.header(vary.lower()) if vary else None
        body = b"served %d%s\n" % (n, (" for " + seen).encode() if seen else b"")
        return self.respond(200, body, fields=fields)

    def do_body(self):
        n = self.req.qint("bytes", 100)
        k = self.req.qint("chunk", 0)
        data = pattern(n)
        if k > 0:
            f = self.std_fields() + [("Content-Type", "application/octet-stream"),
                                     ("Transfer-Encoding", "chunked")]
            out = head(200, "OK", f)
            if not self.is_head:
                out += chunked(data, k)
            self.conn.send(out)
            return True
        return self.respond(200, data, ctype="application/octet-stream")

    def do_drip(self):
        n = self.req.qint("bytes", 10)
        ms = self.req.qint("ms", 100)
        use_chunks = self.req.q("chunked") == "1"
        f = self.std_fields() + [("Content-Type", "text/plain")]
        f.append(("Transfer-Encoding", "chunked") if use_chunks else ("Content-Length", str(n)))
        self.conn.send(head(200, "OK", f))
        if self.is_head:
            return True
        for _ in range(n):
            time.sleep(ms / 1000.0)
            self.conn.send(b"1\r\nx\r\n" if use_chunks else b"x")
        if use_chunks:
            self.conn.send(b"0\r\n\r\n")
        return True

    def do_flaky(self):
        key = self.req.q("key", "")
        with _flaky_lock:
            n = _flaky_counts.get(key, 0) + 1
            _flaky_counts[key] = n
        if n <= self.req.qint("fail", 2):
            if self.req.q("close") == "1":
                return False
            code = self.req.qint("code", 503)
            after = self.req.q("retry_after")
            fields = [("Retry-After", after)] if after is not None else []
            return self.respond(code, b"try again\n", fields=fields)
        return self.respond(200, b"ok after %d tries\n" % n)

    def do_conn_count(self):
        with _tracked_lock:
            open_n, closed_n = _tracked.get(self.req.q("key", ""), (0, 0))
        return self.respond(200, b"open %d closed %d\n" % (open_n, closed_n))

    def do_flaky_count(self):
        with _flaky_lock:
            n = _flaky_counts.get(self.req.q("key", ""), 0)
        return self.respond(200, b"%d\n" % n)

    def do_sse(self):
        kind = self.req.q("kind", "basic")
        ms = self.req.qint("ms", 0)
        if kind.startswith("drip="):
            n = int(kind[5:])
            pieces = [b"data: tick %d\n\n" % i for i in range(1, n + 1)]
        else:
            pieces = [
                b": a comment the client ignores\n",
                b"data: first\n\n",
                b"event: update\ndata: line one\ndata: line two\nid: 7\n\n",
                b"data:no space\r\n\r\n",
                b"retry: 1500\rdata: cr ends\r\r",
                b"data: spl", b"it across chunks\n\n",
                b"data\n\n",
                b"id: 8\nevent: empty-data\n\n",
                b"data:  two spaces\nunknown: field\n\n",
                b"data: unterminated at the end",
            ]
        f = self.std_fields() + [("Content-Type", "text/event-stream"),
                                 ("Cache-Control", "no-cache"), ("Transfer-Encoding", "chunked")]
        self.conn.send(head(200, "OK", f))
        if self.is_head:
            return True
        for piece in pieces:
            if ms > 0:
                time.sleep(ms / 1000.0)
            self.conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.conn.send(b"0\r\n\r\n")
        return True

    def do_json(self):
        kind = self.req.q("kind", "object")
        if kind == "array":
            return self.respond(200, b'[1, 2.5, null, "x"]', ctype="application/json")
        if kind == "latin1":
            return self.respond(200, b"caf\xe9\n", ctype="text/plain; charset=ISO-8859-1")
        if kind == "bad":
            return self.respond(200, b'{"a": ', ctype="application/json")
        body = b'{"name": "morvel", "n": 3, "ok": true, "tags": ["a", "b"], "caf\xc3\xa9": null}'
        return self.respond(200, body, ctype="application/json; charset=utf-8")

    def do_slow_head(self):
        time.sleep(self.req.qint("ms", 1000) / 1000.0)
        return self.respond(200, b"slow\n")

    def do_status(self):
        code = self.req.qint("code", 200)
        return self.respond(code, b"status %d\n" % code)

    def do_redirect(self):
        code = self.req.qint("code", 302)
        to = self.req.q("to", "/hello")
        return self.respond(code, b"redirect\n", fields=[("Location", to)])

    def do_loop(self):
        return self.respond(302, b"loop\n", fields=[("Location", "/loop")])

    def do_set_header(self):
        names = self.req.query.get("name", [])
        values = self.req.query.get("value", [])
        fields = list(zip(names, values + [""] * (len(names) - len(values))))
        return self.respond(200, b"headers set\n", fields=fields)

    def do_echo(self):
        expect = self.req.header("expect")
        if expect is not None and expect.lower() == "100-continue":
            self.conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        read_body(self.conn, self.req)
        return self.respond(200, self.req.head_bytes + self.req.body_wire,
                            ctype="application/octet-stream")

    # The first hop of a redirect, kept for the dry-run tests to compare.
    def do_echo_redirect(self):
        with _echoed_lock:
            _echoed[self.req.q("key", "")] = self.req.head_bytes + self.req.body_wire
        code = self.req.qint("code", 307)
        return self.respond(code, b"redirect\n", fields=[("Location", self.req.q("to", "/hello"))])

    def do_echoed(self):
        with _echoed_lock:
            kept = _echoed.get(self.req.q("key", ""), b"")
        return self.respond(200, kept, ctype="application/octet-stream")

    def do_form_parts(self):
        ctype = self.req.header("content-type") or ""
        m = re.search(r'boundary="?([^";]+)"?', ctype)
        if not ctype.lower().startswith("multipart/form-data") or m is None:
            return self.respond(400, b"not multipart/form-data with a boundary\n")
        try:
            parts = parse_form(self.req.body, m.group(1).encode("latin-1"))
        except ValueError as e:
            return self.respond(400, ("malformed multipart body: %s\n" % e).encode())
        cl = self.req.header("content-length")
        te = self.req.header("transfer-encoding") or ""
        out = {"content_length": int(cl) if cl else None, "chunked": "chunked" in te.lower(),
               "parts": parts}
        return self.respond(200, json.dumps(out).encode(), ctype="application/json")

    def do_need_length(self):
        if self.req.header("content-length") is None:
            return self.respond(411, b"length required\n")
        out = {"length": len(self.req.body),
               "sha256": hashlib.sha256(self.req.body).hexdigest()}
        return self.respond(200, json.dumps(out).encode(), ctype="application/json")

    def do_login(self):
        form = urllib.parse.parse_qs(self.req.body.decode("latin-1"))
        user = form.get("user", [""])[0]
        if self.req.method != "POST" or not user:
            return self.respond(403, b"login refused\n")
        cookie = "session=%s-token; Path=/; HttpOnly" % urllib.parse.quote(user)
        return self.respond(302, b"logged in\n",
                            fields=[("Location", "/whoami"), ("Set-Cookie", cookie)])

    def do_whoami(self):
        cookie = self.req.header("cookie")
        body = ("cookie: %s\n" % (cookie if cookie is not None else "none")).encode("latin-1")
        signed_in = cookie is not None and "session=" in cookie
        return self.respond(200 if signed_in else 401, body)

    def do_cookie_chain(self):
        n = self.req.qint("n", 3)
        i = self.req.qint("i", 0)
        if i >= n:
            return self.respond(200, (self.req.header("cookie") or "").encode("latin-1"))
        return self.respond(302, b"next\n", fields=[
            ("Location", "/cookie-chain?n=%d&i=%d" % (n, i + 1)),
            ("Set-Cookie", "hop%d=%d; Path=/" % (i, i))])

    def do_digest(self):
        user = self.req.q("user", "ann")
        password = self.req.q("password", "s3cret")
        algorithms = self.req.q("algorithm", "SHA-256").split(",")
        qop = self.req.q("qop", "auth")
        realm = "morvel-test"
        reason = digest_check(self.req, user, password, realm, algorithms, qop)
        if reason is None:
            return self.respond(200, b"digest ok, body of %d bytes\n" % len(self.req.body))
        fields = []
        for alg in algorithms:
            nonce = os.urandom(12).hex()
            with _digest_lock:
                _digest_nonces.add(nonce)
            value = 'Digest realm="%s", nonce="%s", opaque="op4que", algorithm=%s' % (
                realm, nonce, alg)
            if qop != "none":
                value += ', qop="%s"' % qop
            fields.append(("WWW-Authenticate", value))
        return self.respond(401, b"digest refused: %s\n" % reason.encode(), fields=fields)

    def do_trailers(self):
        f = self.std_fields() + [("Content-Type", "text/plain"),
                                 ("Transfer-Encoding", "chunked"), ("Trailer", "X-Checksum, X-Done")]
        out = head(200, "OK", f)
        if not self.is_head:
            out += b"f\r\nhello trailers\n\r\n0\r\nX-Checksum: abc123\r\nX-Done: yes\r\n\r\n"
        self.conn.send(out)
        return True

    def do_encoded(self):
        coding = self.req.q("coding", "gzip")
        n = self.req.qint("n", 100)
        text = b"".join(b"line %d of encoded text\n" % i for i in range(1, n + 1))
        ce = coding
        if coding == "gzip":
            data = gzip.compress(text, mtime=0)
        elif coding == "deflate":
            data = zlib.compress(text)
        elif coding == "raw-deflate":
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            data = c.compress(text) + c.flush()
            ce = "deflate"
        elif coding == "gzip-gzip":
            data = gzip.compress(gzip.compress(text, mtime=0), mtime=0)
            ce = "gzip, gzip"
        elif coding == "identity":
            data = text
        elif coding == "unknown":
            data = text
            ce = "br"
        elif coding == "corrupt":
            g = bytearray(gzip.compress(text, mtime=0))
            for i in range(10, min(len(g) - 8, 40)):
                g[i] ^= 0x5A
            data = bytes(g)
            ce = "gzip"
        elif coding == "truncated":
            g = gzip.compress(text, mtime=0)
            data = g[: len(g) // 2]
            ce = "gzip"
        elif coding == "trailing":
            data = gzip.compress(text, mtime=0) + b"junk after the end"
            ce = "gzip"
        elif coding in ("br", "br-truncated", "zstd", "zstd-truncated"):
            ce = coding.split("-")[0]
            try:
                if ce == "br":
                    import brotli
                    data = brotli.compress(text)
                else:
                    import zstandard
                    data = zstandard.ZstdCompressor().compress(text)
            except ImportError as e:
                return self.respond(501, b"%s is not installed\n" % e.name.encode())
            if coding.endswith("-truncated"):
                data = data[: len(data) // 2]
        elif coding == "compress":
            data = text
        else:
            return self.respond(400, b"unknown coding\n")
        fields = [("Content-Encoding", ce)]
        if self.req.q("chunked") == "1":
            f = self.std_fields() + fields + [("Content-Type", "text/plain"),
                                              ("Transfer-Encoding", "chunked")]
            out = head(200, "OK", f)
            if not self.is_head:
                out += chunked(data, 100)
            self.conn.send(out)
            return True
        return self.respond(200, data, fields=fields)

    def do_close_delimited(self):
        n = self.req.qint("bytes", 100)
        out = head(200, "OK", self.std_fields() + [("Content-Type", "application/octet-stream")])
        if not self.is_head:
            out += pattern(n)
        self.conn.send(out)
        return False

    def do_no_length(self):
        return self.do_close_delimited()

    def do_connection_close(self):
        return self.respond(200, b"closing\n", close=True)

    def do_http10(self):
        body = b"http/1.0 response\n"
        self.conn.send(head(200, "OK", [("Content-Length", str(len(body)))], version="HTTP/1.0")
                       + (b"" if self.is_head else body))
        return False

    def do_interim(self):
        self.conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        self.conn.send(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
        return self.respond(200, b"final\n")

    def do_raw(self):
        self.conn.send(self.req.qbytes("data"))
        return self.req.q("close", "1") == "0"

    # Paged results, for iterative performs: one route, four ways of naming the next page.
    def do_pages(self):
        style = self.req.q("style", "link")
        n = self.req.qint("n", 3)
        per = self.req.qint("per", 2)
        if style == "cursor":
            cursor = self.req.q("cursor", "c1")
            page = int(cursor[1:]) if re.fullmatch(r"c[0-9]+", cursor) else 0
        elif style == "offset":
            page = self.req.qint("offset", 0) // per + 1
        else:
            page = self.req.qint("page", 1)
        if page < 1 or page > n:
            return self.respond(404, b'{"error": "no such page"}', ctype="application/json")
        doc = {"page": page, "items": list(range((page - 1) * per + 1, page * per + 1)),
               "query": self.req.query}
        fields = []
        if style == "link" and page < n:
            base = "/pages"
            if self.req.q("abs") == "1":
                base = "http://%s/pages" % self.req.header("host")

            def ref(i):
                q = {k: v for k, v in self.req.query.items() if k != "page"}
                q["page"] = [str(i)]
                return "<%s?%s>" % (base, urllib.parse.urlencode(q, doseq=True))
            fields.append(("Link", '%s; rel="first", %s; rel="next"' % (ref(1), ref(page + 1))))
        elif style == "cursor":
            doc["next"] = "c%d" % (page + 1) if page < n else None
        elif style in ("page", "offset"):
            doc["total"] = n * per
            if style == "page":
                doc["pages"] = n
        body = json.dumps(doc).encode()
        if self.req.qint("fail", 0) == page:
            if self.req.q("how", "500") == "close":
                self.conn.send(head(200, "OK", self.std_fields() + [
                    ("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
                    + body[:len(body) // 2])
                return False
            return self.respond(500, b'{"error": "page failed"}', ctype="application/json")
        return self.respond(200, body, fields=fields, ctype="application/json")

    # Misbehaviour.

    def do_close_mid_body(self):
        self.conn.send(head(200, "OK", self.std_fields() + [("Content-Length", "1000")])
                       + pattern(10))
        return False

    def do_close_before_head(self):
        return False

    def do_close_mid_head(self):
        self.conn.send(b"HTTP/1.1 200 OK\r\nContent-Le")
        return False

    def do_switch(self):
        self.conn.send(head(101, "Switching Protocols",
                            [("Upgrade", "websocket"), ("Connection", "Upgrade")]) + b"\x81\x03abc")
        return False

    def do_both_framing(self):
        self.conn.send(head(200, "OK", self.std_fields() + [
            ("Content-Length", "5"), ("Transfer-Encoding", "chunked")]) + b"5\r\nhello\r\n0\r\n\r\n")
        return False

    def do_dup_length(self):
        second = "5" if self.req.q("same") == "1" else "6"
        self.conn.send(head(200, "OK", self.std_fields() + [
            ("Content-Length", "5"), ("Content-Length", second)]) + b"hello!")
        return False

    def do_bad_chunk(self):
        kind = self.req.q("kind", "size")
        bodies = {
            "size": b"zz\r\nhello\r\n0\r\n\r\n",
            "overflow": b"ffffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
            "crlf": b"5\r\nhelloXX0\r\n\r\n",
            "eof": b"a\r\nhello",
            "negative": b"-5\r\nhello\r\n0\r\n\r\n",
            "no-last": b"5\r\nhello\r\n",
        }
        body = bodies.get(kind, bodies["size"])
        self.conn.send(head(200, "OK", self.std_fields() + [("Transfer-Encoding", "chunked")]) + body)
        return False

    def do_big_head(self):
        kb = self.req.qint("kb", 300)
        if self.req.q("one") == "1":
            fields = [("X-Big", "v" * (kb * 1024))]
        else:
            fields = [("X-Fill-%d" % i, "f" * 1000) for i in range(kb)]
        self.conn.send(head(200, "OK", self.std_fields() + fields + [("Content-Length", "2")]) + b"ok")
        return False

    def do_many_headers(self):
        n = self.req.qint("n", 1200)
        fields = [("X-Field-%d" % i, str(i)) for i in range(n)]
        return self.respond(200, b"ok", fields=fields)

    def do_big_trailers(self):
        kb = self.req.qint("kb", 300)
        trailers = b"".join(b"X-Trailer-%d: %s\r\n" % (i, b"t" * 1000) for i in range(kb))
        self.conn.send(head(200, "OK", self.std_fields() + [("Transfer-Encoding", "chunked")])
                       + b"2\r\nok\r\n0\r\n" + trailers + b"\r\n")
        return False

    def _bomb(self, kind, ce):
        data = bomb(kind, self.req.qint("mb", 50))
        return self.respond(200, data, fields=[("Content-Encoding", ce)],
                            ctype="application/octet-stream", close=True)

    def do_gzip_bomb(self):
        return self._bomb("gzip", "gzip")

    def do_deflate_bomb(self):
        return self._bomb("deflate", "deflate")

    def do_hang(self):
        try:
            while self.conn.sock.recv(65536):
                pass
        except OSError:
            pass
        return False

    def do_bad_status(self):
        line = self.req.qbytes("line", b"HTTP/1.1 abc Broken")
        self.conn.send(line + b"\r\n\r\n")
        return False

    def do_no_reason(self):
        self.conn.send(b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")
        return True

    def do_bare_lf(self):
        self.conn.send(b"HTTP/1.1 200 OK\nContent-Length: 2\nX-Lf: yes\n\nok")
        return True

    def do_obs_fold(self):
        self.conn.send(b"HTTP/1.1 200 OK\r\nX-Folded: first\r\n second\r\nContent-Length: 2\r\n\r\nok")
        return False

    def do_bad_header(self):
        self.conn.send(b"HTTP/1.1 200 OK\r\nthis line has no colon\r\nContent-Length: 2\r\n\r\nok")
        return False

    def do_space_before_colon(self):
        self.conn.send(b"HTTP/1.1 200 OK\r\nX-Bad : value\r\nContent-Length: 2\r\n\r\nok")
        return False

    def do_extra_body(self):
        self.conn.send(head(200, "OK", self.std_fields() + [("Content-Length", "5")]) + b"helloEXTRA")
        return False

    def do_head_body(self):
        self.conn.send(head(200, "OK", self.std_fields() + [("Content-Length", "5")]) + b"hello")
        return False

    def do_reject_upload(self):
        key = self.req.q("key", "")
        with _flaky_lock:
            _flaky_counts[key] = _flaky_counts.get(key, 0) + 1
        self.conn.send(head(413, "Content Too Large",
                            self.std_fields() + [("Content-Length", "0"), ("Connection", "close")]))
        # A zero linger turns the close into a reset, so the unread body is refused outright.
        self.conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.conn.sock.close()
        raise Closed()


def serve(sock):
    conn = Conn(sock)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(300)
        while True:
            req = read_request(conn)
            conn.requests += 1
            track = req.q("track")
            if track and conn.track is None:
                conn.track = track
                with _tracked_lock:
                    _tracked.setdefault(track, [0, 0])[0] += 1
            handler = Handler(conn, req)
            if req.path not in ("/echo", "/reject-upload"):
                read_body(conn, req)
            keep = handler.run()
            if not keep:
                break
            conn_hdr = (req.header("connection") or "").lower()
            if "close" in conn_hdr or req.version == "HTTP/1.0":
                break
    except (Closed, OSError, ValueError):
        pass
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()
        if conn.track is not None:
            with _tracked_lock:
                counts = _tracked[conn.track]
                counts[0] -= 1
                counts[1] += 1


def main():
    args = peer_common.arguments("scripted HTTP/1.1 test server (loopback only)").parse_args()
    port, listeners = peer_common.listen_loopback(args.port)
    for s in listeners:
        peer_common.accept_forever(s, serve)
    peer_common.run_until_stopped([port], args.ignore_stdin)


if __name__ == "__main__":
    main()
