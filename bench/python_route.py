#!/usr/bin/python3
"""The Python route against the C API, on a 4000 x 3000 top-down RGB frame.

1. vantorell.encrypt(frame, key, out=frame) against vantorell_encrypt_pixels
   (RGB | TOP_DOWN, stride 3 * width) called through ctypes on the same
   buffer, runs interleaved, on every core and on one thread.
2. The GIL: four Python threads on four frames, each with threads=1, against
   the same four calls one after another.
3. Peak memory of one encrypt call beyond the frame, in a fresh process.

Usage: bench/python_route.py [BUILD_DIR]   (default: build). It needs the
package installed where the tests put it (BUILD_DIR/tests/python/target, or
on PYTHONPATH) and BUILD_DIR/lib/libvantorell-api.so. RUNS sets the runs.
"""

import ctypes
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parent / "build").resolve()
sys.path.insert(0, str(BUILD / "tests" / "python" / "target"))

import numpy as np  # noqa: E402

import vantorell  # noqa: E402

WIDTH, HEIGHT = 4000, 3000
RUNS = int(os.environ.get("RUNS", "15"))
RGB_TOP_DOWN = 1 | 0x100


class CKey(ctypes.Structure):
    _fields_ = [("seed", ctypes.c_uint32), ("chain", ctypes.c_uint8 * 3)]


class COptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("threads", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("progress", ctypes.c_void_p), ("context", ctypes.c_void_p),
                ("max_pixels", ctypes.c_uint64)]


def c_api():
    lib = ctypes.CDLL(str(BUILD / "lib" / "libvantorell-api.so"))
    fn = lib.vantorell_encrypt_pixels
    fn.restype = ctypes.c_int32
    fn.argtypes = [ctypes.POINTER(CKey), ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                   ctypes.c_ssize_t, ctypes.c_uint32, ctypes.POINTER(COptions)]
    return fn


def frame(seed):
    return np.random.default_rng(seed).integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)


def median_ms(samples):
    return statistics.median(samples) * 1000


def against_c_api(key):
    encrypt_pixels = c_api()
    ckey = CKey(key.seed, (ctypes.c_uint8 * 3)(*key.chain))
    pixels = frame(1)
    check = pixels.copy()
    for threads, label in ((None, "every core"), (1, "one thread")):
        options = COptions(ctypes.sizeof(COptions), threads or 0, 0, None, None, 0)
        c_times, py_times = [], []
        for _ in range(RUNS + 2):  # the first two warm up
            start = time.perf_counter()
            status = encrypt_pixels(ctypes.byref(ckey), pixels.ctypes.data, WIDTH, HEIGHT, WIDTH * 3,
                                    RGB_TOP_DOWN, ctypes.byref(options))
            c_times.append(time.perf_counter() - start)
            assert status == 999, status
            start = time.perf_counter()
            vantorell.encrypt(pixels, key, threads=threads, out=pixels)
            py_times.append(time.perf_counter() - start)
        c_ms, py_ms = median_ms(c_times[2:]), median_ms(py_times[2:])
        print(f"{label:>11}: C API {c_ms:7.1f} ms, vantorell.encrypt {py_ms:7.1f} ms, "
              f"ratio {py_ms / c_ms:.3f} (median of {RUNS})")
        # The routes agree: as many decryptions as both made encryptions give the frame back.
        for _ in range(2 * (RUNS + 2)):
            vantorell.decrypt(pixels, key, out=pixels)
        assert np.array_equal(pixels, check)


def gil(key):
    frames = [frame(10 + i) for i in range(4)]

    def one(i):
        vantorell.encrypt(frames[i], key, threads=1, out=frames[i])

    sequential, parallel = [], []
    for _ in range(max(3, RUNS // 3)):
        start = time.perf_counter()
        for i in range(4):
            one(i)
        sequential.append(time.perf_counter() - start)
        workers = [threading.Thread(target=one, args=(i,)) for i in range(4)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        parallel.append(time.perf_counter() - start)
    s, p = median_ms(sequential), median_ms(parallel)
    print(f"GIL: 4 frames one after another {s:.0f} ms, on 4 Python threads {p:.0f} ms, "
          f"ratio {p / s:.2f} (goal <= 0.6; {os.cpu_count()} cores, shared)")


PEAK = """
import numpy as np
import vantorell
frame = np.empty(({h}, {w}, 3), np.uint8)
rng = np.random.default_rng(1)
for row in range(0, {h}, 100):  # in slices, so that no temporary raises the peak
    frame[row:row + 100] = rng.integers(0, 256, frame[row:row + 100].shape, dtype=np.uint8)
key = vantorell.Key.generate()
vantorell.encrypt(frame[:2, :2].copy(), key)
def peak():  # VmHWM, kB: unlike ru_maxrss, it does not inherit the parent's peak across exec
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
before = peak()
vantorell.encrypt(frame, key, threads={threads}, out=frame)
print(before, peak())
"""


def peak_memory():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[:1]))
    for threads in (1, 0):
        out = subprocess.run([sys.executable, "-c", PEAK.format(h=HEIGHT, w=WIDTH, threads=threads)],
                             env=env, check=True, capture_output=True, text=True).stdout.split()
        before, after = (int(v) for v in out)
        print(f"peak memory, threads={threads}: {(after - before) / 1024:.1f} MiB beyond the "
              f"{WIDTH * HEIGHT * 3 / 2**20:.1f} MiB frame (process peak {after / 1024:.0f} MiB)")


def main():
    key = vantorell.Key.generate()
    print(f"== Python route, {WIDTH} x {HEIGHT} RGB top-down, vantorell {vantorell.__version__} "
          f"from {pathlib.Path(vantorell.__file__).parent}")
    against_c_api(key)
    gil(key)
    peak_memory()


if __name__ == "__main__":
    main()
