#!/usr/bin/env python3
"""Scenarios of what the real quorvane-helper tells about a connection: the
peers' state from yggdrasil's admin socket ("peers" events and the log), the
connection check (the request "check"), and the system's state for the
problem report (the request "state", and the "state" event of a session that
failed on its own).

    sandbox python3 check_test.py SCENARIO

The peers are yggdrasil nodes of the laboratory on loopback, each listening
for the helper's node and carrying nothing; the proxy and the exit-check
stand-in are the laboratory's (see qvlab.py).
"""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvlab  # noqa: E402
from qvlab import ROOT, Failure, check, run, wait_until  # noqa: E402

SCENARIOS = {}

# What the client sends: requests, and the peers' state.
CLIENT = {"requests": True, "peers_state": True}
PEER_PORTS = (7501, 7502, 7503)
# The laboratory's exit-check stand-in answers with this address.
EXIT_IP = "198.51.100.7"
# A link of the machine besides loopback, on which an unprivileged program
# can send outside the tunnel: the router leaves on-link destinations on
# their link.
LAN_LINK, LAN_ADDR, LAN_NET, LAN_HOST = "qvlan0", "192.0.2.2", "192.0.2.0/24", "192.0.2.9"
PROBE_UID = 4242


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def peer_uri(port):
    return "tcp://127.0.0.1:%d" % port


class PeerNodes:
    """yggdrasil nodes listening on loopback, one a port: the profile's
    peers."""

    def __init__(self, lab, ports):
        self.lab = lab
        self.procs = {}
        # A copy of its own, so that the laboratory does not take these
        # nodes for the helper's yggdrasil.
        program = os.path.join(ROOT, "peer-yggdrasil")
        if not os.path.exists(program):
            shutil.copy2(lab.yggdrasil, program)
        for port in ports:
            conf = json.loads(run(lab.yggdrasil, "-genconf", "-json", capture_output=True, timeout=10).stdout)
            conf.update(Listen=[peer_uri(port)], Peers=[], AdminListen="none", MulticastInterfaces=[],
                        IfName="none", NodeInfoPrivacy=True)
            path = os.path.join(ROOT, "peer-%d.json" % port)
            with open(path, "w") as f:
                json.dump(conf, f)
            log = open(os.path.join(ROOT, "peer-%d.log" % port), "w")
            p = subprocess.Popen([program, "-useconffile", path], stdout=log, stderr=log)
            self.procs[port] = p
            lab.services.append(p)
        for port in ports:
            wait_until(lambda: self._listening(port), 10, "the peer node on port %d" % port)

    @staticmethod
    def _listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self, port):
        p = self.procs.pop(port)
        p.kill()
        p.wait()
        self.lab.services.remove(p)


def helper_with_peers(lab, ports, **options):
    h = lab.helper(lab.profile(peers=[peer_uri(p) for p in ports], **CLIENT, **options))
    h.extra_members["peers"] = ("known", "peers")
    h.extra_members["state"] = ("block_table", "dns_manager", "guard_table", "helper")
    return h


def next_peers(h, timeout):
    """The next "peers" event: its text and its whole object (logs on the
    way are kept)."""
    deadline = time.monotonic() + timeout
    while True:
        ev = h.event(max(0.01, deadline - time.monotonic()))
        check(ev is not None, "the stream ended while waiting for the peers' state")
        if ev[0] == "peers":
            return ev[1], h.last
        check(ev[0] in ("status", "connected"), "unexpected event %r" % (ev,))


def session_dir(lab):
    [name] = [n for n in os.listdir(lab.tmp) if n.startswith("quorvane-session-")]
    return os.path.join(lab.tmp, name)


def reply_to(h, name):
    """Sends the request and returns its reply, passing over the peers'
    state on the way."""
    h.request(name)
    deadline = time.monotonic() + 10
    while True:
        ev = h.event(max(0.01, deadline - time.monotonic()))
        check(ev is not None and ev[0] in ("reply", "peers"), "expected the reply to %s, got %r" % (name, ev))
        if ev[0] == "reply":
            r = h.replies[-1]
            check(r["ok"] is True and r["request"] == name, "the reply to %s: %r" % (name, r))
            return r


