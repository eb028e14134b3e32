"""The exceptions: one class for each result code with its reason and errno,
the builtin ones for wrong arguments."""

import errno
import os
import subprocess
import sys

import numpy as np
import pytest

import vantorell
from conftest import SOURCE_DIR, picture, write_bmp

MALFORMED = SOURCE_DIR / "tests" / "fixtures" / "malformed"
CLASSES = {"FORMAT": vantorell.FormatError, "TOO_LARGE": vantorell.TooLargeError}
# The file route tells formats apart before the BMP reader sees the header, so
# for these it names what is read, or the choices for alpha.
# A PNG under a .bmp name is read as the PNG it is (test_formats.py).
FILE_ROUTE_REASONS = {
    "bad-signature.bmp": "not an image (no BMP, PNG or JPEG signature); "
                         "Vantorell reads BMP, PNG and JPEG",
    "bits-32.bmp": "32 bits per pixel: has an alpha channel; --alpha drop reads the colour only",
    "jpeg-renamed.bmp": "corrupt JPEG",
}
READ_BY_CONTENT = {"png-renamed.bmp"}


def _manifest():
    rows = []
    for line in (MALFORMED / "MANIFEST").read_text().splitlines():
        if line and not line.startswith("#"):
            name, result, _fault, reason = line.split(" ", 3)
            if name in READ_BY_CONTENT:
                continue
            reason = FILE_ROUTE_REASONS.get(name, reason)
            rows.append(pytest.param(name, result, reason, id=name))
    return rows


@pytest.mark.parametrize("name,result,reason", _manifest())
def test_malformed_sources(name, result, reason, key, tmp_path):
    destination = tmp_path / "out.bmp"
    destination.write_bytes(b"kept")
    with pytest.raises(CLASSES[result]) as caught:
        vantorell.decrypt_file(MALFORMED / name, destination, key)
    assert reason in str(caught.value) and caught.value.reason == str(caught.value)
    assert caught.value.errno is None
    assert destination.read_bytes() == b"kept"


def test_system_failures(key, tmp_path, monkeypatch):
    write_bmp(tmp_path / "plain.bmp", picture(4, 5))
    cases = [
        (lambda: vantorell.encrypt_file(tmp_path / "missing.bmp", tmp_path / "o.bmp", key),
         vantorell.SourceError, errno.ENOENT, "missing.bmp"),
        (lambda: vantorell.encrypt_file(tmp_path / "plain.bmp", tmp_path / "no" / "o.bmp", key),
         vantorell.DestinationError, errno.ENOENT, "o.bmp"),
        (lambda: vantorell.Key.load(tmp_path / "no-key"), vantorell.KeyFileError, errno.ENOENT, "no-key"),
        (lambda: vantorell.encrypt_file(tmp_path / "plain.bmp", tmp_path / "o.bmp"),
         vantorell.KeyFileError, errno.ENOENT, "absent-key"),
    ]
    monkeypatch.setenv("VANTORELL_KEY_FILE", str(tmp_path / "absent-key"))
    for call, cls, number, named in cases:
        with pytest.raises(cls) as caught:
            call()
        assert isinstance(caught.value, vantorell.Error)
        assert caught.value.errno == number and caught.value.strerror
        assert named in caught.value.reason


@pytest.mark.parametrize("text", ["", "zz", "1badc0de", "1badc0de:a5c3e", "00000000:a5c3e1",
                                  "1badc0de:a5c3e1\n\n", "1badc0de-a5c3e1", b"1badc0de:a5c3e1\r\r"])
def test_bad_key_text(text):
    with pytest.raises(vantorell.KeyFileError) as caught:
        vantorell.Key.parse(text)
    assert caught.value.errno is None and caught.value.reason


# The reasons are the library's, in the command line's words.
@pytest.mark.parametrize("text,reason", [
    ("0x12345678:aabbcc", "the key text begins with '0x': write the key's hex digits without it"),
    ("\ufeff12345678:aabbcc", "the key text begins with a UTF-8 byte-order mark"),
    ("12345678:aabbcc\n12345678:aabbcc\n",
     "the key text has more than one line: a key file holds one line only"),
    ("1badc0de:a5c3e", "the key text has too few hex digits"),
    ("00000000:a5c3e1", "the key text has a zero seed; run 'vantorell keygen --force' for a new key"),
])
def test_bad_key_reasons(text, reason):
    with pytest.raises(vantorell.KeyFileError) as caught:
        vantorell.Key.parse(text)
    assert caught.value.reason.startswith(reason), caught.value.reason


