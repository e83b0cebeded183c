"""Memory and references under repetition.

Every success and failure path of `circle`, `rectangle` and `framepack`
(binding errors, argument type errors, body failures at each line,
successes), and of module loading, runs many times. Afterwards the process
holds no more allocated blocks and no more traced memory than before (within
a small slack), and the reference counts of the modules' constants, defaults,
function objects, namespaces and cached traceback code objects, and of the
caller's own arguments, are exactly what they were.

Under the sanitizer build Python allocates with malloc
(PYTHONMALLOC=malloc), so `sys.getallocatedblocks()` is always 0 there; that
part is skipped and the traced memory and reference counts are still
checked.
"""

from __future__ import annotations

import ctypes
import gc
import json
import subprocess
import sys
import tracemalloc
import types
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import cupy as cp
import cv2
import numpy as np
import pytest

import tessaro.draw.shape as shape
import tessaro.io.framepack as framepack_module
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack
from support import native_entries, settle_cupy_memory

WARMUP = 200
ITERATIONS = 2000
# A leak of one block or a few bytes per call shows as ITERATIONS blocks or
# more; interpreter caches that settle after the warm-up stay far below this.
BLOCK_SLACK = 40
TRACED_SLACK = 16 * 1024
# The import system moves the traced total by a few tens of KiB from round
# to round (objects parked in the interpreter's free lists, more so with
# PYTHONMALLOC=malloc); one leaked object per load, 2000 loads, is more.
LOADING_TRACED_SLACK = 48 * 1024

# --- the generic call slot, reachable from C only ------------------------

_get_slot = ctypes.pythonapi.PyType_GetSlot
_get_slot.restype = ctypes.c_void_p
_get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
_PY_TP_CALL = 50  # Py_tp_call in typeslots.h
_tp_call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)(
    _get_slot(type(circle), _PY_TP_CALL)
)


def call_slot(function: Any, args: tuple[Any, ...], kwargs: dict[Any, Any]) -> Any:
    """Calls through the type's tp_call with a keyword dict, as C callers do."""
    return _tp_call(function, args, kwargs)


# --- the caller's objects, kept so that their counts can be checked -------


class Name(str):
    """A keyword that is a str subclass."""