def check_reply(h):
    return reply_to(h, "check")


@scenario
def peers_three_one_stopped(lab):
    """Three peers, all up: "3 из 3"; one of them stopped: "2 из 3", the
    log names the lost one, and the check tells which is down and the
    others' round-trip times."""
    nodes = PeerNodes(lab, PEER_PORTS)
    h = helper_with_peers(lab, PEER_PORTS)
    h.expect_connected()
    # The first look comes right after "connected"; the peers may need a
    # few seconds more to be up, each change told at most every 5 s.
    text, members = next_peers(h, 10)
    while text != "3 из 3 на связи":
        text, members = next_peers(h, 12)
    check(members["known"] is True and [p["uri"] for p in members["peers"]] == [peer_uri(p) for p in PEER_PORTS]
          and all(p["up"] for p in members["peers"]), "the peers' state: %r" % members)
    check(not any("пир недоступен" in line for line in h.logs), "a peer named lost before any was")
    lost = PEER_PORTS[1]
    nodes.stop(lost)
    started = time.monotonic()
    text, members = next_peers(h, 15)
    took = time.monotonic() - started
    check(text == "2 из 3 на связи", "after a peer stopped: %r %r" % (text, members))
    check([p["up"] for p in members["peers"]] == [True, False, True], "the peers' state: %r" % members)
    check(took < 11, "the lost peer was told after %.1f s" % took)
    named = [line for line in h.logs if line.startswith("Quorvane: пир недоступен: " + peer_uri(lost))]
    check(len(named) == 1, "the log does not name the lost peer once: %r" % h.logs)
    r = check_reply(h)
    peers = r["peers"]["peers"]
    check([p["up"] for p in peers] == [True, False, True], "the check's peers: %r" % r["peers"])
    check(all(isinstance(p.get("rtt_us"), int) and p["rtt_us"] >= 0 for p in peers if p["up"]),
          "no round-trip time of a peer that is up: %r" % peers)
    check("rtt_us" not in peers[1], "a round-trip time of the lost peer: %r" % peers[1])
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


def expected_ygg(lab, admin):
    """ygg.json as the documents define it, for the laboratory's profile."""
    key = lab.key
    return ('{\n  "AdminListen": "%s",\n  "IfMTU": 65535,\n  "IfName": "quorvane0",\n  "Listen": [],\n'
            '  "MulticastInterfaces": [],\n  "NodeInfoPrivacy": true,\n  "Peers": [\n    "%s"\n  ],\n'
            '  "PrivateKey": "%s"\n}' % (admin, qvlab.DEAD_PEER, key))


@scenario
def admin_socket_only_when_asked(lab):
    """A profile line without "peers_state" writes ygg.json as ever, byte
    for byte ("AdminListen": "none"), and no peers' state comes; with it the
    node answers on a socket in the root-only session directory, and
    nowhere else."""
    h = lab.helper(lab.profile(requests=True))
    h.expect_connected()
    d = session_dir(lab)
    with open(os.path.join(d, "ygg.json")) as f:
        text = f.read()
    check(text == expected_ygg(lab, "none"), "ygg.json without the member:\n%s" % text)
    check(not os.path.exists(os.path.join(d, "admin.sock")), "an admin socket without the member")
    r = check_reply(h)
    check(r["peers"] == {"error": "сведения о пирах не запрошены", "known": False, "peers": []},
          "the check's peers without the member: %r" % r["peers"])
    h.no_event_for(6)  # no "peers" event: the line did not ask for it
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()

    h = lab.helper(lab.profile(**CLIENT))
    h.extra_members["peers"] = ("known", "peers")
    h.expect_connected()
    d = session_dir(lab)
    sock = os.path.join(d, "admin.sock")
    with open(os.path.join(d, "ygg.json")) as f:
        text = f.read()
    check(text == expected_ygg(lab, "unix://" + sock), "ygg.json with the member:\n%s" % text)
    check(stat.S_ISSOCK(os.lstat(sock).st_mode), "no admin socket in the session directory")
    st = os.stat(d)
    check(st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o700, "the session directory is not root's alone")
    listening = subprocess.run(["ss", "-Hlnp"], capture_output=True, text=True).stdout
    ygg = [line for line in listening.splitlines() if "yggdrasil" in line]
    check(all(sock in line or "u_str" in line for line in ygg), "yggdrasil listens elsewhere: %r" % ygg)
    check(h.event(10) == ("peers", "0 из 1 на связи"), "no peers' state with the member")
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


