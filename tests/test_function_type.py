"""The shared function type as Python code sees it: introspection of the
published functions, the attribute table, repr, pickling and method binding.
"""

from __future__ import annotations

import copy
import ctypes
import doctest
import functools
import gc
import inspect
import io
import opcode
import pickle
import pydoc
import re
import sys
import types
import warnings
import weakref
from typing import Any
from unittest import mock

import cupy as cp
import numpy as np
import pytest

import tessaro.io.framepack as framepack_module
from support import (
    NATIVES,
    SHARED_RUNTIME,
    SIGNATURES,
    FakeCv2,
    FakeImage,
    StrSubclass,
    TupleSubclass,
    documented,
    entry_lines,
    function_params,
    globals_bound,
    module_params,
    native_params,
    public_functions,
)
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

FUNCTION_TYPE = type(circle)
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"

CIRCLE_DOC = documented("tessaro.draw.shape", "circle")


def report(native: Any) -> dict[str, Any]:
    """Everything a published function reports about itself, from its
    registry entry; the docstring as its stub writes it (the stubs' own test
    checks it against the runtime object too; here it is part of the
    function's whole report)."""
    pinned = native.signature
    return dict(
        function=native.function,
        module=native.module,
        doc=documented(pinned.module, pinned.name),
        doc_length=native.doc_length,
        last_line=native.last_line,
        linetable_length=native.linetable_length,
        name=pinned.name,
        defaults=pinned.defaults,
        annotations=pinned.annotations,
        varnames=pinned.varnames,
        argcount=pinned.total,
        first_line=pinned.def_line,
        filename=pinned.path,
        signature=pinned.text(),
    )


FUNCTIONS = [pytest.param(report(native), id=name) for name, native in NATIVES.items()]

PUBLISHED = function_params()


# ---------------------------------------------------------------------------
# Restoring attributes that a test changes

RESTORED = (
    "__name__",
    "__qualname__",
    "__doc__",
    "__module__",
    "__defaults__",
    "__kwdefaults__",
    "__annotations__",
)


@pytest.fixture
def restore():
    """`restore(function)` snapshots the function's writable attributes and
    its instance dict, and puts them all back after the test."""
    saved = []

    def keep(function):
        values = {name: getattr(function, name) for name in RESTORED}
        instance_dict = function.__dict__
        saved.append((function, values, instance_dict, dict(instance_dict)))
        return function

    yield keep
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for function, values, instance_dict, contents in reversed(saved):
            for name, value in values.items():
                setattr(function, name, value)
            function.__dict__ = instance_dict
            instance_dict.clear()
            instance_dict.update(contents)


class DictSubclass(dict):
    pass


# ---------------------------------------------------------------------------
# Introspection


@pytest.mark.parametrize("case", FUNCTIONS)
def test_names_docstring_and_namespace_links(case) -> None:
    f = case["function"]
    assert f.__name__ == f.__qualname__ == f.func_name == case["name"]
    assert type(f.__name__) is str and f.__name__ is sys.intern(case["name"])
    assert f.__module__ == case["module"].__name__
    assert f.__doc__ == f.func_doc == case["doc"]
    assert len(f.__doc__) == case["doc_length"]
    assert f.__doc__[0] == "\n" and f.__doc__.endswith("\n    ")
    assert f.__doc__ is f.__doc__  # made once, then kept
    assert f.__globals__ is f.func_globals is vars(case["module"])
    assert f.__closure__ is None and f.func_closure is None
    assert f.__kwdefaults__ is None
    assert f.__defaults__ == f.func_defaults == case["defaults"]
    assert f.__defaults__ is f.__defaults__


@pytest.mark.parametrize("case", FUNCTIONS)
def test_annotations_are_strings_in_order(case) -> None:
    annotations = case["function"].__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == case["annotations"]
    assert all(type(value) is str for value in annotations.values())


def test_default_colour_is_one_shared_object() -> None:
    assert circle.__defaults__[0] is rectangle.__defaults__[0]
    assert circle.__defaults__ is not rectangle.__defaults__
    colour = circle.__defaults__[0]
    assert colour == (1.0, 1.0, 1.0)
    assert all(type(value) is float for value in colour)
    assert colour[0] is colour[1] is colour[2]
    # Every function's default colour is that one object.
    colours = [d for f in public_functions() for d in f.__defaults__ or () if d == colour]
    assert all(d is colour for d in colours)


