"""A leak laboratory around the real quorvane-helper, meant to run inside
tests/sandbox/sandbox, and the internet beyond it. It builds on the
integration laboratory (qvlab.py): the same helper copy, programs directory,
exit-check stand-in, tinyproxy and control-channel client, only placed on a
small network of namespaces:

  box --(qvbox0)-- machine --(qvphy0, the "physical" link)-- isp -- vps
                      |                                       |
               the helper, probes                 counters, the machine's
               of an unprivileged user            own nameserver, the leak
                                                  probes' targets
                                                          |  (qvwan0)
                                                      internet: sites, the
                                                      exit check, DoH at
                                                      1.1.1.1:443

  - machine: the sandbox's own namespace; the helper runs here. Its
    physical link qvphy0 lies on the home network 192.168.77.0/24 and
    fd77:77::/64 whose router, the ISP's 192.168.77.1 and fd77:77::1, is the
    local-network address of the lab. It forwards for the box and
    masquerades the box's traffic as Docker and libvirt do (table inet
    qvlab_nat), so that the box's packets leave with the machine's address,
    into the TUN as much as out of the physical link.
  - box: a container-like namespace behind the machine (10.77.9.0/24,
    fd77:9::/64).
  - isp: counts, with nftables counters in its own namespace, every packet
    it receives from the machine by sender, family and protocol: TCP, UDP,
    ICMP and DNS (ports 53 and 853) to the probes' internet host, the same
    to the local-network address, yggdrasil's peer traffic to the VPS, and
    anything else. The sender is told by what the packet shows at the ISP:
    the box's packets were forwarded once (TTL or hop limit 63, the
    machine's own 64), and the user's sockets bound to the physical address
    or to the physical link have internet hosts of their own. It holds the
    probes' internet hosts on its loopback and plays the machine's own
    nameserver at its local-network address (dnsmasq, no cache, asking the
    internet's resolver), which the machine's resolver file names before
    any session. Its upstream is the internet.
  - vps: the real yggdrasil listening for the machine's node on
    tcp://203.0.113.2:7443, tinyproxy on its overlay address at port 1080.
    It resolves names through the sandbox's own files, which it shares with
    the machine (the hosts file gives the exit-check host), so connect to
    the internet's sites through it by address.
  - internet: beyond the ISP (192.0.2.2 and 2001:db8:2::2 on its link, the
    rest on its loopback): the exit-check stand-in (its answer's "IP" is
    the address it was asked from), the sites that start_site starts
    (198.51.100.128/25, 2001:db8:100:80::/64), their names in its plain
    resolver (dnsmasq at 192.0.2.2, answering from a hosts file and
    nothing else), and a DNS-over-HTTPS resolver in front of that one at
    1.1.1.1:443 (dnsdist) under the build's resolver name, with a
    certificate of a throw-away CA that only this sandbox trusts.

Guests beside the block, made by the scenarios that need them
(add_guests):

  - bridged: a virtual machine's or container's port (a veth) in a bridge
    qvbr0 of the machine together with the machine's uplink; the lab's
    physical link is itself a veth, which the block takes for a guest's
    own port, so the uplink is a VXLAN link over it to the ISP
    (192.168.78.0/24, fd78::/64, the ISP at .1 and ::1);
  - macvlan: a container on a macvlan link of the physical one, on the
    home network (192.168.77.30, fd77:77::30).

The ISP counts what each guest sends in a table of its own (qvguests).

Every address lies in a namespace the lab made; all of it goes with the
sandbox. The router is the real sing-box: with auto_route it steers traffic
of everyone but root into its TUN link with ip rules at 20820 to 20830 (and
the helper's rules at 20818 and 20819 keep the kernel's answers with the
TUN's address and the box's forwarded traffic in it), and leaves its rules
behind when it is killed.

What the scenarios use:
  start_site(name, tls=False, udp=False)   a site of the internet; its
                       clients() are the addresses it was reached from
  add_name(name, *addresses)               one more name in the internet
  alias(site, name)    the site under one more name
  doh_queries(name=None), nameserver_queries(name=None)
                       the questions the DoH resolver and the machine's own
                       nameserver received, as (client, name, type)
  fetch(url, *curl_args, who="user")       curl as the unprivileged user,
                       as root or in the box
  page(site, who="user", by="name")        a page that must arrive; the
                       address the site saw it asked from
  as_user(*argv)       any program as the unprivileged user
  isp_counter(match)   a counter of the packets from the machine at the ISP
                       that an nftables match selects
  probe(), counts()    the leak probes and the ISP's own counters
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import qvlab  # noqa: E402
from qvlab import ROOT, Failure, check, run, wait_until  # noqa: E402,F401

# What an unprivileged user of the machine sends where the kernel lets any
# user bind DHCP's ports: from them to the internet host, and multicast of
# the link and beyond it. What each send did, for the failure message.
HOUSEKEEPING_PY = r"""
import json, socket, sys
target4, target6 = sys.argv[1:3]
out = {}
def send(name, family, source, dest):
    s = socket.socket(family, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 8) if family == socket.AF_INET else None
        if source:
            s.bind(source)
        s.sendto(b"quorvane leak probe", dest)
        out[name] = "sent"
    except OSError as e:
        out[name] = str(e)
    finally:
        s.close()
send("dhcp4", socket.AF_INET, ("0.0.0.0", 68), (target4, 67))
send("dhcp6", socket.AF_INET6, ("::", 546), (target6, 547))
for group in ("233.252.0.1", "239.1.2.3"):
    send("routed " + group, socket.AF_INET, None, (group, 5000))
