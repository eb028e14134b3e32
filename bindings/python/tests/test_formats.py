"""Images by content, through both hosts of the file route (the command line
and encrypt_file/decrypt_file): every source format to every destination
format, each result read back by Pillow, an independent decoder. The sources
are made here by Pillow, so that JPEG's pixels are the decoder's own."""

import os
import resource
import struct
import subprocess
import zlib

import numpy as np
import pytest
from PIL import Image

import vantorell
from conftest import CLI, picture

# The sources: a name, how Pillow writes it, and the RGB pixels Pillow reads
# back from it (for a JPEG its decoded pixels, not the ones it was made of).
SOURCES = ["bmp", "png", "jpeg", "grey-jpeg", "grey-png", "palette-png"]
DESTINATIONS = ["bmp", "png"]


def make_source(kind, folder):
    pixels = picture(37, 53, seed=5)  # odd sizes: BMP rows padded, JPEG blocks cut
    image = Image.fromarray(pixels, "RGB")
    path = folder / f"source-{kind}.{'jpg' if 'jpeg' in kind else kind.split('-')[-1]}"
    if kind == "grey-jpeg" or kind == "grey-png":
        image = image.convert("L")
    elif kind == "palette-png":
        image = image.convert("P", palette=Image.Palette.ADAPTIVE, colors=64)
    image.save(path, quality=92) if "jpeg" in kind else image.save(path)
    return path


