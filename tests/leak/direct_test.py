#!/usr/bin/env python3
"""What goes around the tunnel, on the real router (see leaklab.py): the
programs without the VPN, changes of them while connected, and sites
without the VPN asked for by a name that is not theirs.

    sandbox python3 direct_test.py SCENARIO

A program goes around the tunnel by the file the kernel runs for it: the
lab copies curl (and python3 for datagrams) to a path that only root may
change, in the sandbox's private /run, lists that copy, and runs it and a
second copy of the same bytes elsewhere as the unprivileged user. The
internet's sites log the address each request came from: the machine's own
when it went around the tunnel, the VPS's when it came through the proxy.
"""

import contextlib
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import leaklab  # noqa: E402
from leaklab import MACHINE4, PEER, VPS4, check, wait_until  # noqa: E402

SCENARIOS = {}

# Root-owned directories of the sandbox's own /run: a program there cannot be
# replaced by the user who runs it.
LISTED_DIR = "/run/quorvane-test/listed"
OTHER_DIR = "/run/quorvane-test/other"
# The live change: from the request to the router carrying the new set.
CHANGE_BOUND = 3.0

# A datagram as a game or a call sends it: from a socket that stays open.
# The router finds the program by the socket, which must still be there
# when its first datagram is routed.
UDP_PY = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], int(sys.argv[2])))
s.send(b"quorvane program datagram")
time.sleep(1)
"""


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def copy_program(name, directory):
    """A copy of the system's program under directory, root's alone."""
    os.makedirs(directory, mode=0o755, exist_ok=True)
    for d in ("/run/quorvane-test", directory):
        os.chmod(d, 0o755)
    path = os.path.join(directory, name)
    shutil.copy2(os.path.realpath(shutil.which(name, path=leaklab.PATH)), path)
    os.chmod(path, 0o755)
    return path


class Questions:
    """The questions the machine's own nameserver and the DoH resolver
    receive from now on for one name."""

    def __init__(self, lab, name):
        self.lab, self.name = lab, name
        self.ns0 = len(lab.nameserver_queries(name))
        self.doh0 = len(lab.doh_queries(name))

    def nameserver(self):
        return self.lab.nameserver_queries(self.name)[self.ns0:]

    def doh(self):
        return self.lab.doh_queries(self.name)[self.doh0:]


def page_by(lab, program, site, *curl_args):
    """The address the site saw one page by `program` (a curl) come from."""
    seen = len(site.requests())
    r = lab.as_user(program, "-sS", "--max-time", "10", "--cacert", "/etc/ssl/certs/ca-certificates.crt",
                    "-o", "/dev/null", "-w", "%{http_code}", *curl_args, site.url())
    check(r.stdout == "200", "%s fetching %s: %r %r" % (program, site.url(), r.stdout, r.stderr))
    new = site.requests()[seen:]
    check(len(new) == 1, "the site %s logged %r for one page" % (site.name, new))
    return new[0][0]


def assert_direct(lab, program, site, what):
    q = Questions(lab, site.name)
    client = page_by(lab, program, site)
    check(client == MACHINE4, "%s: the page came from %s, not from the machine's own %s" % (what, client, MACHINE4))
    ns = q.nameserver()
    check(ns and all(c == MACHINE4 for c, _, _ in ns),
          "%s: the machine's own nameserver was asked %r for %s" % (what, ns, site.name))
    check(not q.doh(), "%s: the DoH resolver was asked %r" % (what, q.doh()))


def assert_through_vps(lab, program, site, what):
    q = Questions(lab, site.name)
    client = page_by(lab, program, site)
    check(client == VPS4, "%s: the page came from %s, not through the VPS" % (what, client))
    check(not q.nameserver(), "%s: the machine's own nameserver was asked %r" % (what, q.nameserver()))


def connect(lab, programs=(), direct=None, block=True):
    profile = {"peers": [PEER], "requests": True, "options": {"block": block, "reconnect": True}}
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


@scenario
def programs_direct(lab):
    """A program on the list reaches the internet from the machine's own
    address, its names answered by the machine's own nameserver, its
    datagrams too, with the block on and without it; the same program under
    another path, and every other program, go through the VPS."""
    curl = copy_program("curl", LISTED_DIR)
    python = copy_program("python3", LISTED_DIR)
    other = copy_program("curl", OTHER_DIR)
    site = lab.start_site("game.example.test", udp=True)
    for n, block in ((1, True), (2, False)):
        what = "with the block" if block else "without the block"
        h = connect(lab, programs=[curl, python], block=block)
        # Names not asked before, so that no cache answers them.
        listed = lab.alias(site, "listed%d.game.example.test" % n)
        elsewhere = lab.alias(site, "elsewhere%d.game.example.test" % n)
        plain = lab.alias(site, "plain%d.game.example.test" % n)
        assert_direct(lab, curl, listed, "the listed curl %s" % what)
        assert_through_vps(lab, other, elsewhere, "the same curl under another path %s" % what)
        assert_through_vps(lab, "curl", plain, "the system's curl %s" % what)
        # A datagram of the listed program leaves directly; the router
        # refuses every other program's.
        for program, want in ((python, [MACHINE4]), (shutil.which("python3", path=leaklab.PATH), [])):
            seen = len(site.clients("udp"))
            r = lab.as_user(program, "-I", "-S", "-c", UDP_PY, site.addr4, str(site.port))
            check(r.returncode == 0, "%s sending a datagram: %r" % (program, r.stderr))
            got = site.clients("udp")[seen:]
            check(got == want, "%s: a datagram of %s reached the site from %r" % (what, program, got))
        h.close_channel()
        h.finish(0, stderr="")


@scenario
def programs_live(lab):
    """While connected with the block on, a program added makes its next
    connection go directly within 3 s, through the same helper (no new
    prompt); removed, it goes through the VPS again; a document the router
    refuses leaves the running router and what it carries as they were."""
    curl = copy_program("curl", LISTED_DIR)
    site = lab.start_site("live.example.test")
    lab.wrap_router()
    h = connect(lab)
    router = lab.process("sing-box")
    assert_through_vps(lab, curl, lab.alias(site, "before.live.example.test"), "before the change")

    r, took = change(h, [curl])
    check(r["ok"] is True and r["text"] == "изменения применены", "the change's reply: %r" % r)
    check(took < CHANGE_BOUND, "the change took %.2f s" % took)
    check(lab.helper_pids() == [h.pid], "not the same one helper process: %r" % lab.helper_pids())
    check(lab.block_exists(), "the block went during the change")
    check(lab.process("sing-box") not in (None, router), "the router was not replaced")
    assert_direct(lab, curl, lab.alias(site, "added.live.example.test"), "added while connected")
    r, _ = change(h, [curl])
    check(r["ok"] is True and r["text"] == "без изменений", "the same set again: %r" % r)

    r, took = change(h, [])
    check(r["ok"] is True and took < CHANGE_BOUND, "the removal's reply: %r after %.2f s" % (r, took))
    assert_through_vps(lab, curl, lab.alias(site, "removed.live.example.test"), "removed while connected")

    # A check that the router refuses (its wrapper says no): nothing changes.
    lab.refuse_router_checks(True)
    router = lab.process("sing-box")
    r, _ = change(h, [curl])
    lab.refuse_router_checks(False)
    check(r["ok"] is False and r["text"].startswith("sing-box не принял новые настройки: "), "refused: %r" % r)
    check(lab.process("sing-box") == router, "a refused document replaced the router")
    assert_through_vps(lab, curl, lab.alias(site, "refused.live.example.test"), "after a refused document")
    # One the helper refuses itself never reaches the router.
    r, _ = change(h, ["/run/quorvane-test/listed/none"])
    check(r["ok"] is False and "программы без VPN: " in r["text"] and "не найден" in r["text"], "refused: %r" % r)
    check(lab.process("sing-box") == router, "a refused list replaced the router")
    leaklab_no_leak(lab, "after the changes")
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_nothing_left()


# New connections one after another for as long as the file "go" exists, each
# given 50 ms: what a busy desktop opens while the router is replaced.
CONNECT_LOOP_PY = r"""
import os, socket, sys
n = 0
while os.path.exists(sys.argv[2]):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(0.05)
    try:
        s.connect((sys.argv[1], 443))
    except OSError:
        pass
    finally:
        s.close()
    n += 1
