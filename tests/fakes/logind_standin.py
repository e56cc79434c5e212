#!/usr/bin/env python3
"""A stand-in for logind's sleep signal, for tests only.

    logind_standin.py [BUS_SOCKET]

Connects to the system bus (default /run/dbus/system_bus_socket, the test's
own bus), takes the name org.freedesktop.login1 and prints "ready". Then,
for each line on standard input, "sleep" or "resume", it sends the signal
org.freedesktop.login1.Manager.PrepareForSleep from /org/freedesktop/login1
with true or false, as logind does before a suspend and after the resume,
and prints "sent". Speaks the bus protocol itself (standard library only).
"""

import os
import socket
import struct
import sys


class Writer:
    def __init__(self):
        self.b = bytearray()

    def pad(self, n):
        self.b += b"\0" * (-len(self.b) % n)

    def byte(self, v):
        self.b.append(v)

    def uint(self, v):
        self.pad(4)
        self.b += struct.pack("<I", v)

    def string(self, v):
        e = v.encode()
        self.uint(len(e))
        self.b += e + b"\0"

    def signature(self, v):
        e = v.encode()
        self.byte(len(e))
        self.b += e + b"\0"


def message(kind, serial, fields, sig="", body=b""):
    """One little-endian message; fields: (code, type, value)."""
    w = Writer()
    w.b += b"l"
    w.byte(kind)
    w.byte(0)
    w.byte(1)
    w.uint(len(body))
    w.uint(serial)
    w.uint(0)
    at = len(w.b) - 4
    w.pad(8)
    start = len(w.b)
    if sig:
        fields = fields + [(8, "g", sig)]
    for code, typ, value in fields:
        w.pad(8)
        w.byte(code)
        w.signature(typ)
        (w.signature if typ == "g" else w.string)(value)
    struct.pack_into("<I", w.b, at, len(w.b) - start)
    w.pad(8)
    return bytes(w.b) + body


def bus_call(serial, member, sig="", body=b""):
    return message(1, serial, [(1, "o", "/org/freedesktop/DBus"), (2, "s", "org.freedesktop.DBus"),
                               (3, "s", member), (6, "s", "org.freedesktop.DBus")], sig, body)


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def need(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the bus closed the connection")
            self.buf += data

    def next(self):
        """Returns (type, reply serial or None, body) of the next message."""
        self.need(16)
        kind = self.buf[1]
        body_len, _, fields_len = struct.unpack_from("<III", self.buf, 4)
        head = 16 + fields_len + (-(16 + fields_len) % 8)
        self.need(head + body_len)
        reply = None
        i = 16
        while i < 16 + fields_len:
            i += -i % 8
            code = self.buf[i]
            slen = self.buf[i + 1]
            typ = self.buf[i + 2:i + 2 + slen].decode()
            i += 3 + slen
            if typ == "u":
                i += -i % 4
                value = struct.unpack_from("<I", self.buf, i)[0]
                i += 4
                if code == 5:
                    reply = value
            elif typ in ("s", "o"):
                i += -i % 4
                n = struct.unpack_from("<I", self.buf, i)[0]
                i += 4 + n + 1
            elif typ == "g":
                i += 1 + self.buf[i] + 1
            else:
                raise ValueError("unexpected header field type %r" % typ)
        body = self.buf[head:head + body_len]
        self.buf = self.buf[head + body_len:]
        return kind, reply, body

    def reply_to(self, serial):
        while True:
            kind, reply, body = self.next()
            if reply == serial:
                if kind != 2:
                    raise RuntimeError("the bus refused call %d: %r" % (serial, body))
                return body


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/run/dbus/system_bus_socket"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
    line = b""
    while not line.endswith(b"\r\n"):
        line += sock.recv(1)
    if not line.startswith(b"OK "):
        sys.exit("authentication refused: %r" % line)
    sock.sendall(b"BEGIN\r\n")
    reader = Reader(sock)
    sock.sendall(bus_call(1, "Hello"))
    reader.reply_to(1)
    w = Writer()
    w.string("org.freedesktop.login1")
    w.uint(4)  # DBUS_NAME_FLAG_DO_NOT_QUEUE
    sock.sendall(bus_call(2, "RequestName", "su", bytes(w.b)))
    owner = struct.unpack_from("<I", reader.reply_to(2))[0]
    if owner != 1:
        sys.exit("org.freedesktop.login1 not taken (RequestName answered %d)" % owner)
    print("ready", flush=True)
    serial = 3
    for line in sys.stdin:
        going = {"sleep": 1, "resume": 0}.get(line.strip())
        if going is None:
            continue
        body = struct.pack("<I", going)
        sock.sendall(message(4, serial, [(1, "o", "/org/freedesktop/login1"),
                                         (2, "s", "org.freedesktop.login1.Manager"),
                                         (3, "s", "PrepareForSleep")], "b", body))
        serial += 1
        print("sent", flush=True)


if __name__ == "__main__":
    main()
