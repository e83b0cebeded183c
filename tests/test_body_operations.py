"""The operations that the function bodies are built from, seen through the
public functions: fixed-count unpacking, the constant slice, subscripting,
global lookup and the attributes of globals. (framepack's joined messages,
truth test and `== -1` test are in test_framepack.py; the failures' lines in
the shared catalogue.)
"""

from __future__ import annotations

import builtins
import collections
import itertools
import operator
import types

import cupy as cp
import numpy as np
import pytest

import tessaro.draw.shape as shape_module
import tessaro.io.framepack as framepack_module
from support import (
    DELETED,
    ENCODE_FAILED,
    SHAPE_PATH,
    UNSUPPORTED_FORMAT,
    WIDE_TEXTS,
    Boom,
    FakeCv2,
    entry_line,
    globals_bound,
)
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack
from tessaro.utils.dtypes import to_uint8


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
    assert entry_line(excinfo.value, SHAPE_PATH) == 20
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
    assert entry_line(excinfo.value, SHAPE_PATH) == line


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
    assert entry_line(excinfo.value, SHAPE_PATH) == 20
    assert target.writes == []


def test_shape_slice_errors_pass_through():
    class Refusing:
        def __getitem__(self, key):
            raise Boom("no slice")

    with pytest.raises(Boom, match="no slice") as excinfo:
        rectangle(Target(Refusing()), 0, 0, 1, 1)
    assert entry_line(excinfo.value, SHAPE_PATH) == 45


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
    assert [(type(s), s.start, s.stop, s.step) for s in key] == [
        (slice, 0, 4, None),
        (slice, 0, 5, None),
    ]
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
        (
            collections.deque([1, 2]),
            TypeError,
            "'tuple' object cannot be interpreted as an integer",
        ),
        (
            RecordingGrid(lambda key: np.zeros((3, 4, 5))),
            ValueError,
            "too many values to unpack (expected 2)",
        ),
        (
            RecordingGrid(lambda key: tuple(cp.mgrid[key]) + (None,)),
            ValueError,
            "too many values to unpack (expected 2)",
        ),
        (
            RecordingGrid(lambda key: np.zeros((1, 4, 5))),
            ValueError,
            "need more than 1 value to unpack",
        ),
        (
            RecordingGrid(lambda key: (cp.mgrid[key][0],)),
            ValueError,
            "need more than 1 value to unpack",
        ),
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
    assert entry_line(excinfo.value, SHAPE_PATH) == line
    assert target.writes == []


def test_grid_as_list_of_two_planes(use_mgrid):
    use_mgrid(RecordingGrid(lambda key: list(cp.mgrid[key])))
    target = Target((4, 5, 3))
    circle(target, 2, 2, 1)
    assert painted_shape(target) == (4, 5)
    assert int(target.writes[0][0].sum()) == 5


# ---------------------------------------------------------------------------
# Global lookup


def _cp_with_recording_grid():
    grid = RecordingGrid()
    return types.SimpleNamespace(mgrid=grid), lambda: len(grid.keys)


def _recording_cv2():
    fake = FakeCv2(record=True)
    return fake, lambda: len(fake.calls)


def _recording_to_uint8():
    seen = []

    def fake(image):
        seen.append(image)
        return to_uint8(image)

    return fake, lambda: len(seen)


GLOBAL_USES = [
    pytest.param(
        shape_module,
        "cp",
        _cp_with_recording_grid,
        lambda: circle(Target((4, 5, 3)), 1, 1, 1),
        id="shape-cp",
    ),
    pytest.param(
        framepack_module,
        "cv2",
        _recording_cv2,
        lambda: framepack(cp.zeros((2, 3, 3), dtype=np.uint8)),
        id="framepack-cv2",
    ),
    pytest.param(
        framepack_module,
        "to_uint8",
        _recording_to_uint8,
        lambda: framepack(cp.zeros((2, 3, 3), dtype=np.float32), "jpg"),
        id="framepack-to_uint8",
    ),
]


