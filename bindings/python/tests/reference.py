"""The cipher written out from its description, slowly and plainly: the
known answers for small images come from here, not from the library."""

import numpy as np


def _keystream(seed, count):
    words = [seed]
    x = seed
    for _ in range(count - 1):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        words.append(x)
    return words


def encrypt(rgb, seed, chain):
    """Encrypts an H x W x 3 RGB array whose rows run top to bottom."""
    height, width, _ = rgb.shape
    n = height * width
    k = _keystream(seed, 2 * n)
    p = list(range(n))
    for j in range(n - 1, 0, -1):
        r = k[n - j] % (j + 1)
        p[j], p[r] = p[r], p[j]
    plain = rgb.reshape(n, 3)
    scattered = np.empty_like(plain)
    for j in range(n):
        scattered[p[j]] = plain[j]
    out = np.empty_like(plain)
    previous = list(chain)
    for j in range(n):
        w = k[n + j]
        lanes = ((w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF)
        previous = [int(scattered[j][c]) ^ previous[c] ^ lanes[c] for c in range(3)]
        out[j] = previous
    return out.reshape(height, width, 3)
