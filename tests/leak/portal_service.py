#!/usr/bin/env python3
"""A public network's sign-in page, the servers of it (see portal.py and the
road's SignInPortal):

  --check ADDR     the sign-in check's own server: /nm answers
                   "NetworkManager is online", as Debian's does;
  --portal ADDR    the network's portal, to which the network sends every
                   HTTP request of the machine until the sign-in: a redirect
                   to its sign-in page (PAGE?from=HOST), the page itself, and
                   the sign-in (a POST to /login), which runs SIGNED_IN (the
                   network's table taken away) and lets the machine through;
  --dns ADDR       a nameserver for the names of --name NAME=ADDR (every
                   other name does not exist), where no resolver of the lab
                   knows them.

Every request is written to standard error with the time, for the bench and
the failure messages. Prints "ready" once it serves.
"""

import argparse
import http.server
import socket
import struct
import subprocess
import sys
import threading
import time

PAGE = "http://portal.qvlab.test/login"


def say(text):
    sys.stderr.write("%.3f %s\n" % (time.monotonic(), text))
    sys.stderr.flush()


def dns_answer(query, names):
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
    name = b".".join(labels).lower().decode(errors="replace")
    addr = names.get(name)
    answers = b""
    if addr and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
    say("dns %s type %d" % (name, qtype))
    header = struct.pack("!HHHHHH", qid, 0x8180 | (0 if addr else 3), 1, 1 if answers else 0, 0, 0)
    return header + question + answers


def serve_dns(s, names):
    while True:
        data, peer = s.recvfrom(512)
        reply = dns_answer(data, names)
        if reply:
            s.sendto(reply, peer)


class Check(http.server.BaseHTTPRequestHandler):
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
        say("http GET check %s%s" % (self.headers.get("Host", ""), self.path))
        if self.path == "/nm":
            self.send(200, b"NetworkManager is online\n")
        else:
            self.send(404)


class Portal(Check):
    signed_in = None

    def do_GET(self):
        say("http GET portal %s%s" % (self.headers.get("Host", ""), self.path))
        if self.path.startswith("/login"):
            self.send(200, "<html><form method=post>Телефон <input name=phone></form></html>".encode())
        else:
            self.send(302, headers=[("Location", PAGE + "?from=" + self.headers.get("Host", ""))])

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        self.rfile.read(length)
        say("http POST portal %s" % self.path)
        if self.path.split("?")[0] == "/login":
            subprocess.run(self.signed_in, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            say("signed in")
            self.send(200, "Вы вошли".encode())
        else:
            self.send(302, headers=[("Location", PAGE)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check")
    ap.add_argument("--portal")
    ap.add_argument("--signed-in", default="true", help="the command a sign-in runs")
    ap.add_argument("--dns")
    ap.add_argument("--name", action="append", default=[])
    a = ap.parse_args()
    Portal.signed_in = a.signed_in
    servers = []
    if a.check:
        servers.append(http.server.ThreadingHTTPServer((a.check, 80), Check))
    if a.portal:
        servers.append(http.server.ThreadingHTTPServer((a.portal, 80), Portal))
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    if a.dns:
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind((a.dns, 53))
        names = dict(n.split("=", 1) for n in a.name)
        threading.Thread(target=serve_dns, args=(dns, names), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