@pytest.mark.parametrize(("module", "name", "make", "call"), GLOBAL_USES)
def test_globals_are_looked_up_at_each_use(monkeypatch, module, name, make, call):
    first, first_uses = make()
    second, second_uses = make()
    monkeypatch.setattr(module, name, first)
    call()
    # Rebinding takes effect at the next call.
    monkeypatch.setattr(module, name, second)
    call()
    assert (first_uses(), second_uses()) == (1, 1)
    # A global the module lacks is found among the builtins...
    fallback, fallback_uses = make()
    monkeypatch.delattr(module, name)
    monkeypatch.setattr(builtins, name, fallback, raising=False)
    call()
    assert fallback_uses() == 1
    # ...and the module's own wins over the builtin once it is back.
    monkeypatch.setattr(module, name, second, raising=False)
    call()
    assert (fallback_uses(), second_uses()) == (1, 2)


def test_namespace_builtins_entry_is_not_consulted(monkeypatch):
    # The fallback reads the `builtins` module itself, not `__builtins__`.
    grid = RecordingGrid()
    monkeypatch.delattr(shape_module, "cp")
    monkeypatch.setattr(shape_module, "__builtins__", {"cp": types.SimpleNamespace(mgrid=grid)})
    with pytest.raises(NameError, match="^name 'cp' is not defined$"):
        circle(Target((4, 5, 3)), 1, 1, 1)
    assert grid.keys == []


# ---------------------------------------------------------------------------
# Against the CPython functions that the operations mirror
#
# Each operation of the frame follows a rule of its own (frame/operations.h) and
# mirrors a CPython function; where the two agree, the body's result is the
# one that the Python-level operation behind that function gives. (Binding's
# keyword matching is compared with a Python `def` in
# test_binding_properties.py, the global lookup above.)


class EncoderFakes:
    """framepack's globals rebound: `cp.asnumpy` chosen by the test, and what
    reached `to_uint8` and `cv2.imencode` recorded."""

    def __init__(self, asnumpy=lambda image: image):
        self.hosts = []
        self.cv2 = FakeCv2(result=(True, types.SimpleNamespace(tobytes=lambda: b"")), record=True)
        self.globals = {
            "cp": types.SimpleNamespace(asnumpy=asnumpy),
            "cv2": self.cv2,
            "to_uint8": self.keep_host,
            "to_uint16": self.keep_host,
        }

    def keep_host(self, host):
        self.hosts.append(host)
        return host

    def run(self, *args):
        with globals_bound(framepack_module, self.globals):
            return framepack(*args)


def outcome(call):
    """(the result, or the exception's type and text) of `call()`."""
    try:
        return ("result", call())
    except Exception as error:  # any failure is compared
        return (type(error), str(error))


# Built-in functions of the one-argument convention (METH_O), which the body
# calls straight through their C implementation, and one of the fast-call
# convention, which goes through vectorcall.
ONE_ARGUMENT_BUILTINS = [
    repr,
    ascii,
    len,
    abs,
    id,
    hex,
    operator.index,
    {5: "five"}.__getitem__,
    sorted,
]


