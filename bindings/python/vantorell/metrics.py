"""The measures by which image ciphers are judged, from the library's own
diagnostics: the numbers are those of ``vantorell analyze --json``.

Every function takes H x W x 3 ``uint8`` arrays (any strides) or PIL RGB
images, rows top to bottom. Per-channel values come as (red, green, blue);
``order="BGR"`` reads an array whose channels run the other way.
"""

import numpy as _np

from . import _vantorell
from . import _bgr, _check_pil, _pil_image, encrypt as _encrypt
from ._vantorell import Key

__all__ = ["chi_square", "entropy", "correlation", "npcr", "uaci", "analyze", "CHI_SQUARE_CRITICAL"]

#: The 5% critical value of chi-square with 255 degrees of freedom.
CHI_SQUARE_CRITICAL = 293.25

_DIRECTIONS = ("horizontal", "vertical", "diagonal")


def _array(pixels, what="pixels"):
    if _pil_image(pixels) is not None:
        _check_pil(pixels, what)
        return _np.asarray(pixels)
    return pixels


def chi_square(pixels, *, order="RGB"):
    """Pearson's chi-square of each channel's histogram against the flat one
    over 256 values (255 degrees of freedom), as (red, green, blue)."""
    return _vantorell.chi_square(_array(pixels), _bgr(order))


def entropy(pixels, *, order="RGB"):
    """The Shannon entropy in bits of each channel (ideal 8), as (red, green, blue)."""
    return _vantorell.entropy(_array(pixels), _bgr(order))


def correlation(pixels, direction, *, order="RGB"):
    """Pearson's coefficient of each channel over every pixel and its
    neighbour: "horizontal" (right), "vertical" (below) or "diagonal"
    (below right). A channel where it is undefined (no pairs, or a constant
    side) gives None."""
    if not isinstance(direction, str):
        raise TypeError(f"direction must be a str, not {type(direction).__name__}")
    return _vantorell.correlation(_array(pixels), direction, _bgr(order))


def npcr(a, b, *, order="RGB"):
    """The percentage of channel bytes that differ between two images of one shape."""
    return _vantorell.difference(_array(a, "a"), _array(b, "b"), _bgr(order))[0]


def uaci(a, b, *, order="RGB"):
    """The mean |a - b| / 255 over channel bytes of two images of one shape, in percent."""
    return _vantorell.difference(_array(a, "a"), _array(b, "b"), _bgr(order))[1]


def _measures(pixels, with_pass):
    out = {"chi_square": list(_vantorell.chi_square(pixels, False))}
    if with_pass:
        out["chi_square_pass"] = [value < CHI_SQUARE_CRITICAL for value in out["chi_square"]]
    out["entropy"] = list(_vantorell.entropy(pixels, False))
    out["correlation"] = {name: list(_vantorell.correlation(pixels, name, False))
                          for name in _DIRECTIONS}
    return out


def analyze(pixels, key, *, order="RGB", image=None):
    """The dict that ``vantorell analyze --json`` prints for the same picture
    and key: width, height, the plain and cipher measures, and the NPCR and
    UACI of a changed red byte (first, middle and last pixel) and of the
    lowest seed bit flipped. It starts with ``"image": image`` when an image
    name is given, as the command's does."""
    if not isinstance(key, Key):
        raise TypeError(f"key must be a vantorell.Key, not {type(key).__name__}")
    plain = _np.array(_array(pixels), order="C")
    if plain.ndim == 3 and plain.shape[-1] == 3 and _bgr(order):
        plain = _np.ascontiguousarray(plain[:, :, ::-1])
    cipher = _encrypt(plain, key)
    height, width = plain.shape[:2]
    n = width * height
    changes = (("pixel_first", 0), ("pixel_middle", n // 2), ("pixel_last", n - 1))
    differences = {}
    for name, pixel in changes:
        changed = plain.copy()
        red = changed.reshape(-1)[pixel * 3:pixel * 3 + 1]
        red += 1  # wraps at 255, as a byte does
        differences[name] = _vantorell.difference(cipher, _encrypt(changed, key), False)
    flipped = Key(key.seed ^ (2 if key.seed == 1 else 1), key.chain)
    differences["key_bit"] = _vantorell.difference(cipher, _encrypt(plain, flipped), False)
    named = {} if image is None else {"image": image}
    return {
        **named,
        "width": width,
        "height": height,
        "plain": _measures(plain, False),
        "cipher": _measures(cipher, True),
        "npcr": {name: value[0] for name, value in differences.items()},
        "uaci": {name: value[1] for name, value in differences.items()},
    }
