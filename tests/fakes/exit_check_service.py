#!/usr/bin/env python3
"""A stand-in for the exit-check service that the helper asks through the
user's proxy: an HTTPS server answering GET /api/ip with a JSON object.

    exit_check_service.py --listen ::1 --port 8443 --cert server.pem --key server.key \
        --ip 198.51.100.7|client --is-tor false [--member NAME=JSON ...] \
        [--status 503] [--huge] [--delay SECONDS] [--drop-first N]

It prints "ready" on standard output once it listens, and the path of every
request on standard error, so that a test can wait for it and count attempts.
Standard library only, so that it runs wherever python3 does.
"""

import argparse
import http.server
import json
import socket
import ssl
import sys
import threading
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", default="127.0.0.1", help="IPv4 or IPv6 address to listen on")
    p.add_argument("--port", type=int, default=8443)
    p.add_argument("--cert", required=True, help="PEM server certificate (chain)")
    p.add_argument("--key", required=True, help="PEM private key of the certificate")
    p.add_argument("--ip", default="198.51.100.7",
                   help='value of "IP" in the answer; "client" for the address the request came from')
    p.add_argument("--is-tor", choices=["true", "false"], default="false",
                   help='value of "IsTor" in the answer')
    p.add_argument("--member", action="append", default=[], metavar="NAME=JSON",
                   help="an extra member of the answer; the value is JSON text")
    p.add_argument("--status", type=int, default=200, help="status code of every answer")
    p.add_argument("--huge", action="store_true",
                   help="answer with a JSON object that does not end within 8192 bytes")
    p.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
    p.add_argument("--drop-first", type=int, default=0, metavar="N",
                   help="close the connection of the first N requests without an answer")
    return p.parse_args()


def make_body(args, client):
    answer = {"IP": client if args.ip == "client" else args.ip, "IsTor": args.is_tor == "true"}
    for m in args.member:
        name, sep, value = m.partition("=")
        if not sep:
            sys.exit("exit_check_service: --member needs NAME=JSON, got %r" % m)
        answer[name] = json.loads(value)
    if args.huge:
        # The object is valid JSON as a whole, but its closing brace lies far
        # beyond the first 8192 bytes a reader may look at.
        answer["Padding"] = "x" * 12000
    return json.dumps(answer).encode()


def main():
    args = parse_args()
    make_body(args, "")  # a bad --member ends the service before it listens
    lock = threading.Lock()
    seen = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            sys.stderr.write(self.path + "\n")
            sys.stderr.flush()
            with lock:
                seen[0] += 1
                drop = seen[0] <= args.drop_first
            if drop:
                # The client sees the connection end with no answer at all,
                # a failure of the transport rather than a bad answer.
                self.close_connection = True
                return
            if args.delay > 0:
                time.sleep(args.delay)
            if self.path.split("?", 1)[0] != "/api/ip":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = make_body(args, self.client_address[0])
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def log_message(self, fmt, *a):
            pass

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET
        daemon_threads = True

        def handle_error(self, request, client_address):
            # Clients that drop the connection mid-handshake (a cancelled
            # probe, a closed tunnel) are part of what the tests do.
            pass

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = Server((args.listen, args.port), Handler)
    # The handshake runs on the first read in the request's own thread, so a
    # client that connects and stays silent cannot stall the accept loop.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("ready", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
