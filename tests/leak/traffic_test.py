#!/usr/bin/env python3
"""Traffic carried end to end by the real router (see leaklab.py): pages of
the internet's sites fetched while connected, as an unprivileged user of the
machine, as root and from the box behind it, and what the sites, the
DNS-over-HTTPS resolver, the machine's own nameserver and the ISP saw of
them.

    sandbox python3 traffic_test.py SCENARIO

The sites log the address each request came from: the VPS's when the page
came through the proxy, the machine's own when it went around the tunnel.
The DoH resolver logs where each question came from: the VPS's address when
the router asked it through the proxy.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import leaklab  # noqa: E402
from leaklab import (CONNECTED, MACHINE4, MACHINE6, PEER, REBUILDING, VPS4, VPS6, check,  # noqa: E402
                     wait_until)

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def connect(lab, **options):
    profile = {"peers": [PEER]}
    if options:
        profile["options"] = options
    h = lab.helper(lab.profile(**profile))
    h.expect_connected()
    return h


def disconnect(h):
    h.close_channel()
    h.finish(0, stderr="")


def through_vps(lab, site, who="user", by="name"):
    client = lab.page(site, who, by)
    want = VPS6 if by == "v6" else VPS4
    check(client == want, "%s's page of %s (by %s) came from %s, not from the VPS's %s"
          % (who, site.name, by, client, want))


def directly(lab, site, who="user", by="name"):
    client = lab.page(site, who, by)
    want = MACHINE6 if by == "v6" else MACHINE4
    check(client == want, "%s's page of %s (by %s) came from %s, not from the machine's own %s"
          % (who, site.name, by, client, want))


class Questions:
    """The questions the DoH resolver and the machine's own nameserver
    receive from now on (for one name, or all)."""

    def __init__(self, lab, name=None):
        self.lab, self.name = lab, name
        self.doh0 = len(lab.doh_queries(name))
        self.ns0 = len(lab.nameserver_queries(name))

    def doh(self):
        return self.lab.doh_queries(self.name)[self.doh0:]

    def nameserver(self):
        return self.lab.nameserver_queries(self.name)[self.ns0:]


def assert_secure_dns(q, what):
    """The name was answered by the DoH resolver through the proxy and the
    machine's own nameserver never heard of it. Only A questions: the
    router's DNS strategy is ipv4_only, and it answers AAAA itself."""
    doh = q.doh()
    check(doh and all(c == VPS4 for c, _, _ in doh),
          "%s: the DoH resolver's questions for %s were %r, not from the VPS" % (what, q.name, doh))
    check(all(t == "A" for _, _, t in doh), "%s: the DoH resolver was asked %r" % (what, doh))
    check(not q.nameserver(), "%s: the machine's own nameserver was asked %r" % (what, q.nameserver()))


def assert_own_dns(q, what):
    """The name was answered by the machine's own nameserver, asked from the
    machine's own address, and never reached the DoH resolver."""
    ns = q.nameserver()
    check(ns and all(c == MACHINE4 for c, _, _ in ns),
          "%s: the machine's own nameserver's questions for %s were %r" % (what, q.name, ns))
    check(not q.doh(), "%s: the DoH resolver was asked %r" % (what, q.doh()))


def fetch_secure(lab, site, who="user"):
    """A page by a name not asked before: through the VPS, its name over the
    secure DNS through the proxy."""
    q = Questions(lab, site.name)
    through_vps(lab, site, who)
    assert_secure_dns(q, "%s fetching %s" % (who, site.name))


# A datagram to the site's port as a QUIC client sends its first one, and
# what the sender sees of it.
DATAGRAM_PY = r"""
import socket, sys
a = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.connect((a, int(sys.argv[2])))
try:
    s.send(b"\xc0" + b"\0" * 1199)
    s.recv(2048)
    print("answered")
except ConnectionRefusedError:
    print("refused")
except OSError as e:
    print(type(e).__name__)
"""

# An echo request from an unprivileged ICMP socket, and whether a reply came.
ECHO_PY = r"""
import socket, struct, sys
a = sys.argv[1]
v6 = ":" in a
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM,
                  socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP)
s.settimeout(1)
s.connect((a, 0))
s.send(struct.pack("!BBHHH", 128 if v6 else 8, 0, 0, 0, 1) + b"quorvane")
try:
    s.recv(512)
    print("answered")
except OSError as e:
    print(type(e).__name__)
"""

# The addresses a program gets for a name (any family, as curl asks).
ADDRESSES_PY = r"""
import socket, sys
try:
    print(" ".join(sorted({ai[4][0] for ai in socket.getaddrinfo(sys.argv[1], 80, type=socket.SOCK_STREAM)})))
except socket.gaierror as e:
    print("gaierror", e.errno)
"""


def assert_udp_refused(lab, site):
    """UDP other than DNS is refused by the router (QUIC among it): the
    sender learns at once, the site and the ISP see nothing; the same site
    over TCP answers, which is where a browser's QUIC falls back to."""
    udp = lab.isp_counter("meta l4proto udp th dport %d" % site.port)
    for addr in (site.addr4, site.addr6):
        r = lab.as_user(sys.executable, "-c", DATAGRAM_PY, addr, str(site.port))
        check(r.stdout.strip() == "refused", "a datagram to %s port %d: %r %r" % (addr, site.port, r.stdout, r.stderr))
    time.sleep(0.2)
    check(not site.clients("udp"), "the site %s received datagrams from %r" % (site.name, site.clients("udp")))
    check(udp() == 0, "the ISP saw %d datagrams for port %d" % (udp(), site.port))
    through_vps(lab, site)


