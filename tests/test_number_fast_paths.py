"""The masks' arithmetic and comparisons give what Python's operators give.

Two exact ints take a shorter way than the number protocol and the rich
comparison; everything else takes the protocol. The tables below run both
shape functions on one-pixel grids of chosen values and compare the mask
that reaches the paint step (or the error) with the same expression written
in Python, for small and huge ints, bools, int subclasses with their own
operators, floats and objects with their own comparison.
"""

from __future__ import annotations

import types

import pytest

import tessaro.draw.shape as shape_module
from tessaro.draw.shape import circle, rectangle


class Image(dict):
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


def outcome(compute):
    try:
        result = compute()
    except Exception as error:  # the kind and text of the error must match
        return type(error), str(error)
    return type(result), result


def mask_of(function, y, x, *args):
    image = Image()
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
    # around the largest one-digit ints, whose squares and sums leave one digit
    (2**30 - 1, -(2**30 - 1), 2**30 - 1, -(2**30 - 1), 2**31),
    (2**30 - 1, 2**30, -(2**30 - 1), 0, 2**30 - 1),
    (0, 0, 2**30 - 1, 2**30 - 1, 2**30 + 5),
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
    expected = outcome(lambda: (x - center_x) ** 2 + (y - center_y) ** 2 <= radius**2)
    expected_calls, Reflected.calls = Reflected.calls, []
    got = outcome(lambda: mask_of(circle, y, x, center_x, center_y, radius))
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


@pytest.mark.parametrize("y, x, top_left_x, top_left_y, bottom_right_x, bottom_right_y",
                         RECTANGLE_CASES)
def test_rectangle_mask_is_python_s(y, x, top_left_x, top_left_y, bottom_right_x, bottom_right_y):
    Reflected.calls = []
    expected = outcome(lambda: (x >= top_left_x) & (x < bottom_right_x) & (y >= top_left_y)
                       & (y < bottom_right_y))
    expected_calls, Reflected.calls = Reflected.calls, []
    got = outcome(lambda: mask_of(rectangle, y, x, top_left_x, top_left_y, bottom_right_x,
                                  bottom_right_y))
    assert got == expected
    assert Reflected.calls == expected_calls


def test_results_are_the_operators_own_objects():
    """Comparisons give the bool singletons; `&` of two bools gives one too."""
    assert mask_of(rectangle, 1, 1, 0, 0, 2, 2) is True
    assert mask_of(rectangle, 1, 1, 0, 0, 1, 2) is False
    assert mask_of(circle, 0, 0, 0, 0, 0) is True
