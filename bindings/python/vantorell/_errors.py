"""The exceptions of the vantorell package, one for each result code."""

import os as _os

class Error(Exception):
    """A failed vantorell operation.

    ``reason`` is the specific reason in words (``a.bmp: truncated: 3000 of
    921654 bytes``), ``code`` the C API's result code, and ``errno`` the
    failing system call's error number, or None when no system call failed.
    """

    code = 0

    def __init__(self, reason, errno=None):
        super().__init__(reason)
        self.reason = reason
        self.errno = errno

    @property
    def strerror(self):
        """The system's words for ``errno``, or None."""
        return None if self.errno is None else _os.strerror(self.errno)

    def __str__(self):
        return self.reason

class KeyFileError(Error):
    """No key, or the key file (or key text) is unusable."""

    code = 2

class SourceError(Error):
    """The source file cannot be opened or read."""

    code = 3

class FormatError(Error):
    """The source is not an image that is read (BMP, PNG, JPEG), is truncated,
    or needs depth= or alpha= to be read."""

    code = 4

class TooLargeError(Error):
    """The image has more pixels than the format or max_pixels allows."""

    code = 5

class DestinationError(Error):
    """The destination cannot be written; an existing one is left as it was."""

    code = 7

class CancelledError(Error):
    """A progress callback asked to stop; the destination is left as it was."""

    code = 8

class WrongKeyError(Error):
    """The decryption looks like noise (the likeliest cause is the wrong key),
    so nothing was written; check=False writes it all the same."""

    code = 9

_BY_CODE = {cls.code: cls for cls in (KeyFileError, SourceError, FormatError, TooLargeError,
                                       DestinationError, CancelledError, WrongKeyError)}

# Shown as vantorell.SourceError, where users meet them, not under this module.
for _cls in (Error, KeyFileError, SourceError, FormatError, TooLargeError, DestinationError,
             CancelledError):
    _cls.__module__ = "vantorell"
del _cls


def _from_status(code, reason, errno):
    """Returns the exception for a result code (called by the compiled module)."""
    cls = _BY_CODE.get(code, Error)
    error = cls(reason, errno)
    if cls is Error:
        error.code = code
    return error

__all__ = ["Error", "KeyFileError", "SourceError", "FormatError", "TooLargeError",
           "DestinationError", "CancelledError", "WrongKeyError"]