class RaisingName(str):
    """A keyword whose comparison raises."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        raise LookupError("comparison refused")


class RaisingTruth:
    def __bool__(self) -> bool:
        raise ArithmeticError("no truth value")


class RaisingIteration:
    """`shape[:2]` result whose iteration fails after one item."""

    def __iter__(self) -> Iterator[int]:
        yield 4
        raise KeyError("iteration broke")


class Shaped:
    def __init__(self, shape: Any) -> None:
        self.shape = shape


class IteratedShapeImage:
    """An image whose `shape[:2]` is a range, so the shape step iterates."""

    shape = {slice(None, 2, None): range(6, 8)}

    def __setitem__(self, key: Any, value: Any) -> None:
        pass


IMAGE = cp.zeros((6, 8, 3), dtype=cp.float32)
IMAGE_U8 = cp.zeros((6, 8, 3), dtype=cp.uint8)
COMPLEX_IMAGE = cp.zeros((6, 8, 3), dtype=np.complex64)
COLOR = (0.5, 0.25, 1.0)
BAD_COLOR = (1.0, 2.0)  # cannot be broadcast over 3 channels
RUNTIME = {name: "".join([name[:1], name[1:]]) for name in (
    "image", "center_x", "center_y", "radius", "color", "top_left_x", "bottom_right_y",
    "ext", "param", "swap_rb", "bogus",
)}
CIRCLE_KW = {RUNTIME["image"]: IMAGE, RUNTIME["center_x"]: 3, RUNTIME["center_y"]: 2,
             RUNTIME["radius"]: 2, RUNTIME["color"]: COLOR}
SUBCLASS_KW = {Name("radius"): 2}
RAISING_KW = {RaisingName("radius"): 2}
NON_STR_KW = {1: 2}
EXT_PNG = "".join([".", "png"])
EXT_SUB = Name(".png")
RAISING_TRUTH = RaisingTruth()
TWO_TRUTHS = np.zeros(2)  # its truth value raises ValueError
NO_SHAPE = object()
UNSLICEABLE = Shaped(5)
SHORT = Shaped((6,))
LONG = Shaped({slice(None, 2, None): (6, 8, 3)})
ITERATED_IMAGE = IteratedShapeImage()
BROKEN_ITERATION = Shaped({slice(None, 2, None): RaisingIteration()})

CALLER_OBJECTS = [IMAGE, IMAGE_U8, COMPLEX_IMAGE, COLOR, BAD_COLOR, CIRCLE_KW, SUBCLASS_KW,
                  RAISING_KW, NON_STR_KW, EXT_PNG, EXT_SUB, RAISING_TRUTH, TWO_TRUTHS, NO_SHAPE,
                  UNSLICEABLE, SHORT, LONG, ITERATED_IMAGE, BROKEN_ITERATION, *RUNTIME.values(),
                  *SUBCLASS_KW, *RAISING_KW]

# --- module globals swapped in for some paths ---------------------------------


class Encoder:
    """`cv2.imencode` giving a chosen result."""

    def __init__(self, result: Any) -> None:
        self.result = result

    def __call__(self, ext: str, image: Any, options: Any) -> Any:
        return self.result


class NotBytes:
    def tobytes(self) -> str:
        return "text"


def encoder_cv2(result: Any) -> types.SimpleNamespace:
    return types.SimpleNamespace(
        IMWRITE_PNG_COMPRESSION=cv2.IMWRITE_PNG_COMPRESSION, imencode=Encoder(result)
    )


BUFFER = np.frombuffer(b"\x89PNG", dtype=np.uint8)
CV2_FAKES = {
    "false": encoder_cv2((False, BUFFER)),
    "one": encoder_cv2((True,)),
    "three": encoder_cv2([True, BUFFER, BUFFER]),
    "iterated": encoder_cv2(iter(())),  # an exhausted iterator: zero items
    "not iterable": encoder_cv2(7),
    "raising truth": encoder_cv2((RAISING_TRUTH, BUFFER)),
    "no tobytes": encoder_cv2((True, object())),
    "not bytes": encoder_cv2((True, NotBytes())),
    "none": encoder_cv2((True, types.SimpleNamespace(tobytes=lambda: None))),
    "no keys": types.SimpleNamespace(imencode=cv2.imencode),
}
CP_FAKES = {
    "no mgrid": types.SimpleNamespace(),
    "mgrid not subscriptable": types.SimpleNamespace(mgrid=5),
    "three grids": types.SimpleNamespace(mgrid={(slice(0, 6, None), slice(0, 8, None)): (1, 2, 3)}),
    "no asnumpy": types.SimpleNamespace(),
    "asnumpy int": types.SimpleNamespace(asnumpy=int),
}


@contextmanager
def global_bound(module: types.ModuleType, name: str, value: Any) -> Iterator[None]:
    saved = getattr(module, name)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, saved)


def with_global(module: types.ModuleType, name: str, value: Any, call: Callable[[], Any]) -> Callable[[], Any]:
    def run() -> Any:
        with global_bound(module, name, value):
            return call()

    return run


# --- the paths ------------------------------------------------------------------
# (label, call, expected exception or None for a success, line of the entry
# the extension adds, or None when it adds none)

fm = framepack_module
PATHS: list[tuple[str, Callable[[], Any], type[BaseException] | None, int | None]] = [
    # circle: successes
    ("circle", lambda: circle(IMAGE, 3, 2, 2), None, None),
    ("circle colour", lambda: circle(IMAGE, 3, 2, 2, COLOR), None, None),
    ("circle run-time keywords", lambda: circle(**CIRCLE_KW), None, None),
    ("circle str-subclass keyword", lambda: circle(IMAGE, 3, 2, **SUBCLASS_KW), None, None),
    ("circle call slot", lambda: call_slot(circle, (IMAGE, 3, 2), {"radius": 2}), None, None),
    ("circle iterated shape", lambda: circle(ITERATED_IMAGE, 3, 2, 2), None, None),
    # circle: binding
    ("circle no arguments", lambda: circle(), TypeError, 4),
    ("circle too many", lambda: circle(IMAGE, 1, 2, 3, COLOR, 6), TypeError, 4),
    ("circle too many with keyword", lambda: circle(IMAGE, 1, 2, 3, COLOR, 6, radius=1), TypeError, 4),
    ("circle missing after keywords", lambda: circle(IMAGE, 1, radius=2), TypeError, 4),
    ("circle multiple values", lambda: circle(IMAGE, 1, 2, 3, image=IMAGE), TypeError, 4),
    ("circle unexpected keyword", lambda: circle(IMAGE, 1, 2, 3, **{RUNTIME["bogus"]: 1}), TypeError, 4),
    ("circle raising keyword", lambda: circle(IMAGE, 1, 2, **RAISING_KW), LookupError, 4),
    ("circle non-str keyword", lambda: call_slot(circle, (IMAGE, 1, 2, 3), NON_STR_KW), TypeError, None),
    ("circle slot unexpected", lambda: call_slot(circle, (IMAGE,), {"bogus": 1}), TypeError, 4),
    # circle: body
    ("circle no shape", lambda: circle(NO_SHAPE, 1, 2, 3), AttributeError, 20),
    ("circle unsliceable", lambda: circle(UNSLICEABLE, 1, 2, 3), TypeError, 20),
    ("circle short shape", lambda: circle(SHORT, 1, 2, 3), ValueError, 20),
    ("circle long shape", lambda: circle(LONG, 1, 2, 3), ValueError, 20),
    ("circle broken iteration", lambda: circle(BROKEN_ITERATION, 1, 2, 3), KeyError, 20),
    ("circle no mgrid", with_global(shape, "cp", CP_FAKES["no mgrid"], lambda: circle(IMAGE, 1, 2, 3)),
     AttributeError, 21),
    ("circle mgrid not subscriptable",
     with_global(shape, "cp", CP_FAKES["mgrid not subscriptable"], lambda: circle(IMAGE, 1, 2, 3)),
     TypeError, 21),
    ("circle three grids", with_global(shape, "cp", CP_FAKES["three grids"], lambda: circle(IMAGE, 1, 2, 3)),
     ValueError, 21),
    ("circle bad centre", lambda: circle(IMAGE, "x", 2, 3), TypeError, 22),
    ("circle bad colour", lambda: circle(IMAGE, 3, 2, 2, BAD_COLOR), ValueError, 23),
    # rectangle
    ("rectangle", lambda: rectangle(IMAGE, 1, 1, 4, 3), None, None),
    ("rectangle keywords", lambda: rectangle(IMAGE, 1, 1, 4, **{RUNTIME["bottom_right_y"]: 3}), None, None),
    ("rectangle no arguments", lambda: rectangle(), TypeError, 27),
    ("rectangle unexpected keyword", lambda: rectangle(IMAGE, 1, 1, 4, 3, bogus=1), TypeError, 27),
    ("rectangle multiple values",
     lambda: rectangle(IMAGE, 1, **{RUNTIME["top_left_x"]: 2}), TypeError, 27),
    ("rectangle no shape", lambda: rectangle(NO_SHAPE, 1, 1, 4, 3), AttributeError, 45),
    ("rectangle no mgrid",
     with_global(shape, "cp", CP_FAKES["no mgrid"], lambda: rectangle(IMAGE, 1, 1, 4, 3)), AttributeError, 46),
    ("rectangle bad bound", lambda: rectangle(IMAGE, 1, 1, 4, "y"), TypeError, 47),
    ("rectangle bad colour", lambda: rectangle(IMAGE, 0, 0, 8, 6, BAD_COLOR), ValueError, 48),
    # framepack: successes
    ("framepack png", lambda: framepack(IMAGE), None, None),
    ("framepack png uint8", lambda: framepack(IMAGE_U8, EXT_PNG), None, None),
    ("framepack jpg", lambda: framepack(IMAGE, ".jpg", 90), None, None),
    ("framepack tiff", lambda: framepack(IMAGE_U8, "TIF"), None, None),
    ("framepack swap", lambda: framepack(IMAGE, ".png", 1, True), None, None),
    ("framepack keywords",
     lambda: framepack(**{RUNTIME["image"]: IMAGE, RUNTIME["ext"]: ".jpg", RUNTIME["param"]: 80,
                          RUNTIME["swap_rb"]: 1}), None, None),
    ("framepack tobytes None", with_global(fm, "cv2", CV2_FAKES["none"], lambda: framepack(IMAGE)), None, None),
    # framepack: binding and argument types
    ("framepack no arguments", lambda: framepack(), TypeError, 9),
    ("framepack five", lambda: framepack(IMAGE, ".png", 1, False, 5), TypeError, 9),
    ("framepack multiple values", lambda: framepack(IMAGE, image=IMAGE), TypeError, 9),
    ("framepack unexpected", lambda: framepack(IMAGE, format=".png"), TypeError, 9),
    ("framepack ext None", lambda: framepack(IMAGE, None), TypeError, None),
    ("framepack ext subclass", lambda: framepack(IMAGE, EXT_SUB), TypeError, None),
    ("framepack param bool", lambda: framepack(IMAGE, ".png", True), TypeError, None),
    ("framepack param float", lambda: framepack(IMAGE, ".png", 1.0), TypeError, None),
    # framepack: body
    ("framepack swap truth", lambda: framepack(IMAGE, swap_rb=TWO_TRUTHS), ValueError, 21),
    ("framepack swap fails", lambda: framepack(NO_SHAPE, swap_rb=True), AttributeError, 22),
    ("framepack no asnumpy", with_global(fm, "cp", CP_FAKES["no asnumpy"], lambda: framepack(IMAGE)),
     AttributeError, 23),
    ("framepack to_uint8 fails", lambda: framepack(COMPLEX_IMAGE, ".jpg"), TypeError, 30),
    ("framepack no dtype", with_global(fm, "cp", CP_FAKES["asnumpy int"], lambda: framepack(5)),
     AttributeError, 35),
    ("framepack to_uint16 fails", lambda: framepack(COMPLEX_IMAGE), TypeError, 36),
    ("framepack to_uint16 fails tiff", lambda: framepack(COMPLEX_IMAGE, ".tiff"), TypeError, 42),
    ("framepack no option key jpg", with_global(fm, "cv2", CV2_FAKES["no keys"], lambda: framepack(IMAGE, "jpg")),
     AttributeError, 31),
    ("framepack no option key png", with_global(fm, "cv2", CV2_FAKES["no keys"], lambda: framepack(IMAGE)),
     AttributeError, 37),
    ("framepack no option key tif", with_global(fm, "cv2", CV2_FAKES["no keys"], lambda: framepack(IMAGE, "tif")),
     AttributeError, 43),
    ("framepack unsupported", lambda: framepack(IMAGE, ".bmp"), ValueError, 45),
    ("framepack empty ext", lambda: framepack(IMAGE, ""), ValueError, 45),
    ("framepack encoder raises", lambda: framepack(IMAGE, "pngx"), cv2.error, 47),
    ("framepack one item", with_global(fm, "cv2", CV2_FAKES["one"], lambda: framepack(IMAGE)), ValueError, 47),
    ("framepack three items", with_global(fm, "cv2", CV2_FAKES["three"], lambda: framepack(IMAGE)), ValueError, 47),
    ("framepack empty iterator", with_global(fm, "cv2", CV2_FAKES["iterated"], lambda: framepack(IMAGE)),
     ValueError, 47),
    ("framepack not iterable", with_global(fm, "cv2", CV2_FAKES["not iterable"], lambda: framepack(IMAGE)),
     TypeError, 47),
    ("framepack success truth", with_global(fm, "cv2", CV2_FAKES["raising truth"], lambda: framepack(IMAGE)),
     ArithmeticError, 48),
    ("framepack encoder failed", with_global(fm, "cv2", CV2_FAKES["false"], lambda: framepack(IMAGE)),
     RuntimeError, 49),
    ("framepack no tobytes", with_global(fm, "cv2", CV2_FAKES["no tobytes"], lambda: framepack(IMAGE)),
     AttributeError, 50),
    ("framepack not bytes", with_global(fm, "cv2", CV2_FAKES["not bytes"], lambda: framepack(IMAGE)),
     TypeError, 50),
]

def entry_line(error: BaseException) -> int | None:
    """Line of the extension's traceback entry for this error, if any."""
    entries = native_entries(error)
    return entries[0][2] if entries else None


