#!/usr/bin/env python3
"""Public Wi-Fi in the leak lab (see portal.py): the real helper on a network
whose ISP holds the machine back until its user signs in.

    sandbox python3 portal_test.py SCENARIO

  first_connection    the page is reported long before the overlay's 100 s
                      budget, the helper waits for the sign-in and comes up
                      by itself after it;
  while_connected     with the block and reconnecting on, a network that
                      turns into a portal: the page, the window opened on
                      request (a second request extends nothing), only the
                      web's two ports and the network's nameserver pass, the
                      browser stand-in signs in, the window closes and the
                      connection comes back, one helper throughout;
  window_runs_out     the window of a helper built with a 4 s limit closes
                      by itself, and the block is whole again;
  window_after_killed_helper  a killed helper leaves the window with its
                      own end, and recovery that keeps the block closes it;
  dark_network        a network that drops everything: the check asks, the
                      answer never comes, and no sign-in page is reported.
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import leaklab  # noqa: E402
import portal  # noqa: E402
import qvlab  # noqa: E402
from leaklab import (PEER, REBUILDING, TARGET, assert_no_leak, check, leak_counters,  # noqa: E402
                     local_counters)
from qvlab import STATUS_YGG  # noqa: E402

SCENARIOS = {}
MEMBERS = {"signin": ("page",), "opening": ("seconds",)}
# The sign-in is noticed by the check, or sooner by a dial of the peer that
# the network let through at last.
SIGNED_IN = ("вход в сеть выполнен", "сеть снова пропускает к пирам Yggdrasil")


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def session(lab, **options):
    h = lab.helper(lab.profile(peers=[PEER], requests=True, options=options))
    h.extra_members.update(MEMBERS)
    return h


def until(h, kind, timeout, allowed=("status",)):
    """The next event of `kind`, with only events of the allowed kinds
    before it. Returns the time it came."""
    deadline = time.monotonic() + timeout
    while True:
        ev = h.event(max(0.1, deadline - time.monotonic()))
        check(ev is not None, "the session ended before %r" % kind)
        if ev[0] == kind:
            return time.monotonic()
        check(ev[0] in allowed, "before %r: %r" % (kind, ev))


def expect_page(h, timeout):
    until(h, "signin", timeout)
    # The redirect's own target, as the portal wrote it.
    page = portal.PAGE + "?from=network-test.debian.org"
    check(h.last.get("page") == page, "the page reported: %r" % h.last)
    check(h.last["text"] == "Эта сеть Wi-Fi просит войти через браузер: " + page, "its text: %r" % h.last)


def signed_in(h):
    """The check notices the sign-in within its interval; the window, if
    open, closes first."""
    until(h, "signin_over", 20, allowed=("status", "opening"))
    check(h.last["text"] in SIGNED_IN, "the sign-in's end: %r" % h.last)


def disconnect(lab, h):
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_nothing_left()


# The user's sockets, plain and bound to the physical address or link.
USER_SOURCES = ("user", "bound", "device")


def refused_locally(seen, what, kinds):
    """The user's probes of these kinds to the local network were refused
    by the block itself: the ISP's counter of the local network holds every
    kind but DNS, and root's own sign-in check asks the router's DNS too."""
    user = seen.get("user", {})
    for fam in ("v4", "v6"):
        for kind in kinds:
            # A refused TCP connection reads as answered (the block's reset),
            # so only datagrams tell; the DNS probe's first part is UDP.
            got = user.get("%s_local_%s" % (fam, kind), "").split("/")[0]
            check(got.startswith(("EPERM", "EACCES")),
                  "%s: the %s %s probe to the local network: %r" % (what, fam, kind, got))


def others():
    """What the ISP's counter "other" counted so far, as "source .
    destination . protocol . port"."""
    found = []
    for name in ("other4", "other6"):
        r = subprocess.run(leaklab.in_ns(leaklab.ISP, qvlab.NFT, "list", "set", "inet", "qvcount", name),
                           capture_output=True, text=True)
        text = r.stdout.replace("\n", " ")
        if "elements = {" in text:
            body = text.split("elements = {", 1)[1].split("}", 1)[0]
            found += [e.strip() for e in body.split(",") if e.strip()]
    return found


