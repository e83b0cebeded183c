"""Memory and references under repetition.

Every success and failure path of the published functions (each entry of the
registry, `support.NATIVES`, with its sample call by position and by
keyword; binding errors, argument type errors, body failures at each line,
successes), and of module loading, runs many times. Allocated blocks and
traced memory must not grow with the number of runs (growth per run, from
stretches of N and 4N runs, below half a block and half of the smallest
object), and the reference counts of the modules' constants, defaults,
function objects, namespaces and cached traceback code objects, and of the
caller's own arguments, are exactly what they were.

Under the sanitizer build Python allocates with malloc
(PYTHONMALLOC=malloc), so `sys.getallocatedblocks()` is always 0 there; that
part is skipped and the traced memory and reference counts are still
checked.
"""

from __future__ import annotations

import functools
import gc
import os
import subprocess
import sys
import threading
import tracemalloc
from collections.abc import Callable
from typing import Any

import cupy as cp
import pytest

import tessaro.io.framepack as framepack_module
from support import (
    LEAK_BLOCKS_PER_ROUND,
    LEAK_BYTES_PER_ROUND,
    NATIVE_MODULES,
    NATIVES,
    PRELUDE,
    Buffer,
    FakeCv2,
    StrSubclass,
    call_slot,
    failures,
    growth_per_round,
    is_native,
    last_json,
    native_line,
    public_functions,
    with_globals,
)
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

WARMUP = 200
# Runs in the short stretch of each measurement; the long one has four times
# as many.
ROUNDS = 1000
LOADING_ROUNDS = 2000

# --- the caller's objects, kept so that their counts can be checked -------


class IteratedShapeImage:
    """An image whose `shape[:2]` is a range, so the shape step iterates."""

    shape = {slice(None, 2, None): range(6, 8)}

    def __setitem__(self, key: Any, value: Any) -> None:
        pass


IMAGE = cp.zeros((6, 8, 3), dtype=cp.float32)
IMAGE_U8 = cp.zeros((6, 8, 3), dtype=cp.uint8)
COLOR = (0.5, 0.25, 1.0)
RUNTIME = {
    name: "".join([name[:1], name[1:]])
    for name in (
        "image",
        "center_x",
        "center_y",
        "radius",
        "color",
        "bottom_right_y",
        "ext",
        "param",
        "swap_rb",
    )
}
CIRCLE_KW = {
    RUNTIME["image"]: IMAGE,
    RUNTIME["center_x"]: 3,
    RUNTIME["center_y"]: 2,
    RUNTIME["radius"]: 2,
    RUNTIME["color"]: COLOR,
}
SUBCLASS_KW = {StrSubclass("radius"): 2}
EXT_PNG = "".join([".", "png"])
ITERATED_IMAGE = IteratedShapeImage()
# Each function's sample call with every argument by a keyword built at run time.
SAMPLE_KW = {
    name: {
        "".join([p[:1], p[1:]]): value
        for p, value in zip(native.signature.names, (IMAGE, *native.sample))
    }
    for name, native in NATIVES.items()
}
TOBYTES_NONE_CV2 = FakeCv2((True, Buffer(None)))

# Every argument, keyword and rebound global of the failing calls too.
FAILURE_OBJECTS = [
    value
    for f in failures()
    for value in (*f.args, *f.kwargs, *f.kwargs.values(), *f.globals.values())
]
SAMPLE_OBJECTS = [
    value
    for name, native in NATIVES.items()
    for value in (*native.sample, SAMPLE_KW[name], *SAMPLE_KW[name])
]
CALLER_OBJECTS = [
    IMAGE,
    IMAGE_U8,
    COLOR,
    CIRCLE_KW,
    SUBCLASS_KW,
    EXT_PNG,
    ITERATED_IMAGE,
    TOBYTES_NONE_CV2,
    *RUNTIME.values(),
    *SUBCLASS_KW,
    *SAMPLE_OBJECTS,
    *FAILURE_OBJECTS,
]

# --- the paths ------------------------------------------------------------------
# (label, call, expected exception or None for a success, line of the entry
# the extension adds, or None when it adds none): every function's sample
# call, by position and by keyword, the other successes here, then every
# failing call of the shared catalogue.