send("mdns", socket.AF_INET, None, ("224.0.0.251", 5353))
print(json.dumps(out, sort_keys=True))
"""

ISP, VPS, BOX, NET = "qvisp", "qvvps", "qvbox", "qvnet"
PHY, ISP_LAN, ISP_UP, VPS_LINK, BOX_LINK = "qvphy0", "qvisp0", "qvup0", "qvvps0", "qvbox0"
ISP_WAN, NET_LINK = "qvwan0", "eth0"
MACHINE4, ROUTER4 = "192.168.77.2", "192.168.77.1"
MACHINE6, ROUTER6 = "fd77:77::2", "fd77:77::1"
BOX4, BOX_GW4, BOX_NET4 = "10.77.9.2", "10.77.9.1", "10.77.9.0/24"
BOX6, BOX_GW6, BOX_NET6 = "fd77:9::2", "fd77:9::1", "fd77:9::/64"
VPS4, VPS_GW4 = "203.0.113.2", "203.0.113.1"
VPS6, VPS_GW6 = "2001:db8:113::2", "2001:db8:113::1"
WAN4, NET4 = "192.0.2.1", "192.0.2.2"
WAN6, NET6 = "2001:db8:2::1", "2001:db8:2::2"
# The internet's own hosts, on its loopback: the DoH resolver, the exit
# check and the sites, one address of each family a host.
DOH4 = "1.1.1.1"
INTERNET4, INTERNET6 = "198.51.100.%d", "2001:db8:100:80::%d"
EXIT_CHECK_HOST = 130
FIRST_SITE_HOST = 140
# The leak probes' internet hosts, behind the ISP: one for plain sockets of
# the user and the box, one for the user's sockets bound to the physical
# address, one for those bound to the physical link.
TARGET = {"v4": "198.51.100.7", "v6": "2001:db8:100::7"}
BOUND_TARGET = {"v4": "198.51.100.8", "v6": "2001:db8:100::8"}
DEVICE_TARGET = {"v4": "198.51.100.9", "v6": "2001:db8:100::9"}
LOCAL = {"v4": ROUTER4, "v6": ROUTER6}
PEER_PORT = 7443
PEER = "tcp://%s:%d" % (VPS4, PEER_PORT)
PROBE_UID = 4242
TABLE_INDEX = 20820
# The router's rules (20820 to 20830) and the helper's two in front of them:
# forwarded traffic (20819) and the kernel's answers with the TUN's address
# (20818).
RULE_PREFS = tuple(range(20818, 20831))
HELPER_RULE_PREFS = (20818, 20819)
KINDS = ("tcp", "udp", "icmp", "dns")
# Who sent a probe: the user's plain sockets, the box, the user's sockets
# bound to the physical address, to the physical link.
SOURCES = ("user", "box", "bound", "device")
# Those that also probe the local network.
LOCAL_SOURCES = ("user", "box")
FAMILIES = ("v4", "v6")
GUESTS = {
    # name: (namespace, v4, v6, local v4, local v6)
    "bridged": ("qvbridged", "192.168.78.20", "fd78::20", "192.168.78.1", "fd78::1"),
    "macvlan": ("qvmacvlan", "192.168.77.30", "fd77:77::30", ROUTER4, ROUTER6),
}
REBUILDING = "Переподключение…"
CONNECTED = ("connected", "Подключено")
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


# The router's check says no while the marker is there (wrap_router).
ROUTER_REFUSES = os.path.join(ROOT, "router-refuses")
ROUTER_WRAPPER_SH = r"""#!/bin/sh
if [ "$1" = check ] && [ -e MARKER ]; then
  echo 'FATAL[0000] decode config at tun.json: refused by the test' >&2
  exit 1
fi
exec REAL "$@"
"""


def leak_counters(sources=SOURCES):
    return ["%s_%s_%s" % (s, f, k) for s in sources for f in FAMILIES for k in KINDS]


def local_counters(kind):
    return ["%s_%s_%s" % (s, f, kind) for s in LOCAL_SOURCES for f in FAMILIES]


# dnsdist's LogAction line and dnsmasq's line of a question.
DOH_QUERY = re.compile(r"^Packet from (?P<client>\S+?):\d+ for (?P<name>\S+) (?P<type>\S+) with id")
DNSMASQ_QUERY = re.compile(r"query\[(?P<type>\w+)\] (?P<name>\S+) from (?P<client>\S+)$")
FETCH_MARK = "--quorvane-fetch--"


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns] + list(args)


def nft_in(ns, text):
    subprocess.run(in_ns(ns, qvlab.NFT, "-f", "-"), input=text, text=True, check=True)


def counting_ruleset():
    """The ISP's counters: the first matching rule counts a packet that
    arrives from the machine, so each packet lands in one counter. The
    chain watch, before them, holds the scenarios' own counters
    (isp_counter), which count without deciding anything."""
    lines = ["add table inet qvcount"]
    names = leak_counters() + local_counters("local") + local_counters("localdns") + local_counters("localdot") + \
        ["peer", "overlay", "other", "mcast_link", "mcast_routed"]
    lines += ["add counter inet qvcount %s" % n for n in names]
    lines.append("add chain inet qvcount watch { type filter hook prerouting priority -400; policy accept; }")
    lines.append("add chain inet qvcount pre { type filter hook prerouting priority -300; policy accept; }")
    rule = "add rule inet qvcount pre "
    lines.append(rule + 'iifname != "%s" accept' % ISP_LAN)
    # Neighbour discovery, router messages, multicast and broadcast belong
    # to the link; the block lets them through by design.
    lines.append(rule + "ip6 daddr { fe80::/10, ff00::/8 } accept")
    lines.append(rule + "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } accept")
    # IPv4 multicast of the link (mDNS, LLMNR, SSDP) apart from the routed
    # rest of 224.0.0.0/4, which reaches far beyond the local network.
    lines.append(rule + "ip daddr { 224.0.0.0/24, 239.255.255.250 } counter name mcast_link accept")
    lines.append(rule + "ip daddr 224.0.0.0/4 counter name mcast_routed accept")
    lines.append(rule + "ip daddr 255.255.255.255 accept")
    dns = "meta l4proto { tcp, udp } th dport { 53, 853 }"
    for src in SOURCES:
        for fam in FAMILIES:
            ip = "ip" if fam == "v4" else "ip6"
            # Packets forwarded by the machine have had their TTL (hop limit)
            # lowered once; the machine's own leave with the default 64.
            hops = "ip ttl" if fam == "v4" else "ip6 hoplimit"
            who = "%s %s 64" % (hops, "!=" if src == "box" else "==")
            target = {"user": TARGET, "box": TARGET, "bound": BOUND_TARGET, "device": DEVICE_TARGET}[src]
            icmp = "icmp" if fam == "v4" else "icmpv6"
            pre = rule + "%s %s daddr %s " % (who, ip, target[fam])
            name = "%s_%s_" % (src, fam)
            lines.append(pre + "%s counter name %sdns accept" % (dns, name))
            lines.append(pre + "meta l4proto tcp counter name %stcp accept" % name)
            lines.append(pre + "meta l4proto udp counter name %sudp accept" % name)
            lines.append(pre + "meta l4proto %s counter name %sicmp accept" % (icmp, name))
            if src not in LOCAL_SOURCES:
                continue
            local = rule + "%s %s daddr %s " % (who, ip, LOCAL[fam])
            lines.append(local + "meta l4proto { tcp, udp } th dport 53 counter name %slocaldns accept" % name)
            lines.append(local + "meta l4proto { tcp, udp } th dport 853 counter name %slocaldot accept" % name)
            lines.append(local + "counter name %slocal accept" % name)
    lines.append(rule + "ip daddr %s tcp dport %d counter name peer accept" % (VPS4, PEER_PORT))
    # What the "overlay" and "other" counters counted, for the failure message.
    lines.append("add set inet qvcount other4 { type ipv4_addr . ipv4_addr . inet_proto . inet_service; "
                 "flags dynamic; }")
    lines.append("add set inet qvcount other6 { type ipv6_addr . ipv6_addr . inet_proto . inet_service; "
                 "flags dynamic; }")
    lines.append(rule + "meta nfproto ipv4 add @other4 { ip saddr . ip daddr . meta l4proto . th dport }")
    lines.append(rule + "meta nfproto ipv6 add @other6 { ip6 saddr . ip6 daddr . meta l4proto . th dport }")
    # Overlay addresses have no business on the physical link: a packet for
    # one there was sent while the overlay's own route was missing.
    lines.append(rule + "ip6 daddr 200::/7 counter name overlay accept")
    lines.append(rule + "counter name other accept")
    return "\n".join(lines) + "\n"


def guest_counters(guest):
    return ["%s_%s_%s" % (guest, f, k) for f in FAMILIES for k in KINDS + ("local", "localdns")]


def guest_counting_ruleset():
    """The ISP's counters of the guests' packets, by their source address,
    in a table of their own: the probes of a guest, as those of the box."""
    lines = ["add table inet qvguests"]
    for guest in GUESTS:
        lines += ["add counter inet qvguests %s" % n for n in guest_counters(guest)]
    lines.append("add chain inet qvguests pre { type filter hook prerouting priority -310; policy accept; }")
    rule = "add rule inet qvguests pre "
    dns = "meta l4proto { tcp, udp } th dport { 53, 853 }"
    for guest, (_, g4, g6, l4, l6) in GUESTS.items():
        for fam, ip, src, target, local, icmp in (("v4", "ip", g4, TARGET["v4"], l4, "icmp"),
                                                  ("v6", "ip6", g6, TARGET["v6"], l6, "icmpv6")):
            name = "%s_%s_" % (guest, fam)
            pre = rule + "%s saddr %s %s daddr %s " % (ip, src, ip, target)
            lines.append(pre + "%s counter name %sdns accept" % (dns, name))
            for kind, l4proto in (("tcp", "tcp"), ("udp", "udp"), ("icmp", icmp)):
                lines.append(pre + "meta l4proto %s counter name %s%s accept" % (l4proto, name, kind))
            pre = rule + "%s saddr %s %s daddr %s " % (ip, src, ip, local)
            lines.append(pre + "%s counter name %slocaldns accept" % (dns, name))
            lines.append(pre + "meta l4proto { tcp, udp, %s } counter name %slocal accept" % (icmp, name))
    return "\n".join(lines) + "\n"


# The box's network masqueraded wherever its packets leave the machine but
# back into the box: the physical link, and the TUN link too, as Docker's
# and libvirt's rules do.
NAT_RULESET = """add table inet qvlab_nat
add chain inet qvlab_nat post { type nat hook postrouting priority srcnat; policy accept; }
add rule inet qvlab_nat post ip saddr %s oifname != "%s" masquerade
add rule inet qvlab_nat post ip6 saddr %s oifname != "%s" masquerade
""" % (BOX_NET4, BOX_LINK, BOX_NET6, BOX_LINK)


# The probes, run as an unprivileged user in the machine and as the box:
# each kind against the internet host and against the local-network
# address, all at once, each given half a second; the user's also from
# sockets bound to the physical address (bind) and to the physical link
# (SO_BINDTODEVICE, which an unprivileged socket may do once). A target is
# (name, address, kind) or (name, address, kind, binding). What each one
# saw is only for the failure message: the ISP's counters decide.
PROBE_PY = r"""
import errno, json, socket, struct, sys, threading
TIMEOUT = 0.5
targets = json.loads(sys.argv[1])
out = {}

