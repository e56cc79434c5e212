#!/usr/bin/env python3
"""Recovery time after a killed connected session, in a sandbox (see
tests/integration/qvlab.py): the real helper connects with the file method,
is killed with SIGKILL, and quorvane-recover runs at once. The time of the
nft calls recovery makes (the listing of the table, the expected listing in a
private network namespace, the deletion) is measured alone and taken off.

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
from qvbench import RUNS, bench, ms_since  # noqa: E402

RULESET = qvlab.OWN_RULESET


def timed(args, **kw):
    t = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return ms_since(t)


def nft_alone():
    subprocess.run([qvlab.NFT, "-f", "-"], input=RULESET.encode(), check=True)
    listing = timed([qvlab.NFT, "list", "table", "inet", "quorvane_client"])
    # As the helper runs it: no home, where nft's interactive mode would
    # keep its history.
    expected = timed(["unshare", "--net", "env", "-i", "HOME=/nonexistent", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                      qvlab.NFT, "-i"],
                     input=(RULESET + "list table inet quorvane_client\n").encode())
    delete = timed([qvlab.NFT, "delete", "table", "inet", "quorvane_client"])
    return listing + expected + delete


def main():
    lab = qvlab.Lab()
    try:
        # An empty /tmp for the session directories, which still shows a
        # build tree that lies below /tmp.
        qvlab.private_tmp()
        totals, nfts = [], []
        for _ in range(RUNS):
            h = lab.helper(tmpdir="/tmp")
            h.expect_connected()
            h.signal(signal.SIGKILL)
            h.wait()
            t = time.monotonic()
            p = subprocess.run([os.environ["QV_RECOVER"]], env={"PATH": lab.path},
                               capture_output=True, text=True)
            totals.append(ms_since(t))
            if p.returncode != 0:
                sys.stderr.write("recovery failed: %d %s%s" % (p.returncode, p.stdout, p.stderr))
                sys.exit(1)
            lab.assert_restored()
            nfts.append(nft_alone())
        total = statistics.median(totals)
        nft = statistics.median(nfts)
        bench("recover_after_killed_session_total", total, "ms", "-")
        bench("recover_nft_alone", nft, "ms", "-")
        bench("recover_after_killed_session", max(total - nft, 0), "ms", "<300")
    finally:
        lab.close()


if __name__ == "__main__":
    main()