fm = framepack_module
PATHS: list[tuple[str, Callable[[], Any], type[BaseException] | None, int | None]] = [
    *[
        (name, functools.partial(native.function, IMAGE, *native.sample), None, None)
        for name, native in NATIVES.items()
    ],
    *[
        (
            f"{name} sample keywords",
            functools.partial(native.function, **SAMPLE_KW[name]),
            None,
            None,
        )
        for name, native in NATIVES.items()
    ],
    # circle
    ("circle colour", lambda: circle(IMAGE, 3, 2, 2, COLOR), None, None),
    ("circle run-time keywords", lambda: circle(**CIRCLE_KW), None, None),
    ("circle str-subclass keyword", lambda: circle(IMAGE, 3, 2, **SUBCLASS_KW), None, None),
    ("circle call slot", lambda: call_slot(circle, (IMAGE, 3, 2), {"radius": 2}), None, None),
    ("circle iterated shape", lambda: circle(ITERATED_IMAGE, 3, 2, 2), None, None),
    # rectangle
    (
        "rectangle keywords",
        lambda: rectangle(IMAGE, 1, 1, 4, **{RUNTIME["bottom_right_y"]: 3}),
        None,
        None,
    ),
    # framepack
    ("framepack png", lambda: framepack(IMAGE), None, None),
    ("framepack png uint8", lambda: framepack(IMAGE_U8, EXT_PNG), None, None),
    ("framepack jpg", lambda: framepack(IMAGE, ".jpg", 90), None, None),
    ("framepack tiff", lambda: framepack(IMAGE_U8, "TIF"), None, None),
    ("framepack swap", lambda: framepack(IMAGE, ".png", 1, True), None, None),
    (
        "framepack keywords",
        lambda: framepack(
            **{
                RUNTIME["image"]: IMAGE,
                RUNTIME["ext"]: ".jpg",
                RUNTIME["param"]: 80,
                RUNTIME["swap_rb"]: 1,
            }
        ),
        None,
        None,
    ),
    (
        "framepack tobytes None",
        with_globals(fm, {"cv2": TOBYTES_NONE_CV2}, lambda: framepack(IMAGE)),
        None,
        None,
    ),
]
PATHS += [(f.id, f.run, f.error, f.line) for f in failures()]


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
            while tb is not None and not is_native(tb):
                tb = tb.tb_next
            assert tb is not None, label
            codes.append(tb.tb_frame.f_code)
    return codes


def pooled_objects() -> list[Any]:
    """Constants, defaults, functions and namespaces reachable from Python."""
    modules = [entry.module for entry in NATIVE_MODULES.values()]
    objects: list[Any] = [*public_functions(), type(circle), *modules, *map(vars, modules)]
    for function in public_functions():
        code = function.__code__
        objects += [
            function.__defaults__,
            code,
            code.co_varnames,
            *code.co_varnames,
            function.__annotations__,
            function.__doc__,
            function.__name__,
        ]
        objects += list(function.__defaults__)
    objects += list(circle.__defaults__[0])  # the default colour's float
    objects += [
        vars(entry.module)[name] for entry in NATIVE_MODULES.values() for name in entry.imports
    ]
    return objects


def traced_memory() -> int:
    return tracemalloc.get_traced_memory()[0]


def leaks(rates: dict[str, float]) -> bool:
    return (
        rates.get("blocks", 0.0) >= LEAK_BLOCKS_PER_ROUND or rates["traced"] >= LEAK_BYTES_PER_ROUND
    )


def refcounts(objects: list[Any]) -> list[int]:
    return [sys.getrefcount(o) for o in objects]


@pytest.fixture(scope="module")
def cached_codes() -> list[Any]:
    """The cached traceback code objects, whose counts are watched too."""
    return traceback_codes()


def assert_no_other_threads() -> None:
    # A thread left running by another test would allocate during the
    # stretches, in proportion to their length, and read as a leak.
    others = [t for t in threading.enumerate() if t is not threading.current_thread()]
    assert others == []