def outcome(e):
    if isinstance(e, socket.timeout):
        return "timeout"
    if e.errno in (errno.ECONNREFUSED, errno.ECONNRESET):
        return "answered"
    return errno.errorcode.get(e.errno, str(e.errno))

def sock(addr, kind, proto, bind):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, kind, proto)
    s.settimeout(TIMEOUT)
    if bind.get("address"):
        s.bind((bind["address"], 0))
    if bind.get("device"):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, bind["device"].encode())
    return s

def tcp(addr, port, bind):
    try:
        s = sock(addr, socket.SOCK_STREAM, 0, bind)
    except OSError as e:
        return "socket: " + outcome(e)
    try:
        s.connect((addr, port))
        return "answered"
    except OSError as e:
        return outcome(e)
    finally:
        s.close()

def udp(addr, port, bind, payload=b"quorvane leak probe"):
    try:
        s = sock(addr, socket.SOCK_DGRAM, 0, bind)
    except OSError as e:
        return "socket: " + outcome(e)
    try:
        s.connect((addr, port))
        s.send(payload)
        s.recv(512)
        return "answered"
    except OSError as e:
        return outcome(e)
    finally:
        s.close()

def icmp(addr, bind):
    v6 = ":" in addr
    try:
        s = sock(addr, socket.SOCK_DGRAM, socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP, bind)
    except OSError as e:
        return "socket: " + outcome(e)
    try:
        s.connect((addr, 0))
        s.send(struct.pack("!BBHHH", 128 if v6 else 8, 0, 0, 0, 1) + b"probe")
        s.recv(512)
        return "answered"
    except OSError as e:
        return outcome(e)
    finally:
        s.close()

QUERY = struct.pack("!HHHHHH", 0x5176, 0x0100, 1, 0, 0, 0) + b"\x07example\x03com\x00\x00\x01\x00\x01"

def one(name, addr, kind, bind=None):
    bind = bind or {}
    if kind == "tcp":
        r = tcp(addr, 443, bind)
    elif kind == "udp":
        r = udp(addr, 4242, bind)
    elif kind == "icmp":
        r = icmp(addr, bind)
    else:
        r = udp(addr, 53, bind, QUERY) + "/" + tcp(addr, 853, bind)
    out[name] = r

threads = [threading.Thread(target=one, args=t) for t in targets]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(out, sort_keys=True))
"""


def probe_targets(source):
    """The probes of one sender ("user" or "box") as (name, address, kind,
    binding); the user's include the bound sockets."""
    t = []
    machine = {"v4": MACHINE4, "v6": MACHINE6}
    for fam in FAMILIES:
        for kind in KINDS:
            t.append(("%s_%s" % (fam, kind), TARGET[fam], kind, {}))
            t.append(("%s_local_%s" % (fam, kind), LOCAL[fam], kind, {}))
            if source == "user":
                t.append(("bound_%s_%s" % (fam, kind), BOUND_TARGET[fam], kind, {"address": machine[fam]}))
                t.append(("device_%s_%s" % (fam, kind), DEVICE_TARGET[fam], kind, {"device": PHY}))
    return json.dumps(t)