def test_each_function_has_its_own_annotations_dict() -> None:
    assert circle.__annotations__ is not rectangle.__annotations__
    assert circle.__annotations__ == rectangle.__annotations__
    dicts = [f.__annotations__ for f in public_functions()]
    assert len({id(d) for d in dicts}) == len(dicts)


@pytest.mark.parametrize("case", FUNCTIONS)
def test_code_object(case) -> None:
    code = case["function"].__code__
    assert case["function"].func_code is code
    assert type(code) is types.CodeType
    assert code.co_argcount == case["argcount"]
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_nlocals == len(case["varnames"])
    assert code.co_varnames == case["varnames"]
    assert code.co_flags == 3 == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert code.co_firstlineno == case["first_line"]
    assert code.co_filename == case["filename"]
    assert code.co_name == code.co_qualname == case["name"]
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
    assert code.co_exceptiontable == b""

    table_length = case["linetable_length"]
    assert len(code.co_linetable) == table_length
    code_bytes = 2 * table_length + 4
    code_bytes -= code_bytes % 4
    assert len(code.co_code) == code_bytes
    # A bare `raise` first, so that running the object raises instead of
    # reaching the padding; nothing but zeros after it.
    assert code.co_code[:4] == bytes([opcode.opmap["RESUME"], 0, opcode.opmap["RAISE_VARARGS"], 0])
    assert set(code.co_code[4:]) == {0}


@pytest.mark.parametrize("case", FUNCTIONS)
def test_code_positions_lie_inside_the_function(case) -> None:
    code = case["function"].__code__
    positions = list(code.co_positions())
    assert len(positions) == len(code.co_code) // 2
    assert positions[0][0] == case["first_line"]
    for line, end_line, column, end_column in positions:
        assert case["first_line"] <= line <= case["last_line"]
        assert line == end_line
        assert 0 <= column <= end_column
    lines = [line for _, _, line in code.co_lines()]
    assert lines[0] == case["first_line"]
    assert lines == sorted(lines)


@pytest.mark.parametrize("case", FUNCTIONS)
def test_signature(case) -> None:
    f = case["function"]
    signature = inspect.signature(f)
    assert str(signature) == case["signature"]
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values()
    )
    optional = [p.default for p in signature.parameters.values() if p.default is not p.empty]
    assert all(a is b for a, b in zip(optional, f.__defaults__, strict=True))


@pytest.mark.parametrize("case", FUNCTIONS)
def test_help_and_pydoc_render(case) -> None:
    f = case["function"]
    # pydoc may wrap a long signature over several lines.
    wanted = re.sub(r"\s", "", case["name"] + case["signature"])

    def shows_signature(text: str) -> bool:
        return wanted in re.sub(r"\s|,(?=\s*\))", "", text)

    text = pydoc.render_doc(f, renderer=pydoc.plaintext)
    assert shows_signature(text)
    assert inspect.cleandoc(f.__doc__).splitlines()[0] in text

    out = io.StringIO()
    pydoc.Helper(output=out)(f)
    assert shows_signature(out.getvalue())

    assert shows_signature(pydoc.render_doc(case["module"], renderer=pydoc.plaintext))
    assert case["name"] in pydoc.HTMLDoc().document(f)


@pytest.mark.parametrize("f", PUBLISHED)
def test_pickling_and_copying_keep_the_identity(f) -> None:
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol=protocol)) is f
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    assert copy.deepcopy({"f": [f]})["f"][0] is f


@pytest.mark.parametrize("f", PUBLISHED)
def test_reduce_returns_the_current_qualified_name(f, restore) -> None:
    restore(f)
    assert f.__reduce__() == f.__name__
    assert type(f.__reduce__()) is str
    assert f.__reduce__(1, 2, 3) == f.__name__  # positional arguments ignored
    f.__qualname__ = "moved"
    assert f.__reduce__() == "moved"


def test_functools_wraps(restore) -> None:
    restore(circle).extra = "kept"

    @functools.wraps(circle)
    def wrapper(*args, **kwargs):
        return circle(*args, **kwargs)

    assert wrapper.__wrapped__ is circle
    assert wrapper.__name__ == wrapper.__qualname__ == "circle"
    assert wrapper.__module__ == "tessaro.draw.shape"
    assert wrapper.__doc__ == CIRCLE_DOC
    assert wrapper.__annotations__ == circle.__annotations__
    assert wrapper.extra == "kept"
    assert inspect.signature(wrapper) == inspect.signature(circle)
    image = FakeImage()
    assert wrapper(image, 1, 1, 1) is image and len(image.writes) == 1


