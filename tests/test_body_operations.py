"""The operations that the function bodies are built from, seen through the
public functions: fixed-count unpacking, the constant slice, subscripting,
global lookup, raising with a joined message, and the truth and `== -1`
tests.
"""

from __future__ import annotations

import builtins
import collections
import itertools
import traceback
import types

import cupy as cp
import numpy as np
import pytest

import tessaro.draw.shape as shape_module
import tessaro.io.framepack as framepack_module
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

SHAPE_PATH = "src/tessaro_source/draw/shape"
FRAMEPACK_PATH = "src/tessaro_source/io/framepack"


def entry_line(error: BaseException, path: str = SHAPE_PATH) -> int | None:
    """The line of the one entry that the module added."""
    lines = [e.lineno for e in traceback.extract_tb(error.__traceback__) if e.filename == path]
    assert len(lines) == 1, lines
    return lines[0]


class Target:
    """An image whose `shape` is any object; it records masked writes."""

    def __init__(self, shape):
        self.shape = shape
        self.writes = []

    def __setitem__(self, key, value):
        self.writes.append((key, value))


class Sliced:
    """A `shape` whose [:2] is a chosen object; it records the key."""

    def __init__(self, first_two):
        self.first_two = first_two
        self.keys = []

    def __getitem__(self, key):
        self.keys.append(key)
        return self.first_two


class Counting:
    """An iterator over `items` that counts the fetches; then `end` is raised."""

    def __init__(self, items, end=StopIteration):
        self.items = list(items)
        self.end = end
        self.fetches = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.fetches += 1
        if self.items:
            return self.items.pop(0)
        raise self.end


class TupleIterating(tuple):
    """A tuple subclass whose iteration differs from its items."""

    def __iter__(self):
        return iter((4, 5))


class ListIterating(list):
    def __iter__(self):
        return iter((4, 5))


class Ended(StopIteration):
    pass


class Boom(Exception):
    pass


def painted_shape(target: Target) -> tuple[int, ...]:
    ((mask, _color),) = target.writes
    return mask.shape


# ---------------------------------------------------------------------------
# Unpacking `image.shape[:2]` into h, w


@pytest.mark.parametrize(
    "first_two",
    [
        (4, 5),
        [4, 5],
        TupleIterating((99,)),  # iterated, not read by length
        ListIterating([1, 2, 3]),
        iter((4, 5)),
        {4: "rows", 5: "columns"},
        Counting((4, 5), end=Ended),  # a StopIteration subclass ends it
    ],
    ids=["tuple", "list", "tuple-subclass", "list-subclass", "iterator", "dict", "stop-subclass"],
)
def test_shape_unpacks_into_two(first_two):
    sliced = Sliced(first_two)
    target = Target(sliced)
    assert circle(target, 1, 1, 1) is target
    assert painted_shape(target) == (4, 5)
    (key,) = sliced.keys
    assert type(key) is slice and (key.start, key.stop, key.step) == (None, 2, None)


@pytest.mark.parametrize(
    ("first_two", "error", "message"),
    [
        ((4,), ValueError, "need more than 1 value to unpack"),
        ((), ValueError, "need more than 0 values to unpack"),
        ([4], ValueError, "need more than 1 value to unpack"),
        ([], ValueError, "need more than 0 values to unpack"),
        ((4, 5, 3), ValueError, "too many values to unpack (expected 2)"),
        ([4, 5, 3], ValueError, "too many values to unpack (expected 2)"),
        (TupleIterating((4, 5, 6, 7)), None, None),  # iterated: (4, 5) is fine
        (iter([4]), ValueError, "need more than 1 value to unpack"),
        (iter([]), ValueError, "need more than 0 values to unpack"),
        (Counting([4], end=Ended), ValueError, "need more than 1 value to unpack"),
        (Counting([4], end=Boom("second")), Boom, "second"),
        (Counting([4, 5], end=Boom("third")), Boom, "third"),
        (Counting([], end=Boom("first")), Boom, "first"),
        (5, TypeError, "'int' object is not iterable"),
    ],
)
def test_shape_unpack_errors(first_two, error, message):
    target = Target(Sliced(first_two))
    if error is None:
        circle(target, 1, 1, 1)
        assert painted_shape(target) == (4, 5)
        return
    with pytest.raises(error) as excinfo:
        circle(target, 1, 1, 1)
    assert type(excinfo.value) is error
    assert str(excinfo.value) == message
    assert entry_line(excinfo.value) == 20
    assert target.writes == []


