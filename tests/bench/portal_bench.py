#!/usr/bin/env python3
"""Timing of a public network's sign-in page with the real helper in the
leak lab's portal (see tests/leak/portal.py):

  page_first_connection  from the start of yggdrasil on a network that
                         holds the machine back (its first peer dial, which
                         the portal drops) to the page reported;
  page_while_connected   the same for a connected laptop whose network
                         turned into a portal: from the rebuild's attempt
                         (yggdrasil started afresh, its first dial) to the
                         page reported;
  signin_to_connected    from the browser stand-in's sign-in at the portal
                         to "connected" again.

Prints "BENCH name value unit goal" lines and never fails on a figure;
with QV_BENCH_TIMELINE set, also every figure and the sessions' events.
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "leak"))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import portal  # noqa: E402
from leaklab import PEER, REBUILDING  # noqa: E402
from qvbench import RUNS, bench  # noqa: E402
from qvlab import STATUS_YGG  # noqa: E402

MEMBERS = {"signin": ("page",), "opening": ("seconds",)}


def until(h, kind, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        ev = h.event(max(0.1, deadline - time.monotonic()))
        if ev is None:
            raise SystemExit("the session ended before %r" % kind)
        if ev[0] == kind:
            return time.monotonic()


def event_time(h, kind, prefix):
    return [t for t, (k, text) in h.events if k == kind and text.startswith(prefix)][-1]


def sign_in(lab, h):
    """The browser stand-in signs in, a few seconds after the page was
    reported, as a user reading it does; the time of the sign-in at the
    portal and of "connected" after it."""
    time.sleep(4)
    if lab.browser_signs_in() != "200":
        raise SystemExit("the browser stand-in could not sign in")
    connected = until(h, "connected")
    return lab.portal_events("signed in")[-1][0], connected


def main():
    lab = portal.PortalLab()
    first, rebuilt, back = [], [], []
    try:
        for _ in range(RUNS):
            lab.close_portal()
            # A node of its own each time: a key that has just been
            # connected is held by the VPS's yggdrasil for a while, which is
            # no part of the sign-in.
            h = lab.helper(lab.profile(peers=[PEER], requests=True, options={}, private_key=lab._node_key()))
            h.extra_members.update(MEMBERS)
            started = h.expect("status", STATUS_YGG)
            first.append((until(h, "signin") - started) * 1000)
            signed, connected = sign_in(lab, h)
            back.append((connected - signed) * 1000)
            h.close_channel()
            h.wait()

        h = lab.helper(lab.profile(peers=[PEER], requests=True,
                                   options={"block": True, "reconnect": True}))
        h.extra_members.update(MEMBERS)
        h.expect_connected()
        for _ in range(max(1, RUNS // 2)):
            lab.close_portal()
            h.expect("status", REBUILDING, timeout=40)
            seen = until(h, "signin")
            rebuilt.append((seen - event_time(h, "log", "Quorvane: попытка восстановления")) * 1000)
            h.request("signin")
            until(h, "opening")
            signed, connected = sign_in(lab, h)
            back.append((connected - signed) * 1000)
            time.sleep(2)
        h.close_channel()
        h.wait()
        bench("page_first_connection", statistics.median(first), "ms", "<=10000")
        bench("page_while_connected", statistics.median(rebuilt), "ms", "<=10000")
        bench("signin_to_connected", statistics.median(back), "ms", "<=5000")
    finally:
        if os.environ.get("QV_BENCH_TIMELINE"):
            sys.stderr.write("%r %r %r\n%s" % (first, rebuilt, back, lab.timelines()))
            sys.stderr.write(open(lab.portal_log).read())
        lab.close()


if __name__ == "__main__":
    main()