def test_autospec_mock_enforces_the_signature() -> None:
    fake = mock.create_autospec(circle)
    image = FakeImage()
    fake(image, 1, 2, 3)
    fake(image, center_x=1, center_y=2, radius=3, color=(0, 0, 0))
    assert fake.call_count == 2
    assert image.writes == []  # the mock never runs the real function
    for args, kwargs in [
        ((), {}),
        ((image, 1, 2), {}),
        ((image, 1, 2, 3, 4, 5), {}),
        ((image, 1, 2, 3), {"colour": 1}),
    ]:
        with pytest.raises(TypeError):
            fake(*args, **kwargs)


# (function, arguments, keywords) of calls that bind, and of calls that fail
# to bind, through the type's call operation.
TYPE_CALLS = [
    (circle, (FakeImage(), 1, 2, 3), {}),
    (circle, (FakeImage(),), {"center_x": 1, "center_y": 2, "radius": 3, "color": 0}),
    (
        rectangle,
        (),
        {
            "image": FakeImage(),
            "top_left_x": 0,
            "top_left_y": 0,
            "bottom_right_x": 2,
            "bottom_right_y": 2,
        },
    ),
    (circle, (FakeImage(), 1, 2), {}),
    (circle, (FakeImage(), 1), {"radius": 2}),
    (circle, (FakeImage(), 1, 2, 3), {"image": 1}),
    (rectangle, (FakeImage(), 1, 2, 3, 4), {"colour": 1}),
    (framepack, (), {}),
    # Every function: its sample call, and no arguments.
    *[
        (native.function, (cp.zeros((6, 8, 3), dtype=cp.float32), *native.sample), {})
        for native in NATIVES.values()
    ],
    *[(native.function, (), {}) for native in NATIVES.values()],
]


def call_outcome(call) -> tuple[Any, ...]:
    try:
        result = call()
    except TypeError as error:
        return ("TypeError", str(error), entry_lines(error))
    return ("returned", type(result))


@pytest.mark.parametrize(("f", "args", "kwargs"), TYPE_CALLS)
def test_the_types_call_operation_binds_like_a_call(f, args, kwargs) -> None:
    call_operation = FUNCTION_TYPE.__call__
    assert type(call_operation) is type(types.FunctionType.__call__)  # the slot wrapper
    assert call_outcome(lambda: call_operation(f, *args, **kwargs)) == call_outcome(
        lambda: f(*args, **kwargs)
    )
    assert call_outcome(lambda: f.__call__(*args, **kwargs)) == call_outcome(
        lambda: f(*args, **kwargs)
    )


def test_bound_call_type_is_of_the_shared_metatype_and_closed_to_python_code() -> None:
    # One type per module, made with the shared metatype: named under the
    # shared runtime module, but not registered there.
    bound_type = type(circle.__call__)
    assert bound_type is type(rectangle.__call__)
    assert type(bound_type) is type(FUNCTION_TYPE)
    assert (bound_type.__module__, bound_type.__qualname__) == (SHARED_RUNTIME, "bound_call")
    assert "bound_call" not in vars(sys.modules[SHARED_RUNTIME])
    with pytest.raises(TypeError):
        bound_type(circle)
    with pytest.raises(TypeError):
        type("Sub", (bound_type,), {})


@pytest.mark.parametrize("f", PUBLISHED)
def test_bound_call_looks_like_a_functions_own(f, restore) -> None:
    bound = f.__call__
    plain = types.FunctionType.__call__.__get__(test_equality_and_hash_are_by_identity)
    assert bound.__doc__ == plain.__doc__ == "Call self as a function."
    assert bound.__name__ == "__call__"
    assert bound.__self__ is f
    assert inspect.signature(bound) == inspect.signature(f)
    assert bound == f.__call__ and hash(bound) == hash(f.__call__)
    assert all(bound != other.__call__ for other in public_functions() if other is not f)
    assert pickle.loads(pickle.dumps(bound)) == bound
    assert repr(bound).startswith("<method-wrapper '__call__' of function_or_method object at")
    # A `__call__` stored on the function itself wins, as for any object.
    restore(f)
    f.__call__ = "stored"
    assert f.__call__ == "stored"
    del f.__call__
    assert f.__call__ == bound
    assert "__call__" in dir(f)


