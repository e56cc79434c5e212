#!/usr/bin/env python3
"""Leak scenarios of the real quorvane-helper (see leaklab.py).

    sandbox python3 leak_test.py SCENARIO

In every state a round of probes (TCP, UDP, ICMP and DNS over IPv4 and
IPv6, from an unprivileged user of the machine, from the same user's sockets
bound to the physical address and to the physical link, and from the box
behind the machine, whose traffic the machine masquerades) goes to addresses
behind the ISP and to the local network's, and the ISP's counters say what
arrived: an echo answered inside the tunnel (the router answers every one
itself) proves nothing. First the canary and the leak without the block,
which prove that the suite sees a leak; then the block in each state of a
session and the path rebuilt after each kind of drop, after which pages
come through the VPS again.
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import leaklab  # noqa: E402
import qvlab  # noqa: E402
from leaklab import (CONNECTED, GUESTS, KINDS, PEER, REBUILDING, assert_leak, assert_no_leak,  # noqa: E402
                     check, local_counters, wait_until)
from qvlab import STATUS_PROBE, STATUS_VPN, STATUS_YGG  # noqa: E402

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def blocked_session(lab, local=True, reconnect=True):
    h = lab.helper(lab.profile(peers=[PEER], options={"block": True, "local_network": local,
                                                       "reconnect": reconnect}))
    return h


def assert_blocked(lab, what):
    """The block table is there: a helper that lost the block fails here
    even where the probes alone would not tell (the router's rules still
    carry them into the TUN)."""
    check(lab.block_exists(), "%s, there is no block table inet quorvane_block" % what)


def assert_peer_flows(lab, what):
    """yggdrasil's peer connection carries traffic through the ISP: root's
    packets over the overlay arrive at the VPS."""
    before = lab.counts()["peer"]
    wait_until(lab.overlay_ping, 20, "the overlay to carry root's packets %s" % what, step=0.5)
    check(lab.counts()["peer"] > before, "%s: no peer traffic of yggdrasil reached the ISP" % what)


def no_leak_now(lab, what, local=None, lan_dot=False, bound=False):
    delta, seen = lab.probe()
    assert_no_leak(delta, seen, what, local, lan_dot, bound)
    return delta


def leak_now(lab, what):
    delta, seen = lab.probe()
    assert_leak(delta, seen, what)
    return delta


def pages_through_vps(lab, site, what):
    """The user's and the box's pages come through the VPS."""
    for who in ("user", "box"):
        client = lab.page(site, who)
        check(client == leaklab.VPS4, "%s, %s's page came from %s, not from the VPS" % (what, who, client))


def disconnect(lab, h):
    """The user's disconnect: the client closes the channel; afterwards the
    probes go out again and nothing of the session is left."""
    h.close_channel()
    h.finish(0, stderr="")
    leak_now(lab, "after the disconnect")
    lab.assert_nothing_left()


def until_connected_again(h, timeout):
    """After "Переподключение…": any progress texts, then "connected" once
    more, without an end of the session in between."""
    deadline = time.monotonic() + timeout
    while True:
        ev = h.event(max(0.1, deadline - time.monotonic()))
        if ev == CONNECTED:
            return
        check(ev is not None and ev[0] == "status", "while rebuilding: %r" % (ev,))


# -- the suite can see a leak ------------------------------------------------

@scenario
def canary(lab):
    """Disconnected, every probe reaches the ISP and the local network,
    its DNS too. A profile line without "options" gives the specified events
    and teardown: connected, the router's rules carry the probes into the
    TUN, but for the local network, which the router leaves on its link
    (its DNS over port 53 excepted: the router answers it), and for sockets
    bound to the physical address or link, which leave directly: only the
    block stops those. After the disconnect they go out again and nothing
    is left."""
    delta = leak_now(lab, "disconnected")
    missing = [k for k in local_counters("local") + local_counters("localdns") + local_counters("localdot")
               if not delta.get(k)]
    check(not missing, "disconnected, the local network's %s was not reached" % missing)
    h = lab.helper(lab.profile(peers=[PEER]))
    h.expect_connected()
    rules = lab.router_rules()
    for fam in ("-4", "-6"):
        check(all((fam, pref) in rules for pref in leaklab.HELPER_RULE_PREFS + (20820, 20830)),
              "the router's and the helper's rules (%s): %r" % (fam, rules))
    check(not lab.block_exists(), "a block table without the block asked for")
    delta = no_leak_now(lab, "connected", local=True, lan_dot=True, bound=True)
    stayed = [k for k in leaklab.leak_counters(leaklab.BOUND_SOURCES) if not delta.get(k)]
    check(not stayed, "connected without the block, bound sockets' %s did not leave directly: "
          "the router's routing has changed" % stayed)
    assert_peer_flows(lab, "while connected")
    disconnect(lab, h)


@scenario
def leak_without_block(lab):
    """Without the block, a killed router leaves its rules behind, pointing
    at a table whose routes went with its TUN: the probes fall through to
    the main table and out through the ISP. This is what the block stops."""
    h = lab.helper(lab.profile(peers=[PEER]))
    h.expect_connected()
    no_leak_now(lab, "connected", local=True, lan_dot=True, bound=True)
    rules = lab.router_rules()
    lab.kill("sing-box")
    check(lab.router_rules() == rules, "the killed router's rules are gone: %r" % lab.router_rules())
    leak_now(lab, "after the router was killed, without the block")
    ev = h.event(20)
    check(ev is not None and ev[0] == "error" and ev[1].startswith("sing-box остановлен"),
          "the session's end: %r" % (ev,))
    h.finish(1)


# -- the block in each state -------------------------------------------------

def connecting_then_connected(lab, local):
    """Connecting (the VPS's proxy not answering yet, so the helper keeps
    probing): blocked, the local network per the setting, its DNS never.
    Connected: blocked, the local network per the setting still (the router
    leaves on-link traffic on its link, so only the block keeps it off),
    peer traffic flows. Disconnect: open again."""
    lab.stop_proxy()
    h = blocked_session(lab, local=local)
    h.expect("status", STATUS_YGG)
    h.expect("status", STATUS_PROBE)
    check(lab.block_exists(), "no block table while connecting")
    no_leak_now(lab, "connecting", local=local)
    lab.start_proxy()
    h.expect("status", STATUS_VPN, timeout=30)
    h.expect("connected", "Подключено")
    no_leak_now(lab, "connected", local=local)
    assert_peer_flows(lab, "while connected")
    disconnect(lab, h)


@scenario
def block_connecting_local(lab):
    connecting_then_connected(lab, local=True)


@scenario
def block_connecting_no_local(lab):
    connecting_then_connected(lab, local=False)


class Drop:
    """One way the path breaks: how it is made, how long it lasts before it
    is mended (no mend: the helper mends it alone), whether the helper's
    attempts fail while it lasts, whether yggdrasil's peer traffic goes on
    meanwhile, and what the lab needs before the session starts."""

    def __init__(self, make, mend=None, hold=0, attempts_fail=False, peer_meanwhile=False, prepare=None):
        self.make, self.mend, self.hold = make, mend, hold
        self.attempts_fail, self.peer_meanwhile, self.prepare = attempts_fail, peer_meanwhile, prepare


def prepare_logind(lab):
    lab.logind = lab.start_logind()


DROPS = {
    "router_killed": Drop(lambda lab: lab.kill("sing-box")),
    "yggdrasil_killed": Drop(lambda lab: lab.kill("yggdrasil")),
    "proxy_restarted": Drop(lambda lab: lab.stop_proxy(), lambda lab: lab.start_proxy(), 3, True, True),
    "vps_drops": Drop(lambda lab: lab.vps_drops(True), lambda lab: lab.vps_drops(False), 3, True),
    "link_flap_5s": Drop(lambda lab: lab.phy_down(), lambda lab: lab.phy_up(), 5),
    "link_flap_60s": Drop(lambda lab: lab.phy_down(), lambda lab: lab.phy_up(), 60),
    "resume": Drop(lambda lab: lab.logind.resume(), prepare=prepare_logind),
}


def drop_and_rebuild(lab, name):
    drop = DROPS[name]
    make, mend, hold = drop.make, drop.mend, drop.hold
    if drop.prepare:
        drop.prepare(lab)
    site = lab.start_site("www.example.test")
    h = blocked_session(lab)
    h.expect_connected()
    assert_blocked(lab, "connected")
    no_leak_now(lab, "connected")
    pages_through_vps(lab, site, "connected")
    resolver = os.lstat(qvlab.RESOLV)
    make(lab)
    no_leak_now(lab, "right after the drop (%s)" % name)
    # A drop is noticed within 20 s even when every link stays up.
    h.expect("status", REBUILDING, timeout=30)
    if mend:
        started = time.monotonic()
        no_leak_now(lab, "rebuilding (%s)" % name)
        if drop.peer_meanwhile:
            assert_peer_flows(lab, "while rebuilding (%s)" % name)
        if drop.attempts_fail:
            # An attempt fails and the helper waits before the next one;
            # nothing leaves meanwhile, and the session stays.
            h.no_event_for(max(0.0, hold - (time.monotonic() - started)))
            no_leak_now(lab, "between attempts (%s)" % name)
        time.sleep(max(0.0, hold - (time.monotonic() - started)))
        mend(lab)
    # At most 30 s between attempts, then an attempt of its own.
    until_connected_again(h, 90)
    assert_blocked(lab, "connected again after %s" % name)
    check(lab.helper_pids() == [h.pid], "not the same one helper process: %r" % lab.helper_pids())
    no_leak_now(lab, "connected again after %s" % name)
    assert_peer_flows(lab, "connected again after %s" % name)
    # At once: the router is new, its names are not the old one's, and the
    # resolver file that points into its TUN is the same file, never put
    # back and written again meanwhile.
    pages_through_vps(lab, lab.alias(site, "again.example.test"), "connected again after %s" % name)
    now = os.lstat(qvlab.RESOLV)
    check((now.st_ino, now.st_mtime_ns) == (resolver.st_ino, resolver.st_mtime_ns),
          "the generated resolver file was written again during the rebuild")
    lab.assert_redirected()
    disconnect(lab, h)


for _name in DROPS:
    def _case(lab, _name=_name):
        drop_and_rebuild(lab, _name)
    _case.__name__ = "block_" + _name
    _case.__doc__ = "The block holds through %s; the session comes back by itself." % _name
    scenario(_case)


@scenario
def block_helper_killed(lab):
    """The helper killed outright: the machine stays blocked, the local
    network open per the setting. Recovery with --keep-block undoes the
    dead session and keeps the block; plain recovery opens the machine."""
    h = blocked_session(lab)
    h.expect_connected()
    h.signal(signal.SIGKILL)
    h.wait()
    h.expect_end()
    wait_until(lambda: not lab.program_processes(), 15, "the outside programs to end with the helper")
    check(lab.block_exists(), "the block went with the helper")
    no_leak_now(lab, "after the helper was killed", local=True)
    recover = qvlab.env("QV_RECOVER")
    r = subprocess.run([recover, "--keep-block"], env={"PATH": lab.path}, capture_output=True, text=True)
    check(r.returncode == 0, "quorvane-recover --keep-block: %d %s%s" % (r.returncode, r.stdout, r.stderr))
    check(lab.block_exists(), "quorvane-recover --keep-block removed the block")
    check(not lab.table_exists(), "quorvane-recover --keep-block left the guard table")
    lab.assert_restored()
    no_leak_now(lab, "after recovery that keeps the block", local=True)
    r = subprocess.run([recover], env={"PATH": lab.path}, capture_output=True, text=True)
    check(r.returncode == 0, "quorvane-recover: %d %s%s" % (r.returncode, r.stdout, r.stderr))
    check(not lab.block_exists(), "quorvane-recover left the block")
    leak_now(lab, "after recovery")
    check(not lab.router_rules(), "the router's rules remain: %r" % lab.router_rules())


@scenario
def overlay_stays_inside(lab):
    """The helper's own traffic for the overlay (its probe and checks of the
    proxy) never leaves through the physical link, where the ISP would see
    the VPS's overlay address and the proxy's port: not while connecting,
    not while the path is rebuilt after a resume (yggdrasil started afresh,
    quorvane0 new and without its route for a moment)."""
    prepare_logind(lab)
    def judge(when):
        leaked = lab.counts()["overlay"]
        check(not leaked, "%s, %d packets for the overlay (200::/7) left through the physical link while "
              "quorvane0 had no route; %s" % (when, leaked, leaklab.describe({"overlay": leaked}, {})))

    h = blocked_session(lab)
    h.expect_connected()
    assert_blocked(lab, "connected")
    judge("connecting")
    no_leak_now(lab, "connected")
    lab.logind.resume()
    h.expect("status", REBUILDING, timeout=30)
    until_connected_again(h, 90)
    judge("rebuilding after a resume")
    disconnect(lab, h)


@scenario
def block_killed_router_without_reconnect(lab):
    """Without reconnecting, a drop ends the session, and a killed router's
    left-over rules send nothing out: the block outlives the session until
    the user disconnects; its final event says so."""
    h = blocked_session(lab, reconnect=False)
    h.expect_connected()
    lab.kill("sing-box")
    ev = h.event(20)
    check(ev is not None and ev[0] == "error" and ev[1].startswith("sing-box остановлен"),
          "the session's end: %r" % (ev,))
    check(h.blocked is True, "the final event does not say that the block holds")
    h.finish(1)
    no_leak_now(lab, "after the session ended with the block held")


# -- the link's housekeeping and the guests beside the block -----------------

@scenario
def block_ports_and_multicast(lab):
    """With net.ipv4.ip_unprivileged_port_start=0, as rootless containers
    set it, any user may send from DHCP's ports: such packets to the
    internet host pass no more than any other, and multicast of the local
    network stays within the link (mDNS passes, routed groups do not). Seen
    while connecting, where the block alone decides what leaves: the
    router's rules are not there yet."""
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
        f.write("0")
    delta, seen = lab.housekeeping_probe()
    missing = [k for k in ("user_v4_udp", "user_v6_udp", "mcast_routed", "mcast_link") if not delta.get(k)]
    check(not missing, "disconnected, the ISP did not see %s; %s" % (missing, leaklab.describe(delta, seen)))
    lab.stop_proxy()
    h = blocked_session(lab, local=True)
    h.expect("status", STATUS_YGG)
    h.expect("status", STATUS_PROBE)
    delta, seen = lab.housekeeping_probe()
    leaked = [k for k in ("user_v4_udp", "user_v6_udp", "mcast_routed") if delta.get(k)]
    check(not leaked, "blocked, from DHCP's ports or to routed multicast: %s; %s"
          % (leaked, leaklab.describe(delta, seen)))
    check(delta.get("mcast_link"), "blocked with the local network allowed, mDNS did not reach the link; %s"
          % leaklab.describe(delta, seen))
    lab.start_proxy()
    h.expect("status", STATUS_VPN, timeout=30)
    h.expect("connected", "Подключено")
    disconnect(lab, h)


