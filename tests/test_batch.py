"""`tessaro.draw.batch`: each shape of a batch against the single-shape call
it matches, the painting order, the colour forms, every refused argument
(with the image left as it was), and random batches against one call per
shape.

The reference paints with `rectangle` and `circle` themselves: a filled
shape is one call; an outline is the pixels of one call less those of the
call for the shrunk shape, each found on a scratch image, written with the
same masked assignment of the colour that a call makes.
"""

from __future__ import annotations

import math
import os
import subprocess
import sys
from pathlib import Path

import cupy as cp
import numpy as np
import pytest

import tessaro.draw.batch as batch
from tessaro.draw.batch import circles, rectangles
from tessaro.draw.shape import circle, rectangle

H, W = 20, 30
NAN, INF = math.nan, math.inf


def start_image(shape, dtype):
    """A device image whose every pixel differs from the next, so that a
    pixel painted by mistake shows."""
    values = np.arange(math.prod(shape)).reshape(shape) % 97 + 100
    return cp.asarray(values.astype(dtype))


def rank(value):
    return value.ndim if isinstance(value, cp.ndarray) else np.ndim(value)


def colour_of(colors, i, image):
    """The colour that shape i gets, by the rank rules."""
    if rank(colors) == 0 or (image.ndim == 3 and rank(colors) == 1):
        return colors
    return colors[i]


def scratch_mask(function, image, *args):
    scratch = cp.zeros(image.shape[:2], dtype=cp.float32)
    function(scratch, *args, 1.0)
    return scratch != 0


def reference_rectangles(image, boxes, colors=1.0, thickness=-1):
    for i in range(len(boxes)):
        x0, y0, x1, y1 = boxes[i]
        color = colour_of(colors, i, image)
        if thickness < 0:
            rectangle(image, x0, y0, x1, y1, color)
            continue
        t = thickness
        outer = scratch_mask(rectangle, image, x0, y0, x1, y1)
        inner = scratch_mask(rectangle, image, x0 + t, y0 + t, x1 - t, y1 - t)
        image[outer & ~inner] = color
    return image


def reference_circles(image, centers, radii, colors=1.0, thickness=-1):
    for i in range(len(centers)):
        cx, cy = centers[i]
        r = radii if rank(radii) == 0 else radii[i]
        color = colour_of(colors, i, image)
        if thickness < 0:
            circle(image, cx, cy, r, color)
            continue
        ring = scratch_mask(circle, image, cx, cy, r)
        if abs(r) - thickness > 0:
            ring = ring & ~scratch_mask(circle, image, cx, cy, abs(r) - thickness)
        image[ring] = color
    return image


def assert_same(ours, theirs):
    np.testing.assert_array_equal(cp.asnumpy(ours), cp.asnumpy(theirs))


@pytest.fixture(params=["cupy", "device-layout", "numpy"])
def build(request, monkeypatch):
    """How a batch call paints: on the CuPy image as the backend launches
    it (the stand-in: its host build, one thread per row); with the
    device's layout of threads (64 columns a thread) whatever the backend;
    or on a NumPy copy of the image, written back after the call. Returns
    `paint(function, image, *args)`."""
    if request.param == "device-layout":
        monkeypatch.setattr(batch, "_on_host", lambda image: isinstance(image, np.ndarray))

    def paint(function, image, *args):
        if request.param != "numpy":
            return function(image, *args)
        host = cp.asnumpy(image)
        assert function(host, *args) is host
        image[...] = cp.asarray(host)
        return image

    return paint


# Coordinates in the forms a caller has them.
FORMS = {
    "list": lambda rows: [tuple(r) for r in rows],
    "float64": lambda rows: np.array(rows, np.float64),
    "float32": lambda rows: np.array(rows, np.float32),
    "device": lambda rows: cp.asarray(np.array(rows, np.float64)),
}