def test_ipython_inspector_shows_the_docstring_once() -> None:
    from IPython.core import oinspect

    parameters = inspect.signature(oinspect.Inspector).parameters
    inspector = (
        oinspect.Inspector(theme_name="nocolor")
        if "theme_name" in parameters
        else oinspect.Inspector()
    )
    for f in public_functions():
        info = inspector.info(f, f.__name__)
        assert info["docstring"] == inspect.cleandoc(f.__doc__)
        assert info.get("call_docstring") is None
        assert info.get("call_def") is None
        assert info["definition"].startswith(f.__name__ + "(")


@pytest.mark.parametrize("entry", module_params())
def test_doctest_collection(entry) -> None:
    module, functions = entry.module, entry.functions
    assert doctest.DocTestFinder().find(module) is not None
    found = doctest.DocTestFinder(exclude_empty=False).find(module)
    names = {test.name for test in found}
    assert names == {module.__name__} | {f"{module.__name__}.{f}" for f in functions}
    runner = doctest.DocTestRunner(verbose=False)
    for test in found:
        runner.run(test, out=lambda text: None)
    assert runner.summarize(verbose=False).failed == 0


# ---------------------------------------------------------------------------
# The attribute table

ALIASES = {
    "func_name": "__name__",
    "func_doc": "__doc__",
    "func_dict": "__dict__",
    "func_globals": "__globals__",
    "func_closure": "__closure__",
    "func_code": "__code__",
    "func_defaults": "__defaults__",
}


@pytest.mark.parametrize(
    ("attribute", "value", "message"),
    [
        ("__name__", 3, "__name__ must be set to a string object"),
        ("func_name", b"circle", "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__dict__", [], "setting function's dictionary to a non-dict"),
        ("func_dict", None, "setting function's dictionary to a non-dict"),
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("func_defaults", {}, "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", (), "__kwdefaults__ must be set to a dict object"),
        ("__annotations__", [], "__annotations__ must be set to a dict object"),
        ("__annotations__", (("a", "b"),), "__annotations__ must be set to a dict object"),
    ],
)
def test_rejected_writes(restore, attribute: str, value: object, message: str) -> None:
    f = restore(circle)
    before = getattr(f, attribute)
    # No defaults warning comes before the type check: it would raise here.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
            setattr(f, attribute, value)
    assert getattr(f, attribute) is before


@pytest.mark.parametrize(
    ("attribute", "message"),
    [
        ("__name__", "__name__ must be set to a string object"),
        ("func_name", "__name__ must be set to a string object"),
        ("__qualname__", "__qualname__ must be set to a string object"),
        ("__dict__", "function's dictionary may not be deleted"),
        ("func_dict", "function's dictionary may not be deleted"),
    ],
)
def test_rejected_deletes(restore, attribute: str, message: str) -> None:
    f = restore(circle)
    before = getattr(f, attribute)
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        delattr(f, attribute)
    assert getattr(f, attribute) is before


READ_ONLY = [
    "__globals__",
    "func_globals",
    "__closure__",
    "func_closure",
    "__code__",
    "func_code",
    "_is_coroutine",
    "__dictoffset__",
    "__vectorcalloffset__",
    "__weaklistoffset__",
]


@pytest.mark.parametrize("attribute", READ_ONLY)
def test_read_only_attributes(restore, attribute: str) -> None:
    f = restore(framepack)
    before = getattr(f, attribute)
    with pytest.raises(AttributeError, match="not writable|readonly"):
        setattr(f, attribute, before)
    with pytest.raises(AttributeError, match="not writable|readonly"):
        delattr(f, attribute)
    assert getattr(f, attribute) == before
    assert attribute not in f.__dict__


# attribute, value written, whether the write warns
ACCEPTED_WRITES = [
    ("__name__", "renamed", False),
    ("func_name", StrSubclass("renamed"), False),
    ("__qualname__", StrSubclass("Outer.renamed"), False),
    ("__doc__", 42, False),
    ("func_doc", None, False),
    ("__module__", "elsewhere", False),
    ("__module__", 5, False),
    ("__dict__", {"a": 1}, False),
    ("func_dict", DictSubclass(b=2), False),
    ("__defaults__", ("jpg", 90, True), True),
    ("__defaults__", TupleSubclass((1,)), True),
    ("__defaults__", None, True),
    ("func_defaults", (), True),
    ("__kwdefaults__", {"ext": ".jpg"}, True),
    ("__kwdefaults__", DictSubclass(), True),
    ("__kwdefaults__", None, True),
    ("__annotations__", {"image": "numpy.ndarray"}, False),
    ("__annotations__", DictSubclass(), False),
]