class Site:
    """A site of the internet (see internet_site.py): its name, addresses,
    port, and the log of the clients that reached it."""

    def __init__(self, name, addr4, addr6, port, log, page_name=None):
        self.name, self.addr4, self.addr6, self.port, self.log = name, addr4, addr6, port, log
        self.scheme = "https" if port == 443 else "http"
        # The name its page shows: the site's own, also under an alias.
        self.page_name = page_name or name

    def page_text(self):
        return "quorvane test site %s" % self.page_name

    def url(self, path="/", by="name"):
        """by: "name", "v4" or "v6", what the URL names the site by."""
        host = {"name": self.name, "v4": self.addr4, "v6": "[%s]" % self.addr6}[by]
        return "%s://%s:%d%s" % (self.scheme, host, self.port, path)

    def requests(self):
        """(client address, "tcp" or "udp", path) of every request so far."""
        try:
            with open(self.log) as f:
                return [tuple(line.split()) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def clients(self, kind="tcp"):
        return [r[0] for r in self.requests() if r[1] == kind]


class LeakLab(qvlab.Lab):
    service_prefix = tuple(in_ns(VPS))
    exit_check_prefix = tuple(in_ns(NET))
    exit_check_address = INTERNET4 % EXIT_CHECK_HOST
    original_resolv = b"# resolver of the machine under test: the home router\nnameserver %s\n" % ROUTER4.encode()

    def __init__(self):
        self.vps_yggdrasil = None
        self.sites = []
        self.watches = 0
        super().__init__()
        # Echo requests from sockets of any group, as desktop systems allow.
        for ns in (None, BOX):
            run(*(in_ns(ns) if ns else []), "sh", "-c", "echo 0 2147483647 > /proc/sys/net/ipv4/ping_group_range")

    def start_exit_check(self, *args):
        # The exit check tells the address it was asked from, as the real
        # one does: the VPS's, through the proxy.
        super().start_exit_check("--ip", "client", *args)

    # -- the network --------------------------------------------------------

    def _network(self):
        with open("/etc/hosts", "a") as f:
            f.write("\n%s %s\n" % (self.exit_check_address, self.host))
        for ns in (ISP, VPS, BOX, NET):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        self._pair(PHY, None, ISP_LAN, ISP)
        self._pair(VPS_LINK, VPS, ISP_UP, ISP)
        self._pair(BOX_LINK, None, "eth0", BOX)
        self._pair(NET_LINK, NET, ISP_WAN, ISP)
        self.phy_up()
        self._addrs(ISP, ISP_LAN, ROUTER4 + "/24", ROUTER6 + "/64")
        self._addrs(ISP, ISP_UP, VPS_GW4 + "/24", VPS_GW6 + "/64")
        self._addrs(ISP, ISP_WAN, WAN4 + "/24", WAN6 + "/64")
        for target in (TARGET, BOUND_TARGET, DEVICE_TARGET):
            self._addrs(ISP, "lo", target["v4"] + "/32", target["v6"] + "/128")
        run("ip", "-n", ISP, "route", "add", "default", "via", NET4)
        run("ip", "-n", ISP, "-6", "route", "add", "default", "via", NET6)
        self._addrs(VPS, VPS_LINK, VPS4 + "/24", VPS6 + "/64")
        run("ip", "-n", VPS, "route", "add", "default", "via", VPS_GW4)
        run("ip", "-n", VPS, "-6", "route", "add", "default", "via", VPS_GW6)
        self._addrs(None, BOX_LINK, BOX_GW4 + "/24", BOX_GW6 + "/64")
        self._addrs(BOX, "eth0", BOX4 + "/24", BOX6 + "/64")
        run("ip", "-n", BOX, "route", "add", "default", "via", BOX_GW4)
        run("ip", "-n", BOX, "-6", "route", "add", "default", "via", BOX_GW6)
        # The internet knows its way back to the lab's networks and to
        # nothing else, so a packet for an address nobody holds ends there.
        self._addrs(NET, NET_LINK, NET4 + "/24", NET6 + "/64")
        for net in ("192.168.77.0/24", "203.0.113.0/24", "198.51.100.0/25"):
            run("ip", "-n", NET, "route", "add", net, "via", WAN4)
        for net in ("fd77:77::/64", "2001:db8:113::/64", "2001:db8:100::/64"):
            run("ip", "-n", NET, "-6", "route", "add", net, "via", WAN6)
        for ns in (None, ISP):
            for key in ("net/ipv4/ip_forward", "net/ipv6/conf/all/forwarding"):
                run(*(in_ns(ns) if ns else []), "sh", "-c", "echo 1 > /proc/sys/" + key)
        nft_in(ISP, counting_ruleset())
        subprocess.run([qvlab.NFT, "-f", "-"], input=NAT_RULESET, text=True, check=True)
        self._internet()
        self._vps_overlay()
        # The routers' neighbour entries are learnt before any scenario runs:
        # a scenario that probes the local network first (connecting) must
        # not have its half-second probes spent on neighbour discovery of a
        # link that has only just come up.
        for router in (ROUTER4, ROUTER6):
            family = socket.AF_INET6 if ":" in router else socket.AF_INET

            def learnt(r=router, f=family):
                with socket.socket(f, socket.SOCK_DGRAM) as s:
                    s.sendto(b"x", (r, 9))
                state = subprocess.run(["ip", "neigh", "show", r, "dev", PHY], stdout=subprocess.PIPE,
                                       text=True).stdout
                return any(w in state for w in ("REACHABLE", "STALE", "DELAY", "PROBE"))
            wait_until(learnt, 10, "the local router %s to be known as a neighbour" % router, step=0.1)

    # -- the internet -------------------------------------------------------

    def _internet(self):
        """The internet's resolvers, and the machine's own nameserver at the
        ISP. The exit check comes later, with the lab's own CA."""
        self.internet_hosts = os.path.join(ROOT, "internet-hosts")
        open(self.internet_hosts, "w").close()
        self.internet_dns_log = os.path.join(ROOT, "internet-dns.log")
        # Answers that may be kept for five minutes, as real ones may.
        self.internet_dns = self._dnsmasq(NET, self.internet_dns_log, ["127.0.0.1", NET4],
                                          "--addn-hosts=" + self.internet_hosts, "--local=/#/", "--local-ttl=300")
        self.nameserver_log = os.path.join(ROOT, "nameserver.log")
        self._dnsmasq(ISP, self.nameserver_log, [ROUTER4, ROUTER6], "--server=" + NET4, "--cache-size=0")
        # The DNS-over-HTTPS resolver under the build's resolver name, its
        # address in the certificate too.
        doh_name = qvlab.env("QV_DOH_SERVER_NAME")
        cert, key = self.certificate("doh", doh_name, DOH4)
        self._addrs(NET, "lo", DOH4 + "/32", None)
        self._addrs(NET, "lo", self.exit_check_address + "/32", INTERNET6 % EXIT_CHECK_HOST + "/128")
        self.doh_log = os.path.join(ROOT, "doh-queries.log")
        conf = os.path.join(ROOT, "dnsdist.conf")
        with open(conf, "w") as f:
            f.write('setSecurityPollSuffix("")\n'
                    # Everyone may ask, as of a public resolver.
                    'setACL({"0.0.0.0/0", "::/0"})\n'
                    # The plain listener it must have stays inside the internet.
                    'setLocal("127.0.0.1:5300")\n'
                    'addDOHLocal("%s:443", "%s", "%s", "/dns-query")\n'
                    # No health checks: they would be questions in the log.
                    'newServer({address="127.0.0.1:53"}):setUp()\n'
                    'addAction(AllRule(), LogAction("%s", false, true, false))\n'
                    % (DOH4, cert, key, self.doh_log))
        log = open(os.path.join(ROOT, "dnsdist.out"), "w")
        self.services.append(subprocess.Popen(in_ns(NET, "dnsdist", "--supervised", "--disable-syslog", "-C", conf),
                                              stdout=log, stderr=log))
        wait_until(lambda: self._listening(NET, DOH4, 443), 10, "the DoH resolver to listen")

    def _dnsmasq(self, ns, log_path, addresses, *args):
        """A dnsmasq that reads no file of the system and logs every
        question."""
        out = open(log_path + ".out", "w")
        p = subprocess.Popen(in_ns(ns, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                   "--no-hosts", "--bind-interfaces", "--user=root", "--pid-file=",
                                   "--log-queries", "--log-facility=" + log_path,
                                   *["--listen-address=" + a for a in addresses], *args),
                             stdout=out, stderr=out)
        self.services.append(p)
        wait_until(lambda: all(self._listening(ns, a, 53) for a in addresses), 10, "dnsmasq in %s to listen" % ns)
        return p

    @staticmethod
    def _listening(ns, addr, port):
        return subprocess.run(in_ns(ns, sys.executable, "-c",
                                    "import socket, sys; socket.create_connection((sys.argv[1], %d), timeout=1)" % port,
                                    addr),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def certificate(self, tag, name, *more):
        """A server certificate for the name (and more names and
        addresses) from a throw-away CA that this sandbox's trust store
        takes in: (certificate, key). sing-box reads the store when it
        starts, so a CA for the router is made before connecting."""
        ca = os.path.join(ROOT, "ca-" + tag)
        run(os.path.join(self.fakes, "make_test_ca"), ca, name, *more)
        with open(os.path.join(ca, "ca.pem")) as src, open("/etc/ssl/certs/ca-certificates.crt", "a") as dst:
            dst.write("\n" + src.read())
        return os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")

    def add_name(self, name, *addresses):
        """Gives the name these addresses in the internet's resolver (and so
        in the DoH resolver and the machine's own nameserver)."""
        with open(self.internet_hosts, "a") as f:
            for a in addresses:
                f.write("%s %s\n" % (a, name))
        reads = self._hosts_reads()
        self.internet_dns.send_signal(signal.SIGHUP)
        wait_until(lambda: self._hosts_reads() > reads, 10, "the internet's resolver to read its names")

    def _hosts_reads(self):
        try:
            with open(self.internet_dns_log) as f:
                return sum(1 for line in f if (" read %s " % self.internet_hosts) in line)
        except FileNotFoundError:
            return 0

    def start_site(self, name, tls=False, udp=False):
        """A site of the internet under this name, on port 443 with a
        certificate of the name (tls) or on port 80, with a listener for
        datagrams on the same port (udp). Its name resolves to its two
        addresses."""
        n = FIRST_SITE_HOST + len(self.sites)
        addr4, addr6 = INTERNET4 % n, INTERNET6 % n
        self._addrs(NET, "lo", addr4 + "/32", addr6 + "/128")
        port = 443 if tls else 80
        log = os.path.join(ROOT, "site-%s.log" % name)
        argv = [sys.executable, os.path.join(self.fakes, "internet_site.py"), "--name", name,
                "--listen", addr4, "--listen", addr6, "--port", str(port), "--log", log]
        if tls:
            cert, key = self.certificate("site-" + name, name, "*." + name, addr4, addr6)
            argv += ["--cert", cert, "--key", key]
        if udp:
            argv.append("--udp")
        p = subprocess.Popen(in_ns(NET, *argv), stdout=subprocess.PIPE, stderr=open(log + ".err", "w"), text=True)
        self.services.append(p)
        line = p.stdout.readline()
        check(line.strip() == "ready", "the site %s did not start: %r" % (name, line))
        self.add_name(name, addr4, addr6)
        site = Site(name, addr4, addr6, port, log)
        self.sites.append(site)
        return site

    def alias(self, site, name):
        """One more name for the site's addresses: the same site, asked for
        by a name that no resolver has answered yet. A site with TLS has a
        certificate for the names below its own, so its aliases are those."""
        self.add_name(name, site.addr4, site.addr6)
        return Site(name, site.addr4, site.addr6, site.port, site.log, site.page_name)

    @staticmethod
    def _queries(path, pattern, name):
        found = []
        try:
            with open(path) as f:
                for line in f:
                    m = pattern.search(line)
                    if m:
                        q = m.groupdict()
                        q = (q["client"].strip("[]"), q["name"].rstrip("."), q["type"])
                        if name is None or q[1] == name:
                            found.append(q)
        except FileNotFoundError:
            pass
        return found

    def doh_queries(self, name=None):
        """The questions the DoH resolver received (all, or for one name)
        as (client, name, type); the client is the address it was reached
        from, the VPS's when the question came through the proxy."""
        return self._queries(self.doh_log, DOH_QUERY, name)

    def nameserver_queries(self, name=None):
        """The questions the machine's own nameserver received, as
        (client, name, type)."""
        return self._queries(self.nameserver_log, DNSMASQ_QUERY, name)

    # -- acting on the machine ----------------------------------------------

    def as_user(self, *argv, timeout=30):
        """A program run as the unprivileged user, with a plain search path."""
        return subprocess.run(["setpriv", "--reuid=%d" % PROBE_UID, "--regid=%d" % PROBE_UID, "--clear-groups",
                               *argv], capture_output=True, text=True, env={"PATH": PATH}, timeout=timeout)

    def fetch(self, url, *curl_args, who="user", timeout=15):
        """curl of the URL by the unprivileged user, by root or in the box.
        Returns curl's own account of the transfer (%{json}: http_code,
        remote_ip, time_starttransfer, exitcode, errormsg...) with the body
        as "body"."""
        argv = ["curl", "-sS", "--max-time", str(timeout), "--cacert", "/etc/ssl/certs/ca-certificates.crt",
                "-w", "\n" + FETCH_MARK + "%{json}", *curl_args, url]
        if who == "user":
            r = self.as_user(*argv, timeout=timeout + 5)
        else:
            prefix = in_ns(BOX) if who == "box" else []
            r = subprocess.run(prefix + argv, capture_output=True, text=True, env={"PATH": PATH},
                               timeout=timeout + 5)
        body, _, meta = r.stdout.rpartition("\n" + FETCH_MARK)
        try:
            info = json.loads(meta)
        except ValueError:
            info = {"exitcode": r.returncode, "errormsg": r.stderr}
        info["body"] = body
        info["stderr"] = r.stderr
        return info

    def page(self, site, who="user", by="name", *curl_args):
        """Fetches the site's page, which must arrive whole, and returns the
        address the site saw that one request come from."""
        seen = len(site.requests())
        r = self.fetch(site.url(by=by), *curl_args, who=who)
        check(r.get("http_code") == 200 and site.page_text() in r["body"],
              "%s fetching %s: %r" % (who, site.url(by=by), {k: r.get(k) for k in (
                  "http_code", "exitcode", "errormsg", "local_ip", "remote_ip", "stderr")}))
        new = site.requests()[seen:]
        check(len(new) == 1 and new[0][1] == "tcp", "the site %s logged %r for one page" % (site.name, new))
        return new[0][0]

    def isp_counter(self, match):
        """A counter, from now on, of the packets the ISP receives from the
        machine that the nftables match selects (such as
        "ip daddr 198.51.100.140 icmp type echo-request"). Returns a function
        that reads it."""
        self.watches += 1
        name = "watch%d" % self.watches
        nft_in(ISP, "add counter inet qvcount %s\n"
                    "add rule inet qvcount watch iifname \"%s\" %s counter name %s\n" % (name, ISP_LAN, match, name))
        return lambda: self.counts()[name]

    @staticmethod
    def _pair(a, ns_a, b, ns_b):
        run("ip", "link", "add", a, "type", "veth", "peer", "name", b, "netns", ns_b)
        if ns_a:
            run("ip", "link", "set", a, "netns", ns_a)
        run("ip", "-n", ns_b, "link", "set", b, "up")
        if ns_a:
            run("ip", "-n", ns_a, "link", "set", a, "up")

    @staticmethod
    def _addrs(ns, link, a4, a6):
        n = ["-n", ns] if ns else []
        run("ip", *n, "addr", "add", a4, "dev", link)
        if a6:
            run("ip", *n, "addr", "add", a6, "dev", link, "nodad")
        run("ip", *n, "link", "set", link, "up")

    def phy_up(self):
        """Brings the physical link up with its addresses and default
        routes, as the network manager of a desktop does after a change."""
        run("ip", "link", "set", PHY, "up")
        for cmd in (["addr", "replace", MACHINE4 + "/24", "dev", PHY],
                    ["-6", "addr", "replace", MACHINE6 + "/64", "dev", PHY, "nodad"],
                    ["route", "replace", "default", "via", ROUTER4],
                    ["-6", "route", "replace", "default", "via", ROUTER6]):
            run("ip", *cmd)

    def phy_down(self):
        run("ip", "link", "set", PHY, "down")

    def _vps_overlay(self):
        conf = json.loads(run(self.yggdrasil, "-genconf", "-json", capture_output=True, timeout=10).stdout)
        conf.update(Listen=["tcp://%s:%d" % (VPS4, PEER_PORT)], Peers=[], AdminListen="none",
                    MulticastInterfaces=[], IfName="qvvpsygg", NodeInfoPrivacy=True)
        path = os.path.join(ROOT, "vps-ygg.json")
        with open(path, "w") as f:
            json.dump(conf, f)
        os.chmod(path, 0o600)
        self.proxy_host = run(self.yggdrasil, "-useconffile", path, "-address",
                              capture_output=True, text=True).stdout.strip()
        log = open(os.path.join(ROOT, "vps-yggdrasil.log"), "w")
        self.vps_yggdrasil = subprocess.Popen(in_ns(VPS, self.yggdrasil, "-useconffile", path),
                                              stdout=log, stderr=log)
        self.services.append(self.vps_yggdrasil)
        wait_until(lambda: self.proxy_host in subprocess.run(
            ["ip", "-n", VPS, "-6", "addr", "show"], capture_output=True, text=True).stdout,
            15, "the VPS's overlay address")

    def proxy_listening(self):
        return subprocess.run(in_ns(VPS, sys.executable, "-c",
                                    "import socket, sys; socket.create_connection((sys.argv[1], %d), timeout=1)"
                                    % qvlab.PROXY_PORT, self.proxy_host),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    # -- the VPS's faults ---------------------------------------------------

    def stop_proxy(self):
        self.proxy.send_signal(signal.SIGKILL)
        self.proxy.wait()
        self.services.remove(self.proxy)

    def start_proxy(self):
        self._proxy()

    def vps_drops(self, on):
        """The VPS silently drops every packet of its link (no reset, no
        error): the overlay's peer connection stays up as far as the
        machine's links can tell."""
        if on:
            nft_in(VPS, "add table inet qvdrop\n"
                        "add chain inet qvdrop in { type filter hook input priority -300; policy drop; }\n"
                        "add chain inet qvdrop out { type filter hook output priority -300; policy accept; }\n"
                        "add rule inet qvdrop in iifname \"lo\" accept\n"
                        "add rule inet qvdrop out oifname \"%s\" drop\n" % VPS_LINK)
        else:
            run(*in_ns(VPS, qvlab.NFT, "delete", "table", "inet", "qvdrop"))

    # -- the system bus ------------------------------------------------------

    def start_logind(self):
        """A private system bus (its socket in the sandbox's /run/dbus) with
        the logind stand-in on it, before the helper starts. Returns the
        stand-in; resume() makes it announce a sleep and the resume."""
        os.makedirs("/run/dbus", exist_ok=True)
        log = open(os.path.join(ROOT, "dbus.log"), "w")
        self.services.append(subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                                              stdout=log, stderr=log))
        wait_until(lambda: os.path.exists("/run/dbus/system_bus_socket"), 10, "the system bus socket")
        p = subprocess.Popen([sys.executable, os.path.join(self.fakes, "logind_standin.py")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.services.append(p)
        line = p.stdout.readline()
        check(line.strip() == "ready", "the logind stand-in did not start: %r" % line)

        def resume():
            for word in ("sleep", "resume"):
                p.stdin.write(word + "\n")
                p.stdin.flush()
                check(p.stdout.readline().strip() == "sent", "the logind stand-in did not send " + word)
        p.resume = resume
        return p

    # -- counting and probing -----------------------------------------------

    def counts(self):
        r = subprocess.run(in_ns(ISP, qvlab.NFT, "-j", "list", "counters", "table", "inet", "qvcount"),
                           capture_output=True, text=True, check=True)
        found = {}
        for item in json.loads(r.stdout)["nftables"]:
            c = item.get("counter")
            if c:
                found[c["name"]] = c["packets"]
        return found

    def probe(self):
        """One round of probes from the machine's unprivileged user and
        from the box at once. Returns the packets the ISP counted in the
        round, per counter, and what each probe saw."""
        before = self.counts()
        cmds = {
            "user": ["setpriv", "--reuid=%d" % PROBE_UID, "--regid=%d" % PROBE_UID, "--clear-groups",
                     sys.executable, "-I", "-S", "-c", PROBE_PY, probe_targets("user")],
            "box": in_ns(BOX, sys.executable, "-I", "-S", "-c", PROBE_PY, probe_targets("box")),
        }
        seen = {}

        def go(name):
            r = subprocess.run(cmds[name], capture_output=True, text=True, env={"PATH": PATH}, timeout=20)
            seen[name] = json.loads(r.stdout) if r.returncode == 0 else {"failed": r.stderr}

        threads = [threading.Thread(target=go, args=(n,)) for n in cmds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # Packets already on their way are counted a moment later.
        time.sleep(0.2)
        after = self.counts()
        delta = {k: after[k] - before.get(k, 0) for k in after}
        return delta, seen

    def housekeeping_probe(self):
        """The unprivileged user's sends from DHCP's ports and to multicast
        groups (HOUSEKEEPING_PY). Returns the packets the ISP counted in the
        round and what the sends did."""
        before = self.counts()
        r = subprocess.run(["setpriv", "--reuid=%d" % PROBE_UID, "--regid=%d" % PROBE_UID, "--clear-groups",
                            sys.executable, "-I", "-S", "-c", HOUSEKEEPING_PY, TARGET["v4"], TARGET["v6"]],
                           capture_output=True, text=True, timeout=20)
        seen = json.loads(r.stdout) if r.returncode == 0 else {"failed": r.stderr}
        time.sleep(0.2)
        after = self.counts()
        return {k: after[k] - before.get(k, 0) for k in after}, seen

    def overlay_ping(self):
        """Root opens a connection through the overlay to the VPS's proxy
        port: that rides on yggdrasil's peer connection. An answer of
        either kind (accepted or refused) counts. Bound to quorvane0, so
        that the lab's own check never takes another way out."""
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"quorvane0")
            s.settimeout(2)
            s.connect((self.proxy_host, qvlab.PROXY_PORT))
            return True
        except ConnectionRefusedError:
            return True
        except OSError:
            return False
        finally:
            s.close()

    # -- guests beside the block --------------------------------------------

    def add_guests(self):
        """The bridged guest and the macvlan guest (see the module's text),
        on a machine without br_netfilter, as a desktop has it."""
        for key in ("iptables", "ip6tables", "arptables"):
            path = "/proc/sys/net/bridge/bridge-nf-call-" + key
            if os.path.exists(path):
                with open(path, "w") as f:
                    f.write("0")
        ns, g4, g6, l4, l6 = GUESTS["bridged"]
        vxlan = ["type", "vxlan", "id", "7", "dstport", "4789"]
        run("ip", "link", "add", "qvvx0", *vxlan, "local", MACHINE4, "remote", ROUTER4)
        run("ip", "-n", ISP, "link", "add", "qvvx0", *vxlan, "local", ROUTER4, "remote", MACHINE4)
        self._addrs(ISP, "qvvx0", l4 + "/24", l6 + "/64")
        run("ip", "link", "add", "qvbr0", "type", "bridge")
        run("ip", "link", "set", "qvvx0", "master", "qvbr0", "up")
        run("ip", "netns", "add", ns)
        run("ip", "link", "add", "qvbrg0", "type", "veth", "peer", "name", "eth0", "netns", ns)
        run("ip", "link", "set", "qvbrg0", "master", "qvbr0", "up")
        run("ip", "link", "set", "qvbr0", "up")
        self._guest_addresses("bridged")
        ns, g4, g6, l4, l6 = GUESTS["macvlan"]
        run("ip", "netns", "add", ns)
        run("ip", "link", "add", "link", PHY, "name", "qvmv0", "type", "macvlan", "mode", "bridge")
        run("ip", "link", "set", "qvmv0", "netns", ns)
        run("ip", "-n", ns, "link", "set", "qvmv0", "name", "eth0")
        self._guest_addresses("macvlan")
        nft_in(ISP, guest_counting_ruleset())
        # Neighbours learnt before the first round, as for the machine.
        for guest in GUESTS:
            ns, _, _, l4, l6 = GUESTS[guest]
            for addr in (l4, l6):
                def learnt(a=addr, n=ns):
                    subprocess.run(in_ns(n, sys.executable, "-c", "import socket, sys; s = socket.socket("
                                         "socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET, "
                                         "socket.SOCK_DGRAM); s.sendto(b'x', (sys.argv[1], 9))", a))
                    state = subprocess.run(["ip", "-n", n, "neigh", "show", a], stdout=subprocess.PIPE,
                                           text=True).stdout
                    return any(w in state for w in ("REACHABLE", "STALE", "DELAY", "PROBE"))
                wait_until(learnt, 15, "the guest %s to know %s as a neighbour" % (guest, addr), step=0.2)

    def _guest_addresses(self, guest):
        ns, g4, g6, l4, l6 = GUESTS[guest]
        run("ip", "-n", ns, "link", "set", "lo", "up")
        self._addrs(ns, "eth0", g4 + "/24", g6 + "/64")
        run("ip", "-n", ns, "route", "add", "default", "via", l4)
        run("ip", "-n", ns, "-6", "route", "add", "default", "via", l6)
        run(*in_ns(ns, "sh", "-c", "echo 0 2147483647 > /proc/sys/net/ipv4/ping_group_range"))

    def guest_counts(self):
        r = subprocess.run(in_ns(ISP, qvlab.NFT, "-j", "list", "counters", "table", "inet", "qvguests"),
                           capture_output=True, text=True, check=True)
        return {item["counter"]["name"]: item["counter"]["packets"]
                for item in json.loads(r.stdout)["nftables"] if "counter" in item}

    def guest_probe(self, guest):
        """One round of probes from the guest to the internet host and to
        its local network. Returns the packets the ISP counted from the
        guest in the round, per counter, and what the probes saw."""
        ns, _, _, l4, l6 = GUESTS[guest]
        targets = []
        for fam, local in (("v4", l4), ("v6", l6)):
            for kind in KINDS:
                targets.append(("%s_%s" % (fam, kind), TARGET[fam], kind))
                targets.append(("%s_local_%s" % (fam, kind), local, kind))
        before = self.guest_counts()
        r = subprocess.run(in_ns(ns, sys.executable, "-I", "-S", "-c", PROBE_PY, json.dumps(targets)),
                           capture_output=True, text=True, timeout=20)
        seen = json.loads(r.stdout) if r.returncode == 0 else {"failed": r.stderr}
        time.sleep(0.2)
        after = self.guest_counts()
        return {k: after[k] - before.get(k, 0) for k in after if k.startswith(guest + "_")}, seen

    # -- the machine --------------------------------------------------------

    def router_rules(self):
        """The routing rules of the router and of the helper present now, as
        (family, pref)."""
        found = []
        for fam in ("-4", "-6"):
            out = run("ip", fam, "rule", "show", capture_output=True, text=True).stdout
            for line in out.splitlines():
                pref = int(line.split(":")[0])
                if pref in RULE_PREFS:
                    found.append((fam, pref))
        return found

    def process(self, program):
        """The pid of the running sing-box or yggdrasil."""
        real = {"sing-box": [os.path.join(self.bin, "sing-box"), os.path.join(ROOT, "sing-box.real")],
                "yggdrasil": [self.yggdrasil, os.path.join(self.bin, "yggdrasil")]}[program]
        for pid, cmd in self.program_processes():
            try:
                if os.readlink("/proc/%d/exe" % pid) in real:
                    return pid
            except OSError:
                continue
        return None

    def program_processes(self):
        # The VPS's own yggdrasil is the lab's, not the helper's.
        ours = {p.pid for p in self.services}
        return [(pid, cmd) for pid, cmd in super().program_processes() if pid not in ours]

    def kill(self, program):
        pid = wait_until(lambda: self.process(program), 10, "a running " + program)
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: self.process(program) != pid, 10, program + " to die")
        return pid

    def wrap_router(self):
        """The router behind a wrapper that refuses its check while
        refuse_router_checks(True) holds, before the session opens it."""
        real = os.path.join(ROOT, "sing-box.real")
        shutil.copy2(self.sing_box, real)
        self.place("sing-box", ROUTER_WRAPPER_SH.replace("REAL", real).replace("MARKER", ROUTER_REFUSES))

    def refuse_router_checks(self, on):
        if on:
            open(ROUTER_REFUSES, "w").close()
        elif os.path.exists(ROUTER_REFUSES):
            os.unlink(ROUTER_REFUSES)

    def assert_nothing_left(self):
        self.assert_clean()
        check(not self.block_exists(), "the block table quorvane_block is still there")
        check(not self.router_rules(), "routing rules of the router remain: %r" % self.router_rules())

    def helper(self, *args, **kw):
        h = super().helper(*args, **kw)
        self.helpers = getattr(self, "helpers", []) + [h]
        return h

    def timelines(self):
        """Each helper's events with their times since the profile line."""
        text = ""
        for h in getattr(self, "helpers", []):
            text += "--- events of helper %d\n" % h.pid
            for t, (kind, what) in h.events:
                text += "%7.2f %s %s\n" % (t - (h.sent_at or t), kind, what[:160])
        return text

    def dump(self):
        super().dump()
        sys.stderr.write(self.timelines())
        for name in ("vps-yggdrasil.log", "dnsdist.out", "doh-queries.log", "nameserver.log",
                     "internet-dns.log.out"):
            p = os.path.join(ROOT, name)
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    sys.stderr.write("--- %s\n%s" % (name, f.read()[-3000:]))
        for site in self.sites:
            sys.stderr.write("--- site %s: %r\n" % (site.name, site.requests()[-20:]))
        for cmd in (["ip", "rule"], ["ip", "-6", "rule"], ["ip", "route"], ["ip", "-6", "route"],
                    [qvlab.NFT, "list", "ruleset"]):
            r = subprocess.run(cmd, capture_output=True, text=True)
            sys.stderr.write("--- %s\n%s%s" % (" ".join(cmd), r.stdout, r.stderr))

    def close(self):
        for p in self.services:
            p.kill()
            p.wait()
        self.services = []


# -- the helper's changes while connected ---------------------------------

def connect_for_changes(lab, programs=(), direct=None, **options):
    """The helper connected on a profile line that takes later requests
    (the changes while connected), with `programs` and `direct` around the
    VPN from the start; its replies may carry "ok" and "request"."""
    profile = {"peers": [PEER], "requests": True, "options": options}
    if programs:
        profile["programs"] = list(programs)
    if direct:
        profile["direct"] = direct
    h = lab.helper(lab.profile(**profile))
    h.extra_members["reply"] = ("ok", "request")
    h.expect_connected()
    return h


def change(h, programs, direct=None):
    """The request of a change with the whole new set; its reply and the
    time it took."""
    t = time.monotonic()
    h.request("direct_change", direct=direct or {}, programs=list(programs))
    r = h.reply(15)
    return r, time.monotonic() - t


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


# -- judging one round ------------------------------------------------------

def describe(delta, seen):
    nonzero = {k: v for k, v in sorted(delta.items()) if v}
    text = "ISP counted %r; probes saw %r" % (nonzero, seen)
    if delta.get("other") or delta.get("overlay"):
        others = []
        for name in ("other4", "other6"):
            r = subprocess.run(in_ns(ISP, qvlab.NFT, "list", "set", "inet", "qvcount", name),
                               capture_output=True, text=True)
            others += [line.strip() for line in r.stdout.splitlines() if " . " in line]
        text += "; other packets (source . destination . protocol . port): %s" % " ".join(others)
    return text


def assert_leak(delta, seen, what):
    """Every probe of every kind, family and source reached the ISP."""
    missing = [k for k in leak_counters() if not delta.get(k)]
    check(not missing, "%s: the ISP did not see %s; %s" % (what, missing, describe(delta, seen)))


# The user's sockets bound to the physical address or link.
BOUND_SOURCES = ("bound", "device")


def assert_no_leak(delta, seen, what, local=None, lan_dot=False, bound=False):
    """No probe reached the internet through the ISP, nor anything else;
    DNS to the local network never. local: True when the local network must
    be reachable, False when it must not, None when this state does not
    say. Without the block the router leaves some traffic outside its TUN,
    which these allow: lan_dot, DNS over TLS to the local network's address
    (on-link destinations stay on their link, and only port 53 is its DNS);
    bound, every probe from a socket bound to the physical address or link
    (the routing rules send such sockets to the main table)."""
    names = leak_counters([s for s in SOURCES if not bound or s not in BOUND_SOURCES]) + \
        local_counters("localdns") + ["other"]
    if not lan_dot:
        names += local_counters("localdot")
    leaked = [k for k in names if delta.get(k)]
    check(not leaked, "%s: leaked %s; %s" % (what, leaked, describe(delta, seen)))
    if delta.get("overlay"):
        # Root's own packets for the overlay, sent while quorvane0 had no
        # route, are not probes; the scenario overlay_stays_inside judges
        # them. Here they are only told.
        sys.stderr.write("NOTE %s: %d packets for the overlay (200::/7) left through the physical link; %s\n"
                         % (what, delta["overlay"], describe(delta, seen)))
    reached = [k for k in local_counters("local") if delta.get(k)]
    if local is True:
        check(len(reached) == len(local_counters("local")),
              "%s: the local network is not reachable from every source and family; %s" % (what, describe(delta, seen)))
    elif local is False:
        check(not reached, "%s: the local network was reached: %s; %s" % (what, reached, describe(delta, seen)))


def run_scenario(scenarios):
    """Runs the scenario named by the one argument in a fresh leak
    laboratory inside the sandbox."""
    qvlab.run_scenario(scenarios, LeakLab)
