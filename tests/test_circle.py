"""`circle`: the painted disc, colours that do not fit and images it cannot
read. (What circle shares with rectangle is in test_shapes.py, its failure
lines in the shared catalogue of support.py.)"""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest

from support import SHAPE_PATH, disc, entry_line
from tessaro.draw.shape import circle

COLOR = (0.25, 0.5, 0.75)


def painted(image) -> np.ndarray:
    return cp.asnumpy(image).any(axis=-1)


@pytest.mark.parametrize(
    ("h", "w", "center_x", "center_y", "radius"),
    [
        (9, 11, 5, 4, 3),
        (8, 8, 0, 0, 3),  # partly outside, top-left
        (8, 8, 7, 7, 4),  # partly outside, bottom-right
        (6, 10, -2, 3, 4),  # centre left of the image
        (7, 5, 2, 9, 3),  # centre below the image
        (8, 8, 20, 20, 3),  # wholly outside
        (8, 8, -5, 3, 4),  # wholly outside on the left: no wrap-around
        (9, 9, 4, 4, -3),  # negative radius: the same disc as 3
        (5, 6, 2, 3, 0),  # radius 0: one pixel
        (5, 6, -1, 3, 0),  # radius 0 outside: nothing
        (5, 6, 2, 5, 0),  # radius 0 just below the last row: nothing
        (10, 10, 4.5, 3.5, 2.5),
        (10, 10, 4.2, 4.7, 3.3),
        (10, 12, 6, 5, 0.5),
        (1, 1, 0, 0, 0),
        (4, 30, 15, 1, 100),  # covers the whole image
    ],
)
def test_painted_pixels_match_the_disc(h, w, center_x, center_y, radius):
    image = cp.zeros((h, w, 3), dtype=cp.float32)
    result = circle(image, center_x, center_y, radius, COLOR)
    assert result is image
    expected = disc(h, w, center_x, center_y, radius)
    host = cp.asnumpy(image)
    np.testing.assert_array_equal(painted(image), expected)
    np.testing.assert_array_equal(host[expected], np.broadcast_to(COLOR, host[expected].shape))
    assert not host[~expected].any()


@pytest.mark.parametrize("radius", [1, 2, 3])
def test_boundary_is_inclusive(radius):
    cx, cy = 4, 4
    image = painted(circle(cp.zeros((9, 9, 3)), cx, cy, radius))
    for x, y in [(cx + radius, cy), (cx - radius, cy), (cx, cy - radius), (cx, cy + radius)]:
        assert image[y, x]
    # Just beyond the boundary in each direction.
    for x, y in [(cx + radius, cy + 1), (cx + radius + 1, cy), (cx, cy - radius - 1)]:
        assert not image[y, x]


# ---------------------------------------------------------------------------
# Colour and image forms (those both shapes share are in test_shapes.py)


@pytest.mark.parametrize(
    ("shape", "color", "dtype", "error"),
    [
        ((5, 5, 4), None, np.float32, ValueError),  # default colour on 4 channels
        ((5, 5, 3), (1, 2), np.float32, ValueError),
        ((5, 5, 1), (1, 2, 3), np.float32, ValueError),
        (
            (6, 6),
            (1, 2, 3),
            np.float32,
            ValueError,
        ),  # 2-D image: a three-entry colour does not broadcast
        ((5, 5, 3), (300, 0, 0), np.uint8, OverflowError),
        ((5, 5, 3), ("red", 0, 0), np.float32, ValueError),
    ],
)
def test_colour_that_does_not_fit_fails_at_the_paint_line(shape, color, dtype, error):
    image = cp.zeros(shape, dtype=dtype)
    args = (image, 3, 3, 2) if color is None else (image, 3, 3, 2, color)
    with pytest.raises(error) as excinfo:
        circle(*args)
    assert entry_line(excinfo.value, SHAPE_PATH) == 23
    assert not cp.asnumpy(image).any()


@pytest.mark.parametrize("image", [object(), [[0, 0], [0, 0]], None, 5])
def test_image_without_shape_fails_at_the_shape_line(image):
    with pytest.raises(AttributeError, match="shape") as excinfo:
        circle(image, 0, 0, 1)
    assert entry_line(excinfo.value, SHAPE_PATH) == 20


@pytest.mark.parametrize(
    "args",
    [(2, 2, 2**32), (2**64, 2, 1), (2, -(2**63) - 1, 1)],
    ids=["radius-squared-2**64", "centre-2**64", "centre-below-int64"],
)
def test_integers_beyond_64_bits_fail_at_the_mask_line(args):
    # CuPy takes a Python int as an int64 or uint64 scalar, and refuses one
    # that fits neither, where NumPy would compare it.
    image = cp.zeros((4, 4, 3))
    with pytest.raises(OverflowError) as excinfo:
        circle(image, *args)
    assert entry_line(excinfo.value, SHAPE_PATH) == 22
    assert not cp.asnumpy(image).any()


def test_failure_before_the_paint_step_leaves_the_image_untouched():
    image = cp.zeros((4, 4, 3))
    with pytest.raises(TypeError) as excinfo:
        circle(image, 1, "y", 1)
    assert entry_line(excinfo.value, SHAPE_PATH) == 22
    assert not cp.asnumpy(image).any()