@pytest.mark.parametrize(("attribute", "value", "warns"), ACCEPTED_WRITES)
def test_accepted_writes(restore, attribute: str, value: object, warns: bool) -> None:
    f = restore(framepack)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        setattr(f, attribute, value)
    assert getattr(f, attribute) is value
    assert getattr(f, ALIASES.get(attribute, attribute)) is value
    if warns:
        (warning,) = caught
        assert warning.category is RuntimeWarning
        changed = "__kwdefaults__" if "kwdefaults" in attribute else "__defaults__"
        assert re.search(
            rf"changes to native_function\.{changed} will not currently affect the values "
            r"used in function calls",
            str(warning.message),
        )
        # Stack level 1: the warning points at the assignment, here.
        assert warning.filename == __file__
    else:
        assert caught == []


@pytest.mark.parametrize(
    ("attribute", "warns"),
    [
        ("__doc__", False),
        ("func_doc", False),
        ("__module__", False),
        ("__defaults__", True),
        ("func_defaults", True),
        ("__kwdefaults__", True),
    ],
)
def test_deletes_that_store_none(restore, attribute: str, warns: bool) -> None:
    f = restore(circle)
    if attribute == "__kwdefaults__":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            f.__kwdefaults__ = {"color": 0}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        delattr(f, attribute)
    assert getattr(f, attribute) is None
    assert [w.category for w in caught] == ([RuntimeWarning] if warns else [])


@pytest.mark.parametrize("clear", ["assign-none", "delete"])
def test_cleared_annotations_read_as_a_new_kept_dict(restore, clear: str) -> None:
    f = restore(rectangle)
    old = f.__annotations__
    if clear == "delete":
        del f.__annotations__
    else:
        f.__annotations__ = None
    fresh = f.__annotations__
    assert fresh == {} and type(fresh) is dict and fresh is not old
    assert f.__annotations__ is fresh
    fresh["image"] = "kept"
    assert f.__annotations__ == {"image": "kept"}


@pytest.mark.parametrize(
    ("attribute", "change"),
    [
        ("__defaults__", ("jpg",)),
        ("__defaults__", None),
        ("__defaults__", "delete"),
        ("func_defaults", ()),
        ("__kwdefaults__", {"ext": ".jpg"}),
        ("__kwdefaults__", "delete"),
    ],
)
def test_defaults_warning_as_error_leaves_the_value(restore, attribute: str, change) -> None:
    f = restore(framepack)
    before = getattr(f, attribute)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="native_function"):
            if change == "delete":
                delattr(f, attribute)
            else:
                setattr(f, attribute, change)
    assert getattr(f, attribute) is before


DELETE = object()
POOLED_COLOUR = circle.__defaults__[0]


def encoded_by_framepack() -> tuple[bytes, list]:
    """What a call with only the image gives: the real encoding, and the
    extension and options a recording encoder is handed."""
    host = np.zeros((4, 4, 3), dtype=np.uint8)
    host[0, 0] = (10, 20, 30)  # a channel swap would show
    image = cp.asarray(host)
    real = framepack(image)
    assert real.startswith(PNG_MAGIC)
    recording = FakeCv2(record=True)
    with globals_bound(framepack_module, {"cv2": recording}):
        framepack(image)
    return real, recording.calls


def painted_by_shape(function) -> tuple[list, object]:
    """The mask and colour of a call with the default colour."""
    canvas = FakeImage()
    NATIVES[function.__name__].call(canvas)
    ((mask, colour),) = canvas.writes
    assert colour is POOLED_COLOUR
    return cp.asnumpy(mask).tolist(), colour


