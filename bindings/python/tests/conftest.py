"""Shared helpers: a BMP writer and reader of our own, the command-line host
(VANTORELL_CLI), the repository's fixtures (VANTORELL_SOURCE_DIR) and keys."""

import os
import pathlib
import struct
import subprocess

import numpy as np
import pytest

import vantorell

SOURCE_DIR = pathlib.Path(os.environ.get("VANTORELL_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[3]))
CLI = os.environ.get("VANTORELL_CLI")


def write_bmp(path, rgb):
    """Writes an H x W x 3 RGB array as a 24-bit bottom-up BMP, rows padded to 4 bytes."""
    height, width, _ = rgb.shape
    row = (width * 3 + 3) & ~3
    header = struct.pack("<2sIHHI", b"BM", 54 + row * height, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, row * height, 2835, 2835, 0, 0)
    body = np.zeros((height, row), np.uint8)
    body[:, :width * 3] = rgb[::-1, :, ::-1].reshape(height, width * 3)
    pathlib.Path(path).write_bytes(header + info + body.tobytes())


def read_bmp(path):
    """Returns the RGB array of a 24-bit bottom-up BMP with a 40-byte header."""
    data = pathlib.Path(path).read_bytes()
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    row = (width * 3 + 3) & ~3
    body = np.frombuffer(data, np.uint8, row * height, offset).reshape(height, row)
    return body[::-1, :width * 3].reshape(height, width, 3)[:, :, ::-1].copy()


def picture(height, width, seed=1):
    """A smooth picture with noise on it: neighbours correlate, as in a photograph."""
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1),
                     (x + y) * 127 // max(width + height - 2, 1)], axis=-1)
    noise = np.random.default_rng(seed).integers(0, 8, (height, width, 3))
    return ((base + noise) % 256).astype(np.uint8)


def noise(height, width, seed=2):
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)


@pytest.fixture
def key():
    return vantorell.Key.parse("1badc0de:a5c3e1")


@pytest.fixture
def key_file(tmp_path, key):
    path = tmp_path / "key"
    path.write_text(str(key) + "\n")
    path.chmod(0o600)
    return path


@pytest.fixture
def cli():
    if not CLI:
        pytest.skip("VANTORELL_CLI names no command-line host")
    return lambda *args: subprocess.run([CLI, *map(str, args)], check=True, capture_output=True)