@pytest.mark.parametrize("text", ["1badc0de:a5c3e1", "1BADC0DE:A5C3E1\n", b"1badc0de:a5c3e1\r\n"])
def test_key_text(text):
    key = vantorell.Key.parse(text)
    assert str(key) == "1badc0de:a5c3e1"
    assert (key.seed, key.chain) == (0x1BADC0DE, (0xA5, 0xC3, 0xE1))
    assert "1badc0de" not in repr(key).lower() and "a5c3e1" not in repr(key).lower()
    assert key == vantorell.Key(0x1BADC0DE, (0xA5, 0xC3, 0xE1)) != vantorell.Key.generate()


def test_key_file_rules(key, tmp_path):
    saved = tmp_path / "saved"
    key.save(saved)
    assert vantorell.Key.load(saved) == key and saved.stat().st_mode & 0o777 == 0o600
    with pytest.raises(vantorell.DestinationError) as caught:
        vantorell.Key.generate().save(saved)
    assert caught.value.errno == errno.EEXIST and vantorell.Key.load(saved) == key
    path = tmp_path / "key"
    path.write_text(str(key))
    path.chmod(0o644)
    with pytest.raises(vantorell.KeyFileError):
        vantorell.Key.load(path)
    path.chmod(0o600)
    assert vantorell.Key.load(str(path)) == vantorell.Key.load(bytes(path)) == key


def test_too_large_before_any_copy(key):
    # 30000 x 30000 pixels of one byte: the limit is checked before the copy is made.
    huge = np.lib.stride_tricks.as_strided(np.zeros(3, np.uint8), (30000, 30000, 3), (0, 0, 1),
                                           writeable=True)
    with pytest.raises(vantorell.TooLargeError):
        vantorell.encrypt(huge, key, out=huge)


ARRAY = picture(4, 6)
WRONG = [
    (lambda k: vantorell.encrypt(ARRAY.astype(np.uint16), k), TypeError),
    (lambda k: vantorell.encrypt(ARRAY.tolist(), k), TypeError),
    (lambda k: vantorell.encrypt(ARRAY.tobytes(), k), TypeError),
    (lambda k: vantorell.encrypt(ARRAY, "1badc0de:a5c3e1"), TypeError),
    (lambda k: vantorell.encrypt(ARRAY[:, :, :2], k), ValueError),
    (lambda k: vantorell.encrypt(ARRAY[0], k), ValueError),
    (lambda k: vantorell.encrypt(ARRAY[:0], k), ValueError),
    (lambda k: vantorell.encrypt(ARRAY, k, order="RBG"), ValueError),
    (lambda k: vantorell.encrypt(ARRAY, k, order=1), TypeError),
    (lambda k: vantorell.encrypt(ARRAY, k, threads=-1), ValueError),
    (lambda k: vantorell.encrypt(ARRAY, k, threads=2.0), TypeError),
    (lambda k: vantorell.encrypt(ARRAY, k, out=np.zeros((4, 7, 3), np.uint8)), ValueError),
    (lambda k: vantorell.encrypt(ARRAY, k, out=np.zeros((4, 6, 3), np.int8)), TypeError),
    (lambda k: vantorell.encrypt(np.broadcast_to(ARRAY, (4, 6, 3)), k, out=np.broadcast_to(ARRAY, (4, 6, 3))),
     ValueError),
    (lambda k: vantorell.encrypt_file("a\0b.bmp", "c.bmp", k), ValueError),
    (lambda k: vantorell.encrypt_file(3.5, "c.bmp", k), TypeError),
    (lambda k: vantorell.encrypt_file("a.bmp", "c.bmp", "key"), TypeError),
    (lambda k: vantorell.Key(0, (1, 2, 3)), ValueError),
    (lambda k: vantorell.Key.parse(15), TypeError),
    (lambda k: vantorell.metrics.correlation(ARRAY, "up"), ValueError),
    (lambda k: vantorell.metrics.npcr(ARRAY, ARRAY[:3]), ValueError),
]


@pytest.mark.parametrize("index", range(len(WRONG)))
def test_wrong_arguments(index, key):
    import vantorell.metrics  # noqa: F401
    call, cls = WRONG[index]
    with pytest.raises(cls):
        call(key)