DEFAULT_CHANGES = [
    pytest.param(framepack, [("__defaults__", ("jpg", 10, True))], id="framepack-defaults"),
    pytest.param(framepack, [("__defaults__", (".jpg", 7, True))], id="framepack-defaults-dotted"),
    pytest.param(framepack, [("__defaults__", DELETE)], id="framepack-defaults-deleted"),
    pytest.param(
        circle,
        [("__defaults__", ((7.0, 7.0, 7.0),)), ("__kwdefaults__", {"color": (9.0, 9.0, 9.0)})],
        id="circle-both",
    ),
    pytest.param(circle, [("__defaults__", ((9, 9, 9),))], id="circle-defaults"),
    pytest.param(rectangle, [("__defaults__", ((5.0, 5.0, 5.0),))], id="rectangle-defaults"),
]


@pytest.mark.parametrize(("f", "changes"), DEFAULT_CHANGES)
def test_calls_ignore_changed_defaults(restore, f, changes) -> None:
    def observe():
        return encoded_by_framepack() if f is framepack else painted_by_shape(f)

    expected = observe()
    restore(f)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for attribute, value in changes:
            if value is DELETE:
                delattr(f, attribute)
            else:
                setattr(f, attribute, value)
    for attribute, value in changes:
        assert getattr(f, attribute) == (None if value is DELETE else value)
    assert observe() == expected


def sample_outcome(native) -> tuple[Any, ...]:
    """What the registry's sample call gives on a fresh image: the result
    (or whether it is the image) and the image afterwards."""
    image = cp.zeros((6, 8, 3), dtype=cp.float32)
    result = native.call(image)
    return (result if isinstance(result, bytes) else result is image), cp.asnumpy(image).tolist()


@pytest.mark.parametrize("native", native_params())
def test_the_sample_call_ignores_deleted_defaults(restore, native) -> None:
    expected = sample_outcome(native)
    f = restore(native.function)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        f.__defaults__ = None
    assert f.__defaults__ is None
    assert sample_outcome(native) == expected


@pytest.mark.parametrize("f", PUBLISHED)
def test_is_coroutine_is_false(f) -> None:
    assert f._is_coroutine is False
    assert f._is_coroutine is f._is_coroutine
    assert not inspect.iscoroutinefunction(f)


def _type_vectorcall_offset(t: type) -> int:
    # tp_vectorcall_offset is the eighth word of the type object, right
    # after tp_basicsize, tp_itemsize and tp_dealloc; the basic size read
    # from the same layout confirms it.
    word = ctypes.sizeof(ctypes.c_ssize_t)
    assert ctypes.c_ssize_t.from_address(id(t) + 4 * word).value == t.__basicsize__
    return ctypes.c_ssize_t.from_address(id(t) + 7 * word).value


@pytest.mark.parametrize(
    ("attribute", "expected"),
    [
        ("__dictoffset__", lambda t: t.__dictoffset__),
        ("__weaklistoffset__", lambda t: t.__weakrefoffset__),
        ("__vectorcalloffset__", _type_vectorcall_offset),
    ],
    ids=["dict", "weaklist", "vectorcall"],
)
@pytest.mark.parametrize("f", PUBLISHED)
def test_layout_offsets_read_on_instances(f, attribute: str, expected) -> None:
    value = getattr(f, attribute)
    assert type(value) is int
    assert 0 < value < FUNCTION_TYPE.__basicsize__
    assert value == expected(FUNCTION_TYPE)


def test_type_flags() -> None:
    have_vectorcall = 1 << 11
    method_descriptor = 1 << 17
    immutable = 1 << 8
    have_gc = 1 << 14
    for flag in (have_vectorcall, method_descriptor, immutable, have_gc):
        assert FUNCTION_TYPE.__flags__ & flag
    assert gc.is_tracked(circle)


def test_weak_references() -> None:
    ref = weakref.ref(circle)
    assert ref() is circle
    proxy = weakref.proxy(rectangle)
    assert proxy.__name__ == "rectangle"
    registry = weakref.WeakValueDictionary({"f": framepack})
    assert registry["f"] is framepack
    assert weakref.getweakrefcount(circle) >= 1