def judged_round(lab, what, window):
    """One round of probes. With the window open the web's port 443 may
    pass from the machine's own users, and DNS to the network's nameserver;
    nothing else of anybody, and nothing of the box. Without it nothing may
    pass but root's own questions to that nameserver (the sign-in check)."""
    delta, seen = lab.probe()
    names = leaklab.leak_counters() + local_counters("local") + local_counters("localdns") + \
        local_counters("localdot") + ["other", "overlay"]
    allowed = {"user_v4_localdns", "user_v6_localdns"}
    if window:
        allowed |= {"%s_%s_tcp" % (s, f) for s in USER_SOURCES for f in ("v4", "v6")}
        allowed |= {"user_v4_local", "user_v6_local"}
    # Root's sign-in check asks the check's server too, which the ISP's
    # counters know of no host of theirs.
    if delta.get("other") and all(" . %s . tcp . 80" % portal.CHECK in o for o in others()):
        allowed.add("other")
    leaked = [k for k in names if delta.get(k) and k not in allowed]
    check(not leaked, "%s: leaked %s; %s" % (what, leaked, leaklab.describe(delta, seen)))
    refused_locally(seen, what, ("udp", "icmp") if window else ("udp", "icmp", "dns"))
    return delta

@scenario
def first_connection(lab):
    lab.close_portal()
    h = session(lab)
    started = h.expect("status", STATUS_YGG)
    expect_page(h, 20)
    reported = time.monotonic() - started
    check(reported < 30, "the page was reported after %.1f s" % reported)
    # The helper waits for the user: no error, nothing but its log.
    h.no_event_for(3)
    check(not lab.block_exists(), "a block table without the block asked for")
    # Without the block the browser reaches the page at once.
    check(lab.browser_signs_in() == "200", "the browser stand-in could not sign in")
    check(not lab.portal_closed(), "the sign-in did not open the network")
    signed_in(h)
    until(h, "connected", 40)
    disconnect(lab, h)


@scenario
def while_connected(lab):
    h = session(lab, block=True, local_network=False, reconnect=True)
    h.expect_connected()
    # No page seen: the window is refused, and the log says so.
    h.request("signin")
    r = h.reply()
    check(r["ok"] is False and "не обнаружена" in r["text"], "a window without a page: %r" % r)
    check(any("запрос окна для входа отклонён" in line for line in h.logs), "the refusal is not in the log")

    lab.close_portal()
    h.expect("status", REBUILDING, timeout=40)
    expect_page(h, 40)
    # The block holds: the browser cannot even look the portal up.
    check(lab.browser_signs_in() != "200", "the browser passed the block without a window")
    check(lab.portal_closed(), "the network opened without the window")

    h.request("signin")
    until(h, "opening", 10)
    check(h.last["seconds"] == 300, "the window: %r" % h.last)
    r = h.reply()
    check(r["ok"] is True and r["seconds"] == 300, "the window's reply: %r" % r)
    time.sleep(1.2)
    h.request("signin")
    r = h.reply()
    check(r["ok"] is True and r["seconds"] < 300 and "уже открыто" in r["text"], "a second request: %r" % r)

    delta = judged_round(lab, "the window open", window=True)
    check(delta.get("user_v4_tcp") and delta.get("user_v6_tcp"), "the web's port 443 did not pass the window")
    before = lab.counts()
    for addr in (TARGET["v4"], TARGET["v6"]):
        for port in (8080, 22):
            lab.user_tcp(addr, port)
    time.sleep(0.2)
    after = lab.counts()
    tcp = ["%s_%s_tcp" % (s, f) for s in USER_SOURCES for f in ("v4", "v6")] + ["other"]
    moved = {k: after[k] - before[k] for k in tcp if after[k] != before[k]}
    check(not moved, "other ports passed the window: %r" % moved)

    signed = time.monotonic()
    check(lab.browser_signs_in() == "200", "the browser stand-in could not sign in through the window")
    check(not lab.portal_closed(), "the sign-in did not open the network")
    until(h, "opening", 20)
    check(h.last["seconds"] == 0 and h.last["text"].endswith(SIGNED_IN), "the window's close: %r" % h.last)
    signed_in(h)
    until(h, "connected", 60)
    sys.stderr.write("NOTE sign-in to connected: %.1f s\n" % (time.monotonic() - signed))
    check(lab.block_exists(), "the block went")
    check(lab.helper_pids() == [h.pid], "not the same one helper process: %r" % lab.helper_pids())
    delta, seen = lab.probe()
    assert_no_leak(delta, seen, "connected again after the sign-in", local=False)
    disconnect(lab, h)


