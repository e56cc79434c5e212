"""A public network's sign-in page in the leak lab (leaklab.py): the ISP
that asks its users to sign in before it lets them through, as nearly every
public Wi-Fi in Russia does.

  - the sign-in check's own server in the internet (network-test.debian.org
    in the internet's resolver, and so at the machine's own nameserver, the
    home router), which answers /nm as Debian's does;
  - the portal on the ISP's home-router address, port 80
    (portal.qvlab.test), served by portal_service.py;
  - close_portal() puts the ISP's table inet qvportal in place: every HTTP
    request of the machine (IPv4) goes to the portal, which answers with a
    redirect to its sign-in page, and everything else of the machine is
    dropped but DNS to the router; a sign-in (a POST to the portal's /login)
    removes the table;
  - go_dark() drops everything of the machine instead, DNS included: a
    network that merely reaches nothing, which is no sign-in page.

Both tables sit behind the ISP's counters, which count what arrives before
the ISP decides anything.
"""

import os
import subprocess
import sys

import leaklab
import qvlab
from leaklab import INTERNET4, ISP, NET, PROBE_UID, ROUTER4, ROUTER6, check, in_ns, nft_in  # noqa: F401

CHECK = INTERNET4 % 120
PAGE = "http://portal.qvlab.test/login"
SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "portal_service.py")

HELD = """add chain inet %(table)s held { type filter hook prerouting priority -150; policy accept; }
add rule inet %(table)s held iifname != "%(lan)s" accept
add rule inet %(table)s held icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } accept
add rule inet %(table)s held ip6 daddr { fe80::/10, ff00::/8 } accept
"""

CLOSED_RULESET = "add table inet qvportal\n" + HELD % {"table": "qvportal", "lan": leaklab.ISP_LAN} + """\
add rule inet qvportal held ip daddr %(router4)s meta l4proto { tcp, udp } th dport 53 accept
add rule inet qvportal held ip6 daddr %(router6)s meta l4proto { tcp, udp } th dport 53 accept
add rule inet qvportal held meta nfproto ipv4 tcp dport 80 accept
add rule inet qvportal held drop
add chain inet qvportal pre { type nat hook prerouting priority dstnat; policy accept; }
add rule inet qvportal pre iifname "%(lan)s" tcp dport 80 ip daddr != %(router4)s dnat ip to %(router4)s:80
"""

DARK_RULESET = "add table inet qvdark\n" + HELD % {"table": "qvdark", "lan": leaklab.ISP_LAN} + \
    "add rule inet qvdark held drop\n"


class PortalLab(leaklab.LeakLab):
    def __init__(self):
        super().__init__()
        self.portal_log = os.path.join(qvlab.ROOT, "portal.log")
        self._addrs(NET, "lo", CHECK + "/32", None)
        self.add_name("network-test.debian.org", CHECK)
        self.add_name("portal.qvlab.test", ROUTER4)
        for ns, args in ((NET, ["--check", CHECK]),
                         (ISP, ["--portal", ROUTER4, "--signed-in",
                                "%s delete table inet qvportal" % qvlab.NFT])):
            log = open(self.portal_log, "a")
            p = subprocess.Popen(in_ns(ns, sys.executable, SERVICE, *args), stdout=subprocess.PIPE, stderr=log,
                                 text=True)
            line = p.stdout.readline()
            check(line.strip() == "ready", "the portal's servers did not start: %r" % line)
            self.services.append(p)
        # The machine's questions to its own nameserver, whoever asks.
        self.nameserver_packets = self.isp_counter("ip daddr %s udp dport 53" % ROUTER4)

    # -- the ISP's moods -----------------------------------------------------

    def close_portal(self):
        nft_in(ISP, CLOSED_RULESET % {"lan": leaklab.ISP_LAN, "router4": ROUTER4, "router6": ROUTER6})

    def portal_closed(self):
        return subprocess.run(in_ns(ISP, qvlab.NFT, "list", "table", "inet", "qvportal"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def go_dark(self):
        nft_in(ISP, DARK_RULESET)

    def portal_events(self, word):
        """The portal's log lines that hold `word`, as (time, line)."""
        with open(self.portal_log) as f:
            found = []
            for line in f:
                t, _, rest = line.partition(" ")
                if word in rest:
                    found.append((float(t), rest.strip()))
            return found

    # -- the user -------------------------------------------------------------

    def browser_signs_in(self):
        """The browser stand-in: an unprivileged curl that opens the sign-in
        page by its name, through the machine's own resolver, and signs in.
        Returns the HTTP status of the sign-in."""
        r = self.as_user("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                         "-d", "phone=79990000000", PAGE)
        return r.stdout.strip() or r.stderr.strip()

    def user_tcp(self, addr, port):
        """One unprivileged TCP connect, given half a second."""
        code = "import socket,sys\ns=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n" \
               "s.settimeout(0.5)\ntry:\n s.connect((sys.argv[1], int(sys.argv[2])))\nexcept OSError:\n pass\n"
        self.as_user(sys.executable, "-I", "-S", "-c", code, addr, str(port), timeout=10)

    def dump(self):
        super().dump()
        if os.path.exists(getattr(self, "portal_log", "")):
            with open(self.portal_log) as f:
                sys.stderr.write("--- portal.log\n%s" % f.read()[-3000:])
