"""A public network's sign-in page in the leak lab (leaklab.py): the ISP
that asks its users to sign in before it lets them through, as nearly every
public Wi-Fi in Russia does.

  - portal_service.py in the ISP's namespace: the network's nameserver at
    192.0.2.53 (the one the machine's resolver file names), the sign-in
    check's server at 192.0.2.80 and the portal at 192.0.2.81;
  - close_portal() puts the ISP's table inet qvportal in place: every HTTP
    request of the machine (IPv4) goes to the portal, which answers with a redirect
    to its sign-in page, and everything else of the machine is dropped
    (the nameserver and the portal excepted); a sign-in (a POST to the
    portal's /login) removes the table;
  - go_dark() drops everything of the machine instead, nameserver included:
    a network that merely reaches nothing, which is no sign-in page.

The ISP's counters count the packets for the portal's three addresses apart
("portal"), so that the sign-in check and the browser stand-in are neither
leaks nor "other" traffic.
"""

import os
import subprocess
import sys
import time

import leaklab
import qvlab
from leaklab import ISP, PHY, PROBE_UID, TARGET, check, in_ns, nft_in, wait_until  # noqa: F401

NAMESERVER, CHECK, PORTAL = "192.0.2.53", "192.0.2.80", "192.0.2.81"
PAGE = "http://portal.qvlab.test/login"
PORTAL_ADDRS = (NAMESERVER, CHECK, PORTAL)

CLOSED_RULESET = """add table inet qvportal
add chain inet qvportal pre { type nat hook prerouting priority dstnat; policy accept; }
add rule inet qvportal pre iifname "%(lan)s" tcp dport 80 ip daddr != %(portal)s dnat ip to %(portal)s:80
add chain inet qvportal held { type filter hook prerouting priority -150; policy accept; }
add rule inet qvportal held iifname != "%(lan)s" accept
add rule inet qvportal held icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } accept
add rule inet qvportal held ip6 daddr { fe80::/10, ff00::/8 } accept
add rule inet qvportal held ip daddr %(ns)s meta l4proto { tcp, udp } th dport 53 accept
add rule inet qvportal held meta nfproto ipv4 tcp dport 80 accept
add rule inet qvportal held drop
"""

DARK_RULESET = """add table inet qvdark
add chain inet qvdark held { type filter hook prerouting priority -150; policy accept; }
add rule inet qvdark held iifname != "%(lan)s" accept
add rule inet qvdark held icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } accept
add rule inet qvdark held ip6 daddr { fe80::/10, ff00::/8 } accept
add rule inet qvdark held drop
"""


class PortalLab(leaklab.LeakLab):
    def _network(self):
        super()._network()
        for addr in PORTAL_ADDRS:
            qvlab.run(*in_ns(ISP, "ip", "addr", "add", addr + "/32", "dev", "lo"))
        # Counted apart, in front of every other counter of the ISP.
        nft_in(ISP, "add counter inet qvcount portal\n"
                    "insert rule inet qvcount pre iifname \"%s\" ip daddr { %s } counter name portal accept\n"
                    % (leaklab.ISP_LAN, ", ".join(PORTAL_ADDRS)))
        self.portal_log = os.path.join(qvlab.ROOT, "portal.log")
        log = open(self.portal_log, "w")
        p = subprocess.Popen(in_ns(ISP, sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                      "portal_service.py"), qvlab.NFT),
                             stdout=subprocess.PIPE, stderr=log, text=True)
        line = p.stdout.readline()
        check(line.strip() == "ready", "the portal did not start: %r" % line)
        self.services.append(p)

    # -- the ISP's moods -----------------------------------------------------

    def close_portal(self):
        nft_in(ISP, CLOSED_RULESET % {"lan": leaklab.ISP_LAN, "portal": PORTAL, "ns": NAMESERVER})

    def portal_closed(self):
        return subprocess.run(in_ns(ISP, qvlab.NFT, "list", "table", "inet", "qvportal"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def go_dark(self):
        nft_in(ISP, DARK_RULESET % {"lan": leaklab.ISP_LAN})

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
        r = subprocess.run(["setpriv", "--reuid=%d" % PROBE_UID, "--regid=%d" % PROBE_UID, "--clear-groups",
                            "curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                            "-d", "phone=79990000000", PAGE],
                           capture_output=True, text=True, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        return r.stdout.strip() or r.stderr.strip()

    def user_tcp(self, addr, port):
        """One unprivileged TCP connect, given half a second."""
        code = "import socket,sys\ns=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n" \
               "s.settimeout(0.5)\ntry:\n s.connect((sys.argv[1], int(sys.argv[2])))\nexcept OSError:\n pass\n"
        subprocess.run(["setpriv", "--reuid=%d" % PROBE_UID, "--regid=%d" % PROBE_UID, "--clear-groups",
                        sys.executable, "-I", "-S", "-c", code, addr, str(port)],
                       env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}, timeout=10)

    def dump(self):
        super().dump()
        if os.path.exists(getattr(self, "portal_log", "")):
            with open(self.portal_log) as f:
                sys.stderr.write("--- portal.log\n%s" % f.read()[-3000:])
