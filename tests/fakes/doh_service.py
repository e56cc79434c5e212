#!/usr/bin/env python3
"""A stand-in for the public DNS-over-HTTPS resolver at 1.1.1.1 that the
router asks through the proxy: an HTTPS server answering RFC 8484 queries
(GET with ?dns= or POST of application/dns-message) from a fixed table.

    doh_service.py --listen 1.1.1.1 --port 443 --cert server.pem --key server.key \
        --name check.example=198.51.100.80 [--name NAME=IPV4 ...]

A name in the table gets its IPv4 address for A and an empty answer for
every other type; any other name is answered NXDOMAIN. It prints "ready" on
standard output once it listens, and "query NAME TYPE" on standard error
for every question, so that a test can tell that a look-up went this way.
Standard library only, so that it runs wherever python3 does.
"""

import argparse
import base64
import http.server
import socket
import ssl
import struct
import sys


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--name", action="append", default=[], metavar="NAME=IPV4")
    return p.parse_args()


def question(msg):
    """The query's id, its question section and the name and type asked."""
    qid, flags, qd = struct.unpack("!HHH", msg[:6])
    at, labels = 12, []
    while msg[at]:
        n = msg[at]
        labels.append(msg[at + 1:at + 1 + n].decode("ascii", "replace").lower())
        at += 1 + n
    at += 1
    qtype, qclass = struct.unpack("!HH", msg[at:at + 4])
    return qid, flags, msg[12:at + 4], ".".join(labels), qtype


def answer(msg, table, log):
    qid, flags, section, name, qtype = question(msg)
    log.write("query %s %s\n" % (name, {1: "A", 28: "AAAA"}.get(qtype, str(qtype))))
    log.flush()
    known = name in table
    rcode = 0 if known else 3
    # A response, recursion desired as asked, recursion available.
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode
    records = b""
    count = 0
    if known and qtype == 1:
        # A second to live: a test that changes the table is answered anew
        # a second later (the router keeps an answer without a time to live
        # for good).
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 1, 4) + socket.inet_aton(table[name])
        count = 1
    return struct.pack("!HHHHHH", qid, reply_flags, 1, count, 0, 0) + section + records


def main():
    args = parse_args()
    table = {}
    for entry in args.name:
        name, _, addr = entry.partition("=")
        table[name.lower().rstrip(".")] = addr

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, body):
            if body is None:
                self.send_response(400)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            query = self.path.partition("?")[2]
            params = dict(p.partition("=")[::2] for p in query.split("&") if p)
            raw = params.get("dns")
            if raw is None:
                return self.reply(None)
            raw += "=" * (-len(raw) % 4)
            self.reply(answer(base64.urlsafe_b64decode(raw), table, sys.stderr))

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.reply(answer(self.rfile.read(length), table, sys.stderr))

    family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET

    class Server(http.server.ThreadingHTTPServer):
        address_family = family
        daemon_threads = True

    server = Server((args.listen, args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
