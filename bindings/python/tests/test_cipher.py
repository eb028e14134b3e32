"""Round trips, known answers, and the equality of every route: arrays either
way up and in either channel order, PIL images, the file route and the CLI."""

import concurrent.futures

import numpy as np
import pytest

import reference
import vantorell
from conftest import noise, picture, read_bmp, write_bmp

SHAPES = [(1, 1), (1, 7), (3, 5), (7, 1), (48, 64), (301, 517)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("order", ["RGB", "BGR"])
@pytest.mark.parametrize("threads", [1, 3, None])
def test_round_trip(shape, order, threads, key):
    plain = noise(*shape)
    cipher = vantorell.encrypt(plain, key, order=order, threads=threads)
    assert cipher.shape == plain.shape and cipher.dtype == np.uint8
    assert vantorell.decrypt(cipher, key, order=order, threads=threads).tobytes() == plain.tobytes()
    if plain.size > 3:
        assert cipher.tobytes() != plain.tobytes()


@pytest.mark.parametrize("shape,seed,chain", [((1, 1), 1, (0, 0, 0)), ((2, 3), 0x1BADC0DE, (0xA5, 0xC3, 0xE1)),
                                              ((5, 7), 0xFFFFFFFF, (255, 0, 128)), ((13, 11), 0x80000000, (1, 2, 3))])
def test_known_answers(shape, seed, chain):
    plain = noise(*shape, seed=seed & 0xFFFF)
    key = vantorell.Key(seed, chain)
    expected = reference.encrypt(plain, seed, chain)
    assert vantorell.encrypt(plain, key).tobytes() == expected.tobytes()
    # BGR reads the channels the other way round, and rows either way up give the same picture.
    assert vantorell.encrypt(plain[:, :, ::-1].copy(), key, order="BGR")[:, :, ::-1].tobytes() == expected.tobytes()
    flipped = plain[::-1].copy()[::-1]
    assert vantorell.encrypt(flipped, key, out=flipped).tobytes() == expected.tobytes()


@pytest.mark.parametrize("shape", [(1, 1), (3, 5), (61, 37), (480, 640)])
def test_equals_file_route_and_cli(shape, key, key_file, tmp_path, cli):
    plain = picture(*shape)
    write_bmp(tmp_path / "plain.bmp", plain)
    vantorell.encrypt_file(tmp_path / "plain.bmp", tmp_path / "api.bmp", key)
    cli("--key", key_file, "encrypt", tmp_path / "plain.bmp", tmp_path / "cli.bmp")
    assert (tmp_path / "api.bmp").read_bytes() == (tmp_path / "cli.bmp").read_bytes()

    cipher = read_bmp(tmp_path / "api.bmp")
    # Every layout the C API has, through the arrays that give them.
    top_down_rgb = vantorell.encrypt(plain, key)
    bottom_up_bgr = vantorell.encrypt(plain[::-1, :, ::-1].copy()[::-1], key, order="BGR")[:, :, ::-1]
    assert top_down_rgb.tobytes() == cipher.tobytes()
    assert bottom_up_bgr.tobytes() == cipher.tobytes()

    vantorell.decrypt_file(str(tmp_path / "api.bmp"), bytes(tmp_path / "back.bmp"), key)
    assert read_bmp(tmp_path / "back.bmp").tobytes() == plain.tobytes()
    assert vantorell.decrypt(cipher, key).tobytes() == plain.tobytes()


def test_file_route_reads_the_key_file(key, key_file, tmp_path, monkeypatch):
    plain = picture(9, 10)
    write_bmp(tmp_path / "plain.bmp", plain)
    monkeypatch.setenv("VANTORELL_KEY_FILE", str(key_file))
    assert vantorell.Key.load() == key
    vantorell.encrypt_file(tmp_path / "plain.bmp", tmp_path / "out.bmp", threads=1, sync=False)
    assert read_bmp(tmp_path / "out.bmp").tobytes() == vantorell.encrypt(plain, key).tobytes()


def _padded(base):
    wide = np.full((base.shape[0], base.shape[1] + 7, 3), 7, np.uint8)
    wide[:, :base.shape[1]] = base
    return wide, wide[:, :base.shape[1]]


def _columns(base):
    wide = np.repeat(base, 2, axis=1)
    return wide, wide[:, ::2]


def _fortran(base):
    view = np.asfortranarray(base)
    return view, view


def _planes(base):
    planar = np.ascontiguousarray(base.transpose(2, 0, 1))
    return planar, planar.transpose(1, 2, 0)


def _flipped(base):
    upside = base[::-1].copy()
    return upside, upside[::-1]


def _flipped_padded(base):
    storage, view = _padded(base[::-1])
    return storage, view[::-1]


VIEWS = {f.__name__[1:]: f for f in (_padded, _columns, _fortran, _planes, _flipped, _flipped_padded)}


@pytest.mark.parametrize("name", VIEWS)
def test_strided_inputs(name, key):
    base = picture(37, 53)
    expected = vantorell.encrypt(base, key)
    storage, view = VIEWS[name](base)
    assert np.array_equal(view, base)
    assert vantorell.encrypt(view, key).tobytes() == expected.tobytes()
    # In place: the view receives the cipher, and the bytes around it stay.
    marks, marked = VIEWS[name](np.zeros_like(base))
    marked[...] = 1
    before = storage.copy()
    assert vantorell.encrypt(view, key, out=view) is view
    assert view.tobytes() == expected.tobytes()
    assert np.array_equal(storage[marks == 0], before[marks == 0])
    vantorell.decrypt(view, key, out=view)
    assert np.array_equal(storage, before)


def test_out_array(key):
    plain = picture(20, 30)
    kept = plain.copy()
    out = np.zeros_like(plain)
    assert vantorell.encrypt(plain, key, out=out) is out
    assert np.array_equal(plain, kept)
    assert out.tobytes() == vantorell.encrypt(plain, key).tobytes()
    assert vantorell.decrypt(out, key, out=out) is out
    assert np.array_equal(out, plain)


def test_pil_images(key):
    Image = pytest.importorskip("PIL.Image")
    plain = picture(31, 45)
    image = Image.fromarray(plain, "RGB")
    cipher = vantorell.encrypt(image, key)
    assert isinstance(cipher, Image.Image) and cipher.mode == "RGB" and cipher.size == (45, 31)
    assert cipher.tobytes() == vantorell.encrypt(plain, key).tobytes()
    assert vantorell.decrypt(cipher, key).tobytes() == plain.tobytes()
    # out= a PIL image works in place; out= an array takes the result of a PIL image.
    assert vantorell.encrypt(image, key, out=image) is image
    assert image.tobytes() == cipher.tobytes()
    array = np.zeros_like(plain)
    assert vantorell.decrypt(image, key, out=array) is array
    assert array.tobytes() == plain.tobytes()


def test_threads_give_the_same_bytes(key):
    plain = noise(700, 900)
    expected = vantorell.encrypt(plain, key, threads=1)
    for threads in (2, 7, 0, None):
        assert vantorell.encrypt(plain, key, threads=threads).tobytes() == expected.tobytes()


def test_python_threads_each_with_its_own_key():
    keys = [vantorell.Key(0x1000 + i, (i, 2 * i, 3 * i)) for i in range(8)]
    frames = [noise(300 + 10 * i, 400, seed=i) for i in range(8)]
    expected = [vantorell.encrypt(f, k, threads=1) for f, k in zip(frames, keys)]

    def work(i):
        frame = frames[i].copy()
        for _ in range(3):
            vantorell.encrypt(frame, keys[i], out=frame, threads=1 + i % 3)
            assert frame.tobytes() != frames[i].tobytes()
            vantorell.decrypt(frame, keys[i], out=frame)
        return vantorell.encrypt(frame, keys[i])

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(8)))
    for got, want in zip(results, expected):
        assert got.tobytes() == want.tobytes()