@pytest.mark.parametrize(
    ("call", "expected", "line"),
    [pytest.param(call, expected, line, id=label) for label, call, expected, line in PATHS],
)
def test_path_leaves_blocks_memory_and_reference_counts_unchanged(
    cached_codes: list[Any],
    call: Callable[[], Any],
    expected: type[BaseException] | None,
    line: int | None,
) -> None:
    # The path's outcome and the line of its entry, once, so that the loop
    # below repeats what it is meant to repeat; then a warm-up, so that the
    # caches it fills once are full before anything is measured.
    if expected is None:
        call()
    else:
        with pytest.raises(expected) as caught:
            call()
        assert native_line(caught.value) == line
    for _ in range(WARMUP):
        run_path(call, expected)
    assert_no_other_threads()
    watched = pooled_objects() + CALLER_OBJECTS + cached_codes
    gc.collect()  # the warm-up's reference cycles (tracebacks held by frames)
    counts_before = refcounts(watched)
    amounts: dict[str, Callable[[], int]] = {"traced": traced_memory}
    if sys.getallocatedblocks() != 0:
        amounts["blocks"] = sys.getallocatedblocks
    tracemalloc.start()
    try:
        rates = growth_per_round(lambda: run_path(call, expected), amounts, ROUNDS)
    finally:
        tracemalloc.stop()
    counts_after = refcounts(watched)
    changed = [
        (repr(o)[:80], b, a) for o, b, a in zip(watched, counts_before, counts_after) if a != b
    ]
    assert changed == []
    assert not leaks(rates), rates


# --- module loading, in a fresh interpreter ------------------------------------
# Each label is measured in an interpreter of its own, which first brings the
# modules into the state the label needs: nothing of ours loaded, only
# `tessaro.draw.shape` loaded, or both.

FAILED_LOADS = [
    "shape: foreign shared type",
    "shape: no cupy",
    "framepack: no cupy",
    "framepack: no cv2",
    "framepack: no numpy",
    "framepack: no bgr",
    "framepack: no dtypes",
    "framepack: name missing",
    "framepack: no cv2, after shape",
]
MISSING_GLOBALS = ["circle: no cp", "framepack: no cv2 global", "framepack: no to_uint16 global"]
RELOADS = ["shape: reload", "framepack: reload"]
REIMPORTS = ["shape: re-import", "framepack: re-import"]

