#!/usr/bin/env python3
"""An HTTP proxy that opens CONNECT tunnels only after a delay, as a proxy
whose exit first has to build a Tor circuit does.

    slow_tunnel_proxy.py --listen 127.0.0.1 --port 1080 --delay 15.5

It prints "ready" on standard output once it listens, and every CONNECT
target on standard error. Standard library only.
"""

import argparse
import socket
import sys
import threading
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", default="127.0.0.1", help="IPv4 or IPv6 address to listen on")
    p.add_argument("--port", type=int, default=1080)
    p.add_argument("--delay", type=float, required=True,
                   help="seconds between a CONNECT request and the proxy's answer")
    return p.parse_args()


def pump(src, dst):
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


def serve(conn, delay):
    with conn:
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        request = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(request) != 3 or request[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        sys.stderr.write("CONNECT %s\n" % request[1])
        sys.stderr.flush()
        host, _, port = request[1].rpartition(":")
        time.sleep(delay)
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)))
        except (OSError, ValueError):
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
            back.start()
            pump(conn, upstream)
            back.join()


def main():
    args = parse_args()
    family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.listen, args.port))
    listener.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args.delay), daemon=True).start()


if __name__ == "__main__":
    main()