def test_progress_and_cancel(key, tmp_path):
    plain = picture(600, 800)
    write_bmp(tmp_path / "plain.bmp", plain)
    calls = []
    vantorell.encrypt_file(tmp_path / "plain.bmp", tmp_path / "out.bmp", key,
                           progress=lambda done, total: calls.append((done, total)))
    total = calls[0][1]
    assert calls[0] == (0, total) and calls[-1] == (total, total) and total > 0
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)
    assert read_bmp(tmp_path / "out.bmp").tobytes() == vantorell.encrypt(plain, key).tobytes()

    def stop_once_started(done, total):
        return 0 < done < total

    def fail(done, total):
        raise ZeroDivisionError(done)

    kept = (tmp_path / "kept.bmp")
    kept.write_bytes(b"kept")
    # A true result cancels at any call, the last (done == total) included.
    for callback, cls in ((lambda done, total: True, vantorell.CancelledError),
                          (stop_once_started, vantorell.CancelledError),
                          (lambda done, total: done == total, vantorell.CancelledError),
                          (fail, ZeroDivisionError)):
        with pytest.raises(cls):
            vantorell.encrypt_file(tmp_path / "plain.bmp", kept, key, threads=1, progress=callback)
        assert kept.read_bytes() == b"kept"

    # Pixels: only the first call can cancel, and then nothing is written.
    frame = plain.copy()
    with pytest.raises(vantorell.CancelledError):
        vantorell.encrypt(frame, key, out=frame, progress=lambda done, total: done == 0)
    assert np.array_equal(frame, plain)
    later = vantorell.encrypt(frame, key, progress=lambda done, total: done > 0)
    assert later.tobytes() == vantorell.encrypt(plain, key).tobytes()
    with pytest.raises(TypeError):
        vantorell.encrypt(frame, key, progress=3)