LOADING_CODE = """
import gc, importlib, json, sys, tracemalloc, types
sys.path.insert(0, {tests_dir!r})
from support import NATIVES, SHARED_RUNTIME as RUNTIME, growth_per_round

LABEL, WARMUP, ROUNDS = {label!r}, {warmup}, {rounds}
amounts = {{"traced": lambda: tracemalloc.get_traced_memory()[0]}}
if sys.getallocatedblocks() != 0:
    amounts["blocks"] = sys.getallocatedblocks

def measure(action):
    # Traced from the start, so that objects which the warm-up replaces are
    # both allocated and freed under tracing.
    tracemalloc.start()
    try:
        for _ in range(WARMUP):
            action()
        return growth_per_round(action, amounts, ROUNDS)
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

import cupy, cv2, numpy, tessaro.color.bgr, tessaro.utils.dtypes
foreign = types.ModuleType(RUNTIME)
foreign.function_or_method = 42
no_uint16 = types.ModuleType("tessaro.utils.dtypes")
no_uint16.to_uint8 = tessaro.utils.dtypes.to_uint8

# Failed loads before any module of ours has loaded.
first_loads = {{
    "shape: foreign shared type": failing_import("tessaro.draw.shape", TypeError,
                                                 replaced={{RUNTIME: foreign}}),
    "shape: no cupy": failing_import("tessaro.draw.shape", ImportError, blocked=["cupy"]),
    "framepack: no cupy": failing_import("tessaro.io.framepack", ImportError, blocked=["cupy"]),
    "framepack: no cv2": failing_import("tessaro.io.framepack", ImportError, blocked=["cv2"]),
    "framepack: no numpy": failing_import("tessaro.io.framepack", ImportError, blocked=["numpy"]),
    "framepack: no bgr": failing_import("tessaro.io.framepack", ImportError,
                                        blocked=["tessaro.color.bgr"]),
    "framepack: no dtypes": failing_import("tessaro.io.framepack", ImportError,
                                           blocked=["tessaro.utils.dtypes"]),
    "framepack: name missing": failing_import("tessaro.io.framepack", ImportError,
                                              replaced={{"tessaro.utils.dtypes": no_uint16}}),
}}
changed = []
if LABEL in first_loads:
    result = measure(first_loads[LABEL])
    sys.modules.pop(RUNTIME, None)

shape = importlib.import_module("tessaro.draw.shape")
if LABEL == "framepack: no cv2, after shape":
    # A failed load of the second module, with the shared type registered.
    result = measure(failing_import("tessaro.io.framepack", ImportError, blocked=["cv2"]))
framepack = importlib.import_module("tessaro.io.framepack")
image = cupy.zeros((4, 4, 3), dtype=cupy.float32)

loaded = {{
    "shape: re-import": lambda: reimport("tessaro.draw.shape"),
    "framepack: re-import": lambda: reimport("tessaro.io.framepack"),
    "shape: reload": lambda: reload(shape),
    "framepack: reload": lambda: reload(framepack),
    "circle: no cp": lambda: missing_global(shape, "cp", lambda: shape.circle(image, 1, 1, 1),
                                            NameError),
    "framepack: no cv2 global": lambda: missing_global(framepack, "cv2",
                                                       lambda: framepack.framepack(image),
                                                       NameError),
    "framepack: no to_uint16 global": lambda: missing_global(framepack, "to_uint16",
                                                             lambda: framepack.framepack(image),
                                                             NameError),
}}
if LABEL in loaded:
    functions = [native.function for native in NATIVES.values()]
    watched = [shape, framepack, vars(shape), vars(framepack), *functions, type(shape.circle),
               sys.modules[RUNTIME]]
    for f in functions:
        watched += [f.__defaults__, f.__code__, *f.__defaults__]
    action = loaded[LABEL]()
    before = [sys.getrefcount(o) for o in watched]
    result = measure(action)
    after = [sys.getrefcount(o) for o in watched]
    changed = [[repr(o)[:80], b, a] for o, b, a in zip(watched, before, after) if a != b]
# Whatever was measured, both modules load and work afterwards.
assert framepack.framepack(image)[:4] == b"\\x89PNG"
print(json.dumps({{"result": result, "changed": changed}}))
"""


def measure_loading(label: str) -> dict[str, Any]:
    """Growth per round of one loading label, and the counts it changed."""
    code = PRELUDE + LOADING_CODE.format(
        label=label, warmup=WARMUP // 4, rounds=LOADING_ROUNDS, tests_dir=os.path.dirname(__file__)
    )
    result = subprocess.run(
        [sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=600
    )
    facts: dict[str, Any] = last_json(result)
    return facts


def assert_leaves_nothing_behind(label: str) -> None:
    # Failed loads change no count by construction: nothing is watched before
    # both modules have loaded.
    facts = measure_loading(label)
    assert not leaks(facts["result"]), facts["result"]
    assert facts["changed"] == []


@pytest.mark.parametrize("label", FAILED_LOADS)
def test_failed_loads_leave_nothing_behind(label: str) -> None:
    assert_leaves_nothing_behind(label)


# Re-imports, reloads and calls that find a global missing leave every count
# as it was, too.
@pytest.mark.parametrize("label", MISSING_GLOBALS)
def test_missing_globals_leave_nothing_behind(label: str) -> None:
    assert_leaves_nothing_behind(label)


@pytest.mark.parametrize("label", RELOADS)
def test_reload_leaves_nothing_behind(label: str) -> None:
    assert_leaves_nothing_behind(label)


@pytest.mark.parametrize("label", REIMPORTS)
def test_reimport_leaves_nothing_behind(label: str) -> None:
    # Each re-import after removal from sys.modules gives back the same
    # module object; the import system clears that module's state pointer
    # and allocates a new state block before the execute step runs, so the
    # old block is lost unless the execute step releases it.
    assert_leaves_nothing_behind(label)
