#!/usr/bin/python3
"""A scripted, deliberately misbehaving HTTP proxy for the R tests.

    /usr/bin/python3 tools/peers/proxy_script.py [--port N] [--ignore-stdin] [--tls-cert F --tls-key F]

Listens on 127.0.0.1 (and on ::1 at the same port when the machine has it) and prints the port
on the first line of stdout; --port 0 (the default) lets the kernel choose. It stops when its
stdin reaches end of file (unless --ignore-stdin) or on SIGTERM/SIGINT. Standard library only.
With --tls-cert and --tls-key it speaks TLS to its clients (an https:// proxy), with the same
behaviours inside.

Each client connection has its own thread. The behaviour is chosen by the host of the request:
for CONNECT the host of the authority ("CONNECT garbage.invalid:443 HTTP/1.1"), for an
absolute-form request the host of the URL ("GET http://echo.invalid/x HTTP/1.1"); host names
compare without regard to case. The names end in ".invalid" so that nothing ever resolves them:
a client talking to a proxy must not resolve the target itself. The proxy never checks
credentials (tinyproxy does that, tools/peers/tinyproxy.sh); tests read what it received from
the introspection paths instead.

CONNECT
  127.0.0.1, localhost, ::1 (any port)
                         "HTTP/1.1 200 Connection established", then a tunnel to that port on
                         loopback (localhost tries ::1, then 127.0.0.1); 502 when the target
                         refuses the connection
  auth-required.invalid  407 with "Proxy-Authenticate: Basic realm="proxy_script"" and
                         Content-Length 0, whatever Proxy-Authorization says; then waits for
                         the client to close
  status-NNN.invalid     status NNN (e.g. status-502.invalid: "502 Bad Gateway") with
                         Content-Length 0; status-200.invalid answers 200 and then stays silent
  garbage.invalid        bytes that are not an HTTP response ("\\x16\\x03\\x01 garbage..."), then
                         waits for the client to close
  extra-bytes.invalid    "HTTP/1.1 200 OK\\r\\n\\r\\nxy" in one write: two bytes after the reply,
                         before any tunnel; then silence
  truncated.invalid      "HTTP/1.1 200 Conn" and close (the reply ends mid-head)
  big-head.invalid       "HTTP/1.1 200 OK" followed by 70000 bytes of header fields that never
                         end; then silence
  close.invalid          reads the CONNECT request and closes without a byte
  stall.invalid          reads the CONNECT request and never answers (until the client closes)
  tls-close.invalid      200, waits for the client's first bytes (its TLS ClientHello), closes
  tls-garbage.invalid    200, waits for the client's first bytes, answers with 64 bytes of
                         non-TLS text, then waits for the client to close
  tls-stall.invalid      200, then reads whatever the client sends and never answers
  any other host         403 "only loopback targets" (nothing leaves the machine)

Absolute-form requests (GET, HEAD, POST, ... with "http://host[:port]/path" as the target)
  a path starting with /_echo, on any host, and any path on echo.invalid
                         200, Content-Type application/octet-stream, Content-Length; the body is
                         the request exactly as received: head bytes through the blank line,
                         then the body bytes as they came (chunk framing included). The
                         connection stays open for the next request
  auth-required.invalid  407 with Proxy-Authenticate as above and a short body; stays open
  status-NNN.invalid     status NNN with a short body; stays open
  garbage.invalid, close.invalid, stall.invalid
                         as for CONNECT
  127.0.0.1, localhost, [::1]
                         forwarded to that port on loopback: origin-form target, the request's
                         fields without Proxy-Authorization, Proxy-Connection, Connection and
                         Keep-Alive, plus "Connection: close"; the origin's response is relayed
                         byte for byte and the client connection is then closed
  any other host         502 "no route" (stays open)

Origin-form requests (to the proxy itself, without going through it; closed after the answer)
  /last-connect          200; the body is the most recent CONNECT request head as received
                         (empty before the first)
  /last-request          200; the most recent proxied request head of any kind (CONNECT or
                         absolute-form) as received
  anything else          404
"""

import select
import socket
import ssl
import threading
import urllib.parse

import peer_common

MAX_HEAD = 1 << 20

_last_lock = threading.Lock()
_last = {"connect": b"", "request": b""}


class Closed(Exception):
    """The client went away."""


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.raw = bytearray()  # bytes of the current request as received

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

    def read_line(self):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                return self.take(i + 1)
            if len(self.buf) > MAX_HEAD:
                raise Closed()
            self.fill()

    def read_exact(self, n):
        while len(self.buf) < n:
            self.fill()
        return self.take(n)

    def send(self, data):
        self.sock.sendall(data)

    def wait_for_close(self):
        """Reads and drops everything until the client closes."""
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass


class Request:
    def __init__(self, method, target, version, lines, head_bytes):
        self.method = method
        self.target = target
        self.version = version
        self.lines = lines  # raw field lines, each with its line ending
        self.headers = []  # (lower-case name, value)
        for line in lines:
            name, _, value = line.decode("latin-1").partition(":")
            self.headers.append((name.strip().lower(), value.strip()))
        self.head_bytes = head_bytes
        self.body_wire = b""

    def header(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None


def read_request(conn):
    conn.raw = bytearray()
    while True:
        line = conn.read_line()
        if line.strip():
            break
        conn.raw = bytearray()
    parts = line.decode("latin-1").strip().split(" ")
    if len(parts) != 3:
        raise Closed()
    lines = []
    while True:
        line = conn.read_line()
        if line in (b"\r\n", b"\n"):
            break
        lines.append(line)
    req = Request(parts[0], parts[1], parts[2], lines, bytes(conn.raw))
    read_body(conn, req)
    return req


def read_body(conn, req):
    """Reads the body as it comes on the wire (chunk framing kept) into req.body_wire."""
    start = len(conn.raw)
    te = (req.header("transfer-encoding") or "").lower()
    if "chunked" in te:
        while True:
            size_line = conn.read_line()
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while conn.read_line() not in (b"\r\n", b"\n"):
                    pass
                break
            conn.read_exact(size)
            conn.read_line()
    else:
        cl = req.header("content-length")
        if cl:
            conn.read_exact(int(cl))
    req.body_wire = bytes(conn.raw[start:])


def status_text(code):
    texts = {200: "OK", 403: "Forbidden", 404: "Not Found", 407: "Proxy Authentication Required",
             500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
             504: "Gateway Timeout"}
    return texts.get(code, "Status")


def respond(conn, code, body=b"", extra=b"", content_type=b"text/plain", head_only=False):
    head = b"HTTP/1.1 %d %s\r\n" % (code, status_text(code).encode())
    head += b"Content-Type: " + content_type + b"\r\n" + extra
    head += b"Content-Length: %d\r\n\r\n" % len(body)
    conn.send(head if head_only else head + body)


AUTH_FIELD = b'Proxy-Authenticate: Basic realm="proxy_script"\r\n'
LOOPBACK = ("127.0.0.1", "localhost", "::1")


def split_authority(authority):
    """host (brackets removed, lower case) and port of "host:port" or "[v6]:port"."""
    if authority.startswith("["):
        host, _, rest = authority[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = authority.rpartition(":")
        if not host:
            host, port = port, ""
    try:
        port = int(port)
    except ValueError:
        port = None
    return host.lower(), port


def status_of(host):
    """NNN for "status-NNN.invalid", else None."""
    if host.startswith("status-") and host.endswith(".invalid"):
        try:
            code = int(host[len("status-"):-len(".invalid")])
        except ValueError:
            return None
        if 100 <= code <= 999:
            return code
    return None


def open_loopback(host, port):
    if host == "localhost":
        addrs = [("::1", socket.AF_INET6), ("127.0.0.1", socket.AF_INET)]
    elif host == "::1":
        addrs = [("::1", socket.AF_INET6)]
    else:
        addrs = [("127.0.0.1", socket.AF_INET)]
    for addr, family in addrs:
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect((addr, port))
            s.settimeout(None)
            return s
        except OSError:
            s.close()
    return None


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def pump_one_thread(a, b):
    """Both directions on this thread: a TLS socket must not be read and written at once."""
    try:
        while True:
            ready = [a] if a.pending() else select.select([a, b], [], [])[0]
            for src in ready:
                data = src.recv(65536)
                if not data:
                    return
                (b if src is a else a).sendall(data)
    except (OSError, ssl.SSLError):
        pass


def tunnel(conn, upstream):
    if conn.buf:
        upstream.sendall(conn.buf)
        conn.buf = b""
    if isinstance(conn.sock, ssl.SSLSocket):
        pump_one_thread(conn.sock, upstream)
        upstream.close()
        return
    t = threading.Thread(target=pump, args=(upstream, conn.sock), daemon=True)
    t.start()
    pump(conn.sock, upstream)
    t.join()
    upstream.close()


def common_misbehaviour(conn, host):
    """Behaviours shared by CONNECT and absolute-form; True when one was handled (the
    connection is then finished)."""
    if host == "garbage.invalid":
        conn.send(b"\x16\x03\x01 garbage, not an HTTP response\x00\xff\r\n\r\n")
        conn.wait_for_close()
        return True
    if host == "close.invalid":
        return True
    if host == "stall.invalid":
        conn.wait_for_close()
        return True
    return False


def do_connect(conn, req):
    with _last_lock:
        _last["connect"] = req.head_bytes
        _last["request"] = req.head_bytes
    host, port = split_authority(req.target)
    if common_misbehaviour(conn, host):
        return False
    code = status_of(host)
    if host == "auth-required.invalid":
        conn.send(b"HTTP/1.1 407 Proxy Authentication Required\r\n" + AUTH_FIELD +
                  b"Content-Length: 0\r\n\r\n")
        conn.wait_for_close()
    elif code is not None:
        conn.send(b"HTTP/1.1 %d %s\r\nContent-Length: 0\r\n\r\n" %
                  (code, status_text(code).encode()))
        conn.wait_for_close()
    elif host == "extra-bytes.invalid":
        conn.send(b"HTTP/1.1 200 OK\r\n\r\nxy")
        conn.wait_for_close()
    elif host == "truncated.invalid":
        conn.send(b"HTTP/1.1 200 Conn")
    elif host == "big-head.invalid":
        fill = b"".join(b"X-Fill-%05d: %s\r\n" % (i, b"f" * 80) for i in range(800))
        conn.send(b"HTTP/1.1 200 OK\r\n" + fill[:70000])
        conn.wait_for_close()
    elif host in ("tls-close.invalid", "tls-garbage.invalid", "tls-stall.invalid"):
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if host == "tls-stall.invalid":
            conn.wait_for_close()
            return False
        try:
            if not conn.buf:
                conn.fill()
        except (Closed, OSError):
            return False
        if host == "tls-garbage.invalid":
            conn.send(b"this is not a TLS record, only plain text from the proxy script\n")
            conn.wait_for_close()
    elif host in LOOPBACK and port:
        upstream = open_loopback(host, port)
        if upstream is None:
            respond(conn, 502, b"proxy_script: cannot connect\n")
            return True
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tunnel(conn, upstream)
    else:
        respond(conn, 403, b"proxy_script: only loopback targets\n")
        return True
    return False


def forward(conn, req, host, port, target):
    upstream = open_loopback(host, port)
    if upstream is None:
        respond(conn, 502, b"proxy_script: cannot connect\n", extra=b"Connection: close\r\n")
        return False
    dropped = ("proxy-authorization", "proxy-connection", "connection", "keep-alive")
    head = b"%s %s %s\r\n" % (req.method.encode("latin-1"), target.encode("latin-1"),
                              req.version.encode("latin-1"))
    for line, (name, _) in zip(req.lines, req.headers):
        if name not in dropped:
            head += line
    head += b"Connection: close\r\n\r\n"
    try:
        upstream.sendall(head + req.body_wire)
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            conn.send(data)
    except OSError:
        pass
    finally:
        upstream.close()
    return False


def do_absolute(conn, req):
    with _last_lock:
        _last["request"] = req.head_bytes
    parts = urllib.parse.urlsplit(req.target)
    host = (parts.hostname or "").lower()
    try:
        port = parts.port or 80
    except ValueError:
        port = None
    if parts.path.startswith("/_echo") or host == "echo.invalid":
        respond(conn, 200, req.head_bytes + req.body_wire,
                content_type=b"application/octet-stream", head_only=req.method == "HEAD")
        return True
    if common_misbehaviour(conn, host):
        return False
    code = status_of(host)
    if host == "auth-required.invalid":
        respond(conn, 407, b"proxy_script: authentication required\n", extra=AUTH_FIELD,
                head_only=req.method == "HEAD")
        return True
    if code is not None:
        respond(conn, code, b"status %d\n" % code, head_only=req.method == "HEAD")
        return True
    if host in LOOPBACK and port:
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        return forward(conn, req, host, port, target)
    respond(conn, 502, b"proxy_script: no route to " + host.encode("latin-1") + b"\n")
    return True


def do_origin(conn, req):
    path = urllib.parse.urlsplit(req.target).path
    with _last_lock:
        last = dict(_last)
    if path == "/last-connect":
        respond(conn, 200, last["connect"], content_type=b"application/octet-stream")
    elif path == "/last-request":
        respond(conn, 200, last["request"], content_type=b"application/octet-stream")
    else:
        respond(conn, 404, b"not found\n")
    return False


TLS_CONTEXT = None


def serve(sock):
    if TLS_CONTEXT is not None:
        try:
            sock = TLS_CONTEXT.wrap_socket(sock, server_side=True)
        except (OSError, ssl.SSLError):
            sock.close()
            return
    conn = Conn(sock)
    try:
        while True:
            req = read_request(conn)
            if req.method == "CONNECT":
                keep = do_connect(conn, req)
            elif req.target.lower().startswith("http://") or \
                    req.target.lower().startswith("https://"):
                keep = do_absolute(conn, req)
            else:
                keep = do_origin(conn, req)
            if not keep:
                break
    except (Closed, OSError, ValueError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    global TLS_CONTEXT
    ap = peer_common.arguments("scripted HTTP proxy for tests (loopback only)")
    ap.add_argument("--tls-cert", help="speak TLS to clients with this certificate (PEM)")
    ap.add_argument("--tls-key", help="the certificate's key (PEM)")
    args = ap.parse_args()
    if args.tls_cert:
        TLS_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        TLS_CONTEXT.load_cert_chain(args.tls_cert, args.tls_key)
    port, listeners = peer_common.listen_loopback(args.port)
    for s in listeners:
        peer_common.accept_forever(s, serve, nodelay=True)
    peer_common.run_until_stopped([port], args.ignore_stdin)


if __name__ == "__main__":
    main()