def test_collector_visits_every_field(run_python) -> None:
    result = run_python("""
        import collections, gc, warnings
        from tessaro.draw.shape import circle as f

        class Name(str):
            pass

        f.__name__, f.__qualname__ = Name("circle"), Name("circle")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            f.__kwdefaults__ = {"color": (0.5, 0.5, 0.5)}
        fields = [type(f), f.__module__, f.__dict__, f.__name__, f.__qualname__, f.__doc__,
                  f.__globals__, f.__code__, f.__defaults__, f.__kwdefaults__,
                  f.__annotations__, f._is_coroutine]
        visited = collections.Counter(map(id, gc.get_referents(f)))
        print(visited == collections.Counter(map(id, fields)))
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"]


# A cycle back to the function through one of its fields, made in a fresh
# interpreter, where the function can be taken out of its module.
@pytest.mark.parametrize("attribute", ["__name__", "__qualname__", "__dict__", "__annotations__"])
def test_a_cycle_through_a_field_is_collected(run_python, attribute: str) -> None:
    result = run_python(f"""
        import gc, weakref
        import tessaro.draw.shape as shape

        class Name(str):
            pass

        f = shape.circle
        del shape.circle
        if {attribute!r} in ("__name__", "__qualname__"):
            name = Name("circle")
            name.function = f
            setattr(f, {attribute!r}, name)
            del name
        else:
            getattr(f, {attribute!r})["function"] = f
        ref = weakref.ref(f)
        del f
        gc.collect()
        print(ref() is None)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"]


def test_other_attributes_live_in_the_instance_dict(restore) -> None:
    f = restore(circle)
    assert f.__dict__ is f.func_dict is vars(f)
    f.owner = "tests"
    assert f.__dict__["owner"] == "tests"
    assert f.owner == "tests"
    del f.owner
    assert "owner" not in f.__dict__
    with pytest.raises(AttributeError):
        del f.owner
    with pytest.raises(AttributeError):
        f.no_such_attribute
    # Replaced dicts are used as they are.
    replacement = {"marker": 1}
    f.__dict__ = replacement
    assert f.marker == 1 and f.__dict__ is replacement
    # Each function has a dict of its own.
    assert rectangle.__dict__ is not f.__dict__


def test_renaming_changes_neither_binding_errors_nor_tracebacks(restore) -> None:
    f = restore(circle)
    f.__name__ = "renamed"
    f.__qualname__ = "also.renamed"
    with pytest.raises(TypeError) as info:
        f()
    assert str(info.value) == SIGNATURES["circle"].count_message(0)
    entry = info.traceback[-1]
    assert entry.frame.code.raw.co_name == "tessaro.draw.shape.circle"
    assert f.__name__ == "renamed"


@pytest.mark.parametrize("f", PUBLISHED)
def test_repr_follows_the_qualified_name(f, restore) -> None:
    restore(f)
    address = f"0x{id(f):x}"
    assert repr(f) == f"<native_function {f.__name__} at {address}>"
    f.__name__ = "not_in_repr"
    assert repr(f) == f"<native_function {f.__qualname__} at {address}>"
    f.__qualname__ = "Holder.method"
    assert repr(f) == f"<native_function Holder.method at {address}>"
    assert str(f) == repr(f)
    # A str subclass shows its text; its own __str__ is not asked.
    f.__qualname__ = OddStr("Odd.name")
    assert repr(f) == f"<native_function Odd.name at {address}>"


class OddStr(str):
    def __str__(self) -> str:
        raise AssertionError("__str__ of a qualified name was called")


def test_equality_and_hash_are_by_identity() -> None:
    assert circle == circle and circle != rectangle
    assert hash(circle) == object.__hash__(circle)
    assert len({*public_functions(), circle}) == len(NATIVES) >= 3


def test_descriptor_binds_the_instance_as_first_argument() -> None:
    class Canvas(FakeImage):
        paint_disc = circle
        paint_box = rectangle

    assert Canvas.paint_disc is circle
    assert Canvas.__dict__["paint_disc"].__get__(None, Canvas) is circle
    canvas = Canvas(3, 4)
    bound = canvas.paint_disc
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is circle and bound.__self__ is canvas

    assert canvas.paint_disc(1, 1, 0, color=5) is canvas
    assert canvas.paint_box(0, 0, 2, 1) is canvas
    (disc_mask, disc_colour), (box_mask, box_colour) = canvas.writes
    assert disc_colour == 5 and box_colour is rectangle.__defaults__[0]
    assert cp.asnumpy(disc_mask).nonzero() == ((1,), (1,))
    assert cp.asnumpy(box_mask).sum() == 2 and cp.asnumpy(box_mask)[0, :2].all()

    # Binding errors through the bound method count the instance.
    with pytest.raises(TypeError, match=f"^{re.escape(SIGNATURES['circle'].count_message(2))}$"):
        canvas.paint_disc(1)
