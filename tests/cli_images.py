#!/usr/bin/env python3
"""Images for the command-line tests, written and read without any library.

  cli_images.py picture FILE.bmp|FILE.png WIDTH HEIGHT   a smooth picture
  cli_images.py blank FILE.bmp WIDTH HEIGHT              a black BMP, written fast
  cli_images.py pixels FILE                              SHA-256 of the RGB pixels
"""
import hashlib
import struct
import sys
import zlib


def picture(width, height):
    """Rows top to bottom, RGB: gradients with a disc, as a photo is smooth."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            inside = (x - width // 2) ** 2 + (y - height // 2) ** 2 < (min(width, height) // 3) ** 2
            row += bytes((x * 255 // max(1, width - 1), y * 255 // max(1, height - 1),
                          200 if inside else 40))
        rows.append(bytes(row))
    return rows


def bmp_header(width, height):
    stride = (3 * width + 3) & ~3
    size = 54 + stride * height
    return (b"BM" + struct.pack("<IHHI", size, 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, stride * height,
                        2835, 2835, 0, 0)), stride


def write_bmp(path, width, height, rows):
    header, stride = bmp_header(width, height)
    with open(path, "wb") as out:
        out.write(header)
        for row in reversed(rows):
            data = bytearray()
            for x in range(width):
                r, g, b = row[3 * x:3 * x + 3]
                data += bytes((b, g, r))
            out.write(bytes(data) + bytes(stride - 3 * width))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_png(path, width, height, rows):
    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" +
                  chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def bmp_pixels(data):
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (3 * width + 3) & ~3
    rows = []
    for y in range(height):
        stored = data[offset + y * stride:offset + y * stride + 3 * width]
        rows.append(b"".join(bytes((stored[i + 2], stored[i + 1], stored[i]))
                             for i in range(0, len(stored), 3)))
    return b"".join(reversed(rows))


def png_pixels(data):
    """8-bit RGB, not interlaced: the only kind the CLI writes."""
    pos, idat = 8, b""
    while pos < len(data):
        length, = struct.unpack_from(">I", data, pos)
        kind = data[pos + 4:pos + 8]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack_from(">IIBBBBB", data, pos + 8)
            assert (depth, colour, interlace) == (8, 2, 0), "not 8-bit RGB"
        elif kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw, stride, out, prior = zlib.decompress(idat), 3 * width, bytearray(), bytearray(3 * width)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prior[i]
            c = prior[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prior = line
    return bytes(out)


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "picture":
        width, height = int(sys.argv[3]), int(sys.argv[4])
        (write_png if path.endswith(".png") else write_bmp)(path, width, height, picture(width, height))
    elif command == "blank":
        width, height = int(sys.argv[3]), int(sys.argv[4])
        header, stride = bmp_header(width, height)
        with open(path, "wb") as out:
            out.write(header)
            out.truncate(54 + stride * height)
    elif command == "pixels":
        with open(path, "rb") as source:
            data = source.read()
        pixels = png_pixels(data) if data.startswith(b"\x89PNG") else bmp_pixels(data)
        print(hashlib.sha256(pixels).hexdigest())


if __name__ == "__main__":
    main()