@scenario
def admin_socket_silent(lab):
    """yggdrasil stopped (SIGSTOP) keeps its socket but answers nothing:
    within a second the peers' state is "нет данных" and nothing else
    fails; the check still answers in time; going on, the state is back."""
    PeerNodes(lab, PEER_PORTS[:1])
    h = helper_with_peers(lab, PEER_PORTS[:1])
    h.expect_connected()
    text, _ = next_peers(h, 10)
    while text != "1 из 1 на связи":
        text, _ = next_peers(h, 12)
    [ygg] = [pid for pid, cmd in lab.program_processes() if "-useconffile" in cmd]
    os.kill(ygg, signal.SIGSTOP)
    try:
        text, members = next_peers(h, 12)
        check((text, members["known"], members["peers"]) == ("нет данных", False, []),
              "a silent socket: %r %r" % (text, members))
        began = time.monotonic()
        r = check_reply(h)
        took = time.monotonic() - began
        check(r["peers"]["known"] is False and "не ответил" in r["peers"]["error"], "the check's peers: %r" % r)
        check(r["exit"] == {"ip": EXIT_IP, "is_tor": False}, "the exit failed with the peers: %r" % r["exit"])
        check(took < 3, "the check took %.1f s" % took)
    finally:
        os.kill(ygg, signal.SIGCONT)
    text, _ = next_peers(h, 12)
    check(text == "1 из 1 на связи", "the state after yggdrasil went on: %r" % text)
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


def unprivileged_send(addr, port, count):
    """UDP datagrams from an unprivileged user; True when each was refused."""
    code = ("import socket, sys\n"
            "refused = 0\n"
            "for _ in range(%d):\n"
            "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "    try:\n"
            "        s.sendto(b'quorvane check probe', (sys.argv[1], int(sys.argv[2])))\n"
            "    except OSError:\n"
            "        refused += 1\n"
            "print(refused)\n" % count)
    r = subprocess.run(["setpriv", "--reuid=%d" % PROBE_UID, "--regid=%d" % PROBE_UID, "--clear-groups",
                        sys.executable, "-I", "-S", "-c", code, addr, str(port)],
                       capture_output=True, text=True, timeout=20)
    check(r.returncode == 0, "the probe failed: %s" % r.stderr)
    return int(r.stdout) == count


