"""What the scripted peers share: loopback listeners, accept loops, their command line and the
way they stop. Standard library only; the peers import it from their own folder."""

import argparse
import os
import signal
import socket
import sys
import threading
import time


def listen(family, addr, port, backlog=128):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((addr, port))
    s.listen(backlog)
    return s


def listen_loopback(port, ipv6=True):
    """A listener on 127.0.0.1 and, when the machine has it and ipv6 is set, one on ::1 at the
    same port. Returns (port, listeners)."""
    v4 = listen(socket.AF_INET, "127.0.0.1", port)
    chosen = v4.getsockname()[1]
    listeners = [v4]
    if ipv6:
        try:
            listeners.append(listen(socket.AF_INET6, "::1", chosen))
        except OSError:
            pass
    return chosen, listeners


def accept_forever(listener, handle, nodelay=False):
    """Serves each connection of listener on its own thread with handle(sock), on a thread of its
    own. A failed accept (the client gave up while queued) is skipped; a closed listener ends it."""
    def loop():
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                if listener.fileno() < 0:
                    return
                continue
            if nodelay:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=handle, args=(sock,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def arguments(description):
    """The options every peer takes; callers may add their own before parse_args()."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ignore-stdin", action="store_true",
                    help="keep running when stdin closes (stop with SIGTERM)")
    return ap


def run_until_stopped(ports, ignore_stdin):
    """Prints the ports on one line (the start scripts wait for it), then runs until SIGTERM or
    SIGINT, or until stdin reaches its end unless ignore_stdin."""
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    sys.stdout.write(" ".join("%d" % p for p in ports) + "\n")
    sys.stdout.flush()
    if ignore_stdin:
        while True:
            time.sleep(3600)
    while sys.stdin.buffer.read(65536):
        pass
    os._exit(0)
