#!/usr/bin/env python3
"""What the real router costs a user's traffic, side by side in one run of
the leak laboratory (tests/leak/leaklab.py): machine, ISP, VPS and the
internet beyond, the real helper, yggdrasil, sing-box and tinyproxy.

Prints "BENCH name value unit goal" lines and never fails on a figure:
  download_*      one 200 MB download from a site of the internet, by its
                  address: without the VPN (before connecting), through the
                  tunnel (an unprivileged user's curl while connected), and
                  through the same proxy used directly (root's curl -x with
                  CONNECT over the overlay while connected: root's traffic
                  is left outside the TUN); the median of a few rounds, in
                  MB/s, and the tunnel's share of the direct proxy's;
  ttfb_*          time to the first byte of a small page through the tunnel
                  and through the proxy directly (both by CONNECT, both by
                  address), medians, and the difference: what the TUN and
                  the router add to a new connection;
  lookup_*        a name looked up through the tunnel by an unprivileged
                  program (getaddrinfo, both families as curl asks): cold,
                  the router asking the DNS-over-HTTPS resolver through the
                  proxy, and warm, answered from the router's cache;
  singbox_*       the router's peak resident set over the whole run, and its
                  CPU seconds (user and system) per 100 MB carried through
                  the tunnel.
"""

import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "leak"))
import leaklab  # noqa: E402
import qvlab  # noqa: E402
from qvbench import RUNS, bench  # noqa: E402

SIZE = 200 * 1000 * 1000
ROUNDS = 3
NAMES = max(RUNS, 5)

# The lookups, timed inside one process so that its start is not counted:
# each name cold, then each again warm.
LOOKUP_PY = r"""
import json, socket, sys, time
names = sys.argv[1:]
out = {"cold": [], "warm": []}
for kind in ("cold", "warm"):
    for name in names:
        t = time.perf_counter()
        socket.getaddrinfo(name, 80, type=socket.SOCK_STREAM)
        out[kind].append((time.perf_counter() - t) * 1000)
print(json.dumps(out))
"""


def curl(lab, url, who, *args):
    r = lab.fetch(url, "-o", "/dev/null", *args, who=who, timeout=120)
    if r.get("http_code") != 200:
        raise qvlab.Failure("%s fetching %s: %s %s" % (who, url, r.get("errormsg"), r.get("stderr")))
    return r


def download(lab, url, who, *args):
    r = curl(lab, url, who, *args)
    if r.get("size_download") != SIZE:
        raise qvlab.Failure("%s fetched %s bytes of %d" % (who, r.get("size_download"), SIZE))
    return SIZE / r["time_total"] / 1e6


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    lab = leaklab.LeakLab()
    try:
        site = lab.start_site("bench.example.test")
        names = [lab.alias(site, "n%d.bench.example.test" % i).name for i in range(NAMES)]
        big = site.url("/bytes/%d" % SIZE, by="v4")
        small = site.url("/", by="v4")
        proxy = ("-x", "http://[%s]:%d" % (lab.proxy_host, qvlab.PROXY_PORT), "--proxytunnel")

        direct = [download(lab, big, "user") for _ in range(ROUNDS)]

        h = lab.helper(lab.profile(peers=[leaklab.PEER]))
        h.expect_connected()
        sing = lab.process("sing-box")
        tunnel, via_proxy, cpu = [], [], []
        for _ in range(ROUNDS):
            before = cpu_seconds(sing)
            tunnel.append(download(lab, big, "user"))
            cpu.append((cpu_seconds(sing) - before) / (SIZE / 100e6))
            via_proxy.append(download(lab, big, "root", *proxy))
        ttfb_tunnel = [curl(lab, small, "user")["time_starttransfer"] * 1000 for _ in range(RUNS * 4)]
        ttfb_proxy = [curl(lab, small, "root", *proxy)["time_starttransfer"] * 1000 for _ in range(RUNS * 4)]
        r = lab.as_user(sys.executable, "-c", LOOKUP_PY, *names)
        if r.returncode != 0:
            raise qvlab.Failure("the lookups: %s" % r.stderr)
        lookups = json.loads(r.stdout)
        rss = peak_rss_mb(sing)
        if lab.process("sing-box") != sing:
            raise qvlab.Failure("the router was started again during the run")
        h.close_channel()
        h.finish(0)
    except Exception:
        lab.dump()
        raise
    finally:
        lab.close()

    med = statistics.median
    print("# %d MB downloads, medians of %d rounds; %d small pages a path; %d names" % (
        SIZE // 1000000, ROUNDS, RUNS * 4, NAMES))
    bench("traffic_download_direct", med(direct), "MB/s", "-")
    bench("traffic_download_proxy", med(via_proxy), "MB/s", "-")
    bench("traffic_download_tunnel", med(tunnel), "MB/s", "-")
    print("BENCH traffic_tunnel_of_proxy %.2f ratio >=0.8" % (med(tunnel) / med(via_proxy)), flush=True)
    bench("traffic_ttfb_proxy", med(ttfb_proxy), "ms", "-")
    bench("traffic_ttfb_tunnel", med(ttfb_tunnel), "ms", "-")
    print("BENCH traffic_ttfb_tunnel_over_proxy %.2f ms <2" % (med(ttfb_tunnel) - med(ttfb_proxy)), flush=True)
    print("BENCH traffic_lookup_cold %.2f ms -" % med(lookups["cold"]), flush=True)
    print("BENCH traffic_lookup_warm %.3f ms <1" % med(lookups["warm"]), flush=True)
    bench("traffic_singbox_peak_rss", rss, "MB", "-")
    print("BENCH traffic_singbox_cpu_per_100mb %.2f s -" % med(cpu), flush=True)


if __name__ == "__main__":
    main()