@pytest.mark.parametrize(
    ("iterator", "fetches"),
    [
        (Counting([4, 5, 6]), 3),
        (Counting([4, 5, 6, 7, 8]), 3),
    ],
)
def test_unpack_fetches_at_most_three_items(iterator, fetches):
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        circle(Target(Sliced(iterator)), 1, 1, 1)
    assert iterator.fetches == fetches


def test_unpack_of_an_endless_iterator_stops():
    endless = itertools.count(4)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        circle(Target(Sliced(endless)), 1, 1, 1)
    assert next(endless) == 7


def test_unpack_checks_end_after_two_items():
    iterator = Counting([4, 5])
    target = Target(Sliced(iterator))
    rectangle(target, 0, 0, 1, 1)
    assert iterator.fetches == 3
    assert painted_shape(target) == (4, 5)


@pytest.mark.parametrize(
    ("function", "args", "line"),
    [(circle, (1, 1, 1), 20), (rectangle, (0, 0, 1, 1), 45)],
)
@pytest.mark.parametrize(
    ("shape", "message"),
    [
        ((5,), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        (Sliced((1, 2, 3)), "too many values to unpack (expected 2)"),
    ],
)
def test_shape_step_errors_in_both_functions(function, args, line, shape, message):
    with pytest.raises(ValueError) as excinfo:
        function(Target(shape), *args)
    assert str(excinfo.value) == message
    assert entry_line(excinfo.value) == line


# ---------------------------------------------------------------------------
# The constant slice: mapping subscript only


class NoSubscript:
    pass


LongName = type("L" * 300, (), {})


@pytest.mark.parametrize(
    ("shape", "name"),
    [
        (5, "int"),
        (None, "NoneType"),
        (collections.deque([4, 5, 3]), "collections.deque"),  # sequence items only
        (NoSubscript(), "NoSubscript"),
        (LongName(), "L" * 200),
    ],
)
def test_shape_without_mapping_subscript_is_unsliceable(shape, name):
    target = Target(shape)
    with pytest.raises(TypeError) as excinfo:
        circle(target, 1, 1, 1)
    assert str(excinfo.value) == f"'{name}' object is unsliceable"
    assert entry_line(excinfo.value) == 20
    assert target.writes == []


def test_shape_slice_errors_pass_through():
    class Refusing:
        def __getitem__(self, key):
            raise Boom("no slice")

    with pytest.raises(Boom, match="no slice") as excinfo:
        rectangle(Target(Refusing()), 0, 0, 1, 1)
    assert entry_line(excinfo.value) == 45


# ---------------------------------------------------------------------------
# Subscripting `cp.mgrid`


def real_grid(key):
    return cp.mgrid[key]


class RecordingGrid:
    """`mgrid` stand-in: records keys and returns `result(key)`."""

    def __init__(self, result=real_grid):
        self.result = result
        self.keys = []

    def __getitem__(self, key):
        self.keys.append(key)
        return self.result(key)


class ClassGrid:
    keys: list = []

    def __class_getitem__(cls, key):
        cls.keys.append(key)
        return cp.mgrid[key]


class ClassGridRaises:
    def __class_getitem__(cls, key):
        raise Boom("class item")


class GridMeta(type):
    def __getitem__(cls, key):
        return cp.mgrid[key]


class MetaGrid(metaclass=GridMeta):
    def __class_getitem__(cls, key):
        raise AssertionError("the metaclass subscript comes first")


@pytest.fixture
def use_mgrid(monkeypatch):
    def install(mgrid):
        monkeypatch.setattr(shape_module, "cp", types.SimpleNamespace(mgrid=mgrid))

    return install


def test_grid_key_is_two_slices_from_zero(use_mgrid):
    grid = RecordingGrid()
    use_mgrid(grid)
    target = Target((4, 5, 3))
    circle(target, 1, 1, 1)
    (key,) = grid.keys
    assert type(key) is tuple and len(key) == 2
    assert [(type(s), s.start, s.stop, s.step) for s in key] == [(slice, 0, 4, None),
                                                                 (slice, 0, 5, None)]
    assert type(key[0].start) is int
    assert painted_shape(target) == (4, 5)


def test_grid_through_class_getitem(use_mgrid):
    ClassGrid.keys = []
    use_mgrid(ClassGrid)
    target = Target((3, 2, 3))
    rectangle(target, 0, 0, 2, 2)
    assert ClassGrid.keys == [(slice(0, 3, None), slice(0, 2, None))]
    assert painted_shape(target) == (3, 2)


def test_grid_through_metaclass_subscript_before_class_getitem(use_mgrid):
    use_mgrid(MetaGrid)
    target = Target((3, 2, 3))
    circle(target, 0, 0, 1)
    assert painted_shape(target) == (3, 2)


@pytest.mark.parametrize(
    ("mgrid", "error", "message"),
    [
        (object(), TypeError, "'object' object is not subscriptable"),
        (5, TypeError, "'int' object is not subscriptable"),
        (NoSubscript, TypeError, "'type' object is not subscriptable"),
        (LongName(), TypeError, f"'{'L' * 200}' object is not subscriptable"),
        (ClassGridRaises, Boom, "class item"),
        # A sequence-only type: the tuple key goes through index conversion.
        (collections.deque([1, 2]), TypeError, "'tuple' object cannot be interpreted as an integer"),
        (RecordingGrid(lambda key: np.zeros((3, 4, 5))), ValueError,
         "too many values to unpack (expected 2)"),
        (RecordingGrid(lambda key: tuple(cp.mgrid[key]) + (None,)), ValueError,
         "too many values to unpack (expected 2)"),
        (RecordingGrid(lambda key: np.zeros((1, 4, 5))), ValueError,
         "need more than 1 value to unpack"),
        (RecordingGrid(lambda key: (cp.mgrid[key][0],)), ValueError,
         "need more than 1 value to unpack"),
        (RecordingGrid(lambda key: 7), TypeError, "'int' object is not iterable"),
    ],
)
@pytest.mark.parametrize(
    ("function", "args", "line"),
    [(circle, (1, 1, 1), 21), (rectangle, (0, 0, 1, 1), 46)],
)
def test_grid_errors(use_mgrid, mgrid, error, message, function, args, line):
    use_mgrid(mgrid)
    target = Target((4, 5, 3))
    with pytest.raises(error) as excinfo:
        function(target, *args)
    assert type(excinfo.value) is error
    assert str(excinfo.value) == message
    assert entry_line(excinfo.value) == line
    assert target.writes == []


def test_grid_as_list_of_two_planes(use_mgrid):
    use_mgrid(RecordingGrid(lambda key: list(cp.mgrid[key])))
    target = Target((4, 5, 3))
    circle(target, 2, 2, 1)
    assert painted_shape(target) == (4, 5)
    assert int(target.writes[0][0].sum()) == 5


def test_cp_without_mgrid(monkeypatch):
    monkeypatch.setattr(shape_module, "cp", types.SimpleNamespace())
    with pytest.raises(AttributeError, match="mgrid") as excinfo:
        circle(Target((4, 5, 3)), 1, 1, 1)
    assert entry_line(excinfo.value) == 21


# ---------------------------------------------------------------------------
# Global lookup


@pytest.mark.parametrize(
    ("function", "args", "line"),
    [(circle, (1, 1, 1), 21), (rectangle, (0, 0, 1, 1), 46)],
)
def test_missing_cp_is_a_name_error(monkeypatch, function, args, line):
    monkeypatch.delattr(shape_module, "cp")
    target = Target((4, 5, 3))
    with pytest.raises(NameError) as excinfo:
        function(target, *args)
    assert type(excinfo.value) is NameError
    assert str(excinfo.value) == "name 'cp' is not defined"
    assert entry_line(excinfo.value) == line
    assert target.writes == []


def test_cp_found_among_builtins(monkeypatch):
    grid = RecordingGrid()
    monkeypatch.delattr(shape_module, "cp")
    monkeypatch.setattr(builtins, "cp", types.SimpleNamespace(mgrid=grid), raising=False)
    target = Target((4, 5, 3))
    circle(target, 1, 1, 1)
    assert len(grid.keys) == 1
    # The module's own `cp` wins over the builtin one once it is back.
    monkeypatch.setattr(shape_module, "cp", cp, raising=False)
    rectangle(target, 0, 0, 1, 1)
    assert len(grid.keys) == 1


def test_namespace_builtins_entry_is_not_consulted(monkeypatch):
    # The fallback reads the `builtins` module itself, not `__builtins__`.
    grid = RecordingGrid()
    monkeypatch.delattr(shape_module, "cp")
    monkeypatch.setattr(shape_module, "__builtins__", {"cp": types.SimpleNamespace(mgrid=grid)})
    with pytest.raises(NameError, match="^name 'cp' is not defined$"):
        circle(Target((4, 5, 3)), 1, 1, 1)
    assert grid.keys == []


def test_rebinding_cp_takes_effect_at_the_next_call(use_mgrid):
    first, second = RecordingGrid(), RecordingGrid()
    target = Target((2, 3, 3))
    use_mgrid(first)
    circle(target, 0, 0, 1)
    use_mgrid(second)
    circle(target, 0, 0, 1)
    assert (len(first.keys), len(second.keys)) == (1, 1)


@pytest.mark.parametrize(("ext", "line"), [("jpg", 31), ("png", 37), ("tif", 43)])
def test_framepack_missing_cv2_is_a_name_error_at_the_options_line(monkeypatch, ext, line):
    monkeypatch.delattr(framepack_module, "cv2")
    with pytest.raises(NameError) as excinfo:
        framepack(cp.zeros((2, 2, 3), dtype=np.uint8), ext)
    assert str(excinfo.value) == "name 'cv2' is not defined"
    assert entry_line(excinfo.value, FRAMEPACK_PATH) == line


# ---------------------------------------------------------------------------
# framepack: raising with a joined message, truth and the -1 test


class FakeCv2:
    IMWRITE_JPEG_QUALITY = 1
    IMWRITE_PNG_COMPRESSION = 16
    IMWRITE_TIFF_COMPRESSION = 259

    def __init__(self, success=True):
        self.success = success
        self.calls = []

    def imencode(self, ext, host, options):
        self.calls.append((ext, options))
        return self.success, np.frombuffer(b"encoded", dtype=np.uint8)


@pytest.fixture
def fake_cv2(monkeypatch):
    fake = FakeCv2()
    monkeypatch.setattr(framepack_module, "cv2", fake)
    return fake


# One piece of each storage width, and mixtures of them.
WIDE_TEXTS = ["", "bmp", "caf\u00e9", "\u4e2d\u6587", "\U0001F600",
              "bmp\u00e9\u4e2d\U0001F600", "\U0001F600\u00e9"]


@pytest.mark.parametrize("ext", WIDE_TEXTS)
def test_unsupported_format_message_joins_any_text(fake_cv2, ext):
    with pytest.raises(ValueError) as excinfo:
        framepack(cp.zeros((2, 2, 3), dtype=np.uint8), ext)
    error = excinfo.value
    assert type(error) is ValueError
    assert error.args == ("Unsupported image format: " + ext,)
    assert error.__cause__ is None and error.__context__ is None
    assert entry_line(error, FRAMEPACK_PATH) == 45
    assert fake_cv2.calls == []


@pytest.mark.parametrize("tail", WIDE_TEXTS)
def test_encoder_extension_and_failure_message_join_any_text(fake_cv2, tail):
    ext = "X.PNG" + tail
    fake_cv2.success = False
    with pytest.raises(RuntimeError) as excinfo:
        framepack(cp.zeros((2, 2, 3), dtype=np.uint8), ext)
    error = excinfo.value
    assert type(error) is RuntimeError
    assert error.args == ("Failed to encode image to " + ext + " format",)
    assert entry_line(error, FRAMEPACK_PATH) == 49
    ((encoder_ext, _options),) = fake_cv2.calls
    assert type(encoder_ext) is str and encoder_ext == "." + ext.lower()


class TruthRaises:
    def __bool__(self):
        raise Boom("truth")


@pytest.mark.parametrize(
    ("swap_rb", "error"),
    [(TruthRaises(), Boom), (np.array([True, False]), ValueError)],
)
def test_swap_rb_truth_failure_passes_through_at_line_21(fake_cv2, swap_rb, error):
    with pytest.raises(error) as excinfo:
        framepack(cp.zeros((2, 2, 3), dtype=np.uint8), swap_rb=swap_rb)
    assert entry_line(excinfo.value, FRAMEPACK_PATH) == 21
    assert fake_cv2.calls == []


@pytest.mark.parametrize(
    ("ext", "param", "expected"),
    [
        ("jpg", -1, 100),
        ("png", -1, 3),
        ("tif", -1, 5),
        ("png", int("-1"), 3),
        ("png", -2, -2),
        ("png", 0, 0),
        ("png", 2**70, 2**70),
        ("png", -(2**70), -(2**70)),
        ("png", 2**64 - 1, 2**64 - 1),
    ],
)
def test_param_minus_one_selects_the_default(fake_cv2, ext, param, expected):
    framepack(cp.zeros((2, 2, 3), dtype=np.uint8), ext, param)
    ((_ext, options),) = fake_cv2.calls
    assert type(options) is list and options[1] == expected
    if expected == param:
        assert options[1] is param