def test_pil_modes(key):
    Image = pytest.importorskip("PIL.Image")
    with pytest.raises(ValueError):
        vantorell.encrypt(Image.new("L", (4, 3)), key)
    with pytest.raises(ValueError):
        vantorell.encrypt(Image.new("RGB", (4, 3)), key, out=Image.new("RGB", (3, 4)))


MEMORY = """
import resource, sys
import vantorell
def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
# 4 MiB more address space than now: the 12 MB picture cannot be read.
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (4 << 20), resource.RLIM_INFINITY))
try:
    vantorell.encrypt_file(sys.argv[1], sys.argv[2], vantorell.Key.parse("1badc0de:a5c3e1"), threads=1)
except MemoryError as error:
    print("MemoryError:", error)
"""


def test_memory_error(tmp_path):
    write_bmp(tmp_path / "big.bmp", picture(2000, 2000))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", MEMORY, tmp_path / "big.bmp", tmp_path / "out.bmp"],
                         env=env, capture_output=True, text=True, check=True).stdout
    assert out.startswith("MemoryError:") and "big.bmp" in out
    assert not (tmp_path / "out.bmp").exists()


def test_names_that_are_not_utf8(key, tmp_path):
    # The reason quotes the bad byte, as the command line does, so the right
    # exception comes with its errno (not UnicodeDecodeError).
    folder = bytes(tmp_path)
    write_bmp(tmp_path / "plain.bmp", picture(4, 5))
    cut = folder + b"/\xfe-cut.bmp"
    with open(cut, "wb") as out:
        out.write((tmp_path / "plain.bmp").read_bytes()[:60])
    cases = [
        (lambda: vantorell.encrypt_file(folder + b"/\xfe.bmp", tmp_path / "o.bmp", key),
         vantorell.SourceError, errno.ENOENT),
        (lambda: vantorell.encrypt_file(tmp_path / "plain.bmp", folder + b"/\xfe/o.bmp", key),
         vantorell.DestinationError, errno.ENOENT),
        (lambda: vantorell.encrypt_file(cut, tmp_path / "o.bmp", key), vantorell.FormatError, None),
        (lambda: key.save(folder + b"/\xfe/key"), vantorell.DestinationError, errno.ENOENT),
        (lambda: vantorell.Key.load(folder + b"/\xfe.key"), vantorell.KeyFileError, errno.ENOENT),
    ]
    for call, cls, number in cases:
        with pytest.raises(cls) as caught:
            call()
        assert caught.value.errno == number
        assert "$'\\xfe'" in caught.value.reason, caught.value.reason


def test_uint8_with_metadata_is_uint8(key):
    tagged = ARRAY.astype(np.dtype(np.uint8, metadata={"unit": "counts"}))
    assert vantorell.encrypt(tagged, key).tobytes() == vantorell.encrypt(ARRAY, key).tobytes()
    assert vantorell.metrics.chi_square(tagged) == vantorell.metrics.chi_square(ARRAY)
    with pytest.raises(TypeError) as caught:
        vantorell.encrypt(ARRAY.astype(np.int8), key)
    assert str(caught.value) == "pixels must have dtype uint8, not int8"


@pytest.mark.parametrize("text", ["9e3779b9:0a1b2\udc80", "9e3779b9:0a1b2\ud800", "\udcff"])
def test_key_text_with_lone_surrogates(text):
    with pytest.raises(vantorell.KeyFileError):
        vantorell.Key.parse(text)


def test_names_users_see(tmp_path):
    # One import gives the whole package, and its classes carry its name.
    script = "import vantorell; print(vantorell.metrics.CHI_SQUARE_CRITICAL)"
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          cwd=tmp_path, env=environment)
    assert done.returncode == 0, done.stderr
    for cls in (vantorell.Error, vantorell.SourceError, vantorell.CancelledError, vantorell.Key):
        assert cls.__module__ == "vantorell"
        assert getattr(vantorell, cls.__name__) is cls
    assert repr(vantorell.SourceError("x")) == "SourceError('x')"
    import traceback
    try:
        raise vantorell.SourceError("a.bmp: cannot open the source")
    except vantorell.Error as error:
        shown = traceback.format_exception_only(type(error), error)[-1]
    assert shown.startswith("vantorell.SourceError: a.bmp")