BOXES = [
    (2, 3, 10, 12),
    (5.5, -3, 40, 8),  # beyond the top and the right edge, fractional left
    (-5, 6, 4, 30),  # beyond the left and the bottom edge
    (8, 8, 8, 15),  # right == left: nothing
    (12, 10, 3, 2),  # corners the other way round: nothing
    (7, 9, 9, 11),  # 2 x 2: an outline of it is the whole box
    (NAN, 2, 5, 5),  # NaN: nothing
    (-INF, 14, INF, 17),  # infinite: from edge to edge
    (3, 4.2, 6.7, 9.9),
    (24, 1, 29, 6),
    (0, 0, W, H),  # the whole image, its outline along the edges
    (60, 5, 70, 9),  # wholly outside
]

CENTERS = [
    (10, 10),
    (25.5, 3),
    (0, 19),
    (14, 9),
    (5, 5),
    (40, 10),
    (NAN, 4),
    (8, 12),
    (INF, 5),
    (12.3, 7.7),
    (20, 15),
    (29, 0),
]
RADII = [
    6,
    4.2,  # beyond the top and the right edge
    5,  # centred on a corner
    -3,  # negative: as 3
    0,  # one pixel
    5,  # wholly outside
    3,  # NaN centre: nothing
    NAN,  # NaN radius: nothing
    3,  # infinite centre: nothing
    2.5,
    2,  # a ring as thick as its radius is the whole disc
    1.5,
]


def image_colours(image, count):
    """Per-shape colours that the integer types convert by truncation."""
    if image.ndim == 2:
        return [10.5 + 7 * i for i in range(count)]
    return [(10.5 + 7 * i, 200.25 - 9 * i, 3.75 * i) for i in range(count)]


# Each batch function with the reference that paints its shapes one call
# at a time, and its coordinate arguments in a given form.
KINDS = [
    pytest.param(
        rectangles, reference_rectangles, lambda form: (FORMS[form](BOXES),), id="rectangles"
    ),
    pytest.param(
        circles,
        reference_circles,
        lambda form: (FORMS[form](CENTERS), RADII if form == "list" else FORMS[form](RADII)),
        id="circles",
    ),
]


@pytest.mark.parametrize("thickness", [-1, 1, 2, 5])
@pytest.mark.parametrize("dtype", [np.uint8, np.float32, np.float64])
@pytest.mark.parametrize("shape", [(H, W, 3), (H, W)], ids=["rgb", "grey"])
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize(("function", "reference", "arguments"), KINDS)
def test_each_shape_paints_what_its_single_call_paints(
    function, reference, arguments, form, shape, dtype, thickness, build
):
    image, expected = start_image(shape, dtype), start_image(shape, dtype)
    args = arguments(form)
    colors = image_colours(image, len(args[0]))
    assert build(function, image, *args, colors, thickness) is image
    assert_same(image, reference(expected, *args, colors, thickness))


@pytest.mark.parametrize("thickness", [-1, 2])
def test_circles_with_one_radius_for_all(thickness, build):
    image, expected = start_image((H, W, 3), np.float32), start_image((H, W, 3), np.float32)
    build(circles, image, CENTERS, 3.5, (0.5, 0.25, 1.0), thickness)
    reference_circles(expected, CENTERS, 3.5, (0.5, 0.25, 1.0), thickness)
    assert_same(image, expected)


def test_outlines_grow_inwards_from_the_filled_shape():
    image = cp.zeros((12, 12), dtype=cp.uint8)
    rectangles(image, [(2, 3, 10, 9)], 1, thickness=2)
    painted = cp.asnumpy(image).astype(bool)
    filled = np.zeros((12, 12), bool)
    filled[3:9, 2:10] = True
    hole = np.zeros((12, 12), bool)
    hole[5:7, 4:8] = True
    np.testing.assert_array_equal(painted, filled & ~hole)