class _RaiseAt:
    """A progress callback that raises at its call number `at` (-1: the last
    of `calls` calls), or at the last call (done == total) where a run makes
    fewer calls: the many-thread cipher reports once a window, and how many
    threads it runs on follows the CPUs idle at the start of the call."""

    def __init__(self, at, calls):
        self.at = at if at >= 0 else calls + at
        self.calls = 0

    def __call__(self, done, total):
        self.calls += 1
        if self.calls - 1 == self.at or (done == total and self.calls - 1 < self.at):
            raise KeyboardInterrupt(done)


def _count_calls(run):
    calls = []
    run(lambda done, total: calls.append(done))
    return len(calls)


@pytest.mark.parametrize("layout", ["C", "F", "copy"])
@pytest.mark.parametrize("at", [0, 1, -1])
def test_progress_raising_leaves_pixels_as_they_were(layout, at, key):
    # A raise means nothing was written, whether the array is run in place
    # (C order), through a copy (Fortran order) or into a new array.
    plain = picture(1500, 1000)  # 1.5 million pixels: several reports
    frame = np.asfortranarray(plain) if layout == "F" else plain.copy()
    out = None if layout == "copy" else frame
    total = _count_calls(lambda cb: vantorell.encrypt(plain.copy(), key, threads=1, progress=cb))
    assert total >= 4
    callback = _RaiseAt(at, total)
    with pytest.raises(KeyboardInterrupt):
        vantorell.encrypt(frame, key, threads=1, out=out, progress=callback)
    assert np.array_equal(frame, plain)
    assert callback.calls == callback.at + 1  # not called again once it raised


@pytest.mark.parametrize("threads", [1, 8])
def test_progress_raising_in_place_file_leaves_it(threads, key, tmp_path):
    # encrypt_file(src, src): a raise at any call, the last included, leaves src.
    plain = picture(1500, 1000)
    source = tmp_path / "plain.bmp"
    write_bmp(source, plain)
    before = source.read_bytes()
    total = _count_calls(lambda cb: vantorell.encrypt_file(source, tmp_path / "out.bmp", key,
                                                           threads=threads, progress=cb))
    for at in range(total):
        callback = _RaiseAt(at, total)
        with pytest.raises(KeyboardInterrupt):
            vantorell.encrypt_file(source, source, key, threads=threads, sync=False,
                                   progress=callback)
        assert source.read_bytes() == before, f"call {at} of {total}"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["out.bmp", "plain.bmp"]