print(n)
"""


@contextlib.contextmanager
def nothing_outside_meanwhile(lab, what):
    """An unprivileged program opens new connections to the internet host
    all the while, as fast as it can; none of their packets may reach the
    ISP outside the tunnel."""
    target = leaklab.TARGET["v4"]
    outside = lab.isp_counter("ip daddr %s" % target)
    go = "/run/quorvane-test-go"
    open(go, "w").close()
    os.chmod(go, 0o644)
    loop = subprocess.Popen(["setpriv", "--reuid=%d" % leaklab.PROBE_UID, "--regid=%d" % leaklab.PROBE_UID,
                             "--clear-groups", sys.executable, "-I", "-S", "-c", CONNECT_LOOP_PY, target, go],
                            stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(0.3)
        yield
    finally:
        os.unlink(go)
        tries = loop.communicate(timeout=20)[0].strip()
    check(int(tries) > 20, "the connections %s: %s" % (what, tries))
    check(outside() == 0, "%d packets of %s connections left outside the tunnel %s" % (outside(), tries, what))


@scenario
def programs_live_unblocked(lab):
    """Without the block too, a change while connected lets nothing out
    around the tunnel: from before the old router stops until the new one
    has laid its routing rules the block's own table holds, and goes again
    afterwards. New connections opened all the while never reach the ISP
    from the machine's own address."""
    curl = copy_program("curl", LISTED_DIR)
    h = connect(lab, block=False)
    with nothing_outside_meanwhile(lab, "during the changes"):
        for programs in ([curl], [], [curl], []):
            r, _ = change(h, programs)
            check(r["ok"] is True, "the change's reply: %r" % r)
            check(not lab.block_exists(), "the block's table stayed after the change")
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_nothing_left()


