"""`alpha` and `frames` of `tessaro.draw.batch`, and `masks`: blends
against the formula computed with NumPy (every sample type, overlaps, 0
and 1), stacks of frames against the same calls frame by frame, masks in
order, and the refused arguments with the image left as it was."""

from __future__ import annotations

import math

import cupy as cp
import numpy as np
import pytest

from tessaro.draw.batch import circles, masks, rectangles

H, W = 12, 16


def start_image(shape, dtype):
    values = np.arange(math.prod(shape)).reshape(shape) * 7 % 97 + 20
    return cp.asarray(values.astype(dtype))


def blend(host, where, colour, alpha):
    """x + alpha * (c - x) on the pixels `where`, each operation rounded on
    its own, in float64 for float64 and 32/64-bit integers, float32 for the
    rest; integers rounded half to even and clipped."""
    dtype = host.dtype
    wide = dtype.itemsize == 8 or (dtype.kind in "iu" and dtype.itemsize == 4)
    compute = np.float64 if wide else np.float32
    x = host[where].astype(compute)
    c = np.array(colour, dtype=dtype).astype(compute)
    r = x + compute(alpha) * (c - x)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        r = np.clip(np.rint(r), info.min, info.max)
    host[where] = r.astype(dtype)


def box_mask(box):
    mask = np.zeros((H, W), bool)
    x0, y0, x1, y1 = box
    mask[max(y0, 0) : max(y1, 0), max(x0, 0) : max(x1, 0)] = True
    return mask


BOXES = [(1, 1, 9, 7), (4, 3, 14, 11), (6, 0, 8, 12)]
COLOURS = [(250, 3, 90), (7, 200, 33), (120, 120, 0)]
DTYPES = [
    "uint8",
    "int8",
    "int16",
    "uint16",
    "int32",
    "uint32",
    "int64",
    "uint64",
    "float16",
    "float32",
    "float64",
]


@pytest.mark.parametrize("alpha", [0.0, 0.3, 0.5, 1.0])
@pytest.mark.parametrize("dtype", DTYPES)
def test_alpha_blends_overlapping_boxes_by_the_formula(dtype, alpha):
    colours = [tuple(min(v, 127) for v in c) for c in COLOURS] if dtype == "int8" else COLOURS
    image = start_image((H, W, 3), dtype)
    expected = cp.asnumpy(image)
    rectangles(image, BOXES, colours, alpha=alpha)
    if alpha == 1.0:
        for box, colour in zip(BOXES, colours):
            expected[box_mask(box)] = colour
    elif alpha > 0:
        for box, colour in zip(BOXES, colours):
            blend(expected, box_mask(box), colour, alpha)
    np.testing.assert_array_equal(cp.asnumpy(image), expected)


def test_alpha_on_discs_and_rings_and_numpy_images():
    image = start_image((H, W, 3), np.float32)
    host = cp.asnumpy(image).copy()
    circles(image, [(6, 5), (9, 7)], [4, 3.5], COLOURS[:2], 2, alpha=0.25)
    circles(host, [(6, 5), (9, 7)], [4, 3.5], COLOURS[:2], 2, alpha=0.25)
    expected = cp.asnumpy(start_image((H, W, 3), np.float32))
    for (cx, cy), r, colour in zip([(6, 5), (9, 7)], [4, 3.5], COLOURS[:2]):
        ys, xs = np.mgrid[0:H, 0:W]
        d2 = (xs - cx) ** 2 + (ys - cy) ** 2
        blend(expected, (d2 <= r**2) & ~(d2 <= (r - 2) ** 2), colour, 0.25)
    np.testing.assert_array_equal(cp.asnumpy(image), expected)
    np.testing.assert_array_equal(host, expected)


def test_alpha_zero_changes_nothing_even_towards_infinity():
    image = start_image((H, W), np.float32)
    before = cp.asnumpy(image)
    rectangles(image, BOXES, math.inf, alpha=0.0)
    np.testing.assert_array_equal(cp.asnumpy(image), before)


REFUSED_ALPHA = [
    ("0.5", TypeError, "alpha must be a real number, got str"),
    (True, TypeError, "alpha must be a real number, got bool"),
    (None, TypeError, "alpha must be a real number"),
    (1.5, ValueError, "alpha must be in [0, 1], got 1.5"),
    (-0.1, ValueError, "alpha must be in [0, 1]"),
    (math.nan, ValueError, "alpha must be in [0, 1], got nan"),
]


@pytest.mark.parametrize(("alpha", "error", "message"), REFUSED_ALPHA)
def test_refused_alpha(alpha, error, message):
    image = start_image((H, W, 3), np.uint8)
    before = cp.asnumpy(image)
    with pytest.raises(error) as excinfo:
        rectangles(image, BOXES, alpha=alpha)
    assert message in str(excinfo.value)
    np.testing.assert_array_equal(cp.asnumpy(image), before)


