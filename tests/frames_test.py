"""encrypt --frames and decrypt --frames against the file route.

Every frame of a stream must come out as the picture that encrypting (or
decrypting) the same picture as a BMP file gives, in each pixel format, with
the fourth byte of rgba and bgra left as it was.
Usage: frames_test.py VANTORELL"""
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_images import bmp_pixels, write_bmp  # noqa: E402

VANTORELL = os.path.abspath(sys.argv.pop(1))
KEY = "1f2e3d4c:a05b17\n"

# ffmpeg's name, bytes a pixel, and where red, green and blue sit in a pixel.
FORMATS = {
    "rgb24": (3, (0, 1, 2)),
    "bgr24": (3, (2, 1, 0)),
    "rgba": (4, (0, 1, 2)),
    "bgra": (4, (2, 1, 0)),
}


def to_rgb(frame, pix_fmt):
    size, (r, g, b) = FORMATS[pix_fmt]
    out = bytearray()
    for i in range(0, len(frame), size):
        out += bytes((frame[i + r], frame[i + g], frame[i + b]))
    return bytes(out)


def from_rgb(rgb, pix_fmt, like):
    """The frame `like` with its colours replaced by `rgb`; a fourth byte stays."""
    size, (r, g, b) = FORMATS[pix_fmt]
    out = bytearray(like)
    for pixel in range(len(rgb) // 3):
        for channel, place in enumerate((r, g, b)):
            out[pixel * size + place] = rgb[3 * pixel + channel]
    return bytes(out)


class Frames(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.key = os.path.join(self.dir, "key")
        with open(self.key, "w") as out:
            out.write(KEY)
        os.chmod(self.key, 0o600)

    def tearDown(self):
        self.tmp.cleanup()

    def run_cli(self, *args, data=b""):
        return subprocess.run([VANTORELL, "-k", self.key, *args], input=data, capture_output=True)

    def frames(self, verb, size, data, *options):
        done = self.run_cli(verb, "--frames", size, *options, "-", "-", data=data)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(done.stderr, b"")
        return done.stdout

    def file_route(self, verb, width, height, rgb):
        """The picture that `verb` gives for `rgb` as a BMP file."""
        rows = [rgb[3 * width * y:3 * width * (y + 1)] for y in range(height)]
        source, destination = os.path.join(self.dir, "a.bmp"), os.path.join(self.dir, "b.bmp")
        write_bmp(source, width, height, rows)
        done = self.run_cli(verb, "--no-check", source, destination) if verb == "decrypt" \
            else self.run_cli(verb, source, destination)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        with open(destination, "rb") as result:
            return bmp_pixels(result.read())

    def test_each_frame_is_the_file_routes_picture(self):
        # Odd widths give BMP rows padding that a frame has not; 1x1 is the
        # smallest picture. The third frame repeats the first: a stream keeps
        # no state from frame to frame.
        generator = random.Random(24)
        for pix_fmt, (width, height) in [("rgb24", (5, 3)), ("bgr24", (7, 4)), ("rgba", (6, 5)),
                                         ("bgra", (3, 7)), ("rgb24", (1, 1)),
                                         ("bgra", (64, 48))]:
            size, _ = FORMATS[pix_fmt]
            frame_bytes = width * height * size
            first, second = generator.randbytes(frame_bytes), generator.randbytes(frame_bytes)
            stream = first + second + first
            for verb in ("encrypt", "decrypt"):
                with self.subTest(pix_fmt=pix_fmt, size=(width, height), verb=verb):
                    out = self.frames(verb, f"{width}x{height}", stream, "--pix-fmt", pix_fmt)
                    self.assertEqual(len(out), len(stream))
                    for number, source in enumerate((first, second, first)):
                        got = out[number * frame_bytes:(number + 1) * frame_bytes]
                        picture = self.file_route(verb, width, height, to_rgb(source, pix_fmt))
                        self.assertEqual(got, from_rgb(picture, pix_fmt, source),
                                         f"frame {number + 1}")

    def test_round_trip_on_one_and_many_threads(self):
        generator = random.Random(7)
        stream = generator.randbytes(33 * 17 * 4 * 5)
        encrypted = {jobs: self.frames("encrypt", "33x17", stream, "--pix-fmt", "rgba", "-j", jobs)
                     for jobs in ("1", "4")}
        self.assertEqual(encrypted["1"], encrypted["4"])
        self.assertNotEqual(encrypted["1"], stream)
        self.assertEqual(self.frames("decrypt", "33x17", encrypted["1"], "--pix-fmt", "rgba"),
                         stream)

    def test_files_and_pipes(self):
        stream = random.Random(3).randbytes(8 * 8 * 3 * 4)
        expected = self.frames("encrypt", "8x8", stream)
        source, destination = os.path.join(self.dir, "in.raw"), os.path.join(self.dir, "out.raw")
        with open(source, "wb") as out:
            out.write(stream)
        with open(destination, "wb") as out:
            out.write(b"an older and much longer file" * 1000)
        done = self.run_cli("encrypt", "--frames", "8x8", source, destination)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        with open(destination, "rb") as result:
            self.assertEqual(result.read(), expected)
        # A pipe that delivers a frame in pieces.
        feeder = subprocess.Popen(["sh", "-c", f"head -c 100 {source}; sleep 0.2; "
                                               f"tail -c +101 {source}"], stdout=subprocess.PIPE)
        done = subprocess.run([VANTORELL, "-k", self.key, "encrypt", "--frames", "8x8", "-", "-"],
                              stdin=feeder.stdout, capture_output=True)
        feeder.wait()
        feeder.stdout.close()
        self.assertEqual((done.returncode, done.stdout), (0, expected), done.stderr.decode())

    def test_empty_stream_is_no_frames(self):
        self.assertEqual(self.frames("encrypt", "4x4", b""), b"")

    def test_short_last_frame_names_it(self):
        frame = 4 * 3 * 3
        stream = random.Random(5).randbytes(2 * frame + 10)
        done = self.run_cli("encrypt", "--frames", "4x3", "-", "-", data=stream)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(),
                         "vantorell: standard input: frame 3 is truncated: 10 of 36 bytes\n")
        # The whole frames before it are written.
        self.assertEqual(done.stdout, self.frames("encrypt", "4x3", stream[:2 * frame]))

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_a_failed_write_is_reported(self):
        done = self.run_cli("encrypt", "--frames", "4x4", "-", "/dev/full", data=bytes(48 * 3))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(), "vantorell: /dev/full: No space left on device\n")

    def test_decrypt_runs_no_noise_check(self):
        # Random frames decrypt to noise, which the file route would warn about.
        noise = random.Random(9).randbytes(64 * 64 * 3)
        self.frames("decrypt", "64x64", noise)

    def test_the_source_is_never_the_destination(self):
        path = os.path.join(self.dir, "in.raw")
        stream = bytes(range(48)) * 2
        with open(path, "wb") as out:
            out.write(stream)
        done = self.run_cli("encrypt", "--frames", "4x4", path, path)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"is the source", done.stderr)
        with open(path, "rb") as result:
            self.assertEqual(result.read(), stream)

    def test_refusals(self):
        cases = [  # arguments, exit status, what stderr says
            (["--frames", "64x0", "-", "-"], 2, "--frames takes WIDTHxHEIGHT"),
            (["--frames", "64", "-", "-"], 2, "--frames takes WIDTHxHEIGHT"),
            (["--frames", "+4x4", "-", "-"], 2, "--frames takes WIDTHxHEIGHT"),
            (["--frames", "4x4x4", "-", "-"], 2, "--frames takes WIDTHxHEIGHT"),
            (["--frames", "4294967296x1", "-", "-"], 2, "--frames takes WIDTHxHEIGHT"),
            (["--frames", "4x4", "--pix-fmt", "yuv420p", "-", "-"], 2, "yuv420p"),
            (["--pix-fmt", "rgba", "-", "-"], 2, "--pix-fmt requires --frames"),
            (["--frames", "4x4", "-o", "out", "a"], 2, "--output-dir excludes --frames"),
            (["--frames", "4x4", "--to", "png", "-", "-"], 2, "--to excludes --frames"),
            (["--frames", "4x4", "-"], 2, "takes SOURCE DESTINATION"),
            (["--frames", "30000x30000", "-", "-"], 1, "at most 536870911"),
            (["--frames", "4x4", "--max-pixels", "15", "-", "-"], 1, "at most 15"),
            (["--frames", "4x4", "/nonexistent/in", "-"], 1, "/nonexistent/in"),
        ]
        for arguments, status, says in cases:
            with self.subTest(arguments=arguments):
                done = self.run_cli("encrypt", *arguments, data=bytes(48))
                self.assertEqual(done.returncode, status, done.stderr.decode())
                self.assertIn(says, done.stderr.decode())
                self.assertEqual(done.stdout, b"")

    def test_no_frames_to_or_from_a_terminal(self):
        main, side = os.openpty()
        try:
            for stdin, stdout, says in [(subprocess.PIPE, side, "standard output: is a terminal"),
                                        (side, subprocess.PIPE, "standard input: is a terminal")]:
                with self.subTest(says=says):
                    done = subprocess.run([VANTORELL, "-k", self.key, "encrypt", "--frames", "4x4",
                                           "-", "-"], stdin=stdin, stdout=stdout,
                                          stderr=subprocess.PIPE, input=None)
                    self.assertEqual(done.returncode, 2)
                    self.assertIn(says, done.stderr.decode())
        finally:
            os.close(main)
            os.close(side)

    def test_usage_errors_need_no_key(self):
        done = subprocess.run([VANTORELL, "-k", os.path.join(self.dir, "none"), "encrypt",
                               "--frames", "0x1", "-", "-"], capture_output=True)
        self.assertEqual(done.returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
