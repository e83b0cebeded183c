"""`circle`: the painted disc, the colour, the image forms and the mask's
operation order."""

from __future__ import annotations

import traceback
import types

import cupy as cp
import numpy as np
import pytest

import tessaro.draw.shape as shape_module
from tessaro.draw.shape import circle

SHAPE_PATH = "src/tessaro_source/draw/shape"
COLOR = (0.25, 0.5, 0.75)


def entry_line(error: BaseException) -> int | None:
    lines = [e.lineno for e in traceback.extract_tb(error.__traceback__)
             if e.filename == SHAPE_PATH]
    assert len(lines) == 1, lines
    return lines[0]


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


def test_default_colour_is_one_shared_constant():
    (color,) = circle.__defaults__
    assert color == (1.0, 1.0, 1.0)
    assert all(type(value) is float for value in color)
    assert color[0] is color[1] is color[2]


def test_replacing_defaults_does_not_change_calls():
    saved = circle.__defaults__
    try:
        with pytest.warns(RuntimeWarning):
            circle.__defaults__ = ((9, 9, 9),)
        image = circle(cp.zeros((3, 3, 3)), 1, 1, 0)
    finally:
        with pytest.warns(RuntimeWarning):
            circle.__defaults__ = saved
    assert cp.asnumpy(image)[1, 1].tolist() == [1.0, 1.0, 1.0]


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
    assert entry_line(excinfo.value) == 23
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
    assert entry_line(excinfo.value) == 20
    assert (cp.asnumpy(image) == 3.0).all()


@pytest.mark.parametrize("image", [object(), [[0, 0], [0, 0]], None, 5])
def test_image_without_shape_fails_at_the_shape_line(image):
    with pytest.raises(AttributeError, match="shape") as excinfo:
        circle(image, 0, 0, 1)
    assert entry_line(excinfo.value) == 20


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
    assert entry_line(excinfo.value) == 22
    assert not cp.asnumpy(image).any()


def test_failure_before_the_paint_step_leaves_the_image_untouched():
    image = cp.zeros((4, 4, 3))
    with pytest.raises(TypeError) as excinfo:
        circle(image, 1, "y", 1)
    assert entry_line(excinfo.value) == 22
    assert not cp.asnumpy(image).any()


# ---------------------------------------------------------------------------
# Order of the mask operations


class Log:
    def __init__(self):
        self.events = []


class Rec:
    """A value that logs every operation made on it, and its own release."""

    def __init__(self, log: Log, label: str):
        self.log = log
        self.label = label

    def _op(self, name, other, *extra):
        other_label = other.label if isinstance(other, Rec) else other
        label = f"{name}({self.label},{other_label})"
        self.log.events.append(("op", name, self.label, other_label, *extra))
        return Rec(self.log, label)

    def __sub__(self, other):
        return self._op("sub", other)

    def __add__(self, other):
        return self._op("add", other)

    def __pow__(self, other, modulo=None):
        assert modulo is None
        return self._op("pow", other)

    def __le__(self, other):
        return self._op("le", other)

    def __ge__(self, other):
        return self._op("ge", other)

    def __lt__(self, other):
        return self._op("lt", other)

    def __gt__(self, other):
        return self._op("gt", other)

    def __and__(self, other):
        return self._op("and", other)

    def __rsub__(self, other):
        return self._op("rsub", other)

    def __radd__(self, other):
        return self._op("radd", other)

    def __rpow__(self, other):
        return self._op("rpow", other)

    def __rand__(self, other):
        return self._op("rand", other)

    def __del__(self):
        self.log.events.append(("del", self.label))


class RecImage:
    def __init__(self, log: Log, shape):
        self.log = log
        self.shape = shape

    def __setitem__(self, key, value):
        self.log.events.append(("op", "setitem", key.label, value.label))


class RecGrid:
    def __init__(self, log: Log):
        self.log = log

    def __getitem__(self, key):
        return (Rec(self.log, "y"), Rec(self.log, "x"))


def run_recorded(monkeypatch, function, *labels):
    """Call `function` on a recording image, with recording grids and
    arguments; return the log of operations and releases."""
    log = Log()
    monkeypatch.setattr(shape_module, "cp", types.SimpleNamespace(mgrid=RecGrid(log)))
    image = RecImage(log, (4, 5, 3))
    args = [Rec(log, label) for label in labels]
    assert function(image, *args) is image
    return log.events


def check_releases(events):
    """Each result is released, and before the operation that follows its use."""
    ops = [i for i, e in enumerate(events) if e[0] == "op"]
    made = {f"{e[1]}({e[2]},{e[3]})": i for i, e in enumerate(events)
            if e[0] == "op" and e[1] != "setitem"}
    released = {e[1]: i for i, e in enumerate(events) if e[0] == "del"}
    for label, created in made.items():
        assert label in released, f"{label} was never released"
        (use,) = [i for i in ops if i > created and label in events[i][2:4]]
        following = [i for i in ops if i > use]
        if following:
            assert released[label] < following[0], f"{label} was released late"


def test_circle_mask_operation_order(monkeypatch):
    events = run_recorded(monkeypatch, circle, "cx", "cy", "r", "color")
    a, b = "sub(x,cx)", "sub(y,cy)"
    a2, b2 = f"pow({a},2)", f"pow({b},2)"
    s, r2 = f"add({a2},{b2})", "pow(r,2)"
    assert [e[1:] for e in events if e[0] == "op"] == [
        ("sub", "x", "cx"),
        ("pow", a, 2),
        ("sub", "y", "cy"),
        ("pow", b, 2),
        ("add", a2, b2),
        ("pow", "r", 2),
        ("le", s, r2),
        ("setitem", f"le({s},{r2})", "color"),
    ]
    assert all(type(e[3]) is int for e in events if e[:2] == ("op", "pow"))
    check_releases(events)
    # The grids are released too, before the call returns.
    assert {("del", "x"), ("del", "y")} <= set(events)
