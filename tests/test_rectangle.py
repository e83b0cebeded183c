"""`rectangle`: half-open bounds, clipping, the colour, failure lines and the
mask's operation order."""

from __future__ import annotations

import traceback
import types

import cupy as cp
import numpy as np
import pytest

import tessaro.draw.shape as shape_module
from tessaro.draw.shape import circle, rectangle

SHAPE_PATH = "src/tessaro_source/draw/shape"
COLOR = (0.25, 0.5, 0.75)
H, W = 6, 8


def entry_line(error: BaseException) -> int | None:
    lines = [e.lineno for e in traceback.extract_tb(error.__traceback__)
             if e.filename == SHAPE_PATH]
    assert len(lines) == 1, lines
    return lines[0]


def box(h, w, left, top, right, bottom) -> np.ndarray:
    """Pixels with left <= x < right and top <= y < bottom, pixel by pixel."""
    inside = np.zeros((h, w), dtype=bool)
    for y in range(h):
        for x in range(w):
            inside[y, x] = left <= x < right and top <= y < bottom
    return inside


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


def test_painting_leaves_other_pixels_unchanged():
    before = np.arange(H * W * 3, dtype=np.float64).reshape(H, W, 3)
    image = cp.asarray(before)
    rectangle(image, 2, 1, 5, 3, (-1.0, -2.0, -3.0))
    host = cp.asnumpy(image)
    mask = box(H, W, 2, 1, 5, 3)
    np.testing.assert_array_equal(host[~mask], before[~mask])
    assert (host[mask] == (-1.0, -2.0, -3.0)).all()


# ---------------------------------------------------------------------------
# Colour and image forms, as for circle


@pytest.mark.parametrize(
    ("dtype", "expected"),
    [(cp.float32, 1.0), (cp.uint8, 1), (cp.uint16, 1)],
)
def test_default_colour_is_ones(dtype, expected):
    image = cp.zeros((4, 4, 3), dtype=dtype)
    assert rectangle(image, 1, 1, 3, 3) is image
    host = cp.asnumpy(image)
    mask = box(4, 4, 1, 1, 3, 3)
    assert (host[mask] == expected).all() and not host[~mask].any()


def test_default_colour_is_the_one_circle_uses():
    (rectangle_color,) = rectangle.__defaults__
    (circle_color,) = circle.__defaults__
    assert rectangle_color is circle_color
    assert rectangle.__defaults__ is not circle.__defaults__


@pytest.mark.parametrize(("color", "expected"), [(9, [9, 9, 9]), ((9,), [9, 9, 9]),
                                                 ((1, 2, 3), [1, 2, 3])])
def test_colour_forms_on_uint8(color, expected):
    image = cp.zeros((4, 4, 3), dtype=cp.uint8)
    rectangle(image, 0, 0, 2, 1, color)
    assert cp.asnumpy(image)[0, :2].tolist() == [expected, expected]
    assert not cp.asnumpy(image)[1:].any()


def test_two_dimensional_image_with_scalar_colour():
    image = cp.zeros((4, 5), dtype=cp.float32)
    assert rectangle(image, 1, 1, 4, 3, 2.0) is image
    np.testing.assert_array_equal(cp.asnumpy(image) == 2.0, box(4, 5, 1, 1, 4, 3))


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3)])
def test_empty_image_paints_nothing(shape):
    image = cp.zeros(shape, dtype=cp.float32)
    assert rectangle(image, 0, 0, 3, 3) is image


@pytest.mark.parametrize(
    ("shape", "bounds", "color"),
    [
        ((4, 4, 4), (2, 2, 2, 3), None),  # empty: right bound equals left bound
        ((4, 4, 3), (5, 0, 9, 4), (1, 2)),  # wholly outside
        ((4, 4), (3, 3, 1, 1), (1, 2, 3)),  # corners reversed
        ((0, 4, 3), (0, 0, 4, 4), (1, 2)),  # no rows
    ],
)
def test_colour_is_not_looked_at_when_no_pixel_is_selected(shape, bounds, color):
    # CuPy's masked assignment returns before it converts the value when the
    # mask selects nothing, and rectangle passes that on.
    image = cp.zeros(shape, dtype=cp.float32)
    args = (image, *bounds) if color is None else (image, *bounds, color)
    assert rectangle(*args) is image
    assert not cp.asnumpy(image).any()


# ---------------------------------------------------------------------------
# Failure lines


class RaisingShape:
    @property
    def shape(self):
        raise LookupError("no shape")


