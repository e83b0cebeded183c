"""What `circle` and `rectangle` share: the colour and its forms, the image
forms, the pixels a call leaves alone, and the order in which the masks are
built and released. Each table runs both shapes."""

from __future__ import annotations

import types

import cupy as cp
import numpy as np
import pytest

import tessaro.draw.shape as shape_module
from support import box, check_releases, disc, run_recorded
from tessaro.draw.shape import circle, rectangle

# Each shape with a placement for an image of h x w, and the reference mask
# of that placement.
SHAPES = [
    pytest.param(
        circle,
        lambda h, w: (w // 2, h // 2, 1),
        lambda h, w: disc(h, w, w // 2, h // 2, 1),
        id="circle",
    ),
    pytest.param(
        rectangle,
        lambda h, w: (1, 1, w - 1, h - 1),
        lambda h, w: box(h, w, 1, 1, w - 1, h - 1),
        id="rectangle",
    ),
]


@pytest.mark.parametrize(("function", "placement", "reference"), SHAPES)
@pytest.mark.parametrize(
    ("dtype", "expected"),
    [(cp.float32, 1.0), (cp.float64, 1.0), (cp.uint8, 1), (cp.int32, 1), (cp.uint16, 1)],
)
def test_default_colour_is_ones(function, placement, reference, dtype, expected):
    image = cp.zeros((5, 5, 3), dtype=dtype)
    assert function(image, *placement(5, 5)) is image
    host = cp.asnumpy(image)
    mask = reference(5, 5)
    assert (host[mask] == expected).all()
    assert not host[~mask].any()


@pytest.mark.parametrize(("function", "placement", "reference"), SHAPES)
@pytest.mark.parametrize(
    ("color", "expected"),
    [
        (7, [7, 7, 7]),
        ((7,), [7, 7, 7]),
        ([1, 2, 3], [1, 2, 3]),
        ((1, 2, 3), [1, 2, 3]),
        (np.array([3, 2, 1]), [3, 2, 1]),
        ((2.9, 1.2, 0.5), [2, 1, 0]),  # converted to the element type, not rounded
        ((255, 0, 128), [255, 0, 128]),
    ],
)
def test_colour_forms_on_uint8(function, placement, reference, color, expected):
    image = cp.zeros((5, 5, 3), dtype=cp.uint8)
    mask = reference(5, 5)
    function(image, *placement(5, 5), color)
    host = cp.asnumpy(image)
    assert host[mask].tolist() == [expected] * int(mask.sum())
    assert not host[~mask].any()


@pytest.mark.parametrize(("function", "placement", "reference"), SHAPES)
def test_painting_leaves_other_pixels_unchanged(function, placement, reference):
    before = np.arange(6 * 7 * 3, dtype=np.float64).reshape(6, 7, 3)
    image = cp.asarray(before)
    function(image, *placement(6, 7), (-1.0, -2.0, -3.0))
    host = cp.asnumpy(image)
    mask = reference(6, 7)
    np.testing.assert_array_equal(host[~mask], before[~mask])
    assert (host[mask] == (-1.0, -2.0, -3.0)).all()


@pytest.mark.parametrize(("function", "placement", "reference"), SHAPES)
def test_two_dimensional_image_with_scalar_colour(function, placement, reference):
    image = cp.zeros((6, 7), dtype=cp.float32)
    assert function(image, *placement(6, 7), 5.0) is image
    np.testing.assert_array_equal(cp.asnumpy(image) == 5.0, reference(6, 7))


@pytest.mark.parametrize(
    ("function", "args"),
    [(circle, (0, 0, 3)), (rectangle, (0, 0, 3, 3))],
    ids=["circle", "rectangle"],
)
@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0, 3)])
def test_empty_image_paints_nothing(function, args, shape):
    image = cp.zeros(shape, dtype=cp.float32)
    assert function(image, *args) is image
    assert image.shape == shape


