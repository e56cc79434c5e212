#!/usr/bin/env python3
"""The connection check on the real router and its internet (see
leaklab.py): the helper answers the request "check", and the client's own
side of it (tests/programs/check_user.cpp, the code the window runs) looks
the exit-check host up and asks the service as an unprivileged user of the
machine, whose traffic the router carries.

    sandbox python3 check_test.py SCENARIO

The exit-check stand-in answers with the address it was asked from: the
VPS's through the proxy, the machine's own when the request goes around the
tunnel.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import leaklab  # noqa: E402
from leaklab import MACHINE4, PEER, PHY, PROBE_UID, ROOT, TARGET, VPS4, check, wait_until  # noqa: E402

SCENARIOS = {}
TITLES = ["Выход в интернет", "Имена (DNS)", "Блокировка без VPN", "Пиры", "Версии"]


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def connect(lab, **profile):
    h = lab.helper(lab.profile(peers=[PEER], requests=True, peers_state=True, **profile))
    h.extra_members["peers"] = ("known", "peers")
    h.expect_connected()
    # The first look at the peers follows "connected".
    ev = h.event(10)
    check(ev == ("peers", "1 из 1 на связи"), "the peers' state: %r" % (ev,))
    return h


def helper_part(h):
    h.request("check")
    r = h.reply(10)
    check(r["ok"] is True and r["request"] == "check", "the reply to the check: %r" % r)
    return r


def user_part(lab, reply, port=1080, block=True):
    """The client's side as the unprivileged user: (lines, what it saw)."""
    path = os.path.join(ROOT, "check-reply.json")
    with open(path, "w") as f:
        json.dump(reply, f)
    os.chmod(path, 0o644)
    r = lab.as_user(os.environ["QV_CHECK_USER"], path, str(port), "1" if block else "0", timeout=15)
    check(r.returncode == 0, "check_user failed (%d): %s" % (r.returncode, r.stderr))
    lines, seen = [], {}
    for line in r.stdout.splitlines():
        words = line.split("\t")
        if words[0] == "LINE":
            lines.append(tuple(words[1:4]))
        else:
            seen[words[0]] = words[1:]
    return lines, seen


def counted(reply):
    return reply["block"]["ipv4"], reply["block"]["ipv6"]


@scenario
def check_every_line_good(lab):
    """Connected with the block: every line of the check is good, the user's
    request and the helper's both show the VPS's address, the name answers
    through the tunnel's DNS; a program of the user that sends outside the
    tunnel (bound to the physical link) is stopped and counted."""
    lab.add_name(lab.host, lab.exit_check_address)
    h = connect(lab, options={"block": True})
    reply = helper_part(h)
    check(reply["exit"] == {"ip": VPS4, "is_tor": False}, "the helper's exit: %r" % reply["exit"])
    lines, seen = user_part(lab, reply)
    check([t for _, t, _ in lines] == TITLES and all(m == "+" for m, _, _ in lines),
          "the check's lines: %r (saw %r)" % (lines, seen))
    check(seen["EXIT"][0] == VPS4, "the user's request came out from %r, not the VPS's %s" % (seen["EXIT"], VPS4))
    check(lines[1][2].endswith("%s → %s" % (lab.host, lab.exit_check_address)), "the names' line: %r" % (lines[1],))
    check(any(q[1] == lab.host for q in lab.doh_queries()), "the look-up did not go through the tunnel's DoH")
    four, six = counted(reply)
    code = ("import socket, sys\n"
            "for family, addr in ((socket.AF_INET, sys.argv[1]), (socket.AF_INET6, sys.argv[2])):\n"
            "    for _ in range(3):\n"
            "        s = socket.socket(family, socket.SOCK_DGRAM)\n"
            "        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[3].encode())\n"
            "        try:\n"
            "            s.sendto(b'probe', (addr, 4242))\n"
            "        except OSError:\n"
            "            pass\n")
    r = lab.as_user(sys.executable, "-I", "-S", "-c", code, TARGET["v4"], TARGET["v6"], PHY)
    check(r.returncode == 0, "the unprivileged probe failed: %s" % r.stderr)
    again = helper_part(h)
    four2, six2 = counted(again)
    check(four2 >= four + 3 and six2 >= six + 3, "the block's counters: %r then %r" % (reply["block"], again["block"]))
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_nothing_left()


@scenario
def check_sees_the_machine(lab):
    """The exit-check host goes around the VPN (a site without the VPN): the
    service sees the machine's own address, which is not the VPS's, and the
    check says so; the helper's request through the proxy still shows the
    VPS's."""
    lab.add_name(lab.host, lab.exit_check_address)
    h = connect(lab, direct={"domain": [lab.host]})
    reply = helper_part(h)
    check(reply["exit"] == {"ip": VPS4, "is_tor": False}, "the helper's exit: %r" % reply["exit"])
    lines, seen = user_part(lab, reply, block=False)
    check(seen["EXIT"][0] == MACHINE4, "the user's request came out from %r, not the machine's %s"
          % (seen["EXIT"], MACHINE4))
    mark, title, text = lines[0]
    check(mark == "-" and text.startswith("адрес %s — не адрес VPS (VPS выходит с %s)" % (MACHINE4, VPS4)),
          "the exit line: %r" % (lines[0],))
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_nothing_left()


if __name__ == "__main__":
    leaklab.run_scenario(SCENARIOS)