@pytest.mark.parametrize(
    ("call", "single"),
    [
        (
            lambda image, colors: rectangles(image, [(2, 2, 12, 9), (6, 5, 18, 14)], colors),
            lambda image, colors: [
                rectangle(image, 2, 2, 12, 9, colors[0]),
                rectangle(image, 6, 5, 18, 14, colors[1]),
            ],
        ),
        (lambda image, colors: circles(image, [(8, 8), (12, 10)], [6, 5], colors, 2), None),
    ],
    ids=["rectangles", "circles"],
)
def test_later_shapes_paint_over_earlier_ones(call, single):
    first, second = (0.2, 0.4, 0.6), (0.9, 0.1, 0.3)
    for colors in ([first, second], [second, first]):
        image = cp.zeros((H, W, 3), dtype=cp.float64)
        call(image, colors)
        host = cp.asnumpy(image)
        # Where both shapes lie, the second colour shows.
        overlap = host[13, 8] if single is None else host[7, 8]
        assert overlap.tolist() == list(colors[1])
        if single is not None:
            expected = cp.zeros((H, W, 3), dtype=cp.float64)
            single(expected, colors)
            assert_same(image, expected)


# ---------------------------------------------------------------------------
# Colour forms


@pytest.mark.parametrize(
    ("colors", "expected"),
    [
        (7, [[7, 7, 7]] * 3),
        (7.9, [[7, 7, 7]] * 3),  # converted as a call converts it: truncated
        ((1, 2, 3), [[1, 2, 3]] * 3),  # three shapes, three channels: one colour for all
        ([1, 2, 3], [[1, 2, 3]] * 3),
        (np.array([4, 5, 6]), [[4, 5, 6]] * 3),
        (cp.asarray(np.array([4.5, 5.5, 6.5])), [[4, 5, 6]] * 3),
        ([(1, 2, 3), (4, 5, 6), (7, 8, 9)], [[1, 2, 3], [4, 5, 6], [7, 8, 9]]),
        (
            np.array([(1, 2, 3), (4, 5, 6), (7, 8, 9)], np.float32),
            [[1, 2, 3], [4, 5, 6], [7, 8, 9]],
        ),
        (
            cp.asarray(np.array([(1, 2, 3), (4, 5, 6), (7, 8, 9)], np.uint16)),
            [[1, 2, 3], [4, 5, 6], [7, 8, 9]],
        ),
        (np.float64(255.0), [[255, 255, 255]] * 3),
    ],
    ids=[
        "int",
        "float",
        "tuple",
        "list",
        "numpy",
        "device",
        "per-shape",
        "per-shape-numpy",
        "per-shape-device",
        "numpy-scalar",
    ],
)
def test_colour_forms(colors, expected):
    image = cp.zeros((4, 10, 3), dtype=cp.uint8)
    boxes = [(0, 0, 2, 4), (3, 0, 5, 4), (6, 0, 8, 4)]
    rectangles(image, boxes, colors)
    circles(image, [(1, 1), (4, 1), (7, 1)], 0, colors)
    host = cp.asnumpy(image)
    assert [host[2, x].tolist() for x in (0, 3, 6)] == expected
    assert not host[:, [2, 5, 8, 9]].any()


def test_python_ints_beyond_64_bits_as_colours():
    # A float image takes them as its assignment does; an integer image
    # refuses them, as its assignment does.
    for colors in (2**70, (2**70, 1, -(2**80)), [(2**70, 1, 2), (3, 4, 2**65)]):
        image, expected = cp.zeros((4, 6, 3), cp.float32), cp.zeros((4, 6, 3), cp.float32)
        rectangles(image, [(0, 0, 3, 4), (2, 1, 6, 3)], colors)
        reference_rectangles(expected, [(0, 0, 3, 4), (2, 1, 6, 3)], colors)
        assert_same(image, expected)
    with pytest.raises(ValueError, match="colors do not convert to the image's uint8"):
        rectangles(cp.zeros((4, 6, 3), cp.uint8), [(0, 0, 3, 4)], 2**70)


@pytest.mark.parametrize("colors", [1, [3, 4], np.array([3, 4], np.float32)])
def test_grey_image_takes_one_number_or_one_per_shape(colors):
    image, expected = cp.zeros((5, 6), dtype=cp.float32), cp.zeros((5, 6), dtype=cp.float32)
    rectangles(image, [(0, 0, 3, 5), (2, 1, 6, 4)], colors)
    assert_same(image, reference_rectangles(expected, [(0, 0, 3, 5), (2, 1, 6, 4)], colors))


