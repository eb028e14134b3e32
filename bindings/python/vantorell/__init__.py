"""Vantorell: a keyed pixel-permutation cipher for images in memory and 24-bit BMP files.

Encrypt a frame held as numpy or PIL holds it (rows top to bottom, RGB)::

    import vantorell
    key = vantorell.Key.load()              # the key file, or Key.parse(line)
    cipher = vantorell.encrypt(frame, key)  # a new array; out=frame works in place
    plain = vantorell.decrypt(cipher, key)

The result is the picture that encrypting the same image as a BMP file gives,
byte for byte. The cipher runs without the GIL.
"""

import sys as _sys

import numpy as _np

from . import _vantorell
from ._errors import (CancelledError, DestinationError, Error, FormatError, KeyFileError,
                      SourceError, TooLargeError, WrongKeyError)
from ._vantorell import Key, Plan

__version__ = _vantorell.__version__

__all__ = ["Key", "Plan", "encrypt", "decrypt", "encrypt_file", "decrypt_file", "Error",
           "KeyFileError", "SourceError", "FormatError", "TooLargeError", "DestinationError",
           "CancelledError", "WrongKeyError", "metrics", "__version__"]


def _bgr(order):
    if order == "RGB":
        return False
    if order == "BGR":
        return True
    if not isinstance(order, str):
        raise TypeError(f"order must be 'RGB' or 'BGR', not {type(order).__name__}")
    raise ValueError(f"order must be 'RGB' or 'BGR', not {order!r}")


def _threads(threads):
    """None (or 0) means every core."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 0 or threads > 0xFFFFFFFF:
        raise ValueError(f"threads must be None or 0 to 4294967295, not {threads}")
    return threads


def _pil_image(value):
    """Returns the PIL module when value is a PIL image (PIL is never imported here)."""
    module = _sys.modules.get("PIL.Image")
    if module is not None and isinstance(value, module.Image):
        return module
    return None


def _check_pil(image, what):
    if image.mode != "RGB":
        raise ValueError(f"{what} must be a PIL image in mode 'RGB', not {image.mode!r}")


def _progress(progress):
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    return progress


def _run(encrypt, array, key, bgr, threads, progress):
    # Pixels that are not 3 bytes apart go through a contiguous copy.
    if not _vantorell.transform(encrypt, array, key, bgr, threads, progress):
        work = _np.ascontiguousarray(array)
        _vantorell.transform(encrypt, work, key, bgr, threads, progress)
        array[...] = work


def _apply(encrypt, pixels, key, order, threads, out, progress):
    if not isinstance(key, Key):
        raise TypeError(f"key must be a vantorell.Key, not {type(key).__name__}")
    bgr = _bgr(order)
    count = _threads(threads)
    progress = _progress(progress)
    pil = _pil_image(pixels)
    if pil is not None:
        _check_pil(pixels, "pixels")
        source = _np.asarray(pixels)
    elif isinstance(pixels, _np.ndarray):
        source = pixels
    else:
        raise TypeError(f"pixels must be a numpy array or a PIL RGB image, "
                        f"not {type(pixels).__name__}")
    if source.dtype != _np.uint8:
        raise TypeError(f"pixels must have dtype uint8, not {source.dtype}")
    if source.ndim != 3 or source.shape[2] != 3:
        raise ValueError(f"pixels must have the shape (height, width, 3), not {source.shape}")

    if out is None:
        work = _np.array(source, order="C")  # a copy: the fast path
        _run(encrypt, work, key, bgr, count, progress)
        return pil.fromarray(work, "RGB") if pil is not None else work

    out_pil = _pil_image(out)
    if out_pil is not None:
        _check_pil(out, "out")
        if out.size != (source.shape[1], source.shape[0]):
            raise ValueError(f"out has the size {out.size}, pixels {source.shape[1::-1]}")
        work = _np.array(source, order="C")
        _run(encrypt, work, key, bgr, count, progress)
        out.frombytes(work.tobytes())
        return out
    if not isinstance(out, _np.ndarray):
        raise TypeError(f"out must be a numpy array or a PIL RGB image, not {type(out).__name__}")
    if out.dtype != _np.uint8:
        raise TypeError(f"out must have dtype uint8, not {out.dtype}")
    if out.shape != source.shape:
        raise ValueError(f"out has the shape {out.shape}, pixels {source.shape}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    if out is not source:
        _np.copyto(out, source)
    _run(encrypt, out, key, bgr, count, progress)
    return out


def encrypt(pixels, key, *, order="RGB", threads=None, out=None, progress=None):
    """Encrypts an image in memory.

    ``pixels`` is an H x W x 3 ``uint8`` numpy array (any strides; C-contiguous
    is the fast path) or a PIL image in mode "RGB", rows top to bottom.
    ``order`` names the channels' order in the array, "RGB" or "BGR".
    ``threads`` is the number of threads (None: every core; 1: this thread only).

    Returns a new image of the same kind, or ``out`` when given: ``out`` (a
    numpy array of the same shape, or a PIL RGB image of the same size)
    receives the result, and ``out=pixels`` encrypts in place. The result is
    the picture that encrypting the image as a BMP file gives.

    ``progress(done, total)`` (optional) is called on this thread: with done
    0 before any work, as work is done, and with done == total. A true
    result from its first call cancels (CancelledError) with nothing
    written; later results are ignored, so no image is left half encrypted.
    An exception raised in it is raised from here, and means that nothing
    was written: ``pixels`` and ``out`` are as they were before the call
    (pixels already written are put back by the inverse, which takes as
    long again). The callback is not called after it raised.

    Raises TypeError or ValueError for a wrong argument, TooLargeError beyond
    the format's pixel limit, and MemoryError.
    """
    return _apply(True, pixels, key, order, threads, out, progress)


def decrypt(pixels, key, *, order="RGB", threads=None, out=None, progress=None):
    """Decrypts an image in memory that encrypt() (or the file route) gave;
    the arguments are encrypt()'s."""
    return _apply(False, pixels, key, order, threads, out, progress)


