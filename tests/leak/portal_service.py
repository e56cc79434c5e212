#!/usr/bin/env python3
"""A public network's sign-in page, run by the leak lab in its ISP
namespace (see portal.py):

  - the network's nameserver on 192.0.2.53 (the machine's own, as its
    resolver file names it): the sign-in check's name, network-test.debian.org,
    and the portal's, portal.qvlab.test; every other name does not exist;
  - the check's own server on 192.0.2.80, which answers /nm with
    "NetworkManager is online" once the machine may pass;
  - the portal on 192.0.2.81, to which the ISP's table sends every HTTP
    request of the machine until the sign-in: a redirect to its sign-in
    page, the page itself, and the sign-in (a POST to /login), which
    removes the ISP's table and lets the machine through.

Every request is written to standard error with the time, for the bench and
the failure messages. Prints "ready" once it serves.
"""

import http.server
import socket
import struct
import subprocess
import sys
import threading
import time

NAMESERVER, CHECK, PORTAL = "192.0.2.53", "192.0.2.80", "192.0.2.81"
PORTAL_NAME = "portal.qvlab.test"
PAGE = "http://%s/login" % PORTAL_NAME
NAMES = {b"network-test.debian.org": CHECK, PORTAL_NAME.encode(): PORTAL}


def say(text):
    sys.stderr.write("%.3f %s\n" % (time.monotonic(), text))
    sys.stderr.flush()


def dns_answer(query):
    if len(query) < 17:
        return None
    qid, flags, qd = struct.unpack("!HHH", query[:6])
    if qd != 1:
        return None
    labels, at = [], 12
    while at < len(query) and query[at]:
        n = query[at]
        labels.append(query[at + 1:at + 1 + n])
        at += 1 + n
    question = query[12:at + 5]
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    name = b".".join(labels).lower()
    addr = NAMES.get(name)
    rcode = 0 if addr else 3
    answers = b""
    if addr and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
    say("dns %s type %d" % (name.decode(errors="replace"), qtype))
    header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
    return header + question + answers


def serve_dns(s):
    while True:
        data, peer = s.recvfrom(512)
        reply = dns_answer(data)
        if reply:
            s.sendto(reply, peer)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        here = self.server.server_address[0]
        say("http GET %s %s%s" % (here, self.headers.get("Host", ""), self.path))
        if here == CHECK and self.path == "/nm":
            self.send(200, b"NetworkManager is online\n")
        elif here == PORTAL and self.path.startswith("/login"):
            self.send(200, "<html><form method=post>Телефон <input name=phone></form></html>".encode())
        else:
            self.send(302, headers=[("Location", PAGE + "?from=" + self.headers.get("Host", ""))])

    def do_POST(self):
        here = self.server.server_address[0]
        length = int(self.headers.get("Content-Length", "0") or 0)
        self.rfile.read(length)
        say("http POST %s %s" % (here, self.path))
        if here == PORTAL and self.path.split("?")[0] == "/login":
            subprocess.run([sys.argv[1], "delete", "table", "inet", "qvportal"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            say("signed in")
            self.send(200, "Вы вошли".encode())
        else:
            self.send(302, headers=[("Location", PAGE)])


def main():
    servers = [http.server.ThreadingHTTPServer((addr, 80), Handler) for addr in (CHECK, PORTAL)]
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind((NAMESERVER, 53))
    threading.Thread(target=serve_dns, args=(dns,), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
