#!/usr/bin/env python3
"""A web site of the test internet: HTTP, or HTTPS with --cert and --key, on
one port of one or more addresses, writing the address of every client to
its log, so that a test can tell whether a page came through the VPS.

    internet_site.py --name NAME --listen ADDR [--listen ADDR...] --port PORT \
        --log FILE [--cert server.pem --key server.key] [--udp]

  GET /            a small page that names the site ("quorvane test site NAME")
  GET /bytes/N     N bytes (zeros), sent as fast as the connection takes them

Every request adds a line "CLIENT tcp PATH" to the log, written before the
answer. With --udp the site also listens for datagrams on the same port (as
a QUIC server would) and logs "CLIENT udp -" for each, answering nothing: a
datagram that arrives is all a test needs to know. It prints "ready" on
standard output once every socket listens. Standard library only.
"""

import argparse
import http.server
import socket
import socketserver
import ssl
import sys
import threading

CHUNK = b"\0" * (1 << 20)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--name", required=True)
    p.add_argument("--listen", action="append", required=True, help="IPv4 or IPv6 address")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--udp", action="store_true")
    return p.parse_args()


def main():
    args = parse_args()
    log = open(args.log, "a", buffering=1)
    lock = threading.Lock()
    page = ("<!doctype html><title>%s</title><p>quorvane test site %s</p>\n" % (args.name, args.name)).encode()

    def note(client, kind, path):
        with lock:
            log.write("%s %s %s\n" % (client, kind, path))

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            note(self.client_address[0], "tcp", self.path)
            if self.path == "/":
                self.answer(200, "text/html", len(page), [page])
            elif self.path.startswith("/bytes/") and self.path[7:].isdigit():
                n = int(self.path[7:])
                self.answer(200, "application/octet-stream", n, self.zeros(n))
            else:
                self.answer(404, "text/plain", 0, [])

        @staticmethod
        def zeros(n):
            view = memoryview(CHUNK)
            while n > 0:
                yield view[:min(n, len(CHUNK))]
                n -= len(CHUNK)

        def answer(self, status, kind, length, parts):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(length))
            self.end_headers()
            try:
                for part in parts:
                    self.wfile.write(part)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True

        def log_message(self, fmt, *a):
            pass

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    servers = []
    for addr in args.listen:
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET

        class Server(http.server.ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

            def server_bind(self):
                # Without the look-up of its own name that HTTPServer makes:
                # that question would reach the machine's nameserver.
                socketserver.TCPServer.server_bind(self)
                self.server_name, self.server_port = self.server_address[:2]

            def handle_error(self, request, client_address):
                # Clients that go away mid-answer (a cancelled download, a
                # refused handshake) are part of what the tests do.
                pass

        server = Server((addr, args.port), Handler)
        if ctx:
            # The handshake runs in the request's own thread.
            server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        servers.append(server)
        if args.udp:
            u = socket.socket(family, socket.SOCK_DGRAM)
            u.bind((addr, args.port))

            def datagrams(u=u):
                while True:
                    _, peer = u.recvfrom(65536)
                    note(peer[0], "udp", "-")
            threading.Thread(target=datagrams, daemon=True).start()
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