def run_path(call: Callable[[], Any], expected: type[BaseException] | None) -> None:
    if expected is None:
        call()
        return
    try:
        call()
    except expected:
        return
    raise AssertionError("the call did not fail")


def traceback_codes() -> list[Any]:
    """The cached code object of every failing line, one failure each."""
    codes = []
    for label, call, expected, line in PATHS:
        if expected is None or line is None:
            continue
        try:
            call()
        except expected as error:
            tb = error.__traceback__
            while tb is not None and not tb.tb_frame.f_code.co_filename.startswith("src/"):
                tb = tb.tb_next
            assert tb is not None, label
            codes.append(tb.tb_frame.f_code)
    return codes


def pooled_objects() -> list[Any]:
    """Constants, defaults, functions and namespaces reachable from Python."""
    objects: list[Any] = [circle, rectangle, framepack, type(circle), shape, framepack_module,
                          vars(shape), vars(framepack_module)]
    for function in (circle, rectangle, framepack):
        code = function.__code__
        objects += [function.__defaults__, code, code.co_varnames, *code.co_varnames,
                    function.__annotations__, function.__doc__, function.__name__]
        objects += list(function.__defaults__)
    objects += list(circle.__defaults__[0])  # the default colour's float
    objects += [vars(shape)[name] for name in ("cp",)]
    objects += [vars(framepack_module)[name]
                for name in ("cp", "cv2", "np", "rgb_to_bgr", "to_uint8", "to_uint16")]
    return objects