@scenario
def rebuild_unblocked(lab):
    """Without the block, a rebuild starts the router afresh; for the moment
    between the two routers the block's own table holds as for a change, so
    new connections opened all through the rebuild never reach the ISP
    outside the tunnel, and the table goes again once "Подключено" is
    back."""
    lab.logind = lab.start_logind()
    h = connect(lab, block=False)
    with nothing_outside_meanwhile(lab, "during the rebuild"):
        lab.logind.resume()
        h.expect("status", leaklab.REBUILDING, timeout=30)
        deadline = time.monotonic() + 90
        while True:
            ev = h.event(max(0.1, deadline - time.monotonic()))
            if ev == leaklab.CONNECTED:
                break
            check(ev is not None and ev[0] == "status", "while rebuilding: %r" % (ev,))
        time.sleep(0.3)
    check(not lab.block_exists(), "the block's table stayed after the rebuild")
    check(any("Quorvane: связь восстановлена" in line for line in h.logs), "no rebuild in the log: %r" % h.logs)
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_nothing_left()


def leaklab_no_leak(lab, what):
    delta, seen = lab.probe()
    leaklab.assert_no_leak(delta, seen, what)


@scenario
def direct_site_false_name(lab):
    """A listed site's name sent to an unlisted address (the TLS server name
    and HTTP Host a program may claim) never leaves outside the tunnel, with
    the block on and without it: it arrives through the VPS, or not at all.
    The listed name looked up and dialled as the system resolves it goes
    directly, its name answered by the machine's own nameserver; its real
    address dialled by the program itself goes through the VPS too: the
    router sends directly only what it dials by the name itself."""
    bank = lab.start_site("bank.example.test", tls=True)
    other = lab.start_site("other.example.test", tls=True)
    web = lab.start_site("web.example.test")
    direct = {"domain_suffix": ["bank.example.test"]}
    for n, block in ((1, True), (2, False)):
        what = "with the block" if block else "without the block"
        h = connect(lab, direct=direct, block=block)
        listed = lab.alias(bank, "www%d.bank.example.test" % n)
        # The door was the router's own connection, from the machine's own
        # address. The kernel's own answers of a connection through the TUN
        # (the acknowledgements of one in TIME_WAIT) carry the TUN's address
        # and no socket: the helper's source rule keeps them in the TUN too.
        outside = lab.isp_counter("ip daddr %s" % other.addr4)
        web_outside = lab.isp_counter("ip daddr %s" % web.addr4)
        stray = lab.isp_counter("ip saddr 172.30.255.0/30")
        # The name in TLS (its server name) and in plain HTTP (its Host).
        for target, url in ((other, listed.url()), (web, "http://%s/" % listed.name)):
            port = 443 if url.startswith("https") else 80
            seen = len(target.requests())
            r = lab.fetch(url, "--resolve", "%s:%d:%s" % (listed.name, port, target.addr4), "-k")
            new = target.requests()[seen:]
            check(all(c == VPS4 for c, _, _ in new),
                  "%s: the false name reached %s from %r (curl %r)" % (what, target.name, new, r.get("errormsg")))
        for counter, target in ((outside, other), (web_outside, web)):
            check(counter() == 0, "%s: %d packets for %s's address left outside the tunnel"
                  % (what, counter(), target.name))
        check(stray() == 0, "%s: %d packets with the TUN's address left through the physical link"
              % (what, stray()))
        q = Questions(lab, listed.name)
        check(lab.page(listed) == MACHINE4, "%s: the listed name did not go directly" % what)
        ns = q.nameserver()
        check(ns and all(c == MACHINE4 for c, _, _ in ns), "%s: the nameserver was asked %r" % (what, ns))
        check(not q.doh(), "%s: the DoH resolver was asked %r for a listed name" % (what, q.doh()))
        seen = len(bank.requests())
        r = lab.fetch(listed.url(), "--resolve", "%s:443:%s" % (listed.name, bank.addr4))
        check(r.get("http_code") == 200 and [c for c, _, _ in bank.requests()[seen:]] == [VPS4],
              "%s: the real address dialled by the program itself: %r" % (what, bank.requests()[seen:]))
        h.close_channel()
        h.finish(0, stderr="")


if __name__ == "__main__":
    leaklab.run_scenario(SCENARIOS)
