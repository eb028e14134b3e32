"""vantorell.Plan: the frames it gives are those of vantorell.encrypt and the
reference model, in every channel order and pixel size, in place or not, and
from many threads sharing one plan."""

import concurrent.futures

import numpy as np
import pytest

import reference
import vantorell
from conftest import noise

SHAPES = [(1, 1), (3, 5), (48, 64), (301, 517), (257, 256)]


@pytest.mark.parametrize("shape", SHAPES)
def test_matches_the_model_and_round_trips(shape, key):
    height, width = shape
    plain = noise(height, width)
    plan = vantorell.Plan(key, width, height)
    assert (plan.width, plan.height) == (width, height)
    cipher = plan.encrypt(plain)
    assert cipher.tobytes() == reference.encrypt(plain, key.seed, key.chain).tobytes()
    assert cipher.tobytes() == vantorell.encrypt(plain, key).tobytes()
    assert plan.decrypt(cipher).tobytes() == plain.tobytes()


@pytest.mark.parametrize("order", ["RGB", "BGR"])
@pytest.mark.parametrize("threads", [1, 3, 0])
def test_orders_and_four_byte_pixels(order, threads, key):
    plain = noise(37, 53)
    plan = vantorell.Plan(key, 53, 37)
    expected = vantorell.encrypt(plain, key, order=order)
    assert plan.encrypt(plain, order=order, threads=threads).tobytes() == expected.tobytes()
    # A fourth byte (alpha) is carried through untouched.
    alpha = np.arange(37 * 53, dtype=np.uint8).reshape(37, 53, 1)
    four = np.concatenate([plain, alpha], axis=2)
    out = plan.encrypt(four, order=order, threads=threads)
    assert out[:, :, :3].tobytes() == expected.tobytes()
    assert out[:, :, 3].tobytes() == alpha.tobytes()
    assert plan.decrypt(out, order=order).tobytes() == four.tobytes()


def test_out_in_place_and_into_another_array(key):
    plain = noise(20, 30)
    plan = vantorell.Plan(key, 30, 20)
    expected = vantorell.encrypt(plain, key)
    frame = plain.copy()
    assert plan.encrypt(frame, out=frame) is frame
    assert frame.tobytes() == expected.tobytes()
    other = np.zeros_like(plain)
    assert plan.encrypt(plain, out=other) is other
    assert other.tobytes() == expected.tobytes()
    assert plain.tobytes() == noise(20, 30).tobytes()  # the frame itself is left alone


@pytest.mark.parametrize("frame,out,error,words", [
    (np.zeros((4, 5, 3), np.uint8), None, ValueError, "shape"),
    (np.zeros((5, 4, 2), np.uint8), None, ValueError, "shape"),
    (np.zeros((5, 4, 3), np.uint16), None, TypeError, "uint8"),
    (np.zeros((5, 4, 3), np.uint8), np.zeros((5, 4, 4), np.uint8), ValueError, "shape"),
    (np.zeros((5, 4, 3), np.uint8), np.zeros((5, 8, 3), np.uint8)[:, ::2], ValueError, "together"),
    (np.zeros((5, 4, 3), np.uint8), [0], TypeError, "numpy array"),
])
def test_refuses_frames_of_another_size_or_layout(frame, out, error, words, key):
    plan = vantorell.Plan(key, 4, 5)
    with pytest.raises(error, match=words):
        plan.encrypt(frame, out=out)


def test_refuses_bad_plans(key):
    with pytest.raises(TypeError, match="vantorell.Key"):
        vantorell.Plan("0123abcd:000000", 4, 4)
    with pytest.raises(ValueError, match="0 x 4"):
        vantorell.Plan(key, 0, 4)
    with pytest.raises(vantorell.TooLargeError):
        vantorell.Plan(key, 1 << 15, 1 << 14)
    with pytest.raises(ValueError, match="'RGBA'"):
        vantorell.Plan(key, 2, 2).encrypt(noise(2, 2), order="RGBA")


def test_one_plan_on_many_threads(key):
    plan = vantorell.Plan(key, 211, 173)
    frames = [noise(173, 211, seed=s) for s in range(8)]
    expected = [vantorell.encrypt(f, key).tobytes() for f in frames]

    def work(i):
        cipher = plan.encrypt(frames[i], threads=2)
        round_trip = plan.decrypt(cipher).tobytes() == frames[i].tobytes()
        return cipher.tobytes() == expected[i] and round_trip

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(work, range(8)))
