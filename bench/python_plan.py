#!/usr/bin/python3
"""vantorell.Plan.encrypt against vantorell_plan_encrypt_pixels through ctypes,
on one plan each and the same 3840 x 2160 RGB top-down frame, runs
interleaved, on every core and on one thread.

Usage: bench/python_plan.py [BUILD_DIR]   (default: build), with the package
where the tests put it (BUILD_DIR/tests/python/target, or on PYTHONPATH) and
BUILD_DIR/lib/libvantorell-api.so. RUNS sets the runs (default 15).
"""

import ctypes
import os
import statistics
import time

import numpy as np

from python_route import BUILD, RGB_TOP_DOWN, CKey, COptions, vantorell

WIDTH, HEIGHT = 3840, 2160
RUNS = int(os.environ.get("RUNS", "15"))


def c_plan(key):
    lib = ctypes.CDLL(str(BUILD / "lib" / "libvantorell-api.so"))
    lib.vantorell_plan_create.restype = ctypes.c_int32
    lib.vantorell_plan_create.argtypes = [ctypes.POINTER(CKey), ctypes.c_uint32, ctypes.c_uint32,
                                          ctypes.POINTER(COptions), ctypes.POINTER(ctypes.c_void_p)]
    lib.vantorell_plan_encrypt_pixels.restype = ctypes.c_int32
    lib.vantorell_plan_encrypt_pixels.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                                  ctypes.c_ssize_t, ctypes.c_uint32,
                                                  ctypes.POINTER(COptions)]
    ckey = CKey(key.seed, (ctypes.c_uint8 * 3)(*key.chain))
    plan = ctypes.c_void_p()
    status = lib.vantorell_plan_create(ctypes.byref(ckey), WIDTH, HEIGHT, None, ctypes.byref(plan))
    assert status == 999, status
    return lib.vantorell_plan_encrypt_pixels, plan


def main():
    key = vantorell.Key.generate()
    run_c, c_handle = c_plan(key)
    plan = vantorell.Plan(key, WIDTH, HEIGHT)
    pixels = np.random.default_rng(1).integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)
    print(f"== Plan from Python, {WIDTH} x {HEIGHT} RGB top-down")
    for threads, label in ((0, "every core"), (1, "one thread")):
        options = COptions(ctypes.sizeof(COptions), threads, 0, None, None, 0)
        c_times, py_times = [], []
        for _ in range(RUNS + 2):  # the first two warm up
            start = time.perf_counter()
            assert run_c(c_handle, pixels.ctypes.data, WIDTH * 3, RGB_TOP_DOWN,
                         ctypes.byref(options)) == 999
            c_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            plan.encrypt(pixels, out=pixels, threads=threads)
            py_times.append(time.perf_counter() - start)
        c_ms = statistics.median(c_times[2:]) * 1000
        py_ms = statistics.median(py_times[2:]) * 1000
        print(f"{label:>11}: C {c_ms:7.2f} ms, Plan.encrypt {py_ms:7.2f} ms, "
              f"ratio {py_ms / c_ms:.3f} (median of {RUNS})")


if __name__ == "__main__":
    main()