@pytest.mark.parametrize("channels", [1, 4])
def test_default_colour_is_one_on_any_channel_count(channels):
    image = cp.zeros((4, 4, channels), dtype=cp.float32)
    rectangles(image, [(1, 1, 3, 3)])
    circles(image, [(0, 0)], 0)
    host = cp.asnumpy(image)
    assert (host[1:3, 1:3] == 1).all() and (host[0, 0] == 1).all()
    assert host.sum() == 5 * channels


def test_colour_conversion_matches_the_single_call_on_every_dtype(build):
    colors = [(-0.5, 2.5, 254.9), (0.2, 1.0, 7.75)]
    for dtype in (np.uint8, np.int16, np.uint16, np.float16, np.float32, np.bool_):
        image, expected = start_image((6, 8, 3), dtype), start_image((6, 8, 3), dtype)
        with np.errstate(invalid="ignore", over="ignore"):
            build(rectangles, image, [(0, 0, 5, 5), (3, 2, 8, 6)], colors)
            reference_rectangles(expected, [(0, 0, 5, 5), (3, 2, 8, 6)], colors)
        assert_same(image, expected)


# ---------------------------------------------------------------------------
# Extremes that a single call cannot take, empty batches and images


@pytest.mark.parametrize(
    ("center", "radius", "painted"),
    [
        ((5, 5), INF, "all"),
        ((INF, -INF), INF, "all"),  # (x - inf)² + (y + inf)² = inf <= inf
        ((5, 5), 1e200, "all"),  # radius² overflows a float: `circle` raises
        ((5, 5), 2**40, "all"),  # radius² beyond 64 bits: `circle` raises
        ((-1e300, 5), 3, "none"),
        ((2**63, 5), 3, "none"),
    ],
)
def test_infinite_and_huge_extents_do_not_raise(center, radius, painted, build):
    for thickness in (-1, 2):
        image = cp.zeros((6, 7, 3), dtype=cp.float32)
        build(circles, image, [center], [radius], 1.0, thickness)
        host = cp.asnumpy(image)
        whole = painted == "all" and thickness < 0
        assert host.all() if whole else not host.any()
    image = cp.zeros((6, 7), dtype=cp.float32)
    rectangles(image, [(-INF, -1e300, 2**70, INF)], 1.0)
    assert cp.asnumpy(image).all()


EMPTY = [[], np.zeros((0,)), np.zeros((0, 4)), np.zeros((0, 2), np.int32), cp.zeros((0,))]


@pytest.mark.parametrize(
    ("function", "empty"),
    [("rectangles", e) for e in EMPTY if getattr(e, "shape", (0, 4))[1:] in ((), (4,))]
    + [("circles", e) for e in EMPTY if getattr(e, "shape", (0, 2))[1:] in ((), (2,))],
)
def test_empty_batch_returns_the_image_unchanged(function, empty):
    image = start_image((5, 6, 3), np.float32)
    before = cp.asnumpy(image)
    args = (empty,) if function == "rectangles" else (empty, [])
    assert getattr(batch, function)(image, *args, np.zeros((0, 3))) is image
    assert getattr(batch, function)(image, *args, []) is image
    np.testing.assert_array_equal(cp.asnumpy(image), before)


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0)])
def test_empty_image(shape):
    image = cp.zeros(shape, dtype=cp.float32)
    assert rectangles(image, [(0, 0, 3, 3)], 1.0, 1) is image
    assert circles(image, [(1, 1)], 2) is image
    assert image.shape == shape


def test_image_that_is_a_view_of_a_larger_one():
    base, expected = (
        cp.zeros((12, 16, 3), dtype=cp.float32),
        cp.zeros((12, 16, 3), dtype=cp.float32),
    )
    rectangles(base[2:10, 3:], [(1, 1, 20, 5)], (1, 2, 3), 1)
    circles(base[2:10, 3:], [(4, 4)], 3, (4, 5, 6))
    reference_rectangles(expected[2:10, 3:], [(1, 1, 20, 5)], (1, 2, 3), 1)
    reference_circles(expected[2:10, 3:], [(4, 4)], 3, (4, 5, 6))
    assert_same(base, expected)