# Calls whose mask selects nothing, with colours that could not be painted.
NOTHING_SELECTED = [
    (circle, (5, 5, 4), np.float32, (50, 50, 2), None),
    (circle, (5, 5, 3), np.float32, (50, 50, 2), (1, 2)),
    (circle, (6, 6), np.float32, (50, 50, 2), (1, 2, 3)),
    (circle, (5, 5, 3), np.uint8, (50, 50, 2), (300, 0, 0)),
    (circle, (5, 5, 3), np.float32, (50, 50, 2), ("red", 0, 0)),
    (circle, (0, 5, 3), np.float32, (50, 50, 2), (1, 2)),
    (rectangle, (4, 4, 4), np.float32, (2, 2, 2, 3), None),  # right bound equals left bound
    (rectangle, (4, 4, 3), np.float32, (5, 0, 9, 4), (1, 2)),  # wholly outside
    (rectangle, (4, 4), np.float32, (3, 3, 1, 1), (1, 2, 3)),  # corners reversed
    (rectangle, (0, 4, 3), np.float32, (0, 0, 4, 4), (1, 2)),  # no rows
]


@pytest.mark.parametrize(
    ("function", "shape", "dtype", "placement", "color"),
    NOTHING_SELECTED,
    ids=[f"{f.__name__}-{i}" for i, (f, *_) in enumerate(NOTHING_SELECTED)],
)
def test_colour_is_not_looked_at_when_no_pixel_is_selected(
    function, shape, dtype, placement, color
):
    # CuPy's masked assignment returns before it converts the value when the
    # mask selects nothing, and the shapes pass that on.
    image = cp.zeros(shape, dtype=dtype)
    args = (image, *placement) if color is None else (image, *placement, color)
    assert function(*args) is image
    assert not cp.asnumpy(image).any()


# ---------------------------------------------------------------------------
# Order of the mask operations

_DX, _DY = "sub(x,cx)", "sub(y,cy)"
_DX2, _DY2 = f"pow({_DX},2)", f"pow({_DY},2)"
_DISTANCE2, _RADIUS2 = f"add({_DX2},{_DY2})", "pow(r,2)"
_LEFT, _RIGHT = "ge(x,left)", "lt(x,right)"
_COLUMNS = f"and({_LEFT},{_RIGHT})"
_TOP = "ge(y,top)"
_UPPER = f"and({_COLUMNS},{_TOP})"
_BOTTOM = "lt(y,bottom)"

