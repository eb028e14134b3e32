"""vantorell.metrics: the numbers of `vantorell analyze --json` to the last
digit, and known values worked out by hand."""

import json

import numpy as np
import pytest

import vantorell
import vantorell.metrics as metrics
from conftest import noise, picture, write_bmp

IMAGES = {
    "picture": lambda: picture(97, 131),
    "noise": lambda: noise(64, 48),
    "constant": lambda: np.full((5, 9, 3), 200, np.uint8),
    "one-pixel": lambda: np.array([[[1, 2, 3]]], np.uint8),
    "one-row": lambda: picture(1, 40),
}


@pytest.mark.parametrize("name", IMAGES)
def test_analyze_equals_the_cli(name, key, key_file, tmp_path, cli):
    pixels = IMAGES[name]()
    write_bmp(tmp_path / "image.bmp", pixels)
    printed = json.loads(cli("analyze", "--json", "--key", key_file, tmp_path / "image.bmp").stdout)
    # Both print the shortest digits that give the same double, so equal
    # doubles are equal digits.
    named = metrics.analyze(pixels, key, image=str(tmp_path / "image.bmp"))
    assert json.dumps(named) == json.dumps(printed)
    del printed["image"]
    got = metrics.analyze(pixels, key)
    assert json.dumps(got) == json.dumps(printed)
    assert metrics.analyze(pixels[:, :, ::-1], key, order="BGR") == got
    plain = got["plain"]
    assert list(metrics.chi_square(pixels)) == plain["chi_square"]
    assert list(metrics.entropy(pixels)) == plain["entropy"]
    for direction, values in plain["correlation"].items():
        assert list(metrics.correlation(pixels, direction)) == values


def test_known_values():
    # Each value appears equally often: a flat histogram, and log2(256) bits.
    flat = np.arange(256 * 3, dtype=np.uint32).reshape(16, 16, 3).astype(np.uint8)
    flat[:, :, 1] = flat[:, :, 0][::-1]
    assert metrics.chi_square(flat) == (0.0, 0.0, 0.0)
    assert metrics.entropy(flat) == (8.0, 8.0, 8.0)
    # Two values, half each: one bit; 256 pixels, expected 1 per value:
    # 254 values missing (1 each) and two values seen 128 times (127^2 each).
    halves = np.zeros((16, 16, 3), np.uint8)
    halves[8:] = 255
    assert metrics.entropy(halves) == (1.0, 1.0, 1.0)
    assert metrics.chi_square(halves) == (254 + 2 * 127 ** 2,) * 3
    # A ramp across correlates perfectly in every direction (its rows are
    # equal); a constant side has no correlation.
    ramp = np.broadcast_to(np.arange(0, 250, 10, dtype=np.uint8)[None, :, None], (6, 25, 3))
    assert metrics.correlation(ramp, "horizontal") == pytest.approx((1.0,) * 3)
    assert metrics.correlation(ramp, "diagonal") == pytest.approx((1.0,) * 3)
    assert metrics.correlation(ramp, "vertical") == pytest.approx((1.0,) * 3)
    assert metrics.correlation(np.full((4, 4, 3), 9, np.uint8), "vertical") == (None, None, None)
    # An alternating column correlates -1 down.
    stripes = np.zeros((10, 4, 3), np.uint8)
    stripes[1::2] = 90
    assert metrics.correlation(stripes, "vertical") == pytest.approx((-1.0,) * 3)
    zeros, full = np.zeros((3, 4, 3), np.uint8), np.full((3, 4, 3), 255, np.uint8)
    assert (metrics.npcr(zeros, zeros), metrics.uaci(zeros, zeros)) == (0.0, 0.0)
    assert (metrics.npcr(zeros, full), metrics.uaci(zeros, full)) == (100.0, 100.0)
    half = zeros.copy()
    half[:, :2, 0] = 51  # a sixth of the bytes, each 20% apart
    assert metrics.npcr(zeros, half) == pytest.approx(100 / 6)
    assert metrics.uaci(zeros, half) == pytest.approx(20 / 6)


def test_against_numpy(key):
    pixels = picture(50, 70)
    cipher = vantorell.encrypt(pixels, key)
    for direction, (a, b) in {"horizontal": (np.s_[:, :-1], np.s_[:, 1:]),
                              "vertical": (np.s_[:-1, :], np.s_[1:, :]),
                              "diagonal": (np.s_[:-1, :-1], np.s_[1:, 1:])}.items():
        want = [np.corrcoef(pixels[a][..., c].ravel(), pixels[b][..., c].ravel())[0, 1] for c in range(3)]
        assert metrics.correlation(pixels, direction) == pytest.approx(want, abs=1e-12)
    counts = [np.bincount(cipher[..., c].ravel(), minlength=256) / (50 * 70) for c in range(3)]
    want = [-(p[p > 0] * np.log2(p[p > 0])).sum() for p in counts]
    assert metrics.entropy(cipher) == pytest.approx(want, abs=1e-12)
    diff = np.abs(pixels.astype(int) - cipher.astype(int))
    assert metrics.npcr(pixels, cipher) == pytest.approx((diff != 0).mean() * 100)
    assert metrics.uaci(pixels, cipher) == pytest.approx(diff.mean() / 255 * 100)


def test_pil_and_strided_inputs():
    Image = pytest.importorskip("PIL.Image")
    pixels = picture(30, 40)
    for other in (Image.fromarray(pixels, "RGB"), np.asfortranarray(pixels), pixels[::-1][::-1]):
        assert metrics.chi_square(other) == metrics.chi_square(pixels)
        assert metrics.correlation(other, "vertical") == metrics.correlation(pixels, "vertical")