def growth(call: Callable[[], Any], expected: type[BaseException] | None, amount: Callable[[], int]) -> int:
    """How much `amount()` grows over ITERATIONS runs of one path."""
    gc.collect()
    settle_cupy_memory()
    before = amount()
    for _ in range(ITERATIONS):
        run_path(call, expected)
    gc.collect()
    settle_cupy_memory()
    return amount() - before


def refcounts(objects: list[Any]) -> list[int]:
    return [sys.getrefcount(o) for o in objects]


@pytest.fixture(scope="module")
def warmed_up() -> list[Any]:
    # Checks each path's outcome once, with the line of its entry, so that
    # the loops below repeat what they are meant to repeat.
    for label, call, expected, line in PATHS:
        if expected is None:
            call()
            continue
        with pytest.raises(expected) as caught:
            call()
        assert entry_line(caught.value) == line, label
    for _ in range(WARMUP):
        for _, call, expected, _ in PATHS:
            run_path(call, expected)
    return traceback_codes()


def test_paths_leave_blocks_memory_and_reference_counts_unchanged(warmed_up: list[Any]) -> None:
    watched = pooled_objects() + CALLER_OBJECTS + warmed_up
    gc.collect()  # the warm-up's reference cycles (tracebacks held by frames)
    counts_before = refcounts(watched)
    blocks_counted = sys.getallocatedblocks() != 0
    block_growth = {}
    traced_growth = {}
    for label, call, expected, _ in PATHS:
        # Two rounds each: a leak grows in both, while a cache that fills up
        # at some point (the interpreter's, NumPy's) grows in one at most.
        if blocks_counted:
            block_growth[label] = min(
                growth(call, expected, sys.getallocatedblocks) for _ in range(2)
            )
        tracemalloc.start()
        try:
            traced_growth[label] = min(
                growth(call, expected, lambda: tracemalloc.get_traced_memory()[0])
                for _ in range(2)
            )
        finally:
            tracemalloc.stop()
    counts_after = refcounts(watched)
    changed = [(repr(o)[:80], b, a) for o, b, a in zip(watched, counts_before, counts_after) if a != b]
    assert changed == []
    assert {k: v for k, v in block_growth.items() if v > BLOCK_SLACK} == {}
    assert {k: v for k, v in traced_growth.items() if v > TRACED_SLACK} == {}


