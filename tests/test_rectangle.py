"""`rectangle`: half-open bounds and clipping. (What it shares with circle,
the colour and the image forms, is in test_shapes.py.)

Its failure lines are in the shared catalogue of failing calls (support.py,
run by test_tracebacks.py), its binding messages in test_binding.py, and
the order of its mask operations in test_circle.py, beside circle's.
"""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest

from support import box
from tessaro.draw.shape import rectangle

COLOR = (0.25, 0.5, 0.75)
H, W = 6, 8


def paint(left, top, right, bottom, h=H, w=W):
    image = cp.zeros((h, w, 3), dtype=cp.float32)
    result = rectangle(image, left, top, right, bottom, COLOR)
    assert result is image
    host = cp.asnumpy(image)
    mask = host.any(axis=-1)
    assert (host[mask] == COLOR).all()
    return mask


def pixels(mask) -> list[tuple[int, int]]:
    """Painted pixels as (x, y), row by row."""
    return [(int(x), int(y)) for y, x in zip(*np.nonzero(mask))]


@pytest.mark.parametrize(
    ("bounds", "expected"),
    [
        ((2, 3, 5, 4), [(2, 3), (3, 3), (4, 3)]),  # far bounds excluded
        ((0, 0, 1, 1), [(0, 0)]),
        ((W - 1, H - 1, W, H), [(W - 1, H - 1)]),
        ((3, 2, 3, 5), []),  # right == left
        ((1, 4, 6, 4), []),  # bottom == top
        ((5, 1, 2, 4), []),  # right < left: corners are not reordered
        ((1, 5, 4, 2), []),  # bottom < top
        ((20, 20, 30, 30), []),  # wholly outside, beyond the image
        ((-10, -10, -5, -5), []),  # wholly outside, before the image
        ((W, 0, W + 3, H), []),  # starts at the column after the last
        ((0.5, 0, 2.5, 1), [(1, 0), (2, 0)]),  # fractional: from column 1, column 2 included
        ((0, 0.5, 1, 2.5), [(0, 1), (0, 2)]),
        ((1.0, 1.0, 2.0, 2.0), [(1, 1)]),
    ],
)
def test_painted_pixels(bounds, expected):
    assert pixels(paint(*bounds)) == expected


@pytest.mark.parametrize(
    "bounds",
    [
        (0, 0, W, H),  # every pixel
        (0, 0, W - 1, H - 1),  # last row and column left out
        (-1, -2, 2, 3),  # negative bounds clip, no wrap-around
        (-100, -100, 100, 100),
        (3, 2, 100, 100),  # beyond the image clips to the edge
        (-1, 0, 0, H),  # ends before column 0: nothing, not the last column
        (1.5, 0.2, 6.7, 4.9),
        (-0.5, -0.5, 0.5, 0.5),
    ],
)
def test_painted_pixels_match_the_box(bounds):
    np.testing.assert_array_equal(paint(*bounds), box(H, W, *bounds))


def test_full_and_one_short():
    assert paint(0, 0, W, H).all()
    mask = paint(0, 0, W - 1, H - 1)
    assert not mask[:, -1].any() and not mask[-1, :].any()
    assert mask[:-1, :-1].all()


def test_negative_top_left_does_not_wrap():
    mask = paint(-1, -1, 2, 2)
    assert pixels(mask) == [(0, 0), (1, 0), (0, 1), (1, 1)]
    assert not mask[:, -1].any() and not mask[-1, :].any()
