#!/usr/bin/env python3
"""Timing of whole sessions of the real helper in a sandbox (see
tests/integration/qvlab.py): local proxy, local exit-check service, real
yggdrasil with an unreachable peer, the pinned sing-box, real nft, the
resolver file method.

Prints "BENCH name value unit goal" lines and never fails on a figure:
  connect   from the profile line to "connected", against its floor: the
            1.5 s grace plus the probe measured alone (curl through the same
            proxy to the same service, in the same run). The time nft itself
            takes for the firewall step is measured alone and not counted;
            the overlay interface wait, which yggdrasil and the helper's
            200 ms poll period decide, is shown and also left out in a second
            figure;
  teardown  from closing the control channel to the helper's exit, less the
            time nft itself takes to delete the table (measured alone); no
            resolvectl here: the file method is a rename;
  memory    the helper's peak resident set (VmHWM) while connected, the
            part of it that is not shared library pages, and its private
            memory (anonymous and private file pages: Private_Clean plus
            Private_Dirty of /proc/PID/smaps_rollup), what the helper itself
            costs beyond the libraries every process shares.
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
from qvbench import RUNS, bench, ms_since  # noqa: E402

# The helper's ruleset under a name of its own, so that timing it alone can
# never meet the helper's table.
RULESET = qvlab.OWN_RULESET.replace("quorvane_client", "quorvane_bench")


def probe_alone(lab):
    out = subprocess.run(
        ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", "-x",
         "http://[%s]:%d" % (qvlab.PROXY_HOST, qvlab.PROXY_PORT),
         "https://%s/api/ip" % lab.host], capture_output=True, text=True, check=True).stdout
    return float(out) * 1000


def nft_alone():
    """The firewall step's two nft calls (the failing look-up of a leftover
    table, the install) and the teardown's delete, each timed by itself."""
    t = time.monotonic()
    subprocess.run([qvlab.NFT, "list", "table", "inet", "quorvane_bench"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([qvlab.NFT, "-f", "-"], input=RULESET, text=True, check=True)
    install = ms_since(t)
    t = time.monotonic()
    subprocess.run([qvlab.NFT, "delete", "table", "inet", "quorvane_bench"], check=True)
    return install, ms_since(t)


def memory_kb(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else "0"
    return int(fields.get("VmHWM", 0)), int(fields.get("RssAnon", 0))


def private_kb(pid):
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[name] = int(value.split()[0])
    return fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def one_session(lab):
    h = lab.helper()
    t0 = h.sent_at
    at = {}
    for kind, text in (("status", qvlab.STATUS_YGG), ("status", qvlab.STATUS_PROBE),
                       ("status", qvlab.STATUS_VPN), ("connected", "Подключено")):
        at[text] = (h.expect(kind, text) - t0) * 1000
    hwm, anon = memory_kb(h.pid)
    private = private_kb(h.pid)
    pidfd = os.pidfd_open(h.pid)
    t_close = h.close_channel()
    select.select([pidfd], [], [], 30)
    teardown = ms_since(t_close)
    os.close(pidfd)
    h.finish(0)
    lab.assert_clean()
    return {
        "connect": at["Подключено"],
        "until_yggdrasil": at[qvlab.STATUS_YGG],
        "interface": at[qvlab.STATUS_PROBE] - at[qvlab.STATUS_YGG],
        "probe": at[qvlab.STATUS_VPN] - at[qvlab.STATUS_PROBE],
        "grace": at["Подключено"] - at[qvlab.STATUS_VPN],
        "teardown": teardown,
        "hwm": hwm,
        "anon": anon,
        "private": private,
    }


def main():
    lab = qvlab.Lab()
    try:
        rows = [one_session(lab) for _ in range(RUNS)]
        probes = [probe_alone(lab) for _ in range(RUNS)]
        nfts = [nft_alone() for _ in range(RUNS)]
    finally:
        lab.close()

    def med(key):
        return statistics.median(r[key] for r in rows)

    probe = statistics.median(probes)
    nft_install = statistics.median(n[0] for n in nfts)
    nft_delete = statistics.median(n[1] for n in nfts)
    floor = 1500 + probe
    connect = med("connect")
    print("# medians of %d sessions" % RUNS)
    bench("session_connect", connect, "ms", "-")
    bench("session_connect_floor", floor, "ms", "-")
    bench("session_probe_alone", probe, "ms", "-")
    bench("session_nft_install_alone", nft_install, "ms", "-")
    bench("session_stage_until_yggdrasil", med("until_yggdrasil"), "ms", "-")
    bench("session_stage_interface_wait", med("interface"), "ms", "-")
    bench("session_stage_probe", med("probe"), "ms", "-")
    bench("session_stage_grace_and_dns", med("grace"), "ms", "-")
    bench("session_connect_over_floor", connect - floor - nft_install, "ms", "<100")
    bench("session_connect_over_floor_without_interface_wait",
          connect - floor - nft_install - med("interface"), "ms", "<100")
    bench("session_teardown", med("teardown"), "ms", "-")
    bench("session_nft_delete_alone", nft_delete, "ms", "-")
    bench("session_teardown_without_nft", med("teardown") - nft_delete, "ms", "<300")
    bench("session_helper_vmhwm", max(r["hwm"] for r in rows) / 1024, "MB", "<12")
    bench("session_helper_rss_anon", max(r["anon"] for r in rows) / 1024, "MB", "-")
    bench("session_helper_private", max(r["private"] for r in rows) / 1024, "MB", "<4")


if __name__ == "__main__":
    main()
