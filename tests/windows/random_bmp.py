#!/usr/bin/env python3
"""Writes a 24-bit BMP of seeded random pixels, for comparing builds on an
image larger and oddly sized: random_bmp.py WIDTH HEIGHT SEED OUT.bmp"""
import random
import struct
import sys

width, height, seed = (int(v) for v in sys.argv[1:4])
rng = random.Random(seed)
# Rows are padded to 4 bytes.
rows = b"".join(rng.randbytes(3 * width) + bytes(width & 3) for _ in range(height))
header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + len(rows), 0, 0, 54, 40, width, height, 1,
                     24, 0, len(rows), 2835, 2835, 0, 0)
with open(sys.argv[4], "wb") as out:
    out.write(header + rows)