_ALPHA = {None: 0, "drop": _vantorell.ALPHA_DROP, "keep": _vantorell.ALPHA_KEEP}
_DEPTH = {None: 0, 8: _vantorell.DEPTH_8}
_FORMAT = {None: 0, "bmp": _vantorell.FORMAT_BMP, "png": _vantorell.FORMAT_PNG}


def _choice(table, value, name):
    if isinstance(value, bool) or value not in table:
        choices = ", ".join(repr(choice) for choice in table)
        raise ValueError(f"{name} must be one of {choices}, not {value!r}")
    return table[value]


def _file(encrypt, source, destination, key, threads, sync, progress, depth, alpha, to, check):
    if key is not None and not isinstance(key, Key):
        raise TypeError(f"key must be a vantorell.Key or None, not {type(key).__name__}")
    if not isinstance(sync, bool):
        raise TypeError(f"sync must be a bool, not {type(sync).__name__}")
    if not isinstance(check, bool):
        raise TypeError(f"check must be a bool, not {type(check).__name__}")
    flags = _choice(_DEPTH, depth, "depth") | _choice(_ALPHA, alpha, "alpha")
    if check and not encrypt:
        flags |= _vantorell.CHECK_KEY
    _vantorell.transform_file(encrypt, source, destination, key, _threads(threads), sync,
                              _progress(progress), flags, _choice(_FORMAT, to, "to"))


def encrypt_file(source, destination, key=None, *, threads=None, sync=True, progress=None,
                 depth=None, alpha=None, to=None):
    """Encrypts the image file ``source`` (BMP, PNG or JPEG, told by its
    bytes) into ``destination``, a BMP or PNG as its name (.bmp, .png) or
    ``to`` ("bmp", "png") says; another name keeps the source's format.

    Paths are str, bytes or os.PathLike. ``key`` None means the key file.
    ``depth=8`` reads a 16-bit PNG reduced to 8 bits (else FormatError).
    ``alpha="drop"`` reads an image with alpha as its colour only;
    ``alpha="keep"`` ciphers the colour and leaves the alpha in the clear,
    where it shows the picture's outline (else FormatError).
    The destination is replaced atomically: after a failure an existing one
    is left as it was. ``sync=False`` skips the fsyncs that make the result
    durable. ``progress(done, total)`` is called as for encrypt(); a true
    result from any call, the last (done == total) included, cancels
    (CancelledError), the destination left as it was. An exception in it
    cancels in the same way and is raised: a raised exception always means
    that nothing was written.

    Raises KeyFileError, SourceError, FormatError, TooLargeError,
    DestinationError (each with ``reason`` and ``errno``) or MemoryError.
    """
    _file(True, source, destination, key, threads, sync, progress, depth, alpha, to, False)


def decrypt_file(source, destination, key=None, *, threads=None, sync=True, progress=None,
                 depth=None, alpha=None, to=None, check=True):
    """Decrypts an image file that encrypt_file() wrote; the arguments are
    encrypt_file()'s (``alpha="keep"`` gives an RGBA picture back).

    With ``check`` (the default) a result that looks like noise, the
    likeliest sign of the wrong key, is not written: WrongKeyError. A
    picture that is noise by nature needs ``check=False``.
    """
    _file(False, source, destination, key, threads, sync, progress, depth, alpha, to, check)


# Last: metrics takes the argument checks above from this module.
from . import metrics  # noqa: E402