# --- module loading, in a fresh interpreter ------------------------------------

LOADING_CODE = """
import gc, importlib, json, sys, tracemalloc, types

WARMUP, ITERATIONS = {warmup}, {iterations}
counted = sys.getallocatedblocks() != 0
results = {{}}

sys.path.insert(0, {tests!r})
from support import settle_cupy_memory

def growth(action, amount):
    gc.collect()
    settle_cupy_memory()
    before = amount()
    for _ in range(ITERATIONS):
        action()
    gc.collect()
    settle_cupy_memory()
    return amount() - before

def measure(label, action):
    # Traced from the start, so that objects which the warm-up replaces are
    # both allocated and freed under tracing; two rounds, the smaller growth
    # counts (a leak grows in both).
    tracemalloc.start()
    try:
        for _ in range(WARMUP):
            action()
        traced = lambda: tracemalloc.get_traced_memory()[0]
        results[label] = {{
            "blocks": min(growth(action, sys.getallocatedblocks) for _ in range(2)) if counted else 0,
            "traced": min(growth(action, traced) for _ in range(2)),
        }}
    finally:
        tracemalloc.stop()

def failing_import(name, expected, blocked=(), replaced=None):
    def attempt():
        saved = {{b: sys.modules.get(b) for b in blocked}}
        for b in blocked:
            sys.modules[b] = None
        if replaced:
            saved.update({{k: sys.modules.get(k) for k in replaced}})
            sys.modules.update(replaced)
        try:
            importlib.import_module(name)
        except expected:
            pass
        else:
            raise AssertionError(name + " loaded")
        finally:
            for b, module in saved.items():
                if module is None:
                    sys.modules.pop(b, None)
                else:
                    sys.modules[b] = module
        assert name not in sys.modules
    return attempt

import cupy, cv2, numpy, tessaro.color.bgr, tessaro.utils.dtypes
RUNTIME = "_tessaro_frame_abi1"
foreign = types.ModuleType(RUNTIME)
foreign.function_or_method = 42
no_uint16 = types.ModuleType("tessaro.utils.dtypes")
no_uint16.to_uint8 = tessaro.utils.dtypes.to_uint8

# Failed loads before any module of ours has loaded.
measure("shape: foreign shared type", failing_import("tessaro.draw.shape", TypeError,
        replaced={{RUNTIME: foreign}}))
measure("shape: no cupy", failing_import("tessaro.draw.shape", ImportError, blocked=["cupy"]))
measure("framepack: no cupy", failing_import("tessaro.io.framepack", ImportError, blocked=["cupy"]))
measure("framepack: no cv2", failing_import("tessaro.io.framepack", ImportError, blocked=["cv2"]))
measure("framepack: no numpy", failing_import("tessaro.io.framepack", ImportError, blocked=["numpy"]))
measure("framepack: no bgr", failing_import("tessaro.io.framepack", ImportError,
        blocked=["tessaro.color.bgr"]))
measure("framepack: no dtypes", failing_import("tessaro.io.framepack", ImportError,
        blocked=["tessaro.utils.dtypes"]))
measure("framepack: name missing", failing_import("tessaro.io.framepack", ImportError,
        replaced={{"tessaro.utils.dtypes": no_uint16}}))
sys.modules.pop(RUNTIME, None)

shape = importlib.import_module("tessaro.draw.shape")
# A failed load of the second module, with the shared type registered.
measure("framepack: no cv2, after shape", failing_import("tessaro.io.framepack", ImportError,
        blocked=["cv2"]))
framepack = importlib.import_module("tessaro.io.framepack")

watched = [shape, framepack, vars(shape), vars(framepack), shape.circle, shape.rectangle,
           framepack.framepack, type(shape.circle), sys.modules[RUNTIME]]
for f in (shape.circle, shape.rectangle, framepack.framepack):
    watched += [f.__defaults__, f.__code__, *f.__defaults__]
before = [sys.getrefcount(o) for o in watched]

def reimport(name):
    def action():
        module = sys.modules.pop(name)
        again = importlib.import_module(name)
        assert again is module
    return action

def reload(module):
    def action():
        assert importlib.reload(module) is module
    return action

def missing_global(module, name, call, expected):
    def action():
        saved = vars(module).pop(name)
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError("no NameError")
        finally:
            setattr(module, name, saved)
    return action

measure("shape: re-import", reimport("tessaro.draw.shape"))
measure("framepack: re-import", reimport("tessaro.io.framepack"))
measure("shape: reload", reload(shape))
measure("framepack: reload", reload(framepack))
image = cupy.zeros((4, 4, 3), dtype=cupy.float32)
measure("circle: no cp", missing_global(shape, "cp", lambda: shape.circle(image, 1, 1, 1), NameError))
measure("framepack: no cv2 global", missing_global(framepack, "cv2",
        lambda: framepack.framepack(image), NameError))
measure("framepack: no to_uint16 global", missing_global(framepack, "to_uint16",
        lambda: framepack.framepack(image), NameError))
after = [sys.getrefcount(o) for o in watched]
changed = [[repr(o)[:80], b, a] for o, b, a in zip(watched, before, after) if a != b]
assert framepack.framepack(image)[:4] == b"\\x89PNG"
print(json.dumps({{"results": results, "changed": changed, "counted": counted}}))
"""