@scenario
def check_reads_the_session(lab):
    """The check while connected with the block: the exit that the service
    tells through the proxy, the resolver file as the redirection left it,
    the block on and its counters growing with what an unprivileged program
    sends outside the tunnel, the peer with its time, and the versions in
    use; it changes nothing of the session."""
    run("ip", "link", "add", LAN_LINK, "type", "veth", "peer", "name", LAN_LINK + "p")
    run("ip", "addr", "add", LAN_ADDR + "/24", "dev", LAN_LINK)
    run("ip", "link", "set", LAN_LINK + "p", "up")
    run("ip", "link", "set", LAN_LINK, "up")
    PeerNodes(lab, PEER_PORTS[:1])
    h = helper_with_peers(lab, PEER_PORTS[:1], options={"block": True})
    h.expect_connected()
    text, _ = next_peers(h, 10)
    while text != "1 из 1 на связи":
        text, _ = next_peers(h, 12)
    before = subprocess.run([qvlab.NFT, "-s", "list", "ruleset"], capture_output=True, text=True).stdout
    began = time.monotonic()
    r = check_reply(h)
    took = time.monotonic() - began
    check(took < 3, "the check took %.1f s" % took)
    check(r["exit"] == {"ip": EXIT_IP, "is_tor": False}, "the exit: %r" % r["exit"])
    check(r["dns"] == {"method": "file", "ok": True, "text": "/etc/resolv.conf: nameserver 172.30.255.2"},
          "the names: %r" % r["dns"])
    check(r["block"]["on"] is True and "error" not in r["block"], "the block: %r" % r["block"])
    [peer] = r["peers"]["peers"]
    check(peer["up"] is True and isinstance(peer["rtt_us"], int), "the peer: %r" % peer)
    sing = run(lab.sing_box, "version", capture_output=True, text=True).stdout.split()[2]
    ygg = run(lab.yggdrasil, "-version", capture_output=True, text=True).stdout.split()[-1]
    check(r["versions"]["sing_box"] == sing and r["versions"]["yggdrasil"] == ygg and r["versions"]["helper"],
          "the versions: %r (sing-box %s, yggdrasil %s)" % (r["versions"], sing, ygg))
    check(r["state"] == "connected" and "cause" not in r, "the state: %r" % r)
    check(unprivileged_send(LAN_HOST, 5000, 3), "the block let an unprivileged datagram out")
    again = check_reply(h)
    check(again["block"]["ipv4"] >= r["block"]["ipv4"] + 3, "the counter did not grow: %r then %r"
          % (r["block"], again["block"]))
    check(again["block"]["ipv6"] == r["block"]["ipv6"], "IPv6 counted an IPv4 probe: %r" % again["block"])
    after = subprocess.run([qvlab.NFT, "-s", "list", "ruleset"], capture_output=True, text=True).stdout
    check(before == after, "the check changed the ruleset")
    lab.assert_redirected()
    h.close_channel()
    h.finish(0, stderr="")
    run("ip", "link", "del", LAN_LINK)
    lab.assert_clean()


@scenario
def state_for_the_report(lab):
    """The request "state" while connected names the DNS method and lists
    the block and guard tables; a session that then fails on its own sends
    the same state as the failure left it, before the teardown, and the
    error after it."""
    h = lab.helper(lab.profile(options={"block": True}, **CLIENT))
    h.extra_members["peers"] = ("known", "peers")
    h.extra_members["state"] = ("block_table", "dns_manager", "guard_table", "helper")
    h.expect_connected()
    r = reply_to(h, "state")
    check(r["dns_manager"] == "/etc/resolv.conf", "the state: %r" % r)
    check("table inet quorvane_block" in r["block_table"] and "counter stopped_ipv4" in r["block_table"],
          "the block table: %r" % r["block_table"])
    check("table inet quorvane_client" in r["guard_table"], "the guard table: %r" % r["guard_table"])
    [sing] = [pid for pid, cmd in lab.program_processes() if " run -c " in cmd]
    os.kill(sing, signal.SIGKILL)
    while True:
        ev = h.event(15)
        check(ev is not None, "the stream ended before the state")
        if ev[0] == "state":
            state = h.last
            break
        check(ev[0] == "peers", "unexpected event before the state: %r" % (ev,))
    check("table inet quorvane_client" in state["guard_table"] and state["dns_manager"] == "/etc/resolv.conf",
          "the failure's state: %r" % state)
    ev = h.event(15)
    check(ev == ("error", "sing-box остановлен: signal: killed"), "after the state: %r" % (ev,))
    h.finish(1)
    # A connection that worked and broke without the user's word keeps its
    # block.
    check(h.blocked, "the block did not stay after the failure")
    lab.assert_clean(block=True)


if __name__ == "__main__":
    qvlab.run_scenario(SCENARIOS)