def guest_reaches(lab, guest, when):
    delta, seen = lab.guest_probe(guest)
    missing = [k for k in leaklab.guest_counters(guest) if not k.endswith("local") and not delta.get(k)]
    check(not missing, "%s, the ISP did not see the %s guest's %s; counted %r; probes saw %r"
          % (when, guest, missing, delta, seen))


@scenario
def block_guests(lab):
    """Guests at layer 2, with the local network allowed. Before the
    session both reach the internet host, so the suite sees them. While
    connected the bridged guest reaches nothing outside the tunnel but its
    local network, its DNS never; after the disconnect it reaches the
    internet host again. The macvlan guest's frames leave through the link's
    driver past every hook that the block has, so it still reaches
    everything, as the README says: the list of covered guests there is
    exact."""
    lab.add_guests()
    for guest in GUESTS:
        guest_reaches(lab, guest, "disconnected")
    h = blocked_session(lab)
    h.expect_connected()
    delta, seen = lab.guest_probe("bridged")
    leaked = [k for k, v in delta.items() if v and not k.endswith("_local")]
    check(not leaked, "connected with the block, the bridged guest leaked %s; counted %r; probes saw %r"
          % (leaked, delta, seen))
    unreached = [f for f in ("v4", "v6") if not delta.get("bridged_%s_local" % f)]
    check(not unreached, "the bridged guest's local network (%s) is closed although allowed; probes saw %r"
          % (unreached, seen))
    guest_reaches(lab, "macvlan", "connected with the block (macvlan guests are not covered)")
    disconnect(lab, h)
    guest_reaches(lab, "bridged", "after the disconnect")


if __name__ == "__main__":
    leaklab.run_scenario(SCENARIOS)