# Runs first in the fresh interpreter, so that it sees the same `cupy` as
# this process (as the `run_python` fixture does).
PRELUDE = "import tessaro.testing\ntessaro.testing.use_cupy_or_standin()\n"


@pytest.fixture(scope="module")
def loading() -> dict[str, Any]:
    code = PRELUDE + LOADING_CODE.format(warmup=WARMUP // 4, iterations=ITERATIONS,
                                         tests=str(Path(__file__).parent))
    result = subprocess.run(
        [sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=600
    )
    assert result.returncode == 0, result.stderr
    facts: dict[str, Any] = json.loads(result.stdout.strip().splitlines()[-1])
    return facts


def grown(facts: dict[str, Any], labels: list[str]) -> dict[str, Any]:
    assert set(labels) <= set(facts["results"])
    return {
        label: facts["results"][label]
        for label in labels
        if facts["results"][label]["blocks"] > BLOCK_SLACK
        or facts["results"][label]["traced"] > LOADING_TRACED_SLACK
    }


def test_failed_loads_leave_nothing_behind(loading: dict[str, Any]) -> None:
    labels = [label for label in loading["results"] if ":" in label and not label.endswith(
        ("re-import", "reload", "global", "no cp"))]
    assert len(labels) == 9
    assert grown(loading, labels) == {}


def test_missing_globals_leave_nothing_behind(loading: dict[str, Any]) -> None:
    labels = ["circle: no cp", "framepack: no cv2 global", "framepack: no to_uint16 global"]
    assert grown(loading, labels) == {}


def test_reload_leaves_nothing_behind(loading: dict[str, Any]) -> None:
    assert grown(loading, ["shape: reload", "framepack: reload"]) == {}
    # Re-imports, reloads and the calls above leave every count as it was.
    assert loading["changed"] == []


def test_reimport_leaves_nothing_behind(loading: dict[str, Any]) -> None:
    # Each re-import after removal from sys.modules gives back the same
    # module object; the import system clears that module's state pointer
    # and allocates a new state block before the execute step runs, so the
    # old block is lost unless the execute step releases it.
    assert grown(loading, ["shape: re-import", "framepack: re-import"]) == {}
