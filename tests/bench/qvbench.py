"""What the sandboxed benchmark scripts share: the number of runs whose
median makes a figure, and the line each figure is printed as, which the
bench collector reads ("BENCH name value unit goal")."""

import os
import time

RUNS = int(os.environ.get("QV_BENCH_RUNS", "5"))


def bench(name, value, unit, goal, digits=1):
    print("BENCH %s %.*f %s %s" % (name, digits, value, unit, goal), flush=True)


def ms_since(t):
    return (time.monotonic() - t) * 1000