# ---------------------------------------------------------------------------
# Refused arguments: the message names the argument, the image is untouched

RGB = (6, 8, 3)
REFUSED = [
    # (call, image shape, error, words of the message)
    (lambda im: rectangles(im, [(1, 2, 3)]), RGB, ValueError, "boxes must be (N, 4)"),
    (lambda im: rectangles(im, [1, 2, 3, 4]), RGB, ValueError, "got shape (4,)"),
    (lambda im: rectangles(im, np.zeros((2, 2, 4))), RGB, ValueError, "boxes must be (N, 4)"),
    (
        lambda im: rectangles(im, [(1, 2, 3, 4), (1, 2)]),
        RGB,
        ValueError,
        "boxes must be an array-like",
    ),
    (lambda im: rectangles(im, [(1, 2, 3, "4")]), RGB, TypeError, "boxes must hold ints or floats"),
    (
        lambda im: rectangles(im, [(1, 2, 3, None)]),
        RGB,
        TypeError,
        "boxes must hold ints or floats",
    ),
    (
        lambda im: rectangles(im, np.ones((1, 4), bool)),
        RGB,
        TypeError,
        "boxes must hold ints or floats",
    ),
    (lambda im: rectangles(im, [(1, 2, 3, 4j)]), RGB, TypeError, "boxes must hold ints or floats"),
    (lambda im: rectangles(im, [(0, 0, 5, 5)], thickness=0), RGB, ValueError, "thickness must be"),
    (
        lambda im: rectangles(im, [(0, 0, 5, 5)], thickness=True),
        RGB,
        TypeError,
        "thickness must be an int, got bool",
    ),
    (
        lambda im: rectangles(im, [(0, 0, 5, 5)], thickness=2.0),
        RGB,
        TypeError,
        "thickness must be an int, got float",
    ),
    (
        lambda im: rectangles(im, [(0, 0, 5, 5)], (1, 2)),
        RGB,
        ValueError,
        "colors must be one number",
    ),
    (lambda im: rectangles(im, [(0, 0, 5, 5)], (1, 2, 3, 4)), RGB, ValueError, "C = 3"),
    (
        lambda im: rectangles(im, [(0, 0, 5, 5)] * 2, [(1, 2, 3)]),
        RGB,
        ValueError,
        "(N, C) = (2, 3)",
    ),
    (
        lambda im: rectangles(im, [(0, 0, 5, 5)] * 2, [(1, 2, 3)] * 3),
        RGB,
        ValueError,
        "got shape (3, 3)",
    ),
    (
        lambda im: rectangles(im, [(0, 0, 5, 5)], cp.zeros((1, 1, 3))),
        RGB,
        ValueError,
        "colors must be one number",
    ),
    (lambda im: rectangles(im, [(0, 0, 5, 5)], "red"), RGB, TypeError, "colors must be numbers"),
    (
        lambda im: rectangles(im, [(0, 0, 5, 5)] * 2, (1, 2, 3)),
        RGB[:2],
        ValueError,
        "colors for a 2-D image must be one number or N = 2 numbers",
    ),
    (
        lambda im: rectangles(im, [(0, 0, 5, 5)] * 2, [[1], [2]]),
        RGB[:2],
        ValueError,
        "colors for a 2-D image",
    ),
    (
        lambda im: rectangles(im, [(0, 0, 5, 5)], (300, 0, 0)),
        RGB,
        ValueError,
        "colors do not convert to the image's uint8 samples",
    ),
    (
        lambda im: rectangles(im.get().tolist(), [(0, 0, 5, 5)]),
        RGB,
        TypeError,
        "image must be a cupy.ndarray or a numpy.ndarray, got list",
    ),
    (
        lambda im: rectangles(im.get().astype(object), [(0, 0, 5, 5)]),
        RGB,
        TypeError,
        "image must hold numbers, got dtype object",
    ),
    (
        lambda im: rectangles(im[0, 0], [(0, 0, 5, 5)]),
        RGB,
        ValueError,
        "image must be (H, W) or (H, W, C), got shape (3,)",
    ),
    (
        lambda im: rectangles(im[None], [(0, 0, 5, 5)]),
        RGB,
        ValueError,
        "image must be (H, W) or (H, W, C)",
    ),
    (lambda im: circles(im, [(1, 2, 3)], 2), RGB, ValueError, "centers must be (N, 2)"),
    (
        lambda im: circles(im, [(1, 2)] * 3, [1, 2]),
        RGB,
        ValueError,
        "radii must be one number or N = 3 numbers, got shape (2,)",
    ),
    (lambda im: circles(im, [(1, 2)], [[1]]), RGB, ValueError, "radii must be one number"),
    (lambda im: circles(im, [(1, 2)], "2"), RGB, TypeError, "radii must hold ints or floats"),
    (lambda im: circles(im, [(1, 2)], [None]), RGB, TypeError, "radii must hold ints or floats"),
    (lambda im: circles(im, [(1, 2)], 2, thickness=0), RGB, ValueError, "thickness must be"),
    (
        lambda im: circles(im, [(1, 2)], 2, thickness=1.5),
        RGB,
        TypeError,
        "thickness must be an int",
    ),
    (lambda im: circles(im, [(1, 2)] * 2, 2, [(1, 2, 3)] * 3), RGB, ValueError, "(N, C) = (2, 3)"),
    (lambda im: circles(im, [], [], (1, 2)), RGB, ValueError, "colors must be one number"),
    (lambda im: circles(None, [(1, 2)], 2), RGB, TypeError, "image must be a cupy.ndarray"),
]


