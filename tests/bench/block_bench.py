#!/usr/bin/env python3
"""Timing of the watch of a connected path and its rebuild, with the real
helper in a sandbox (see tests/integration/qvlab.py), reconnecting on:

  notice_dead_child  from killing sing-box (the pinned build) to the status
                     "Переподключение…";
  notice_silent_drop from the proxy's packets being dropped (every link up)
                     to "Переподключение…";
  usable_to_connected from the proxy coming back to "connected" again,
                     during a rebuild;
  watch_cpu, watch_memory  what a session with the watch costs beyond one
                     without it while idle-connected: CPU of the helper over
                     a quiet stretch in per cent of one core, and the
                     difference of its private memory.

Prints "BENCH name value unit goal" lines and never fails on a figure.
"""

import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import qvlab  # noqa: E402
from qvbench import RUNS, bench  # noqa: E402

REBUILDING = "Переподключение…"
OPTIONS = {"block": True, "local_network": True, "reconnect": True}
IDLE_SECONDS = 20


def program(lab, word):
    return [pid for pid, cmd in lab.program_processes() if word in cmd][0]


def private_kb(pid):
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cost(lab, options):
    profile = lab.profile(options=options) if options else lab.profile()
    h = lab.helper(profile)
    h.expect_connected()
    time.sleep(2)
    c0 = cpu_seconds(h.pid)
    time.sleep(IDLE_SECONDS)
    cpu = (cpu_seconds(h.pid) - c0) / IDLE_SECONDS * 100
    mem = private_kb(h.pid)
    h.close_channel()
    h.wait()
    return cpu, mem


def drop_proxy(on):
    cmd = "add table inet qvbench\nadd chain inet qvbench out { type filter hook output priority -200; }\n" \
          "add rule inet qvbench out ip6 daddr %s tcp dport %d drop\n" % (qvlab.PROXY_HOST, qvlab.PROXY_PORT)
    if on:
        subprocess.run([qvlab.NFT, "-f", "-"], input=cmd, text=True, check=True)
    else:
        subprocess.run([qvlab.NFT, "delete", "table", "inet", "qvbench"], check=True)


def main():
    lab = qvlab.Lab()
    try:
        h = lab.helper(lab.profile(options=OPTIONS))
        h.expect_connected()
        dead, silent, back = [], [], []
        for _ in range(RUNS):
            t = time.monotonic()
            os.kill(program(lab, " run -c "), signal.SIGKILL)
            h.expect("status", REBUILDING, timeout=10)
            dead.append((time.monotonic() - t) * 1000)
            h.expect("connected", "Подключено", timeout=60)

            time.sleep(1)
            drop_proxy(True)
            t = time.monotonic()
            h.expect("status", REBUILDING, timeout=40)
            silent.append((time.monotonic() - t) * 1000)
            drop_proxy(False)
            h.expect("connected", "Подключено", timeout=60)

            proxy = lab.services.pop()
            proxy.kill()
            proxy.wait()
            h.expect("status", REBUILDING, timeout=40)
            time.sleep(3)
            t = time.monotonic()
            lab._proxy()
            h.expect("connected", "Подключено", timeout=60)
            back.append((time.monotonic() - t) * 1000)
        h.close_channel()
        h.wait()
        bench("notice_dead_child", statistics.median(dead), "ms", "<=1000")
        bench("notice_silent_drop", max(silent), "ms", "<=20000")
        bench("usable_to_connected", statistics.median(back), "ms", "<=3000")

        cpu_off, mem_off = idle_cost(lab, None)
        cpu_on, mem_on = idle_cost(lab, OPTIONS)
        bench("watch_cpu", max(0.0, cpu_on - cpu_off), "%", "<=0.1")
        bench("watch_memory", max(0, mem_on - mem_off) / 1024, "MB", "<=1")
    finally:
        lab.close()


if __name__ == "__main__":
    main()