MASK_ORDERS = [
    pytest.param(
        circle,
        ("cx", "cy", "r", "color"),
        [
            ("sub", "x", "cx"),
            ("pow", _DX, 2),
            ("sub", "y", "cy"),
            ("pow", _DY, 2),
            ("add", _DX2, _DY2),
            ("pow", "r", 2),
            ("le", _DISTANCE2, _RADIUS2),
            ("setitem", f"le({_DISTANCE2},{_RADIUS2})", "color"),
        ],
        id="circle",
    ),
    # Both x bounds first; the accumulated mask is the left operand of `&`.
    pytest.param(
        rectangle,
        ("left", "top", "right", "bottom", "color"),
        [
            ("ge", "x", "left"),
            ("lt", "x", "right"),
            ("and", _LEFT, _RIGHT),
            ("ge", "y", "top"),
            ("and", _COLUMNS, _TOP),
            ("lt", "y", "bottom"),
            ("and", _UPPER, _BOTTOM),
            ("setitem", f"and({_UPPER},{_BOTTOM})", "color"),
        ],
        id="rectangle",
    ),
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


# ---------------------------------------------------------------------------
# The masks' arithmetic and comparisons give what Python's operators give.
# The tables run both shape functions on one-pixel grids of chosen values and
# compare the mask that reaches the paint step (or the error) with the same
# expression written in Python, for small and huge ints, bools, int
# subclasses with their own operators, floats and objects with their own
# comparison.


class DictImage(dict):
    """An image whose paint step is a dict store."""

    shape = (1, 1, 3)


class Reflected(int):
    """An int subclass whose reflected operators Python tries first."""

    calls: list[str] = []

    def __rsub__(self, other):
        Reflected.calls.append("rsub")
        return int(other) - int(self) + 1

    def __le__(self, other):
        Reflected.calls.append("le")
        return "le"

    def __ge__(self, other):
        Reflected.calls.append("ge")
        return NotImplemented


class Compares:
    """Comparisons that give ints, which `&` then combines."""

    def __init__(self, value):
        self.value = value

    def __ge__(self, other):
        return self.value + 6

    def __lt__(self, other):
        return self.value + 3


BIG = 2**100


def operator_outcome(compute):
    try:
        result = compute()
    except Exception as error:  # the kind and text of the error must match
        return type(error), str(error)
    return type(result), result


def mask_of(function, y, x, *args):
    image = DictImage()
    saved = shape_module.cp
    shape_module.cp = types.SimpleNamespace(mgrid={(slice(0, 1), slice(0, 1)): (y, x)})
    try:
        function(image, *args)
    finally:
        shape_module.cp = saved
    (mask,) = image.keys()
    return mask


CIRCLE_CASES = [
    # (y, x, center_x, center_y, radius)
    (3, 4, 1, 2, 5),
    (3, 4, 1, 2, 2),
    (-7, 9, -1, 3, 0),
    (BIG, BIG + 3, BIG, BIG, 3),
    (BIG, -BIG, 5, 5, BIG),
    (2**62, 2**62, -(2**62), -(2**62), 2**63),
    (True, False, True, True, 1),
    (1, 2, Reflected(1), 0, 3),
    (1, 2, 0, 0, Reflected(1)),
    (1.5, 2, 0.5, 0, 2),
    (1, 2, 0, 0, "r"),
    ("y", 2, 0, 0, 1),
]


@pytest.mark.parametrize("y, x, center_x, center_y, radius", CIRCLE_CASES)
def test_circle_mask_is_python_s(y, x, center_x, center_y, radius):
    Reflected.calls = []
    expected = operator_outcome(lambda: (x - center_x) ** 2 + (y - center_y) ** 2 <= radius**2)
    expected_calls, Reflected.calls = Reflected.calls, []
    got = operator_outcome(lambda: mask_of(circle, y, x, center_x, center_y, radius))
    assert got == expected
    assert Reflected.calls == expected_calls


RECTANGLE_CASES = [
    # (y, x, top_left_x, top_left_y, bottom_right_x, bottom_right_y)
    (3, 4, 0, 0, 10, 10),
    (3, 4, 4, 3, 5, 4),
    (3, 4, 5, 0, 10, 10),
    (3, 4, 0, 0, 4, 10),
    (-BIG, BIG, BIG, -BIG - 1, BIG + 1, 0),
    (BIG, 1, 0, BIG, 2, BIG + 1),
    (True, False, False, True, True, 2),
    (1, 2, Reflected(1), 0, 5, 5),
    (1.0, 2.5, 2, 1, 3, 1.5),
    (Compares(0), Compares(1), 0, 0, 0, 0),
    (1, 2, 0, 0, "b", 5),
]


@pytest.mark.parametrize(
    "y, x, top_left_x, top_left_y, bottom_right_x, bottom_right_y", RECTANGLE_CASES
)
def test_rectangle_mask_is_python_s(y, x, top_left_x, top_left_y, bottom_right_x, bottom_right_y):
    Reflected.calls = []
    expected = operator_outcome(
        lambda: (x >= top_left_x) & (x < bottom_right_x) & (y >= top_left_y) & (y < bottom_right_y)
    )
    expected_calls, Reflected.calls = Reflected.calls, []
    got = operator_outcome(
        lambda: mask_of(rectangle, y, x, top_left_x, top_left_y, bottom_right_x, bottom_right_y)
    )
    assert got == expected
    assert Reflected.calls == expected_calls


def test_results_are_the_operators_own_objects():
    """Comparisons give the bool singletons; `&` of two bools gives one too."""
    assert mask_of(rectangle, 1, 1, 0, 0, 2, 2) is True
    assert mask_of(rectangle, 1, 1, 0, 0, 1, 2) is False
    assert mask_of(circle, 0, 0, 0, 0, 0) is True


def test_image_shape_follows_its_type(monkeypatch):
    monkeypatch.setattr(
        shape_module,
        "cp",
        types.SimpleNamespace(
            mgrid={(slice(0, 1), slice(0, 1)): (0, 0), (slice(0, 2), slice(0, 1)): (0, 0)}
        ),
    )

    class ShapeProperty(dict):
        __slots__ = ()

        @property
        def shape(self):
            return (1, 1, 3)

    assert circle(ShapeProperty(), 0, 0, 0) == {True: (1.0, 1.0, 1.0)}
    ShapeProperty.shape = property(lambda self: (2, 1, 3))
    image = ShapeProperty()
    circle(image, 0, 0, 0)
    assert image == {True: (1.0, 1.0, 1.0)}
    ShapeProperty.shape = property(lambda self: (5,))
    with pytest.raises(ValueError, match="need more than 1 value to unpack"):
        circle(ShapeProperty(), 0, 0, 0)