@pytest.mark.parametrize(
    ("call", "shape", "error", "message"),
    REFUSED,
    ids=[f"{i}-{entry[3][:28]}" for i, entry in enumerate(REFUSED)],
)
def test_refused_arguments_leave_the_image_untouched(call, shape, error, message):
    image = start_image(shape, np.uint8)
    before = cp.asnumpy(image)
    with pytest.raises(error) as excinfo:
        call(image)
    assert message in str(excinfo.value)
    np.testing.assert_array_equal(cp.asnumpy(image), before)


def test_refusal_comes_before_any_shape_is_painted():
    # The last box's colour is what is wrong; the first box is not painted.
    image = start_image(RGB, np.uint8)
    before = cp.asnumpy(image)
    with pytest.raises(ValueError, match="colors do not convert"):
        rectangles(image, [(0, 0, 8, 6), (0, 0, 1, 1)], [(1, 2, 3), (1, 2, 256)])
    np.testing.assert_array_equal(cp.asnumpy(image), before)


# ---------------------------------------------------------------------------
# Random batches against one call per shape


def random_coordinate(rng, low, high):
    value = rng.uniform(low, high)
    kind = rng.random()
    if kind < 0.4:
        return int(np.floor(value))
    if kind < 0.45:
        return float(rng.choice([NAN, INF, -INF]))
    return round(float(value), int(rng.integers(0, 3)))


def random_colours(rng, image, count):
    if image.ndim == 2:
        return (
            float(rng.uniform(0, 200))
            if rng.random() < 0.3
            else rng.uniform(0, 200, count).tolist()
        )
    channels = image.shape[2]
    if rng.random() < 0.3:
        return rng.uniform(0, 200, channels).tolist()
    return rng.uniform(0, 200, (count, channels)).tolist()


