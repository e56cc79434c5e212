#!/usr/bin/env python3
"""Programs without the VPN on the real router, in one run of the leak
laboratory (tests/leak/leaklab.py): machine, ISP, VPS and the internet, the
real helper, yggdrasil, sing-box and tinyproxy.

Prints "BENCH name value unit goal" lines and never fails on a figure:
  change_reply     from the request of a change (a program added or
                   removed, the block on) to its reply: the new document
                   checked by sing-box, the old router stopped, the new one
                   started and its routing rules laid;
  change_reply_unblocked  the same without the user's block, which the
                   block's own table then holds for the swap;
  change_carrying  from the same request to the first page that the
                   program's next connection brings from where the change
                   sends it (the machine's own address, or the VPS's); the
                   client adds only its own few milliseconds to send the
                   line, which the window's tests count;
  connect_plain    a new connection through the tunnel, from its start to
                   the first byte of a small page, with no program listed
                   (the router looks for no process);
  connect_matching the same with a program listed: the router looks up the
                   process of every new connection by its socket, in the
                   sending user's processes;
  connect_matching_busy  the same while the user runs 300 more processes
                   with 64 open files each, as a desktop does;
  matching_cost, matching_cost_busy  what the look-up adds to one
                   connection: the differences of the medians.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "leak"))
import leaklab  # noqa: E402
import qvlab  # noqa: E402
from qvbench import RUNS, bench  # noqa: E402

CONNECTIONS = 300
LISTED = "/run/quorvane-bench/listed/curl"

# New connections one after another in one process, so that no start of a
# program is counted: the time from connect() to the first byte of the
# answer, in milliseconds.
CONNECT_PY = r"""
import json, socket, sys, time
addr, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
request = b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
out = []
for _ in range(n):
    t = time.perf_counter()
    s = socket.create_connection((addr, port), timeout=10)
    s.sendall(request)
    s.recv(1)
    out.append((time.perf_counter() - t) * 1000)
    s.close()
print(json.dumps(out))
"""

# The user's other processes: each holds 64 open files, which the router's
# look-up reads one by one.
BUSY_SH = r"""
for fd in $(seq 10 73); do eval "exec $fd</dev/null"; done
for i in $(seq 300); do sleep 600 & done
echo ready
wait
"""


def connections(lab, site):
    r = lab.as_user(sys.executable, "-I", "-S", "-c", CONNECT_PY, site.addr4, str(site.port), str(CONNECTIONS),
                    timeout=300)
    if r.returncode != 0:
        raise qvlab.Failure("the connections: %s" % r.stderr)
    return json.loads(r.stdout)


def session(lab, programs, block=True):
    profile = {"peers": [leaklab.PEER], "requests": True, "options": {"block": block}}
    if programs:
        profile["programs"] = programs
    h = lab.helper(lab.profile(**profile))
    h.extra_members["reply"] = ("ok", "request")
    h.expect_connected()
    return h


def client(lab, site):
    seen = len(site.requests())
    r = lab.as_user(LISTED, "-s", "-o", "/dev/null", "--max-time", "5", site.url(by="v4"))
    new = site.requests()[seen:]
    return new[0][0] if r.returncode == 0 and len(new) == 1 else None


def main():
    lab = leaklab.LeakLab()
    busy = None
    try:
        os.makedirs(os.path.dirname(LISTED))
        os.chmod("/run/quorvane-bench", 0o755)
        shutil.copy2(os.path.realpath(shutil.which("curl", path=leaklab.PATH)), LISTED)
        site = lab.start_site("bench.example.test")

        h = session(lab, [])
        plain = connections(lab, site)
        replies, carrying = [], []
        for i in range(RUNS * 2):
            add = i % 2 == 0
            want = leaklab.MACHINE4 if add else leaklab.VPS4
            t = time.monotonic()
            h.request("direct_change", direct={}, programs=[LISTED] if add else [])
            r = h.reply(15)
            replies.append((time.monotonic() - t) * 1000)
            if not r["ok"]:
                raise qvlab.Failure("the change was refused: %r" % r)
            while client(lab, site) != want:
                if time.monotonic() - t > 15:
                    raise qvlab.Failure("the change never carried the program's traffic")
            carrying.append((time.monotonic() - t) * 1000)
        h.close_channel()
        h.finish(0)

        # Without the user's block the block's table holds the swap.
        h = session(lab, [], block=False)
        unblocked = []
        for i in range(RUNS * 2):
            t = time.monotonic()
            h.request("direct_change", direct={}, programs=[LISTED] if i % 2 == 0 else [])
            if not h.reply(15)["ok"]:
                raise qvlab.Failure("the change was refused")
            unblocked.append((time.monotonic() - t) * 1000)
        h.close_channel()
        h.finish(0)

        # Another program listed, so that the router looks up the process of
        # every connection and matches none of these.
        h = session(lab, [LISTED])
        matching = connections(lab, site)
        busy = subprocess.Popen(["setpriv", "--reuid=%d" % leaklab.PROBE_UID, "--regid=%d" % leaklab.PROBE_UID,
                                 "--clear-groups", "/bin/bash", "-c", BUSY_SH], stdout=subprocess.PIPE, text=True,
                                start_new_session=True)
        if busy.stdout.readline().strip() != "ready":
            raise qvlab.Failure("the user's other processes did not start")
        matching_busy = connections(lab, site)
        h.close_channel()
        h.finish(0)
    except Exception:
        lab.dump()
        raise
    finally:
        if busy:
            os.killpg(busy.pid, 9)
            busy.wait()
        lab.close()

    med = statistics.median
    print("# %d changes; %d connections each" % (len(replies), CONNECTIONS))
    bench("change_reply", med(replies), "ms", "<3000")
    bench("change_carrying", med(carrying), "ms", "<3000")
    print("BENCH change_carrying_worst %.1f ms <3000" % max(carrying), flush=True)
    bench("change_reply_unblocked", med(unblocked), "ms", "<3000")
    print("BENCH connect_plain %.3f ms -" % med(plain), flush=True)
    print("BENCH connect_matching %.3f ms -" % med(matching), flush=True)
    print("BENCH connect_matching_busy %.3f ms -" % med(matching_busy), flush=True)
    print("BENCH matching_cost %.3f ms <1" % (med(matching) - med(plain)), flush=True)
    print("BENCH matching_cost_busy %.3f ms <1" % (med(matching_busy) - med(plain)), flush=True)


if __name__ == "__main__":
    main()