@pytest.mark.parametrize(
    ("set_up", "image", "args", "error", "line"),
    [
        (None, lambda: cp.zeros((4, 4, 3)), (1, 2, 3), TypeError, 27),
        (None, lambda: cp.zeros((4, 4, 3)), (0,) * 6, TypeError, 27),
        (None, RaisingShape, (0, 0, 1, 1), LookupError, 45),
        (None, lambda: cp.zeros((4,)), (0, 0, 1, 1), ValueError, 45),
        (None, lambda: cp.zeros(()), (0, 0, 1, 1), ValueError, 45),
        (None, object, (0, 0, 1, 1), AttributeError, 45),
        (lambda mp: mp.setattr(shape_module, "cp", types.SimpleNamespace(mgrid=5)),
         lambda: cp.zeros((4, 4, 3)), (0, 0, 1, 1), TypeError, 46),
        (None, lambda: cp.zeros((4, 4, 3)), ("a", 0, 1, 1), TypeError, 47),
        (None, lambda: cp.zeros((4, 4, 3)), (0, 0, 1, "b"), TypeError, 47),
        (None, lambda: cp.zeros((4, 4, 3)), (0, 0, 2**64, 2), OverflowError, 47),
        (None, lambda: cp.zeros((4, 4, 3)), (0, 0, 2, 2, (1, 2)), ValueError, 48),
        (None, lambda: cp.zeros((4, 4, 4)), (0, 0, 2, 2), ValueError, 48),
        (None, lambda: cp.zeros((4, 4)), (0, 0, 3, 3, (1, 2, 3)), ValueError, 48),
    ],
    ids=["too-few", "too-many", "shape-raises", "one-dimension",
         "no-dimension", "no-shape", "grid-unsubscriptable", "mask-left", "mask-bottom",
         "mask-right-2**64",
         "paint-colour", "paint-default-on-4-channels", "paint-2d-three-entries"],
)
def test_failure_lines(monkeypatch, set_up, image, args, error, line):
    if set_up is not None:
        set_up(monkeypatch)
    target = image()
    before = cp.asnumpy(target).copy() if isinstance(target, cp.ndarray) else None
    with pytest.raises(error) as excinfo:
        rectangle(target, *args)
    assert entry_line(excinfo.value) == line
    if before is not None:
        np.testing.assert_array_equal(cp.asnumpy(target), before)


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((cp.zeros((2, 2, 3)), 1, 2, 3), {},
         "rectangle() takes at least 5 positional arguments (4 given)"),
        ((cp.zeros((2, 2, 3)),) + (0,) * 6, {},
         "rectangle() takes at most 6 positional arguments (7 given)"),
        ((cp.zeros((2, 2, 3)), 0, 0), {"bottom_right_y": 1},
         "rectangle() takes at least 5 positional arguments (3 given)"),
    ],
)
def test_binding_failures_report_the_def_line(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        rectangle(*args, **kwargs)
    assert str(excinfo.value) == message
    assert entry_line(excinfo.value) == 27


# ---------------------------------------------------------------------------
# Order of the mask operations


class Rec:
    """A value that logs every operation made on it, and its own release."""

    def __init__(self, log: list, label: str):
        self.log = log
        self.label = label

    def _op(self, name, other):
        other_label = other.label if isinstance(other, Rec) else other
        self.log.append(("op", name, self.label, other_label))
        return Rec(self.log, f"{name}({self.label},{other_label})")

    def __ge__(self, other):
        return self._op("ge", other)

    def __gt__(self, other):
        return self._op("gt", other)

    def __le__(self, other):
        return self._op("le", other)

    def __lt__(self, other):
        return self._op("lt", other)

    def __and__(self, other):
        return self._op("and", other)

    def __rand__(self, other):
        return self._op("rand", other)

    def __del__(self):
        self.log.append(("del", self.label))


class RecImage:
    shape = (4, 5, 3)

    def __init__(self, log: list):
        self.log = log

    def __setitem__(self, key, value):
        self.log.append(("op", "setitem", key.label, value.label))


def test_rectangle_mask_operation_order(monkeypatch):
    log: list = []
    class Grid:
        def __getitem__(self, key):
            return (Rec(log, "y"), Rec(log, "x"))

    monkeypatch.setattr(shape_module, "cp", types.SimpleNamespace(mgrid=Grid()))
    image = RecImage(log)
    args = [Rec(log, label) for label in ("left", "top", "right", "bottom", "color")]
    assert rectangle(image, *args) is image

    m1, m2 = "ge(x,left)", "lt(x,right)"
    m12 = f"and({m1},{m2})"
    m3 = "ge(y,top)"
    m123 = f"and({m12},{m3})"
    m4 = "lt(y,bottom)"
    mask = f"and({m123},{m4})"
    assert [e[1:] for e in log if e[0] == "op"] == [
        ("ge", "x", "left"),
        ("lt", "x", "right"),
        ("and", m1, m2),
        ("ge", "y", "top"),
        ("and", m12, m3),
        ("lt", "y", "bottom"),
        ("and", m123, m4),
        ("setitem", mask, "color"),
    ]
    # Every intermediate is released before the operation after its use.
    position = {e: i for i, e in enumerate(log)}
    released_before = {
        m1: ("ge", "y", "top"), m2: ("ge", "y", "top"),
        m12: ("lt", "y", "bottom"), m3: ("lt", "y", "bottom"),
        m123: ("setitem", mask, "color"), m4: ("setitem", mask, "color"),
    }
    for label, op in released_before.items():
        assert position[("del", label)] < position[("op", *op)], label
    assert {("del", mask), ("del", "x"), ("del", "y")} <= set(log)
