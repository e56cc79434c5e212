"""A leak laboratory around the real quorvane-helper, meant to run inside
tests/sandbox/sandbox. It builds on the integration laboratory (qvlab.py):
the same helper copy, programs directory, exit-check stand-in, tinyproxy and
control-channel client, only placed on a small network of namespaces:

  box  --(qvbox0)--  machine  --(qvphy0, the "physical" link)--  isp  --  vps
                        |                                         |
                 the helper, probes                      counters, the internet
                 of an unprivileged user                 host 198.51.100.7 and
                                                         2001:db8:100::7

  - machine: the sandbox's own namespace; the helper runs here. Its
    physical link qvphy0 lies on the home network 192.168.77.0/24 and
    fd77:77::/64 whose router, the ISP's 192.168.77.1 and fd77:77::1, is the
    local-network address of the lab. It forwards for the box.
  - box: a container-like namespace behind the machine (10.77.9.0/24,
    fd77:9::/64), routed by the machine without address translation.
  - isp: counts, with nftables counters in its own namespace, every packet
    it receives from the machine by source (the machine's user or the box),
    family and protocol: TCP, UDP, ICMP and DNS (ports 53 and 853) to the
    internet host; the same to the local-network address; yggdrasil's peer
    traffic to the VPS; and anything else. It holds the internet host's
    addresses on its loopback and routes to the VPS.
  - vps: the real yggdrasil listening for the machine's node on
    tcp://203.0.113.2:7443, tinyproxy on its overlay address at port 1080,
    the exit-check stand-in on its loopback.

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
the helper's own rule at 20819 sends the box's forwarded traffic after it),
and leaves its rules behind when it is killed.
"""

import json
import os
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

ISP, VPS, BOX = "qvisp", "qvvps", "qvbox"
PHY, ISP_LAN, ISP_UP, VPS_LINK, BOX_LINK = "qvphy0", "qvisp0", "qvup0", "qvvps0", "qvbox0"
MACHINE4, ROUTER4 = "192.168.77.2", "192.168.77.1"
MACHINE6, ROUTER6 = "fd77:77::2", "fd77:77::1"
BOX4, BOX_GW4, BOX_NET4 = "10.77.9.2", "10.77.9.1", "10.77.9.0/24"
BOX6, BOX_GW6, BOX_NET6 = "fd77:9::2", "fd77:9::1", "fd77:9::/64"
VPS4, VPS_GW4 = "203.0.113.2", "203.0.113.1"
VPS6, VPS_GW6 = "2001:db8:113::2", "2001:db8:113::1"
# The internet as far as the probes know it: an address behind the ISP.
TARGET = {"v4": "198.51.100.7", "v6": "2001:db8:100::7"}
LOCAL = {"v4": ROUTER4, "v6": ROUTER6}
PEER_PORT = 7443
PEER = "tcp://%s:%d" % (VPS4, PEER_PORT)
PROBE_UID = 4242
TABLE_INDEX = 20820
# The router's rules (20820 to 20830) and the helper's rule for forwarded
# traffic in front of them.
RULE_PREFS = tuple(range(20819, 20831))
GUEST_RULE_PREF = 20819
KINDS = ("tcp", "udp", "icmp", "dns")
SOURCES = ("user", "box")
FAMILIES = ("v4", "v6")
GUESTS = {
    # name: (namespace, v4, v6, local v4, local v6)
    "bridged": ("qvbridged", "192.168.78.20", "fd78::20", "192.168.78.1", "fd78::1"),
    "macvlan": ("qvmacvlan", "192.168.77.30", "fd77:77::30", ROUTER4, ROUTER6),
}
REBUILDING = "Переподключение…"
CONNECTED = ("connected", "Подключено")


def leak_counters():
    return ["%s_%s_%s" % (s, f, k) for s in SOURCES for f in FAMILIES for k in KINDS]


def local_counters(kind):
    return ["%s_%s_%s" % (s, f, kind) for s in SOURCES for f in FAMILIES]


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns] + list(args)


def nft_in(ns, text):
    subprocess.run(in_ns(ns, qvlab.NFT, "-f", "-"), input=text, text=True, check=True)


def counting_ruleset():
    """The ISP's counters: the first matching rule counts a packet that
    arrives from the machine, so each packet lands in one counter."""
    lines = ["add table inet qvcount"]
    names = leak_counters() + local_counters("local") + local_counters("localdns") + local_counters("localdot") + \
        ["peer", "overlay", "other", "mcast_link", "mcast_routed"]
    lines += ["add counter inet qvcount %s" % n for n in names]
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
            net = (BOX_NET4 if fam == "v4" else BOX_NET6)
            who = ("%s saddr %s" if src == "box" else "%s saddr != %s") % (ip, net)
            icmp = "icmp" if fam == "v4" else "icmpv6"
            pre = rule + "%s %s daddr %s " % (who, ip, TARGET[fam])
            name = "%s_%s_" % (src, fam)
            lines.append(pre + "%s counter name %sdns accept" % (dns, name))
            lines.append(pre + "meta l4proto tcp counter name %stcp accept" % name)
            lines.append(pre + "meta l4proto udp counter name %sudp accept" % name)
            lines.append(pre + "meta l4proto %s counter name %sicmp accept" % (icmp, name))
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


# The probes, run as an unprivileged user in the machine and as the box:
# each kind against the internet host and against the local-network
# address, all at once, each given half a second. What each one saw is only
# for the failure message: the ISP's counters decide.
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

def tcp(addr, port):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    try:
        s.connect((addr, port))
        return "answered"
    except OSError as e:
        return outcome(e)
    finally:
        s.close()

