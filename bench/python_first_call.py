#!/usr/bin/python3
"""The first vantorell.encrypt call of a process against the next two.

Each run is a fresh process that times three calls on the same frame, with
the minor page faults of each, for the copy route (encrypt(frame, key)) and
the in-place route (out=frame); the medians over the runs are printed. The
same runs follow with glibc's mmap threshold pinned at 128 KiB, so that
every large block is fresh memory from the kernel in every call, as it is in
the first: if the later calls then cost what the first does, the first call's
extra is the faulting-in of memory new to the process, not work that is done
once.

Usage: bench/python_first_call.py [BUILD_DIR]   (default: build). It needs the
package installed where the tests put it (BUILD_DIR/tests/python/target).
RUNS sets the runs (default 9), SIZE the frame as WIDTHxHEIGHT (1920x3000),
THREADS the threads (0: every core).
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parent / "build").resolve()
RUNS = int(os.environ.get("RUNS", "9"))
WIDTH, HEIGHT = (int(v) for v in os.environ.get("SIZE", "1920x3000").split("x"))
THREADS = int(os.environ.get("THREADS", "0"))

CHILD = r"""
import json, resource, sys, time
import numpy as np
import vantorell
width, height, threads, in_place = (int(v) for v in sys.argv[1:5])
key = vantorell.Key.parse("1badc0de:a5c3e1")
frame = np.random.default_rng(5).integers(0, 256, (height, width, 3), dtype=np.uint8)
calls = []
for _ in range(3):
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    vantorell.encrypt(frame, key, threads=threads, out=frame if in_place else None)
    elapsed = time.perf_counter() - start
    calls.append((elapsed * 1000, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults))
print(json.dumps(calls))
"""


def run(in_place, tunables):
    environment = dict(os.environ, PYTHONPATH=str(BUILD / "tests" / "python" / "target"))
    if tunables:
        environment["GLIBC_TUNABLES"] = tunables
    rows = []
    for _ in range(RUNS):
        out = subprocess.run([sys.executable, "-c", CHILD, str(WIDTH), str(HEIGHT), str(THREADS),
                              str(int(in_place))], env=environment, check=True,
                             capture_output=True, text=True).stdout
        rows.append(json.loads(out))
    return [(statistics.median(r[i][0] for r in rows), statistics.median(r[i][1] for r in rows))
            for i in range(3)]


def main():
    print(f"{WIDTH} x {HEIGHT}, threads={THREADS or 'every core'}, medians of {RUNS} processes")
    for label, tunables in (("glibc's defaults", ""),
                            ("mmap threshold pinned at 128 KiB", "glibc.malloc.mmap_threshold=131072")):
        for route, in_place in (("encrypt(frame, key)", False), ("out=frame", True)):
            calls = run(in_place, tunables)
            shown = "   ".join(f"call {i + 1}: {ms:6.1f} ms {faults:6.0f} faults"
                               for i, (ms, faults) in enumerate(calls))
            print(f"{label:34} {route:20} {shown}")


if __name__ == "__main__":
    main()