def rgb(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB"))


@pytest.fixture(params=["cli", "python"])
def host(request, key, key_file):
    """Runs encrypt or decrypt through one host; returns (status, stderr)."""
    if request.param == "cli":
        if not CLI:
            pytest.skip("VANTORELL_CLI names no command-line host")

        def run(verb, source, destination, *options):
            done = subprocess.run([CLI, verb, "-q", "-k", key_file, *options, source, destination],
                                  capture_output=True, text=True)
            return done.returncode, done.stderr
        return run

    def run(verb, source, destination, *options):
        call = vantorell.encrypt_file if verb == "encrypt" else vantorell.decrypt_file
        keywords = {}
        for option in options:
            name, value = option.lstrip("-").split("=")
            keywords[name] = int(value) if value.isdigit() else value
        try:
            call(source, destination, key, **keywords)
        except vantorell.Error as error:
            return 1, str(error)
        return 0, ""
    return run


@pytest.mark.parametrize("source_kind", SOURCES)
@pytest.mark.parametrize("encrypted_as", DESTINATIONS)
@pytest.mark.parametrize("decrypted_as", DESTINATIONS)
def test_every_format_to_every_format(host, key, tmp_path, source_kind, encrypted_as,
                                      decrypted_as):
    source = make_source(source_kind, tmp_path)
    plain = rgb(source)
    encrypted = tmp_path / f"enc.{encrypted_as}"
    decrypted = tmp_path / f"dec.{decrypted_as}"
    assert host("encrypt", source, encrypted) == (0, "")
    with Image.open(encrypted) as image:
        assert image.format == encrypted_as.upper() and image.mode == "RGB"
        assert image.size == (plain.shape[1], plain.shape[0])
    # The cipher saw the pixels Pillow sees, whatever the formats.
    assert np.array_equal(rgb(encrypted), vantorell.encrypt(plain, key))
    assert host("decrypt", encrypted, decrypted) == (0, "")
    assert np.array_equal(rgb(decrypted), plain)


def test_a_bmp_from_another_format_has_a_plain_header(host, tmp_path):
    png = make_source("png", tmp_path)
    out = tmp_path / "out.bmp"
    assert host("encrypt", png, out) == (0, "")
    data = out.read_bytes()
    width, height = 53, 37
    row = (3 * width + 3) & ~3
    assert data[:2] == b"BM" and len(data) == 54 + row * height
    assert struct.unpack_from("<IHHIIiiHHIIiiII", data, 2) == (
        54 + row * height, 0, 0, 54, 40, width, height, 1, 24, 0, row * height, 2835, 2835, 0, 0)


def test_bmp_to_bmp_keeps_the_bytes_around_the_pixels(host, key, tmp_path):
    source = make_source("bmp", tmp_path)
    original = source.read_bytes()
    # Bytes behind the pixels, and a header field a plain header would not
    # have, pass through a BMP-to-BMP run unchanged.
    original = original[:38] + struct.pack("<i", 3780) + original[42:] + b"trailing bytes"
    source.write_bytes(original)
    out = tmp_path / "out.bmp"
    assert host("encrypt", source, out) == (0, "")
    data = out.read_bytes()
    assert data[:54] == original[:54] and data.endswith(b"trailing bytes")
    assert len(data) == len(original)
    assert np.array_equal(rgb(out), vantorell.encrypt(rgb(source), key))


@pytest.mark.parametrize("to", DESTINATIONS)
def test_to_chooses_the_format_whatever_the_name(tmp_path, key_file, to):
    if not CLI:
        pytest.skip("VANTORELL_CLI names no command-line host")
    source = make_source("jpeg", tmp_path)
    done = subprocess.run([CLI, "encrypt", "-k", key_file, "--to", to, source, "-"],
                          capture_output=True, check=True)
    assert done.stdout.startswith(b"BM" if to == "bmp" else b"\x89PNG")


@pytest.mark.parametrize("kind,signature", [("bmp", b"BM"), ("png", b"\x89PNG"),
                                            ("jpeg", b"\x89PNG")])
def test_a_pipe_keeps_the_source_format(tmp_path, key_file, kind, signature):
    """A JPEG cannot be written back, so its pipe gets a PNG."""
    if not CLI:
        pytest.skip("VANTORELL_CLI names no command-line host")
    source = make_source(kind, tmp_path)
    with open(source, "rb") as stdin:
        done = subprocess.run([CLI, "encrypt", "-k", key_file, "-", "-"], stdin=stdin,
                              capture_output=True, check=True)
    assert done.stdout.startswith(signature)


# The rows of what a new user met, each with what is said or done now.

def write_png16(path, pixels16):
    """An RGB PNG of 16 bits a sample, written by hand (Pillow writes no 16-bit RGB)."""
    height, width, _ = pixels16.shape
    rows = b"".join(b"\0" + row.astype(">u2").tobytes() for row in pixels16)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" +
                     chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 2, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def test_16_bit_png_is_refused_naming_both_fixes(host, tmp_path):
    source = tmp_path / "photo.png"
    write_png16(source, picture(20, 30).astype(np.uint16) * 256 + 3)
    status, said = host("encrypt", source, tmp_path / "photo.enc.png")
    assert status == 1 and "16 bits per sample" in said
    assert "--depth 8" in said and "convert in.png -depth 8 out.png" in said
    assert not (tmp_path / "photo.enc.png").exists()


def test_depth_8_reduces_and_decrypts_to_the_8_bit_picture(host, tmp_path):
    source = tmp_path / "photo.png"
    plain = picture(20, 30)
    write_png16(source, plain.astype(np.uint16) * 256 + 255)  # the high bytes are the picture
    assert host("encrypt", source, tmp_path / "e.png", "--depth=8") == (0, "")
    assert host("decrypt", tmp_path / "e.png", tmp_path / "d.bmp") == (0, "")
    assert np.array_equal(rgb(tmp_path / "d.bmp"), plain)


def rgba_source(tmp_path, mode):
    pixels = picture(24, 31, seed=9)
    alpha = np.tile(np.arange(31, dtype=np.uint8) * 8, (24, 1))
    image = Image.fromarray(np.dstack([pixels, alpha]), "RGBA")
    if mode == "LA":
        image = image.convert("LA")
    path = tmp_path / f"shot-{mode}.png"
    image.save(path)
    with Image.open(path) as back:
        return path, np.asarray(back.convert("RGBA"))


@pytest.mark.parametrize("mode", ["RGBA", "LA"])
def test_alpha_is_refused_naming_drop_and_keep(host, tmp_path, mode):
    source, _ = rgba_source(tmp_path, mode)
    status, said = host("encrypt", source, tmp_path / "x.png")
    assert status == 1 and "has an alpha channel" in said
    assert "--alpha drop" in said and "--alpha keep" in said and "outline" in said


@pytest.mark.parametrize("mode", ["RGBA", "LA"])
def test_alpha_drop_ciphers_the_colour_only(host, key, tmp_path, mode):
    source, rgba = rgba_source(tmp_path, mode)
    assert host("encrypt", source, tmp_path / "e.png", "--alpha=drop") == (0, "")
    with Image.open(tmp_path / "e.png") as image:
        assert image.mode == "RGB"
    assert np.array_equal(rgb(tmp_path / "e.png"),
                          vantorell.encrypt(np.ascontiguousarray(rgba[:, :, :3]), key))
    assert host("decrypt", tmp_path / "e.png", tmp_path / "d.bmp") == (0, "")
    assert np.array_equal(rgb(tmp_path / "d.bmp"), rgba[:, :, :3])


@pytest.mark.parametrize("mode", ["RGBA", "LA"])
def test_alpha_keep_leaves_the_alpha_and_gives_rgba_back(host, key, tmp_path, mode):
    source, rgba = rgba_source(tmp_path, mode)
    assert host("encrypt", source, tmp_path / "e.png", "--alpha=keep") == (0, "")
    with Image.open(tmp_path / "e.png") as image:
        assert image.mode == "RGBA"
        cipher = np.asarray(image)
    assert np.array_equal(cipher[:, :, 3], rgba[:, :, 3])  # in the clear
    assert np.array_equal(cipher[:, :, :3],
                          vantorell.encrypt(np.ascontiguousarray(rgba[:, :, :3]), key))
    assert host("decrypt", tmp_path / "e.png", tmp_path / "d.png", "--alpha=keep") == (0, "")
    with Image.open(tmp_path / "d.png") as image:
        assert image.mode == "RGBA" and np.array_equal(np.asarray(image), rgba)
    # A BMP keeps no alpha: said, not dropped silently.
    status, said = host("decrypt", tmp_path / "e.png", tmp_path / "d.bmp", "--alpha=keep")
    assert status == 1 and "a BMP keeps no alpha" in said


def write_bmp32(path, rgba):
    height, width, _ = rgba.shape
    header = struct.pack("<2sIHHI", b"BM", 54 + 4 * width * height, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, 4 * width * height,
                       2835, 2835, 0, 0)
    body = rgba[::-1][:, :, [2, 1, 0, 3]].tobytes()
    path.write_bytes(header + info + body)


def test_a_32_bit_bmp_is_alpha_as_well(host, key, tmp_path):
    pixels = picture(12, 17)
    rgba = np.dstack([pixels, np.full((12, 17), 200, np.uint8)])
    source = tmp_path / "icon.bmp"
    write_bmp32(source, rgba)
    status, said = host("encrypt", source, tmp_path / "x.bmp")
    assert status == 1 and "--alpha drop" in said and "--alpha keep" in said
    assert host("encrypt", source, tmp_path / "e.bmp", "--alpha=drop") == (0, "")
    assert np.array_equal(rgb(tmp_path / "e.bmp"), vantorell.encrypt(pixels, key))
    assert host("encrypt", source, tmp_path / "e.png", "--alpha=keep") == (0, "")
    with Image.open(tmp_path / "e.png") as image:
        assert np.array_equal(np.asarray(image)[:, :, 3], rgba[:, :, 3])


@pytest.mark.parametrize("name,content,said", [
    ("notes.txt", b"shopping: eggs\n",
     "notes.txt: not an image (no BMP, PNG or JPEG signature); Vantorell reads BMP, PNG and JPEG"),
    ("empty.bmp", b"", "empty.bmp: an empty file; Vantorell reads BMP, PNG and JPEG"),
    ("rose.webp", b"RIFF\x24\0\0\0WEBPVP8 " + bytes(24),
     "rose.webp: a WebP file; Vantorell reads BMP, PNG and JPEG"),
    ("anim.gif", b"GIF89a" + bytes(20), "anim.gif: a GIF file; Vantorell reads BMP, PNG and JPEG"),
    ("scan.tif", b"II*\0" + bytes(20), "scan.tif: a TIFF file; Vantorell reads BMP, PNG and JPEG"),
    ("phone.heic", b"\0\0\0\x18ftypheic" + bytes(16),
     "phone.heic: a HEIC file; Vantorell reads BMP, PNG and JPEG"),
])
def test_what_is_read_is_said(host, tmp_path, name, content, said):
    source = tmp_path / name
    source.write_bytes(content)
    status, message = host("encrypt", source, tmp_path / "x.png")
    assert status == 1 and message.rstrip().endswith(said), message
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("name", ["photo.jpg", "photo.JPEG"])
def test_a_jpeg_destination_is_refused(host, tmp_path, name):
    source = make_source("png", tmp_path)
    status, said = host("encrypt", source, tmp_path / name)
    assert status == 1
    assert said.rstrip().endswith(
        "a JPEG would lose the pixels the cipher needs: name a .png or .bmp destination")
    assert not (tmp_path / name).exists()


def test_a_cmyk_jpeg_is_refused_with_the_conversion(host, tmp_path):
    source = tmp_path / "print.jpg"
    Image.fromarray(picture(16, 16), "RGB").convert("CMYK").save(source)
    status, said = host("encrypt", source, tmp_path / "x.png")
    assert status == 1 and "CMYK" in said and "convert in.jpg -colorspace sRGB out.png" in said


def test_max_pixels_refuses_a_jpeg_from_its_header(tmp_path, key_file):
    if not CLI:
        pytest.skip("VANTORELL_CLI names no command-line host")
    source = make_source("jpeg", tmp_path)
    done = subprocess.run([CLI, "encrypt", "-k", key_file, "--max-pixels", "1000", source,
                           tmp_path / "x.png"], capture_output=True, text=True)
    assert done.returncode == 1
    assert "53 x 37 pixels; at most 1000 are allowed" in done.stderr


def jpeg_claiming(width, height):
    """A JPEG's markers up to its first scan, with a size in its frame header
    and almost no data behind: about a kilobyte."""
    quant = b"\xff\xdb" + struct.pack(">H", 67) + b"\0" + bytes([1] * 64)
    frame = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00"
    dc = b"\xff\xc4" + struct.pack(">H", 31) + b"\x00" + bytes([0, 1, 5, 1, 1, 1, 1, 1, 1] + [0] * 7) \
        + bytes(range(12))
    ac = b"\xff\xc4" + struct.pack(">H", 20) + b"\x10" + bytes([1] + [0] * 15) + b"\x00"
    scan = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x00\x3f\x00"
    body = b"\xff\xd8" + quant + frame + dc + ac + scan
    return body + bytes(1024 - len(body) - 2) + b"\xff\xd9"


@pytest.mark.parametrize("width,height,said", [
    (60000, 60000, "60000 x 60000 pixels; at most 536870911 are read"),
    (20000, 20000, "truncated JPEG: 1024 bytes cannot hold 20000 x 20000 pixels"),
])
def test_a_hostile_jpeg_is_refused_from_its_header(tmp_path, key_file, width, height, said):
    if not CLI:
        pytest.skip("VANTORELL_CLI names no command-line host")
    source = tmp_path / "claims.jpg"
    source.write_bytes(jpeg_claiming(width, height))
    assert len(source.read_bytes()) == 1024
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    done = subprocess.run([CLI, "encrypt", "-k", key_file, source, tmp_path / "x.png"],
                          capture_output=True, text=True)
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    assert done.returncode == 1 and said in done.stderr, done.stderr
    # The largest child so far; this one can only have raised it.
    assert peak_kib < 16 * 1024 or before >= peak_kib, f"peak {peak_kib} KiB"


def test_a_wrong_key_raises_and_writes_nothing(key, tmp_path):
    source = tmp_path / "photo.png"  # large enough for the noise check to judge
    Image.fromarray(picture(96, 128), "RGB").save(source)
    vantorell.encrypt_file(source, tmp_path / "e.png", key)
    other = vantorell.Key.parse("0badf00d:123456")
    for destination in (tmp_path / "d.png", tmp_path / "e.png"):  # new file, and in place
        before = destination.read_bytes() if destination.exists() else None
        with pytest.raises(vantorell.WrongKeyError) as caught:
            vantorell.decrypt_file(tmp_path / "e.png", destination, other)
        assert "looks like noise" in str(caught.value)
        assert (destination.read_bytes() if destination.exists() else None) == before
    vantorell.decrypt_file(tmp_path / "e.png", tmp_path / "d.png", other, check=False)
    assert (tmp_path / "d.png").exists()


def test_the_choices_are_checked(key, tmp_path):
    source = make_source("png", tmp_path)
    for keywords in ({"alpha": "clear"}, {"depth": 16}, {"to": "jpeg"}, {"depth": True}):
        with pytest.raises(ValueError):
            vantorell.encrypt_file(source, tmp_path / "x.png", key, **keywords)
    with pytest.raises(TypeError):
        vantorell.decrypt_file(source, tmp_path / "x.png", key, check="yes")