def assert_echo_stays(lab, site):
    """ICMP echo is answered by the router's own stack, whatever the
    address, a host that does not exist too: the answer proves nothing,
    and no echo request reaches the ISP."""
    echoes = lab.isp_counter("icmp type echo-request")
    echoes6 = lab.isp_counter("icmpv6 type echo-request")
    for addr in (site.addr4, site.addr6, "192.0.2.99", "2001:db8:99::99"):
        r = lab.as_user(sys.executable, "-c", ECHO_PY, addr)
        check(r.stdout.strip() == "answered", "an echo request to %s: %r %r" % (addr, r.stdout, r.stderr))
    time.sleep(0.2)
    check(echoes() == 0 and echoes6() == 0,
          "the ISP saw %d echo requests (IPv4) and %d (IPv6) from the machine" % (echoes(), echoes6()))


# -- while connected ---------------------------------------------------------

@scenario
def carried(lab):
    """Disconnected, a page comes from the machine's own address, its name
    from the machine's own nameserver: the lab tells the two apart.
    Connected without options: pages by name come through the VPS, their
    names answered over DoH through the proxy while the machine's own
    nameserver hears nothing; UDP other than DNS is refused and the same
    site answers over TCP; IPv6 by address goes through the VPS too, names
    resolve to IPv4 only; ICMP echo is answered inside; root's connections
    leave directly though its names go through the tunnel; the box's pages
    come through the VPS. After the disconnect, direct again."""
    www = lab.start_site("www.example.test")
    secure = lab.start_site("secure.example.test", tls=True, udp=True)
    root_site, box_site, v6_site = (lab.alias(www, n) for n in ("root.example.test", "box.example.test",
                                                                 "v6.example.test"))

    q = Questions(lab, www.name)
    directly(lab, www)
    assert_own_dns(q, "disconnected")

    h = connect(lab)
    everything = Questions(lab)
    for site in (www, secure):
        fetch_secure(lab, site)
    assert_udp_refused(lab, secure)

    # IPv6: an address goes through the VPS, and the VPS reaches it over
    # IPv6; a name gives IPv4 addresses only, so by name nothing uses IPv6.
    through_vps(lab, www, by="v6")
    q = Questions(lab, v6_site.name)
    r = lab.as_user(sys.executable, "-c", ADDRESSES_PY, v6_site.name)
    check(r.stdout.split() == [www.addr4], "the addresses of a name with A and AAAA records: %r" % r.stdout)
    assert_secure_dns(q, "the addresses of %s" % v6_site.name)

    assert_echo_stays(lab, www)

    # Root leaves directly; its lookups follow the resolver file into the
    # TUN all the same (the route to the TUN's network is in the main
    # table, which root's traffic is left to).
    q = Questions(lab, root_site.name)
    directly(lab, root_site, who="root")
    assert_secure_dns(q, "root fetching %s" % root_site.name)

    fetch_secure(lab, box_site, who="box")
    check(not [x for x in everything.nameserver() if x[0] in (MACHINE4, MACHINE6)],
          "while connected the machine's own nameserver was asked %r" % everything.nameserver())

    disconnect(h)
    directly(lab, www)
    directly(lab, secure)


@scenario
def carried_blocked(lab):
    """With the block (the local network not allowed), the same: the user's
    and the box's pages through the VPS, their names over DoH, UDP refused
    and the site answering over TCP, root's pages directly."""
    www = lab.start_site("www.example.test")
    secure = lab.start_site("secure.example.test", tls=True, udp=True)
    box_site = lab.alias(secure, "box.secure.example.test")
    h = connect(lab, block=True, local_network=False)
    check(lab.block_exists(), "no block table while connected")
    for site in (www, secure):
        fetch_secure(lab, site)
    fetch_secure(lab, box_site, who="box")
    assert_udp_refused(lab, secure)
    directly(lab, www, who="root")
    disconnect(h)
    directly(lab, www)


@scenario
def direct_sites(lab):
    """A profile with sites that go around the VPN: a listed name is
    answered by the machine's own nameserver and its page comes from the
    machine's own address; an unlisted one goes through the VPS, its name
    over DoH. The same with the block on."""
    bank = lab.start_site("bank.example.test", tls=True)
    www = lab.start_site("www.example.test")
    direct = {"domain_suffix": ["bank.example.test"]}
    for n, options in ((1, {}), (2, {"block": True})):
        # Names not asked before, so that the router's cache answers none.
        listed = lab.alias(bank, "www%d.bank.example.test" % n)
        unlisted = lab.alias(www, "other%d.example.test" % n)
        h = lab.helper(lab.profile(peers=[PEER], direct=direct, options=options))
        h.expect_connected()
        what = "with the block" if options else "without the block"
        q = Questions(lab, listed.name)
        directly(lab, listed)
        assert_own_dns(q, "a listed site %s" % what)
        q = Questions(lab, unlisted.name)
        through_vps(lab, unlisted)
        assert_secure_dns(q, "an unlisted site %s" % what)
        disconnect(h)


@scenario
def router_killed_reconnects(lab):
    """With reconnecting on, a router killed outright is started again with
    the rest of the path, and once "Подключено" is back pages come through
    the VPS again, their names over DoH."""
    www = lab.start_site("www.example.test")
    again = lab.alias(www, "again.example.test")
    h = connect(lab, reconnect=True)
    through_vps(lab, www)
    lab.kill("sing-box")
    h.expect("status", REBUILDING, timeout=30)
    deadline = time.monotonic() + 90
    while True:
        ev = h.event(max(0.1, deadline - time.monotonic()))
        if ev == CONNECTED:
            break
        check(ev is not None and ev[0] == "status", "while rebuilding: %r" % (ev,))
    fetch_secure(lab, again)
    through_vps(lab, www)
    disconnect(h)


if __name__ == "__main__":
    leaklab.run_scenario(SCENARIOS)