@pytest.mark.parametrize("dtype", ["bool", "complex64"])
def test_alpha_below_one_needs_samples_that_blend(dtype):
    image = cp.zeros((H, W, 3), dtype)
    with pytest.raises(ValueError, match="alpha below 1"):
        rectangles(image, BOXES, alpha=0.5)
    rectangles(image, BOXES[:1], 1, alpha=1.0)  # alpha 1 stores, as before
    assert cp.asnumpy(image)[2, 2].tolist() == [1, 1, 1]


# ---------------------------------------------------------------------------
# Stacks of frames


@pytest.mark.parametrize("shape", [(3, H, W, 3), (3, H, W)], ids=["rgb", "grey"])
def test_a_stack_of_frames_is_the_same_calls_frame_by_frame(shape):
    rng = np.random.default_rng(4)
    count = 9
    corners = rng.integers(-3, 12, (count, 2))
    boxes = np.concatenate([corners, corners + rng.integers(1, 9, (count, 2))], 1)
    frames = rng.integers(0, 3, count)
    centres, radii = rng.uniform(0, 16, (count, 2)), rng.uniform(1, 5, count)
    colours = rng.uniform(0, 250, (count,) + shape[3:])
    image, expected = start_image(shape, np.uint8), start_image(shape, np.uint8)
    rectangles(image, boxes, colours, 1, frames=frames, alpha=0.5)
    circles(image, centres, radii, colours, frames=frames.tolist())
    for b in range(3):
        mine = frames == b
        rectangles(expected[b], boxes[mine], colours[mine], 1, alpha=0.5)
        circles(expected[b], centres[mine], radii[mine], colours[mine])
    np.testing.assert_array_equal(cp.asnumpy(image), cp.asnumpy(expected))


REFUSED_FRAMES = [
    ((2, H, W, 3), [0.0, 1.0], TypeError, "frames must hold ints, got dtype float64"),
    ((2, H, W, 3), [True, False], TypeError, "frames must hold ints, got dtype bool"),
    ((2, H, W, 3), [0, 2], ValueError, "frames must be in [0, B) = [0, 2), got 2"),
    ((2, H, W, 3), [-1, 0], ValueError, "frames must be in [0, B) = [0, 2), got -1"),
    ((2, H, W, 3), [0], ValueError, "frames must be N = 2 ints"),
    ((H, W), [0, 0], ValueError, "image must be a stack (B, H, W) or (B, H, W, C) with frames"),
    ((2, H, W, 3), None, ValueError, "image must be (H, W) or (H, W, C) without frames"),
]


@pytest.mark.parametrize(("shape", "frames", "error", "message"), REFUSED_FRAMES)
def test_refused_frames(shape, frames, error, message):
    image = start_image(shape, np.uint8)
    before = cp.asnumpy(image)
    with pytest.raises(error) as excinfo:
        rectangles(image, BOXES[:2], frames=frames)
    assert message in str(excinfo.value)
    np.testing.assert_array_equal(cp.asnumpy(image), before)


# ---------------------------------------------------------------------------
# Masks


@pytest.mark.parametrize("where", ["host", "device"])
def test_masks_blend_in_order(where):
    rng = np.random.default_rng(9)
    chosen = rng.random((4, H, W)) < 0.4
    colours = [(250, 0, 0), (0, 250, 0), (0, 0, 250), (90, 90, 90)]
    image = start_image((H, W, 3), np.uint8)
    expected = cp.asnumpy(image)
    given = cp.asarray(chosen) if where == "device" else chosen
    masks(image, given, colours)
    for mask, colour in zip(chosen, colours):
        blend(expected, mask, colour, 0.5)
    np.testing.assert_array_equal(cp.asnumpy(image), expected)
    full = start_image((H, W, 3), np.uint8)
    masks(full, given, colours, alpha=1.0)
    last = np.full((H, W), -1)
    for i, mask in enumerate(chosen):
        last[mask] = i
    host = cp.asnumpy(full)
    for i, colour in enumerate(colours):
        assert (host[last == i] == colour).all()


@pytest.mark.parametrize(
    ("given", "error", "message"),
    [
        (np.zeros((2, H, W), np.uint8), TypeError, "masks must be booleans, got dtype uint8"),
        (np.zeros((2, H, W + 1), bool), ValueError, "masks must be (N, H, W) = (N, 12, 16)"),
        (np.zeros((H, W), bool), ValueError, "masks must be (N, H, W)"),
    ],
)
def test_refused_masks(given, error, message):
    image = start_image((H, W, 3), np.uint8)
    before = cp.asnumpy(image)
    with pytest.raises(error) as excinfo:
        masks(image, given)
    assert message in str(excinfo.value)
    np.testing.assert_array_equal(cp.asnumpy(image), before)
