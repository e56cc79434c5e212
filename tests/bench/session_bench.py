#!/usr/bin/env python3
"""Timing of a whole session of the real helper in a sandbox (see
tests/integration/qvlab.py): local proxy, local exit-check service, real
yggdrasil with an unreachable peer, the sing-box stand-in, real nft, the
resolver file method.

Prints "BENCH name value unit goal" lines and never fails on a figure:
  connect   from the profile line to "connected", against its floor: the
            1.5 s grace plus the probe measured alone (curl through the same
            proxy to the same service, in the same run); also shown without
            the overlay interface wait, which depends on yggdrasil and on the
            helper's 200 ms poll period;
  teardown  from closing the control channel to the helper's exit, less the
            time that nft itself takes to delete the table (measured alone);
  rss       the helper's peak resident set (VmHWM) while connected.
"""

import os
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import qvlab  # noqa: E402

RUNS = int(os.environ.get("QV_BENCH_RUNS", "5"))


def bench(name, value, unit, goal):
    print("BENCH %s %.1f %s %s" % (name, value, unit, goal), flush=True)


def probe_alone(lab):
    out = subprocess.run(
        ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", "-x",
         "http://[%s]:%d" % (qvlab.PROXY_HOST, qvlab.PROXY_PORT),
         "https://%s/api/ip" % lab.host], capture_output=True, text=True, check=True).stdout
    return float(out) * 1000


def nft_delete_alone():
    ruleset = ("add table inet quorvane_bench\n"
               "add chain inet quorvane_bench input { type filter hook input priority -10; policy accept; }\n"
               "add rule inet quorvane_bench input iifname \"quorvane0\" ct state established,related accept\n"
               "add rule inet quorvane_bench input iifname \"quorvane0\" drop\n")
    subprocess.run([qvlab.NFT, "-f", "-"], input=ruleset, text=True, check=True)
    t = time.monotonic()
    subprocess.run([qvlab.NFT, "delete", "table", "inet", "quorvane_bench"], check=True)
    return (time.monotonic() - t) * 1000


def vmhwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def one_session(lab):
    h = lab.helper()
    t0 = h.sent_at
    times = {}
    for kind, text in (("status", qvlab.STATUS_YGG), ("status", qvlab.STATUS_PROBE),
                       ("status", qvlab.STATUS_VPN), ("connected", "Подключено")):
        times[text] = h.expect(kind, text) - t0
    connected = times["Подключено"]
    interface = times[qvlab.STATUS_PROBE] - times[qvlab.STATUS_YGG]
    rss = vmhwm_kb(h.pid)
    pidfd = os.pidfd_open(h.pid)
    t_close = h.close_channel()
    select.select([pidfd], [], [], 30)
    teardown = time.monotonic() - t_close
    os.close(pidfd)
    h.finish(0)
    lab.assert_clean()
    return connected * 1000, interface * 1000, teardown * 1000, rss


def main():
    lab = qvlab.Lab()
    try:
        rows = [one_session(lab) for _ in range(RUNS)]
        probes = [probe_alone(lab) for _ in range(RUNS)]
        nfts = [nft_delete_alone() for _ in range(RUNS)]
    finally:
        lab.close()
    med = statistics.median
    connect = med(r[0] for r in rows)
    interface = med(r[1] for r in rows)
    teardown = med(r[2] for r in rows)
    rss = max(r[3] for r in rows)
    probe = med(probes)
    nft = med(nfts)
    floor = 1500 + probe
    print("# median of %d sessions" % RUNS)
    bench("session_connect", connect, "ms", "-")
    bench("session_probe_alone", probe, "ms", "-")
    bench("session_connect_floor", floor, "ms", "-")
    bench("session_interface_wait", interface, "ms", "-")
    bench("session_connect_over_floor", connect - floor, "ms", "<100")
    bench("session_connect_over_floor_without_interface_wait", connect - floor - interface, "ms", "<100")
    bench("session_teardown", teardown, "ms", "-")
    bench("session_teardown_nft_delete", nft, "ms", "-")
    bench("session_teardown_without_nft", teardown - nft, "ms", "<300")
    bench("session_helper_vmhwm", rss / 1024, "MB", "<12")


if __name__ == "__main__":
    main()
