"""`circle`: the painted disc, the colour, the image forms; and the
operation order of both shapes' masks."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest
from support import SHAPE_PATH, check_releases, entry_line, run_recorded

from tessaro.draw.shape import circle, rectangle

COLOR = (0.25, 0.5, 0.75)


def disc(h, w, center_x, center_y, radius) -> np.ndarray:
    """Pixels (x, y) with (x - cx)^2 + (y - cy)^2 <= r^2, pixel by pixel."""
    inside = np.zeros((h, w), dtype=bool)
    for y in range(h):
        for x in range(w):
            inside[y, x] = (x - center_x) ** 2 + (y - center_y) ** 2 <= radius**2
    return inside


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


def test_painting_leaves_other_pixels_unchanged():
    before = np.arange(6 * 7 * 3, dtype=np.float64).reshape(6, 7, 3)
    image = cp.asarray(before)
    circle(image, 3, 2, 2, (-1.0, -2.0, -3.0))
    host = cp.asnumpy(image)
    mask = disc(6, 7, 3, 2, 2)
    np.testing.assert_array_equal(host[~mask], before[~mask])
    assert (host[mask] == (-1.0, -2.0, -3.0)).all()


# ---------------------------------------------------------------------------
# Colour and image forms


@pytest.mark.parametrize(
    ("dtype", "expected"),
    [(cp.float32, 1.0), (cp.float64, 1.0), (cp.uint8, 1), (cp.int32, 1), (cp.uint16, 1)],
)
def test_default_colour_is_ones(dtype, expected):
    image = cp.zeros((5, 5, 3), dtype=dtype)
    circle(image, 2, 2, 1)
    host = cp.asnumpy(image)
    mask = disc(5, 5, 2, 2, 1)
    assert (host[mask] == expected).all()
    assert not host[~mask].any()


@pytest.mark.parametrize(
    ("color", "expected"),
    [
        (7, [7, 7, 7]),
        ((7,), [7, 7, 7]),
        ([1, 2, 3], [1, 2, 3]),
        (np.array([3, 2, 1]), [3, 2, 1]),
        ((2.9, 1.2, 0.5), [2, 1, 0]),  # converted to the element type, not rounded
        ((255, 0, 128), [255, 0, 128]),
    ],
)
def test_colour_forms_on_uint8(color, expected):
    image = cp.zeros((5, 5, 3), dtype=cp.uint8)
    mask = disc(5, 5, 2, 2, 1)
    circle(image, 2, 2, 1, color)
    host = cp.asnumpy(image)
    assert host[mask].tolist() == [expected] * int(mask.sum())
    assert not host[~mask].any()


@pytest.mark.parametrize(
    ("shape", "color", "dtype", "error"),
    [
        ((5, 5, 4), None, np.float32, ValueError),  # default colour on 4 channels
        ((5, 5, 3), (1, 2), np.float32, ValueError),
        ((5, 5, 1), (1, 2, 3), np.float32, ValueError),
        ((6, 6), (1, 2, 3), np.float32, ValueError),  # 2-D image: a three-entry colour does not broadcast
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


@pytest.mark.parametrize(
    ("shape", "color", "dtype"),
    [
        ((5, 5, 4), None, np.float32),
        ((5, 5, 3), (1, 2), np.float32),
        ((6, 6), (1, 2, 3), np.float32),
        ((5, 5, 3), (300, 0, 0), np.uint8),
        ((5, 5, 3), ("red", 0, 0), np.float32),
        ((0, 5, 3), (1, 2), np.float32),
    ],
)
def test_colour_is_not_looked_at_when_no_pixel_is_selected(shape, color, dtype):
    # CuPy's masked assignment returns before it converts the value when the
    # mask selects nothing, and circle passes that on.
    image = cp.zeros(shape, dtype=dtype)
    args = (image, 50, 50, 2) if color is None else (image, 50, 50, 2, color)
    assert circle(*args) is image
    assert not cp.asnumpy(image).any()


def test_two_dimensional_image_with_scalar_colour():
    image = cp.zeros((6, 7), dtype=cp.float32)
    assert circle(image, 3, 2, 2, 5.0) is image
    expected = disc(6, 7, 3, 2, 2)
    host = cp.asnumpy(image)
    assert (host[expected] == 5.0).all() and not host[~expected].any()


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0, 3)])
def test_empty_image_paints_nothing(shape):
    image = cp.zeros(shape, dtype=cp.float32)
    assert circle(image, 0, 0, 3) is image
    assert image.shape == shape


@pytest.mark.parametrize(
    ("shape", "message"),
    [
        ((5,), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
    ],
)
def test_image_with_fewer_than_two_dimensions_fails_at_the_shape_line(shape, message):
    image = cp.asarray(np.full(shape, 3.0))
    with pytest.raises(ValueError) as excinfo:
        circle(image, 0, 0, 1)
    assert str(excinfo.value) == message
    assert entry_line(excinfo.value, SHAPE_PATH) == 20
    assert (cp.asnumpy(image) == 3.0).all()


@pytest.mark.parametrize("image", [object(), [[0, 0], [0, 0]], None, 5])
def test_image_without_shape_fails_at_the_shape_line(image):
    with pytest.raises(AttributeError, match="shape") as excinfo:
        circle(image, 0, 0, 1)
    assert entry_line(excinfo.value, SHAPE_PATH) == 20


@pytest.mark.parametrize(
    "args",
    [(2, 2, 2**32), (2**64, 2, 1), (2, -2**63 - 1, 1)],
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


# ---------------------------------------------------------------------------
# Order of the mask operations, both shapes

_DX, _DY = "sub(x,cx)", "sub(y,cy)"
_DX2, _DY2 = f"pow({_DX},2)", f"pow({_DY},2)"
_DISTANCE2, _RADIUS2 = f"add({_DX2},{_DY2})", "pow(r,2)"
_LEFT, _RIGHT = "ge(x,left)", "lt(x,right)"
_COLUMNS = f"and({_LEFT},{_RIGHT})"
_TOP = "ge(y,top)"
_UPPER = f"and({_COLUMNS},{_TOP})"
_BOTTOM = "lt(y,bottom)"

MASK_ORDERS = [
    pytest.param(circle, ("cx", "cy", "r", "color"), [
        ("sub", "x", "cx"),
        ("pow", _DX, 2),
        ("sub", "y", "cy"),
        ("pow", _DY, 2),
        ("add", _DX2, _DY2),
        ("pow", "r", 2),
        ("le", _DISTANCE2, _RADIUS2),
        ("setitem", f"le({_DISTANCE2},{_RADIUS2})", "color"),
    ], id="circle"),
    # Both x bounds first; the accumulated mask is the left operand of `&`.
    pytest.param(rectangle, ("left", "top", "right", "bottom", "color"), [
        ("ge", "x", "left"),
        ("lt", "x", "right"),
        ("and", _LEFT, _RIGHT),
        ("ge", "y", "top"),
        ("and", _COLUMNS, _TOP),
        ("lt", "y", "bottom"),
        ("and", _UPPER, _BOTTOM),
        ("setitem", f"and({_UPPER},{_BOTTOM})", "color"),
    ], id="rectangle"),
]


@pytest.mark.parametrize(("function", "labels", "operations"), MASK_ORDERS)
def test_mask_operation_order_and_releases(function, labels, operations):
    # The grids are the left operands, and every operation's operands are
    # the recorded values themselves.
    events = run_recorded(function, *labels)
    assert [e[1:] for e in events if e[0] == "op"] == operations
    assert all(type(e[3]) is int for e in events if e[:2] == ("op", "pow"))
    # Every intermediate is released before the operation after its use,
    # and the grids are released too, before the call returns.
    check_releases(events)
    assert {("del", "x"), ("del", "y")} <= set(events)
