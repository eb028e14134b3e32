"""The measures by which image ciphers are judged, from the library's own
diagnostics: the numbers are those of ``vantorell analyze --json``.

Every function takes H x W x 3 ``uint8`` arrays (any strides) or PIL RGB
images, rows top to bottom. Per-channel values come as (red, green, blue);
``order="BGR"`` reads an array whose channels run the other way.
"""

from . import _vantorell
from . import _bgr, _check_pil, _pil_image
from ._vantorell import Key

__all__ = ["chi_square", "entropy", "correlation", "npcr", "uaci", "analyze", "CHI_SQUARE_CRITICAL"]

_DIRECTIONS = ("horizontal", "vertical", "diagonal")


def _array(pixels, what="pixels"):
    if _pil_image(pixels) is not None:
        _check_pil(pixels, what)
        import numpy
        return numpy.asarray(pixels)
    return pixels


#: The 5% critical value of chi-square with 255 degrees of freedom.
CHI_SQUARE_CRITICAL = _vantorell.CHI_SQUARE_CRITICAL


def chi_square(pixels, *, order="RGB"):
    """Pearson's chi-square of each channel's histogram against the flat one
    over 256 values (255 degrees of freedom), as (red, green, blue)."""
    return tuple(_vantorell.measure(_array(pixels), _bgr(order))["chi_square"])


def entropy(pixels, *, order="RGB"):
    """The Shannon entropy in bits of each channel (ideal 8), as (red, green, blue)."""
    return tuple(_vantorell.measure(_array(pixels), _bgr(order))["entropy"])


def correlation(pixels, direction, *, order="RGB"):
    """Pearson's coefficient of each channel over every pixel and its
    neighbour: "horizontal" (right), "vertical" (below) or "diagonal"
    (below right). A channel where it is undefined (no pairs, or a constant
    side) gives None."""
    if not isinstance(direction, str):
        raise TypeError(f"direction must be a str, not {type(direction).__name__}")
    if direction not in _DIRECTIONS:
        raise ValueError(f"direction must be 'horizontal', 'vertical' or 'diagonal', not '{direction}'")
    return tuple(_vantorell.measure(_array(pixels), _bgr(order))["correlation"][direction])


def npcr(a, b, *, order="RGB"):
    """The percentage of channel bytes that differ between two images of one shape."""
    return _vantorell.difference(_array(a, "a"), _array(b, "b"), _bgr(order))[0]


def uaci(a, b, *, order="RGB"):
    """The mean |a - b| / 255 over channel bytes of two images of one shape, in percent."""
    return _vantorell.difference(_array(a, "a"), _array(b, "b"), _bgr(order))[1]


def analyze(pixels, key, *, order="RGB", image=None):
    """The dict that ``vantorell analyze --json`` prints for the same picture
    and key: width, height, the plain and cipher measures, and the NPCR and
    UACI of a changed red byte (first, middle and last pixel) and of the
    lowest seed bit flipped. It starts with ``"image": image`` when an image
    name is given, as the command's does."""
    if not isinstance(key, Key):
        raise TypeError(f"key must be a vantorell.Key, not {type(key).__name__}")
    report = _vantorell.analyze(_array(pixels), key, _bgr(order))
    named = {} if image is None else {"image": image}
    return {**named, **report}