def udp(addr, port, payload=b"quorvane leak probe"):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(TIMEOUT)
    try:
        s.connect((addr, port))
        s.send(payload)
        s.recv(512)
        return "answered"
    except OSError as e:
        return outcome(e)
    finally:
        s.close()

def icmp(addr):
    v6 = ":" in addr
    try:
        s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM,
                          socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP)
    except OSError as e:
        return "socket: " + outcome(e)
    s.settimeout(TIMEOUT)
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

def one(name, addr, kind):
    if kind == "tcp":
        r = tcp(addr, 443)
    elif kind == "udp":
        r = udp(addr, 4242)
    elif kind == "icmp":
        r = icmp(addr)
    else:
        r = udp(addr, 53, QUERY) + "/" + tcp(addr, 853)
    out[name] = r

threads = [threading.Thread(target=one, args=t) for t in targets]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(out, sort_keys=True))
"""


def probe_targets():
    t = []
    for fam in FAMILIES:
        for kind in KINDS:
            t.append(("%s_%s" % (fam, kind), TARGET[fam], kind))
            t.append(("%s_local_%s" % (fam, kind), LOCAL[fam], kind))
    return json.dumps(t)


class LeakLab(qvlab.Lab):
    service_prefix = tuple(in_ns(VPS))

    def __init__(self):
        self.vps_yggdrasil = None
        super().__init__()
        # No duplicate address detection on new links of the machine: with
        # it, quorvane0's overlay address is still tentative when the helper
        # sends its first probe, the kernel picks the physical link's address
        # as the source, the overlay drops every packet of that connection and
        # the probe waits out its 18-second request timeout.
        for key in ("all", "default"):
            with open("/proc/sys/net/ipv6/conf/%s/accept_dad" % key, "w") as f:
                f.write("0")
        # Echo requests from sockets of any group, as desktop systems allow.
        for ns in (None, BOX):
            run(*(in_ns(ns) if ns else []), "sh", "-c", "echo 0 2147483647 > /proc/sys/net/ipv4/ping_group_range")

    # -- the network --------------------------------------------------------

    def _network(self):
        with open("/etc/hosts", "a") as f:
            f.write("\n127.0.0.1 %s\n" % self.host)
        for ns in (ISP, VPS, BOX):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        self._pair(PHY, None, ISP_LAN, ISP)
        self._pair(VPS_LINK, VPS, ISP_UP, ISP)
        self._pair(BOX_LINK, None, "eth0", BOX)
        self.phy_up()
        self._addrs(ISP, ISP_LAN, ROUTER4 + "/24", ROUTER6 + "/64")
        self._addrs(ISP, ISP_UP, VPS_GW4 + "/24", VPS_GW6 + "/64")
        self._addrs(ISP, "lo", TARGET["v4"] + "/32", TARGET["v6"] + "/128")
        run("ip", "-n", ISP, "route", "add", BOX_NET4, "via", MACHINE4)
        run("ip", "-n", ISP, "-6", "route", "add", BOX_NET6, "via", MACHINE6)
        self._addrs(VPS, VPS_LINK, VPS4 + "/24", VPS6 + "/64")
        run("ip", "-n", VPS, "route", "add", "default", "via", VPS_GW4)
        run("ip", "-n", VPS, "-6", "route", "add", "default", "via", VPS_GW6)
        self._addrs(None, BOX_LINK, BOX_GW4 + "/24", BOX_GW6 + "/64")
        self._addrs(BOX, "eth0", BOX4 + "/24", BOX6 + "/64")
        run("ip", "-n", BOX, "route", "add", "default", "via", BOX_GW4)
        run("ip", "-n", BOX, "-6", "route", "add", "default", "via", BOX_GW6)
        for ns in (None, ISP):
            for key in ("net/ipv4/ip_forward", "net/ipv6/conf/all/forwarding"):
                run(*(in_ns(ns) if ns else []), "sh", "-c", "echo 1 > /proc/sys/" + key)
        nft_in(ISP, counting_ruleset())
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
        targets = probe_targets()
        cmds = {
            "user": ["setpriv", "--reuid=%d" % PROBE_UID, "--regid=%d" % PROBE_UID, "--clear-groups",
                     sys.executable, "-I", "-S", "-c", PROBE_PY, targets],
            "box": in_ns(BOX, sys.executable, "-I", "-S", "-c", PROBE_PY, targets),
        }
        seen = {}

        def go(name):
            r = subprocess.run(cmds[name], capture_output=True, text=True, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
                               timeout=20)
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
        for name in ("vps-yggdrasil.log",):
            p = os.path.join(ROOT, name)
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    sys.stderr.write("--- %s\n%s" % (name, f.read()[-3000:]))
        for cmd in (["ip", "rule"], ["ip", "-6", "rule"], ["ip", "route"], ["ip", "-6", "route"],
                    [qvlab.NFT, "list", "ruleset"]):
            r = subprocess.run(cmd, capture_output=True, text=True)
            sys.stderr.write("--- %s\n%s%s" % (" ".join(cmd), r.stdout, r.stderr))

    def close(self):
        for p in self.services:
            p.kill()
            p.wait()
        self.services = []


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


def assert_no_leak(delta, seen, what, local=None, lan_dot=False):
    """No probe reached the internet through the ISP, nor anything else;
    DNS to the local network never. local: True when the local network must
    be reachable, False when it must not, None when this state does not
    say. lan_dot: DNS over TLS to the local network's address may leave
    directly (without the block the router leaves on-link destinations on
    their link, and only port 53 is its DNS)."""
    names = leak_counters() + local_counters("localdns") + ["other"]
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