@pytest.mark.parametrize("seed", range(24))
def test_random_batches_match_one_call_per_shape(seed, build):
    rng = np.random.default_rng(seed)
    h, w = int(rng.integers(1, 40)), int(rng.integers(1, 50))
    shape = (h, w) if rng.random() < 0.3 else (h, w, int(rng.integers(1, 5)))
    dtype = rng.choice([np.uint8, np.float32, np.float64])
    form = rng.choice(list(FORMS))
    thickness = int(rng.choice([-1, 1, 2, 3, 7]))
    count = int(rng.integers(0, 14))

    boxes = [
        tuple(random_coordinate(rng, -10, (w, h)[k % 2] + 10) for k in range(4))
        for _ in range(count)
    ]
    image, expected = start_image(shape, dtype), start_image(shape, dtype)
    colors = random_colours(rng, image, count)
    build(rectangles, image, FORMS[form](boxes) if count else [], colors, thickness)
    reference_rectangles(expected, FORMS[form](boxes) if count else [], colors, thickness)
    assert_same(image, expected)

    centers = [
        (random_coordinate(rng, -10, w + 10), random_coordinate(rng, -10, h + 10))
        for _ in range(count)
    ]
    radii = [random_coordinate(rng, -12, 18) for _ in range(count)]
    centers_in = FORMS[form](centers) if count else []
    radii_in = FORMS[form](radii) if count and form != "list" else radii
    build(circles, image, centers_in, radii_in, colors, thickness)
    reference_circles(expected, centers_in, radii_in, colors, thickness)
    assert_same(image, expected)


# ---------------------------------------------------------------------------
# The module


def test_the_draw_package_does_not_import_it(run_python):
    result = run_python(
        """
        import sys
        import tessaro.draw
        assert "tessaro.draw.batch" not in sys.modules
        import tessaro.draw.batch
        assert tessaro.draw.batch.cp is sys.modules["cupy"]
        print("ok")
        """
    )
    assert result.stdout.strip() == "ok", result.stderr


MYPY_CONFIG = """\
[mypy]
strict = True

[mypy-cupy.*]
ignore_missing_imports = True

# Pillow's own sources (which tessaro.draw._text uses) are checked by
# Pillow; following them would make this check several times slower.
[mypy-PIL.*]
follow_imports = skip
"""

# A caller's code: the calls a user writes type-check, and a thickness that
# is not an int does not.
CALLER = """\
import cupy as cp
import numpy as np
from tessaro.draw.batch import circles, rectangles

image = cp.zeros((4, 4, 3), dtype=cp.float32)
rectangles(image, [(0, 0, 2, 2)], (1.0, 0.0, 0.0), thickness=2)
rectangles(image, np.zeros((3, 4)), [(1, 2, 3)] * 3)
circles(image, [(1, 1)], 2)
circles(image, np.zeros((3, 2)), np.ones(3), 0.5, -1)
rectangles(image, [], thickness=2.0)
"""


def test_annotations_pass_mypy_strict(tmp_path: Path) -> None:
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    caller = tmp_path / "caller.py"
    caller.write_text(CALLER)

    # mypy reads the sources and imports none of them, so it runs without
    # the sanitizer build's preloaded runtimes and malloc allocator, under
    # which its allocations alone would take minutes.
    environment = {
        name: value
        for name, value in os.environ.items()
        if name not in ("LD_PRELOAD", "PYTHONMALLOC")
    }

    def mypy(*targets: str) -> subprocess.CompletedProcess[str]:
        # mypy checks the module where this interpreter imports it from.
        return subprocess.run(
            [
                sys.executable,
                "-m",
                "mypy",
                "--config-file",
                str(config),
                "--cache-dir",
                str(tmp_path / "cache"),
                *targets,
            ],
            capture_output=True,
            text=True,
            cwd=tmp_path,
            timeout=600,
            env=environment,
        )

    module = mypy("-m", "tessaro.draw.batch", "-m", "tessaro.draw.overlay")
    assert module.returncode == 0, module.stdout + module.stderr
    calls = mypy(str(caller))
    errors = [line for line in calls.stdout.splitlines() if ": error:" in line]
    # The one error is the float thickness, in the caller's last line.
    assert len(errors) == 1, calls.stdout + calls.stderr
    assert errors[0].startswith(f"{caller.name}:10:") and '"thickness"' in errors[0], errors