@pytest.mark.parametrize("builtin", ONE_ARGUMENT_BUILTINS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("image", [5, -3, "text", (1, 2), 2**70], ids=repr)
def test_direct_calls_give_what_a_python_call_gives(builtin, image):
    # Mirrors cfunction_vectorcall_O (Objects/methodobject.c): `cp.asnumpy`
    # is the built-in, and the host copy is what `builtin(image)` gives, or
    # its error.
    fakes = EncoderFakes(asnumpy=builtin)
    expected = outcome(lambda: builtin(image))
    got = outcome(lambda: fakes.run(image, ".jpg"))
    if expected[0] == "result":
        assert got == ("result", b"") and fakes.hosts == [expected[1]]
    else:
        assert got == expected


LOWER_CASES = [
    "PNG",
    "Png.x",
    "ÉTÉ.PNG",
    "İPNG",
    "ẞPNG",
    "ΑΣ.PNG",
    "PNGΣ",
    "ǅPNG",
    "ﬃPNG",
    "\U00010400PNG",
    "ＰＮＧpng",
    "png",
]


@pytest.mark.parametrize("ext", LOWER_CASES)
def test_cached_lower_gives_what_str_lower_gives(ext):
    # Mirrors method_vectorcall_NOARGS (Objects/descrobject.c) calling
    # str.lower: the encoder extension is "." and `str.lower(ext)`, on the
    # first call (the method is resolved) and on the next (it is cached).
    fakes = EncoderFakes()
    for _ in range(2):
        fakes.run(np.zeros(1, np.uint8), ext)
    assert [call[0] for call in fakes.cv2.calls] == ["." + str.lower(ext)] * 2


@pytest.mark.parametrize(
    "param",
    [-1, int("-1"), 1 - 2, -(2**70) // 2**70, 0, 1, -2, 2**64 - 1, -(2**64) - 1, 2**100, -(2**100)],
    ids=repr,
)
def test_equality_with_minus_one_gives_what_eq_gives(param):
    # Mirrors PyObject_RichCompareBool(param, -1, Py_EQ): the row's default
    # option replaces `param` exactly when `param == -1`.
    fakes = EncoderFakes()
    fakes.run(np.zeros(1, np.uint8), ".png", param)
    ((_, options),) = fakes.cv2.calls
    assert options[1] == (3 if param == -1 else param)


@pytest.mark.parametrize(
    "ext",
    WIDE_TEXTS,
    ids=ascii,
)
def test_joined_messages_give_what_join_gives(ext):
    # Mirrors _PyUnicode_JoinArray (Objects/unicodeobject.c) with an empty
    # separator: the message is "".join of its pieces, in their widths.
    with pytest.raises(ValueError) as unsupported:
        EncoderFakes().run(object(), ext)
    assert str(unsupported.value) == "".join([UNSUPPORTED_FORMAT, ext])
    failing = EncoderFakes()
    failing.cv2.result = (False, None)
    with pytest.raises(RuntimeError) as failed:
        failing.run(np.zeros(1, np.uint8), ext + "png")
    assert str(failed.value) == "".join([ENCODE_FAILED[0], ext + "png", ENCODE_FAILED[1]])
    assert [call[0] for call in failing.cv2.calls] == ["".join([".", (ext + "png").lower()])]


def on_host(value):
    return cp.asnumpy(value) if isinstance(value, cp.ndarray) else np.asarray(value)


@pytest.mark.parametrize(
    "mgrid",
    [
        {(slice(0, 4, None), slice(0, 5, None)): (1, 2)},
        [1, 2],
        ClassGrid,
        MetaGrid,
        5,
        {},
    ],
    ids=lambda m: type(m).__name__ if not isinstance(m, type) else m.__name__,
)
def test_subscripting_gives_what_getitem_gives(use_mgrid, mgrid):
    # Mirrors PyObject_GetItem (Objects/abstract.c): the grid is
    # `operator.getitem(cp.mgrid, key)` or its error, through a mapping
    # subscript, a metaclass's or `__class_getitem__`. (A sequence-only type
    # given the tuple key fails in both, with different messages: the
    # frame's converts the key to an index first, test_grid_errors.)
    key = (slice(0, 4, None), slice(0, 5, None))
    ClassGrid.keys = []
    expected = outcome(lambda: operator.getitem(mgrid, key))
    use_mgrid(mgrid)
    target = Target((4, 5, 3))
    got = outcome(lambda: circle(target, 2, 1, 1))
    if expected[0] == "result":
        y_coords, x_coords = expected[1]
        ((mask, _color),) = target.writes
        assert got[0] == "result"
        assert np.array_equal(
            on_host(mask), on_host((x_coords - 2) ** 2 + (y_coords - 1) ** 2 <= 1)
        )
    else:
        assert got == expected


# ---------------------------------------------------------------------------
# An attribute of a module global (`cp.mgrid`, `cp.asnumpy`, `np.uint8`,
# `cv2.<option key>`, `cv2.imencode`)


class Refusing:
    """A module global whose attribute `refused` fails: missing (the default
    lookup's AttributeError) or by raising `error`; its other attributes are
    `others`, which the reads before it need."""

    def __init__(self, refused, error=None, **others):
        vars(self).update(others, _refused=refused, _error=error)

    def __getattribute__(self, name):
        own = object.__getattribute__(self, "__dict__")
        if name == own.get("_refused") and own["_error"] is not None:
            raise own["_error"]
        return object.__getattribute__(self, name)


class CountingReads:
    """A module global that hands on `target`'s attributes and counts the
    reads of `attribute`."""

    def __init__(self, target, attribute):
        self.target, self.attribute, self.reads = target, attribute, 0

    def __getattr__(self, name):
        if name == self.attribute:
            self.reads += 1
        return getattr(self.target, name)


ATTRIBUTE_USES = [
    pytest.param(
        shape_module,
        "cp",
        "mgrid",
        {},
        cp,
        lambda: circle(Target((4, 5, 3)), 1, 1, 1),
        id="shape-cp.mgrid",
    ),
    pytest.param(
        framepack_module,
        "cp",
        "asnumpy",
        {},
        cp,
        lambda: framepack(cp.zeros((2, 3, 3), dtype=np.uint8)),
        id="framepack-cp.asnumpy",
    ),
    pytest.param(
        framepack_module,
        "np",
        "uint8",
        {},
        np,
        lambda: framepack(cp.zeros((2, 3, 3), dtype=np.uint8)),
        id="framepack-np.uint8",
    ),
    pytest.param(
        framepack_module,
        "cv2",
        "IMWRITE_PNG_COMPRESSION",
        {},
        FakeCv2(),
        lambda: framepack(cp.zeros((2, 3, 3), dtype=np.uint8)),
        id="framepack-cv2.option-key",
    ),
    pytest.param(
        framepack_module,
        "cv2",
        "imencode",
        {"IMWRITE_JPEG_QUALITY": 1},
        FakeCv2(),
        lambda: framepack(cp.zeros((2, 3, 3), dtype=np.uint8), "jpg"),
        id="framepack-cv2.imencode",
    ),
]


def module_with(name, attributes):
    module = types.ModuleType(name)
    vars(module).update(attributes)
    return module


# What the global is: its attribute missing from an object or a module, or
# raising; or the global missing (from the namespace and the builtins).
GLOBAL_VALUES = [
    pytest.param(lambda attribute, others: Refusing(attribute, **others), id="attribute-missing"),
    pytest.param(lambda attribute, others: module_with("stand_in", others), id="module-without-it"),
    pytest.param(
        lambda attribute, others: Refusing(attribute, KeyError(attribute), **others),
        id="attribute-raises",
    ),
    pytest.param(lambda attribute, others: DELETED, id="global-missing"),
]


@pytest.mark.parametrize(
    ("module", "name", "attribute", "others", "_target", "call"), ATTRIBUTE_USES
)
@pytest.mark.parametrize("make_global", GLOBAL_VALUES)
def test_global_attribute_errors_are_what_load_global_and_attr_give(
    module, name, attribute, others, _target, call, make_global
):
    # Mirrors LOAD_GLOBAL then LOAD_ATTR (Python/ceval.c): the failure of
    # the use is that of `name.attribute` evaluated in a namespace that
    # holds the same global (or none).
    value = make_global(attribute, others)
    namespace = {} if value is DELETED else {name: value}
    expected = outcome(lambda: eval(f"{name}.{attribute}", namespace))
    assert expected[0] != "result"
    with globals_bound(module, {name: value}):
        assert outcome(call) == expected


@pytest.mark.parametrize(
    ("module", "name", "attribute", "_others", "target", "call"), ATTRIBUTE_USES
)
def test_global_attribute_is_read_at_each_use(module, name, attribute, _others, target, call):
    # Nothing of the global or its attribute is kept between uses or calls.
    counting = CountingReads(target, attribute)
    with globals_bound(module, {name: counting}):
        call()
        call()
    assert counting.reads == 2