def window_opened(lab):
    """A connection with the block on a network whose sign-in page appears
    at the start, and the sign-in window the user asked for, open."""
    lab.close_portal()
    h = session(lab, block=True, local_network=False, reconnect=True)
    h.expect("status", STATUS_YGG)
    expect_page(h, 30)
    h.request("signin")
    until(h, "opening", 10)
    return h


@scenario
def window_runs_out(lab):
    h = window_opened(lab)
    check(h.last["seconds"] == 4, "the window of the short build: %r" % h.last)
    h.reply()
    judged_round(lab, "the window open", window=True)
    until(h, "opening", 10)
    check(h.last["seconds"] == 0 and h.last["text"].endswith("время вышло"), "the window's end: %r" % h.last)
    judged_round(lab, "after the window's end", window=False)
    check(lab.browser_signs_in() != "200", "the browser passed the block after the window's end")
    disconnect(lab, h)


def window_elements():
    """The sign-in window's elements in the block, as nft lists them."""
    r = subprocess.run([qvlab.NFT, "list", "set", "inet", "quorvane_block", "signin_ports"],
                       capture_output=True, text=True)
    return r.stdout if "elements" in r.stdout else ""


@scenario
def window_after_killed_helper(lab):
    """A helper killed while the window is open leaves the block, whose
    window carries its own end; recovery that keeps the block closes the
    window at once."""
    h = window_opened(lab)
    h.reply()
    listed = window_elements()
    check("expires" in listed and "timeout 5m" in listed, "the window's elements carry no end: %r" % listed)
    h.signal(signal.SIGKILL)
    h.wait()
    check(lab.block_exists() and window_elements(), "the block or its window went with the helper")
    r = subprocess.run([qvlab.env("QV_RECOVER"), "--keep-block"], env={"PATH": lab.path}, capture_output=True,
                       text=True)
    check(r.returncode == 0, "quorvane-recover --keep-block: %d %s%s" % (r.returncode, r.stdout, r.stderr))
    check(lab.block_exists(), "quorvane-recover --keep-block removed the block")
    check(not window_elements(), "quorvane-recover --keep-block left the window open: %r" % window_elements())
    judged_round(lab, "after recovery that keeps the block", window=False)
    r = subprocess.run([qvlab.env("QV_RECOVER")], env={"PATH": lab.path}, capture_output=True, text=True)
    check(r.returncode == 0 and not lab.block_exists(), "quorvane-recover: %d %s%s" % (r.returncode, r.stdout,
                                                                                       r.stderr))


@scenario
def dark_network(lab):
    h = session(lab, reconnect=True)
    h.expect_connected()
    lab.go_dark()
    before = lab.nameserver_packets()
    h.expect("status", REBUILDING, timeout=40)
    # Two checks' worth: each asks the network's nameserver, none is
    # answered, and nothing but the log follows.
    h.no_event_for(25)
    check(lab.nameserver_packets() > before, "the sign-in check never asked the network's nameserver")
    disconnect(lab, h)


if __name__ == "__main__":
    qvlab.run_scenario(SCENARIOS, portal.PortalLab)
