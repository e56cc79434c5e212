#!/usr/bin/env python3
"""What the watch of the peers costs while idle-connected, with the real
helper and the real yggdrasil in a sandbox (see tests/integration/qvlab.py):
the CPU time of the helper and of its yggdrasil together over a quiet
stretch, with the peers' state asked for ("peers_state") and without it, in
per cent of one core. The run times come from the kernel's scheduler
statistics of every thread (nanoseconds), since clock ticks are too coarse
for a figure this small.

  peers_watch_cpu       the difference: what the looks at the admin socket
                        every 5 s cost, both sides of the socket;
  peers_watch_cpu_with  the two processes with the watch, for scale.

Prints "BENCH name value unit goal" lines and never fails on a figure.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import qvlab  # noqa: E402
from qvbench import bench  # noqa: E402

IDLE_SECONDS = int(os.environ.get("QV_PEERS_IDLE_SECONDS", "60"))


def run_ns(pid):
    """CPU time of every thread of the process so far, in nanoseconds."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def idle_cost(lab, client):
    h = lab.helper(lab.profile(**client))
    h.expect_connected()
    # The first looks and whatever the start leaves to do settle first.
    time.sleep(6)
    [ygg] = [pid for pid, cmd in lab.program_processes() if "-useconffile" in cmd]
    pids = (h.pid, ygg)
    before = sum(run_ns(p) for p in pids)
    t = time.monotonic()
    time.sleep(IDLE_SECONDS)
    spent = sum(run_ns(p) for p in pids) - before
    elapsed = time.monotonic() - t
    h.close_channel()
    h.wait()
    return spent / 1e9 / elapsed * 100


def main():
    lab = qvlab.Lab()
    try:
        without = idle_cost(lab, {"requests": True})
        with_watch = idle_cost(lab, {"requests": True, "peers_state": True})
        bench("peers_watch_cpu", max(0.0, with_watch - without), "%", "<0.1", digits=4)
        bench("peers_watch_cpu_with", with_watch, "%", "-", digits=4)
        bench("peers_watch_cpu_without", without, "%", "-", digits=4)
    finally:
        lab.close()


if __name__ == "__main__":
    main()
