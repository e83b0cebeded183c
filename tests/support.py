"""Helpers shared by the test modules.

What is here: the registry of the public native functions (`NATIVES`: each
one's signature, the rest of what it reports about itself, a sample call
and the probe that shows what its body received; `NATIVE_MODULES`), from
which every per-function list of the suite is made; the source paths and
traceback names of the extension modules' entries, and the walkers that
read those entries off an exception;
calls through the type's generic call slot; rebinding of module globals;
the stand-ins the tests hand the functions (a recording image, recording
operands for the mask order, a fake `cv2`, objects whose truth value,
comparison or iteration raises, subclasses of the built-in types); the
reference masks of the two shapes; the leak measurement; and the catalogue
of failing calls with the exception and the line each one reports, which
the traceback, leak and concurrency tests all run.

Nothing here imports the extension modules or CuPy when this file is
imported: a fresh interpreter that imports it (the loading measurements do)
loads them only when it means to.
"""

from __future__ import annotations

import ast
import ctypes
import functools
import importlib.util
import inspect
import json
import os
import subprocess
import types
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

# ---------------------------------------------------------------------------
# Where the extension modules' traceback entries point

# The file name of every traceback entry the extension modules add.
NATIVE_SOURCE_PREFIX = "src/tessaro_source/"
SHAPE_PATH = NATIVE_SOURCE_PREFIX + "draw/shape"
FRAMEPACK_PATH = NATIVE_SOURCE_PREFIX + "io/framepack"

# The traceback name of each public function (its code object's name).
CIRCLE = "tessaro.draw.shape.circle"
RECTANGLE = "tessaro.draw.shape.rectangle"
FRAMEPACK = "tessaro.io.framepack.framepack"


def source_tree() -> Path | None:
    """tessaro's source tree: $TESSARO_SOURCE_DIR, or else the folder above
    tests/, when it holds tessaro's pyproject.toml; None when the suite runs
    without one (against an installed wheel, from another folder)."""
    given = os.environ.get("TESSARO_SOURCE_DIR")
    folder = Path(given) if given else Path(__file__).resolve().parents[1]
    pyproject = folder / "pyproject.toml"
    if pyproject.is_file() and 'name = "tessaro"' in pyproject.read_text():
        return folder
    return None


# ---------------------------------------------------------------------------
# The signatures of the public functions, pinned once
#
# Each function's parameters as its module declares them (name, default,
# annotation, the exact type that its argument must be of), its other
# locals and its `def` line. Every test that depends on a function's
# parameters reads them from here: the introspection tests, the
# positional-count messages, the reference `def`s of the binding
# properties, the failure catalogue's calls with too many arguments. A
# change of a signature is one edit here, and the tests of the new behaviour.

REQUIRED = inspect.Parameter.empty
DEFAULT_COLOR = (1.0, 1.0, 1.0)


@dataclass(frozen=True)
class Param:
    name: str
    default: Any = REQUIRED
    annotation: str | None = None
    exact_type: type | None = None  # the type test of the argument


@dataclass(frozen=True)
class Signature:
    module: str
    name: str
    path: str
    def_line: int
    parameters: tuple[Param, ...]
    locals: tuple[str, ...]  # the body's other locals, after the parameters
    returns: str  # the return annotation

    @property
    def traceback_name(self) -> str:
        return f"{self.module}.{self.name}"

    @property
    def names(self) -> list[str]:
        return [p.name for p in self.parameters]

    @property
    def total(self) -> int:
        return len(self.parameters)

    @property
    def required(self) -> int:
        return sum(p.default is REQUIRED for p in self.parameters)

    @property
    def defaults(self) -> tuple[Any, ...]:
        return tuple(p.default for p in self.parameters if p.default is not REQUIRED)

    @property
    def varnames(self) -> tuple[str, ...]:
        return (*self.names, *self.locals)

    @property
    def annotations(self) -> list[tuple[str, str]]:
        """`__annotations__`, in order."""
        return [(p.name, p.annotation) for p in self.parameters if p.annotation is not None] + [
            ("return", self.returns)
        ]

    @property
    def type_tests(self) -> list[tuple[str, type]]:
        return [(p.name, p.exact_type) for p in self.parameters if p.exact_type is not None]

    def text(self) -> str:
        """What `str(inspect.signature(f))` shows."""
        return str(
            inspect.Signature(
                [
                    inspect.Parameter(
                        p.name,
                        inspect.Parameter.POSITIONAL_OR_KEYWORD,
                        default=p.default,
                        annotation=inspect.Parameter.empty
                        if p.annotation is None
                        else p.annotation,
                    )
                    for p in self.parameters
                ],
                return_annotation=self.returns,
            )
        )

    def reference(self, defaults: tuple[Any, ...] | None = None) -> Callable[..., dict[str, Any]]:
        """A plain Python `def` of the same parameters, returning what it
        bound; its defaults are `defaults` (the function's own, say) or the
        table's."""
        values = iter(self.defaults if defaults is None else defaults)
        defaults_by_name = {
            p.name: next(values) for p in self.parameters if p.default is not REQUIRED
        }
        params = ", ".join(
            p.name if p.default is REQUIRED else f"{p.name}=_defaults[{p.name!r}]"
            for p in self.parameters
        )
        bound = ", ".join(f"{name}={name}" for name in self.names)
        namespace: dict[str, Any] = {"_defaults": defaults_by_name}
        exec(f"def {self.name}({params}):\n    return dict({bound})\n", namespace)
        return namespace[self.name]

    def count_message(self, given: int) -> str:
        """The positional-count error of a call with `given` as the count given."""
        too_many = given > self.total
        expected = self.total if too_many else self.required
        return (
            f"{self.name}() takes {'at most' if too_many else 'at least'} {expected} "
            f"positional argument{'' if expected == 1 else 's'} ({given} given)"
        )

    def binding_message(self, nargs: int, keywords: list[str]) -> str:
        """The binding error of a call with `nargs` positional arguments and
        these keywords, which the binding rules give (the call must fail)."""
        if not keywords or nargs > self.total:
            return self.count_message(nargs)
        bound = set(self.names[:nargs])
        for keyword in keywords:
            if keyword not in self.names:
                return f"{self.name}() got an unexpected keyword argument '{keyword}'"
            if keyword in bound:
                return f"{self.name}() got multiple values for keyword argument '{keyword}'"
            bound.add(keyword)
        return self.count_message(
            next(i for i in range(nargs, self.required) if self.names[i] not in bound)
        )


SIGNATURES = {
    "framepack": Signature(
        module="tessaro.io.framepack",
        name="framepack",
        path=FRAMEPACK_PATH,
        def_line=9,
        parameters=(
            Param("image", annotation="cp.ndarray"),
            Param("ext", ".png", annotation="str", exact_type=str),
            Param("param", -1, annotation="int", exact_type=int),
            Param("swap_rb", False, annotation="bool"),
        ),
        locals=("options", "success", "encoded_image"),
        returns="bytes",
    ),
    "circle": Signature(
        module="tessaro.draw.shape",
        name="circle",
        path=SHAPE_PATH,
        def_line=4,
        parameters=(
            Param("image", annotation="cp.ndarray"),
            Param("center_x"),
            Param("center_y"),
            Param("radius"),
            Param("color", DEFAULT_COLOR),
        ),
        locals=("h", "w", "y_coords", "x_coords", "circle_mask"),
        returns="cp.ndarray",
    ),
    "rectangle": Signature(
        module="tessaro.draw.shape",
        name="rectangle",
        path=SHAPE_PATH,
        def_line=27,
        parameters=(
            Param("image", annotation="cp.ndarray"),
            Param("top_left_x"),
            Param("top_left_y"),
            Param("bottom_right_x"),
            Param("bottom_right_y"),
            Param("color", DEFAULT_COLOR),
        ),
        locals=("h", "w", "y_coords", "x_coords", "rect_mask"),
        returns="cp.ndarray",
    ),
}

# The texts of framepack's own two errors: "Unsupported image format: " and
# the extension; "Failed to encode image to ", the extension and " format".
UNSUPPORTED_FORMAT = "Unsupported image format: "
ENCODE_FAILED = ("Failed to encode image to ", " format")

# Extensions of each storage width of str, and mixtures of them: the
# messages are joined from the caller's text as it is.
WIDE_TEXTS = [
    "",
    "bmp",
    "caf\u00e9",
    "\u4e2d\u6587",
    "\U0001f600",
    "bmp\u00e9\u4e2d\U0001f600",
    "\U0001f600\u00e9",
]

# The source path and the `def` line of each public function.
DEF_LINES = {name: (s.path, s.def_line) for name, s in SIGNATURES.items()}
TRACEBACK_NAMES = {name: s.traceback_name for name, s in SIGNATURES.items()}

# The module that both extension modules share their function type through.
SHARED_RUNTIME = "_tessaro_frame_abi1"


def documented(module_name: str, function_name: str) -> str:
    """The docstring of a public function as its stub beside the installed
    extension module writes it: the one copy of the texts outside the C++
    sources, which the module's `__doc__` must match exactly."""
    spec = importlib.util.find_spec(module_name)
    assert spec is not None and spec.origin is not None, module_name
    stub = Path(spec.origin).with_name(module_name.rpartition(".")[2] + ".pyi")
    for node in ast.parse(stub.read_text(), filename=str(stub)).body:
        if isinstance(node, ast.FunctionDef) and node.name == function_name:
            doc = ast.get_docstring(node, clean=False)
            assert doc is not None, (module_name, function_name)
            return doc
    raise LookupError(f"{module_name}.{function_name} is not in {stub}")


# Run first in every fresh interpreter a test starts, so that it sees the
# same `cupy` as the test process.
PRELUDE = "import tessaro.testing\ntessaro.testing.use_cupy_or_standin()\n"


def tracebacks(error: BaseException) -> list[types.TracebackType]:
    """The traceback objects of `error`, oldest call first."""
    found = []
    tb = error.__traceback__
    while tb is not None:
        found.append(tb)
        tb = tb.tb_next
    return found


def is_native(tb: types.TracebackType) -> bool:
    """Whether a traceback entry is one the extension modules added."""
    return tb.tb_frame.f_code.co_filename.startswith(NATIVE_SOURCE_PREFIX)


def native_entries(error: BaseException) -> list[tuple[str, str, int]]:
    """(function, file, line) of each traceback entry the extension modules added."""
    return [
        (tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno)
        for tb in tracebacks(error)
        if is_native(tb)
    ]


def entry_lines(error: BaseException) -> list[tuple[str, int]]:
    """(function, line) of each traceback entry the extension modules added."""
    return [(name, line) for name, _, line in native_entries(error)]


def own_entries(error: BaseException, path: str) -> list[types.TracebackType]:
    """The entries of `error` whose code names the source path `path`."""
    return [tb for tb in tracebacks(error) if tb.tb_frame.f_code.co_filename == path]


def the_entry(error: BaseException, path: str) -> types.TracebackType:
    """The one entry of `error` for the source path `path`."""
    entries = own_entries(error, path)
    assert len(entries) == 1, [(tb.tb_frame.f_code.co_name, tb.tb_lineno) for tb in entries]
    return entries[0]


def entry_line(error: BaseException, path: str | None = None) -> int:
    """The line of the one entry the extension modules added (for `path`, if given)."""
    entries = [
        tb
        for tb in tracebacks(error)
        if is_native(tb) and (path is None or tb.tb_frame.f_code.co_filename == path)
    ]
    assert len(entries) == 1, [(tb.tb_frame.f_code.co_name, tb.tb_lineno) for tb in entries]
    return entries[0].tb_lineno


def native_line(error: BaseException) -> int | None:
    """The line of the extension modules' entry, or None when they added none."""
    lines = [line for _, _, line in native_entries(error)]
    assert len(lines) <= 1, lines
    return lines[0] if lines else None


# The modules whose traceback entries count as CuPy's own: real CuPy's
# compiled modules, and the stand-in's Python code when it is `cupy`.
def cupy_module_names() -> tuple[str, ...]:
    import cupy

    return tuple({cupy.__name__, "cupy", "cupyx", "cupy_backends"})


def is_cupy_entry(tb: types.TracebackType) -> bool:
    """Whether a traceback entry belongs to the CuPy in use."""
    name = tb.tb_frame.f_globals.get("__name__", "")
    return any(name == m or name.startswith(m + ".") for m in cupy_module_names())


def last_json(proc: subprocess.CompletedProcess[str]) -> Any:
    """The JSON document on the last line of a fresh interpreter's output."""
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Calls and module globals


@functools.cache
def _type_call_slot() -> Callable[..., Any]:
    # The function type's own call operation (Py_tp_call is slot 50).
    # Ordinary Python calls go through vectorcall, even with a keyword dict,
    # so the slot is fetched from the type and called directly. The keyword
    # dict is passed as an address, so that "no dict" can be NULL.
    from tessaro.draw.shape import circle

    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = (ctypes.py_object, ctypes.c_int)
    address = get_slot(type(circle), 50)
    assert address
    prototype = ctypes.PYFUNCTYPE(
        ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_void_p
    )
    return prototype(address)


def call_slot(function: Any, args: tuple[Any, ...], kwargs: dict[Any, Any] | None) -> Any:
    """Calls `function` through its type's call slot, as C callers do; None
    passes no keyword dict at all."""
    return _type_call_slot()(function, tuple(args), None if kwargs is None else id(kwargs))


class _Deleted:
    def __repr__(self) -> str:
        return "DELETED"


# A value for `globals_bound` that removes the global for the while.
DELETED = _Deleted()


@contextmanager
def globals_bound(module: types.ModuleType, values: Mapping[str, Any]) -> Iterator[None]:
    """Rebinds (or, with DELETED, removes) module globals for the while, and
    puts every one of them back afterwards."""
    namespace = vars(module)
    missing = object()
    saved = {name: namespace.get(name, missing) for name in values}
    for name, value in values.items():
        if value is DELETED:
            namespace.pop(name, None)
        else:
            namespace[name] = value
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is missing:
                namespace.pop(name, None)
            else:
                namespace[name] = value


def with_globals(
    module: types.ModuleType, values: Mapping[str, Any], call: Callable[[], Any]
) -> Callable[[], Any]:
    """`call` wrapped so that it runs with the globals rebound."""

    def run() -> Any:
        with globals_bound(module, values):
            return call()

    return run


# ---------------------------------------------------------------------------
# Stand-ins handed to the functions


class Boom(Exception):
    """An exception no real operation raises."""


class StrSubclass(str):
    """A str subclass with str's own comparison and hash."""


class IntSubclass(int):
    pass


class TupleSubclass(tuple):
    pass


class EqualityRaises(str):
    """A str subclass (a keyword, say) whose comparison raises LookupError."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        raise LookupError("no comparison today")


class TruthRaises:
    """A value whose truth test raises a new `error(message)` each time."""

    def __init__(self, error: type[BaseException] = LookupError, message: str = "no truth") -> None:
        self.error = error
        self.message = message

    def __bool__(self) -> bool:
        raise self.error(self.message)


class IterationRaises:
    """An iterable that yields `items`, then raises KeyError."""

    def __init__(self, *items: Any) -> None:
        self.items = items

    def __iter__(self) -> Iterator[Any]:
        yield from self.items
        raise KeyError("iteration broke")


class Shaped:
    """An object with a chosen `shape` and nothing else."""

    def __init__(self, shape: Any) -> None:
        self.shape = shape


class ShapeRaises:
    @property
    def shape(self) -> Any:
        raise LookupError("no shape")


class GridRaises:
    """`cp.mgrid` whose subscript raises in Python code."""

    def __getitem__(self, key: Any) -> Any:
        raise LookupError("no grid")


class SetItemRaises:
    """An image whose masked assignment raises in Python code."""

    shape = (4, 5, 3)

    def __setitem__(self, key: Any, value: Any) -> None:
        raise LookupError("refused")


class ArrayRaises:
    """An image that the host copy cannot convert."""

    def __array__(self, dtype: Any = None, copy: Any = None) -> Any:
        raise LookupError("no host copy")


class FakeImage:
    """Just enough of an image for the shape functions: a shape, and each
    masked assignment recorded as (mask, colour)."""

    def __init__(self, height: int = 5, width: int = 6) -> None:
        self.shape = (height, width, 3)
        self.writes: list[tuple[Any, Any]] = []

    def __setitem__(self, key: Any, value: Any) -> None:
        self.writes.append((key, value))

    def painted(self) -> list[tuple[list[list[bool]], Any]]:
        import cupy

        return [(cupy.asnumpy(mask).tolist(), value) for mask, value in self.writes]


class Buffer:
    """An encoder's output buffer; `tobytes` returns `data`."""

    def __init__(self, data: Any = b"ENCODED") -> None:
        self.data = data

    def tobytes(self) -> Any:
        return self.data


class FakeCv2:
    """Just enough of cv2 for framepack: the three option keys and an
    `imencode` that returns `result` (calling it first, if it is callable).
    With `record`, each call's (extension, options) is kept in `calls`."""

    IMWRITE_JPEG_QUALITY = 1
    IMWRITE_PNG_COMPRESSION = 16
    IMWRITE_TIFF_COMPRESSION = 259

    def __init__(self, result: Any = None, record: bool = False) -> None:
        if result is None:
            import numpy

            result = (True, numpy.frombuffer(b"encoded", dtype=numpy.uint8))
        self.result = result
        self.calls: list[tuple[str, Any]] | None = [] if record else None

    def imencode(self, ext: str, host: Any, options: Any) -> Any:
        if self.calls is not None:
            self.calls.append((ext, options))
        return self.result() if callable(self.result) else self.result


def raise_boom(*args: Any) -> Any:
    raise Boom("called")


# ---------------------------------------------------------------------------
# Reference masks, pixel by pixel


def disc(h, w, center_x, center_y, radius) -> Any:
    """Pixels (x, y) with (x - cx)^2 + (y - cy)^2 <= r^2, pixel by pixel."""
    import numpy as np

    inside = np.zeros((h, w), dtype=bool)
    for y in range(h):
        for x in range(w):
            inside[y, x] = (x - center_x) ** 2 + (y - center_y) ** 2 <= radius**2
    return inside


def box(h, w, left, top, right, bottom) -> Any:
    """Pixels with left <= x < right and top <= y < bottom, pixel by pixel."""
    import numpy as np

    inside = np.zeros((h, w), dtype=bool)
    for y in range(h):
        for x in range(w):
            inside[y, x] = left <= x < right and top <= y < bottom
    return inside


# ---------------------------------------------------------------------------
# Order of operations, as recording operands see it


class Rec:
    """An operand that logs every operation made on it, and its own release,
    to `log`: ("op", name, own label, other label) and ("del", label)."""

    def __init__(self, log: list[tuple[Any, ...]], label: str) -> None:
        self.log = log
        self.label = label

    def _op(self, name: str, other: Any) -> Rec:
        other_label = other.label if isinstance(other, Rec) else other
        self.log.append(("op", name, self.label, other_label))
        return Rec(self.log, f"{name}({self.label},{other_label})")

    def __sub__(self, other: Any) -> Rec:
        return self._op("sub", other)

    def __add__(self, other: Any) -> Rec:
        return self._op("add", other)

    def __pow__(self, other: Any, modulo: Any = None) -> Rec:
        assert modulo is None
        return self._op("pow", other)

    def __le__(self, other: Any) -> Rec:
        return self._op("le", other)

    def __ge__(self, other: Any) -> Rec:
        return self._op("ge", other)

    def __lt__(self, other: Any) -> Rec:
        return self._op("lt", other)

    def __gt__(self, other: Any) -> Rec:
        return self._op("gt", other)

    def __and__(self, other: Any) -> Rec:
        return self._op("and", other)

    def __rsub__(self, other: Any) -> Rec:
        return self._op("rsub", other)

    def __radd__(self, other: Any) -> Rec:
        return self._op("radd", other)

    def __rpow__(self, other: Any) -> Rec:
        return self._op("rpow", other)

    def __rand__(self, other: Any) -> Rec:
        return self._op("rand", other)

    def __del__(self) -> None:
        self.log.append(("del", self.label))


class RecImage:
    """An image that logs its masked assignment."""

    def __init__(self, log: list[tuple[Any, ...]], shape: tuple[int, ...] = (4, 5, 3)) -> None:
        self.log = log
        self.shape = shape

    def __setitem__(self, key: Rec, value: Rec) -> None:
        self.log.append(("op", "setitem", key.label, value.label))


class RecGrid:
    """`cp.mgrid` giving the recording planes "y" and "x"."""

    def __init__(self, log: list[tuple[Any, ...]]) -> None:
        self.log = log

    def __getitem__(self, key: Any) -> tuple[Rec, Rec]:
        return (Rec(self.log, "y"), Rec(self.log, "x"))


def run_recorded(function: Any, *labels: str) -> list[tuple[Any, ...]]:
    """Calls the shape function `function` on a recording image, with
    recording grids and arguments; returns the log of operations and
    releases."""
    import tessaro.draw.shape as shape

    log: list[tuple[Any, ...]] = []
    image = RecImage(log)
    args = [Rec(log, label) for label in labels]
    with globals_bound(shape, {"cp": types.SimpleNamespace(mgrid=RecGrid(log))}):
        assert function(image, *args) is image
    del image, args
    return log


def check_releases(events: list[tuple[Any, ...]]) -> None:
    """Each result is released, and before the operation that follows its use."""
    ops = [i for i, e in enumerate(events) if e[0] == "op"]
    made = {
        f"{e[1]}({e[2]},{e[3]})": i
        for i, e in enumerate(events)
        if e[0] == "op" and e[1] != "setitem"
    }
    released = {e[1]: i for i, e in enumerate(events) if e[0] == "del"}
    for label, created in made.items():
        assert label in released, f"{label} was never released"
        (use,) = [i for i in ops if i > created and label in events[i][2:4]]
        following = [i for i in ops if i > use]
        if following:
            assert released[label] < following[0], f"{label} was released late"


# ---------------------------------------------------------------------------
# Leak measurement


def growth_per_round(
    action: Callable[[], object], amounts: dict[str, Callable[[], int]], rounds: int
) -> dict[str, float]:
    """How much each of `amounts` grows per run of `action`, noise cancelled.

    `action` runs `rounds` times and `4 * rounds` times, twice each,
    alternating, with a garbage collection before and after each stretch. A
    leak grows with the number of runs, while the interpreter's own churn
    (free lists, caches that fill once, a dict that resizes) does not: the
    rate is the difference between the smallest long stretch and the largest
    short one, divided by the runs that separate them. Noise that does not
    scale with the runs can only lower it; a leak of one block or one object
    per run gives a rate of one block, or of the object's size, whatever the
    noise.
    """
    import gc

    def stretch(count: int) -> dict[str, int]:
        gc.collect()
        settle_cupy_memory()
        before = {name: amount() for name, amount in amounts.items()}
        for _ in range(count):
            action()
        gc.collect()
        settle_cupy_memory()
        return {name: amount() - before[name] for name, amount in amounts.items()}

    short_a, long_a, short_b, long_b = (
        stretch(n) for n in (rounds, 4 * rounds, rounds, 4 * rounds)
    )
    return {
        name: (min(long_a[name], long_b[name]) - max(short_a[name], short_b[name])) / (3 * rounds)
        for name in amounts
    }


# A leak is at least one block per run, or one object of at least 16 bytes;
# half of either is the line between a leak and noise.
LEAK_BLOCKS_PER_ROUND = 0.5
LEAK_BYTES_PER_ROUND = 8.0


def settle_cupy_memory() -> None:
    """Give back what CuPy keeps for reuse, so that a leak check counts only
    what is still in use.

    Real CuPy keeps freed device blocks and pinned host blocks in its memory
    pools, and each pooled block has Python objects of its own; they are
    released here. (Its kernel cache grows once per kernel and argument
    types, on first use: the checks run every path through a warm-up first,
    so that growth is over before they measure.) The stand-in has no pools
    and nothing to give back.
    """
    import cupy

    if hasattr(cupy, "get_default_memory_pool"):
        cupy.get_default_memory_pool().free_all_blocks()
        cupy.get_default_pinned_memory_pool().free_all_blocks()


# ---------------------------------------------------------------------------
# The catalogue of failing calls


@dataclass(frozen=True)
class Failure:
    """One failing call of a public function and what it reports.

    `line` is the line of the one traceback entry the function adds, None
    when it adds none (argument type tests, keys refused before the call).
    `follows` says which entries come after the function's own: none
    (`()`, the function raised the exception itself), CuPy's own
    (`"cupy"`), or Python functions by name. `globals` are module globals
    of the function's module rebound (or DELETED) for the call; `route` is
    "call" or "slot" (the type's generic call slot). `message`, when given,
    is the exception's text.
    """

    id: str
    function: Any
    args: tuple[Any, ...]
    error: type[BaseException]
    line: int | None
    kwargs: Mapping[Any, Any] = field(default_factory=dict)
    globals: Mapping[str, Any] = field(default_factory=dict)
    follows: tuple[str, ...] | str = ()
    route: str = "call"
    message: str | None = None

    @property
    def name(self) -> str:
        return self.function.__name__

    @property
    def path(self) -> str:
        return DEF_LINES[self.name][0]

    @property
    def traceback_name(self) -> str:
        return TRACEBACK_NAMES[self.name]

    def run(self) -> Any:
        import sys

        module = sys.modules[self.function.__module__]
        with globals_bound(module, self.globals):
            if self.route == "slot":
                return call_slot(self.function, self.args, dict(self.kwargs))
            return self.function(*self.args, **self.kwargs)


def too_many(name: str, *first: Any) -> tuple[Any, ...]:
    """`first`, then zeros: one positional argument more than `name` has parameters."""
    return (*first, *[0] * (SIGNATURES[name].total + 1 - len(first)))


@functools.cache
def failures() -> tuple[Failure, ...]:
    """Every failing call the suite knows, one of each kind, with its line:
    for every function of the registry a call without arguments and one
    with one too many, then each function's own."""
    import cupy as cp
    import cv2
    import numpy as np

    from tessaro.draw.shape import circle, rectangle
    from tessaro.io.framepack import framepack

    image = cp.zeros((6, 8, 3), dtype=cp.float32)
    image_u8 = cp.zeros((6, 8, 3), dtype=cp.uint8)
    complex_image = cp.zeros((6, 8, 3), dtype=np.complex64)
    bad_color = (1.0, 2.0)  # cannot be broadcast over 3 channels
    # Keywords made at run time, equal to the parameter names but not them.
    bogus, top_left_x = "".join(["b", "ogus"]), "".join(["t", "op_left_x"])
    no_keys_cv2 = types.SimpleNamespace(imencode=cv2.imencode)
    no_imencode_cv2 = types.SimpleNamespace(IMWRITE_PNG_COMPRESSION=16)

    def F(id: str, function: Any, *args: Any, **options: Any) -> Failure:
        return Failure(id, function, args, **options)

    # Every function: no arguments, and one more than it has parameters.
    every_function = [
        failure
        for name, native in NATIVES.items()
        for failure in (
            F(
                f"{name}-no-arguments",
                native.function,
                error=TypeError,
                line=native.signature.def_line,
            ),
            F(
                f"{name}-too-many",
                native.function,
                *too_many(name, image, *native.sample),
                error=TypeError,
                line=native.signature.def_line,
            ),
        )
    ]

    # A table: one failing call a row, laid out by hand.
    # fmt: off
    return (
        *every_function,
        # circle: binding
        F("circle-too-many-with-keyword", circle, *too_many("circle", image),
          kwargs={"radius": 1}, error=TypeError, line=4),
        F("circle-missing-after-keywords", circle, image, 1, kwargs={"radius": 2},
          error=TypeError, line=4),
        F("circle-multiple-values", circle, image, 1, 2, 3, kwargs={"image": image},
          error=TypeError, line=4),
        F("circle-unexpected-keyword", circle, image, 1, 2, 3, kwargs={"colour": 1},
          error=TypeError, line=4),
        F("circle-unexpected-run-time-keyword", circle, image, 1, 2, 3, kwargs={bogus: 1},
          error=TypeError, line=4),
        F("circle-raising-keyword", circle, image, 1, 2, kwargs={EqualityRaises("radius"): 2},
          error=LookupError, line=4, follows=("__eq__",)),
        F("circle-slot-non-str-keyword", circle, image, 1, 2, 3, kwargs={1: 2}, route="slot",
          error=TypeError, line=None, message="keywords must be strings"),
        F("circle-slot-unexpected", circle, image, kwargs={"bogus": 1}, route="slot",
          error=TypeError, line=4),
        # circle: body
        F("circle-no-shape", circle, object(), 1, 2, 3, error=AttributeError, line=20),
        F("circle-unsliceable", circle, Shaped(5), 1, 2, 3, error=TypeError, line=20),
        F("circle-short-shape", circle, Shaped((6,)), 1, 2, 3, error=ValueError, line=20),
        F("circle-long-shape", circle, Shaped({slice(None, 2, None): (6, 8, 3)}), 1, 2, 3,
          error=ValueError, line=20),
        F("circle-broken-iteration", circle, Shaped({slice(None, 2, None): IterationRaises(4)}),
          1, 2, 3, error=KeyError, line=20, follows=("__iter__",)),
        F("circle-one-dimension", circle, cp.full((5,), 3.0), 0, 0, 1, error=ValueError,
          line=20, message="need more than 1 value to unpack"),
        F("circle-no-dimension", circle, cp.full((), 3.0), 0, 0, 1, error=ValueError,
          line=20, message="need more than 0 values to unpack"),
        F("circle-no-cp", circle, image, 1, 1, 1, globals={"cp": DELETED}, error=NameError,
          line=21, message="name 'cp' is not defined"),
        F("circle-no-mgrid", circle, image, 1, 2, 3, globals={"cp": types.SimpleNamespace()},
          error=AttributeError, line=21,
          message="'types.SimpleNamespace' object has no attribute 'mgrid'"),
        F("circle-mgrid-not-subscriptable", circle, image, 1, 2, 3,
          globals={"cp": types.SimpleNamespace(mgrid=5)}, error=TypeError, line=21),
        F("circle-three-grids", circle, image, 1, 2, 3,
          globals={"cp": types.SimpleNamespace(
              mgrid={(slice(0, 6, None), slice(0, 8, None)): (1, 2, 3)})},
          error=ValueError, line=21),
        F("circle-grid-raises", circle, image, 1, 2, 3,
          globals={"cp": types.SimpleNamespace(mgrid=GridRaises())}, error=LookupError, line=21,
          follows=("__getitem__",)),
        F("circle-bad-centre", circle, image, "x", 2, 3, error=TypeError, line=22,
          follows="cupy"),
        F("circle-bad-colour", circle, image, 3, 2, 2, bad_color, error=ValueError, line=23,
          follows="cupy"),
        F("circle-paint-raises", circle, SetItemRaises(), 1, 2, 3, error=LookupError, line=23,
          follows=("__setitem__",)),
        # rectangle: binding
        F("rectangle-too-few", rectangle, image, 1, 2, 3, error=TypeError, line=27),
        F("rectangle-unexpected-keyword", rectangle, image, 1, 1, 4, 3, kwargs={"bogus": 1},
          error=TypeError, line=27),
        F("rectangle-multiple-values", rectangle, image, 1, kwargs={top_left_x: 2},
          error=TypeError, line=27),
        # rectangle: body
        F("rectangle-no-shape", rectangle, object(), 0, 0, 1, 1, error=AttributeError, line=45),
        F("rectangle-shape-raises", rectangle, ShapeRaises(), 0, 0, 1, 1, error=LookupError,
          line=45, follows=("shape",)),
        F("rectangle-one-dimension", rectangle, cp.zeros((4,)), 0, 0, 1, 1, error=ValueError,
          line=45, message="need more than 1 value to unpack"),
        F("rectangle-no-dimension", rectangle, cp.zeros(()), 0, 0, 1, 1, error=ValueError,
          line=45, message="need more than 0 values to unpack"),
        F("rectangle-no-cp", rectangle, image, 0, 0, 1, 1, globals={"cp": DELETED},
          error=NameError, line=46, message="name 'cp' is not defined"),
        F("rectangle-no-mgrid", rectangle, image, 1, 1, 4, 3,
          globals={"cp": types.SimpleNamespace()}, error=AttributeError, line=46),
        F("rectangle-mgrid-not-subscriptable", rectangle, image, 0, 0, 1, 1,
          globals={"cp": types.SimpleNamespace(mgrid=5)}, error=TypeError, line=46),
        F("rectangle-bad-left", rectangle, image, "a", 0, 1, 1, error=TypeError, line=47,
          follows="cupy"),
        F("rectangle-bad-right", rectangle, image, 0, 0, "x", 1, error=TypeError, line=47,
          follows="cupy"),
        F("rectangle-bad-bottom", rectangle, image, 0, 0, 1, "b", error=TypeError, line=47,
          follows="cupy"),
        F("rectangle-right-2**64", rectangle, image, 0, 0, 2**64, 2, error=OverflowError,
          line=47, follows="cupy"),
        F("rectangle-bad-colour", rectangle, image, 0, 0, 2, 2, bad_color, error=ValueError,
          line=48, follows="cupy"),
        F("rectangle-default-colour-on-4-channels", rectangle, cp.zeros((4, 4, 4)), 0, 0, 2, 2,
          error=ValueError, line=48, follows="cupy"),
        F("rectangle-2d-three-entries", rectangle, cp.zeros((4, 4)), 0, 0, 3, 3, (1, 2, 3),
          error=ValueError, line=48, follows="cupy"),
        F("rectangle-paint-raises", rectangle, SetItemRaises(), 0, 0, 2, 2, error=LookupError,
          line=48, follows=("__setitem__",)),
        # framepack: binding and argument types
        F("framepack-multiple-values", framepack, image, kwargs={"image": image},
          error=TypeError, line=9),
        F("framepack-unexpected", framepack, image, kwargs={"format": ".png"},
          error=TypeError, line=9),
        F("framepack-ext-none", framepack, image, kwargs={"ext": None}, error=TypeError,
          line=None),
        F("framepack-ext-bytes", framepack, image, kwargs={"ext": b".png"}, error=TypeError,
          line=None),
        F("framepack-ext-subclass", framepack, image, StrSubclass(".png"), error=TypeError,
          line=None),
        F("framepack-param-bool", framepack, image, ".png", True, error=TypeError, line=None),
        F("framepack-param-float", framepack, image, kwargs={"param": 5.0}, error=TypeError,
          line=None),
        F("framepack-ext-and-param-none", framepack, image, kwargs={"ext": None, "param": None},
          error=TypeError, line=None),
        # framepack: body
        F("framepack-swap-truth", framepack, image, kwargs={"swap_rb": np.zeros(2)},
          error=ValueError, line=21),
        F("framepack-swap-truth-raises", framepack, image, kwargs={"swap_rb": TruthRaises()},
          error=LookupError, line=21, follows=("__bool__",)),
        F("framepack-swap-fails", framepack, object(), kwargs={"swap_rb": True},
          error=AttributeError, line=22, follows=("rgb_to_bgr",)),
        F("framepack-no-rgb_to_bgr", framepack, image, kwargs={"swap_rb": True},
          globals={"rgb_to_bgr": DELETED}, error=NameError, line=22,
          message="name 'rgb_to_bgr' is not defined"),
        F("framepack-no-cp", framepack, image, globals={"cp": DELETED}, error=NameError,
          line=23, message="name 'cp' is not defined"),
        F("framepack-no-asnumpy", framepack, image, globals={"cp": types.SimpleNamespace()},
          error=AttributeError, line=23),
        F("framepack-host-copy-raises", framepack, ArrayRaises(), error=LookupError, line=23,
          follows=("asnumpy", "__array__")),
        F("framepack-to_uint8-fails", framepack, complex_image, ".jpg", error=TypeError,
          line=30, follows=("to_uint8", "_to_unsigned")),
        F("framepack-no-to_uint8", framepack, image, "jpg", globals={"to_uint8": DELETED},
          error=NameError, line=30, message="name 'to_uint8' is not defined"),
        F("framepack-no-dtype", framepack, 5, globals={"cp": types.SimpleNamespace(asnumpy=int)},
          error=AttributeError, line=35),
        F("framepack-no-np-png", framepack, image, "png", globals={"np": DELETED},
          error=NameError, line=35, message="name 'np' is not defined"),
        F("framepack-no-np-tiff", framepack, image, "tiff", globals={"np": DELETED},
          error=NameError, line=41, message="name 'np' is not defined"),
        F("framepack-to_uint16-fails", framepack, complex_image, error=TypeError, line=36,
          follows=("to_uint16", "_to_unsigned")),
        F("framepack-to_uint16-raises", framepack, image, globals={"to_uint16": raise_boom},
          error=Boom, line=36, follows=("raise_boom",)),
        F("framepack-no-to_uint16-png", framepack, image, "png", globals={"to_uint16": DELETED},
          error=NameError, line=36, message="name 'to_uint16' is not defined"),
        F("framepack-to_uint16-fails-tiff", framepack, complex_image, ".tiff", error=TypeError,
          line=42, follows=("to_uint16", "_to_unsigned")),
        F("framepack-no-to_uint16-tif", framepack, image, "tif", globals={"to_uint16": DELETED},
          error=NameError, line=42, message="name 'to_uint16' is not defined"),
        F("framepack-no-option-key-jpg", framepack, image, "jpg", globals={"cv2": no_keys_cv2},
          error=AttributeError, line=31),
        F("framepack-no-option-key-png", framepack, image, globals={"cv2": no_keys_cv2},
          error=AttributeError, line=37),
        F("framepack-no-option-key-tif", framepack, image, "tif", globals={"cv2": no_keys_cv2},
          error=AttributeError, line=43),
        F("framepack-no-cv2-jpg", framepack, image, "jpg", globals={"cv2": DELETED},
          error=NameError, line=31, message="name 'cv2' is not defined"),
        F("framepack-no-cv2-png", framepack, image, "png", globals={"cv2": DELETED},
          error=NameError, line=37, message="name 'cv2' is not defined"),
        F("framepack-no-cv2-tif", framepack, image, "tif", globals={"cv2": DELETED},
          error=NameError, line=43, message="name 'cv2' is not defined"),
        F("framepack-unsupported", framepack, image, ".bmp", error=ValueError, line=45,
          message=UNSUPPORTED_FORMAT + ".bmp"),
        F("framepack-empty-ext", framepack, image, "", error=ValueError, line=45,
          message=UNSUPPORTED_FORMAT),
        F("framepack-encoder-raises", framepack, image, "pngx", error=cv2.error, line=47),
        F("framepack-imencode-raises", framepack, image,
          globals={"cv2": FakeCv2(raise_boom)}, error=Boom, line=47,
          follows=("imencode", "raise_boom")),
        F("framepack-no-imencode", framepack, image, globals={"cv2": no_imencode_cv2},
          error=AttributeError, line=47),
        F("framepack-one-item", framepack, image, globals={"cv2": FakeCv2((True,))},
          error=ValueError, line=47, message="need more than 1 value to unpack"),
        F("framepack-three-items", framepack, image,
          globals={"cv2": FakeCv2([True, Buffer(), Buffer()])}, error=ValueError, line=47,
          message="too many values to unpack (expected 2)"),
        F("framepack-empty-iterator", framepack, image, globals={"cv2": FakeCv2(iter(()))},
          error=ValueError, line=47, message="need more than 0 values to unpack"),
        F("framepack-not-iterable", framepack, image, globals={"cv2": FakeCv2(7)},
          error=TypeError, line=47, message="'int' object is not iterable"),
        F("framepack-success-truth-raises", framepack, image,
          globals={"cv2": FakeCv2((TruthRaises(ArithmeticError), Buffer()))},
          error=ArithmeticError, line=48, follows=("__bool__",)),
        F("framepack-encoder-failed", framepack, image_u8, ".PNG",
          globals={"cv2": FakeCv2((False, Buffer()))}, error=RuntimeError, line=49,
          message=".PNG".join(ENCODE_FAILED)),
        F("framepack-no-tobytes", framepack, image, globals={"cv2": FakeCv2((True, object()))},
          error=AttributeError, line=50),
        F("framepack-tobytes-raises", framepack, image,
          globals={"cv2": FakeCv2((True, types.SimpleNamespace(tobytes=raise_boom)))},
          error=Boom, line=50, follows=("raise_boom",)),
        F("framepack-not-bytes", framepack, image, globals={"cv2": FakeCv2((True, Buffer("text")))},
          error=TypeError, line=50, message="Expected bytes, got str"),
    )
    # fmt: on


def failure_params(select: Callable[[Failure], bool] = lambda failure: True) -> list[Any]:
    """The catalogue's failures that pass `select`, as pytest parameters."""
    import pytest

    return [pytest.param(f, id=f.id) for f in failures() if select(f)]


# ---------------------------------------------------------------------------
# Watching what a body received
#
# The binding tests call a function with module globals rebound to fakes
# and with arguments that log what is done with them, so that the log shows
# every object the body handed on or operated on, and where. Two calls that
# bound the same objects to the same parameters leave logs that
# `same_log` finds equal; no test names the parameters one by one.

# What the body did, in order: (event, operands...).
BODY_LOG: list[tuple[Any, ...]] = []


class Traced:
    """An argument that logs every operation made on it, with the operand;
    each operation gives a `Derived` that does the same."""

    def __init__(self, label: str) -> None:
        self.label = label

    def _op(self, name: str, other: Any) -> Derived:
        BODY_LOG.append((name, self, other))
        return Derived(f"{name}({self.label})")

    def __sub__(self, other: Any) -> Derived:
        return self._op("sub", other)

    def __rsub__(self, other: Any) -> Derived:
        return self._op("rsub", other)

    def __add__(self, other: Any) -> Derived:
        return self._op("add", other)

    def __radd__(self, other: Any) -> Derived:
        return self._op("radd", other)

    def __mul__(self, other: Any) -> Derived:
        return self._op("mul", other)

    def __rmul__(self, other: Any) -> Derived:
        return self._op("rmul", other)

    def __pow__(self, other: Any, modulo: Any = None) -> Derived:
        return self._op("pow", other)

    def __lt__(self, other: Any) -> Derived:
        return self._op("lt", other)

    def __le__(self, other: Any) -> Derived:
        return self._op("le", other)

    def __gt__(self, other: Any) -> Derived:
        return self._op("gt", other)

    def __ge__(self, other: Any) -> Derived:
        return self._op("ge", other)

    def __and__(self, other: Any) -> Derived:
        return self._op("and", other)

    def __rand__(self, other: Any) -> Derived:
        return self._op("rand", other)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.label})"


class Derived(Traced):
    """A value the body made (a grid, a mask): compared by its history,
    since each call makes its own."""


class TracedImage(Traced):
    """An image argument: a shape, and each item assignment logged."""

    shape = (3, 4, 3)

    def __setitem__(self, key: Any, value: Any) -> None:
        BODY_LOG.append(("setitem", self, key, value))


class TracedTruth:
    """An argument whose truth value is asked for: logged, then `value`."""

    def __init__(self, value: bool) -> None:
        self.value = value

    def __bool__(self) -> bool:
        BODY_LOG.append(("truth", self))
        return self.value

    def __repr__(self) -> str:
        return f"TracedTruth({self.value})"


class Made:
    """What a fake global returns: compared by its contents."""

    def __init__(self, **contents: Any) -> None:
        self.__dict__.update(contents)

    def tobytes(self) -> bytes:
        return b"encoded"

    def __repr__(self) -> str:
        return f"Made({self.__dict__})"


def logged(event: str, result: Callable[[Any], Any]) -> Callable[..., Any]:
    """A fake global that logs its arguments under `event`."""

    def fake(*arguments: Any) -> Any:
        BODY_LOG.append((event, *arguments))
        return result(*arguments)

    return fake


class TracedGrids:
    """`cp.mgrid`: logs its key, gives the planes y and x."""

    def __getitem__(self, key: Any) -> tuple[Derived, Derived]:
        BODY_LOG.append(("mgrid", key))
        return Derived("y"), Derived("x")


_PLAIN = (str, int, float, bool, bytes, type(None), slice)


def same_log(a: Any, b: Any, arguments: tuple[Any, ...] = ()) -> bool:
    """Whether two logs (or results) show the same: the very objects of
    `arguments` where the second shows one of them, equal plain values of
    the same type, and made values of the same history."""
    if any(b is argument for argument in arguments):
        return a is b
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same_log(x, y, arguments) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_log(a[k], b[k], arguments) for k in a)
    if type(a) is Derived:
        return a.label == b.label
    if type(a) is Made:
        return same_log(vars(a), vars(b), arguments)
    if type(a) in _PLAIN:
        return a == b
    return a is b


def body_events() -> dict[str, tuple[Any, ...]]:
    """The operands of the last logged event of each name."""
    return {event[0]: event[1:] for event in BODY_LOG}


def _choices(*values: Any) -> tuple[Callable[[], Any], ...]:
    return tuple(functools.partial(lambda value: value, value) for value in values)


def _shape_fakes() -> dict[str, Any]:
    return {"cp": types.SimpleNamespace(mgrid=TracedGrids())}


def _framepack_fakes() -> dict[str, Any]:
    return {
        "cp": types.SimpleNamespace(
            asnumpy=logged("asnumpy", lambda image: Made(source=image, dtype="float"))
        ),
        "np": types.SimpleNamespace(uint8="uint8"),
        "cv2": types.SimpleNamespace(
            IMWRITE_JPEG_QUALITY="jpeg quality",
            IMWRITE_PNG_COMPRESSION="png compression",
            IMWRITE_TIFF_COMPRESSION="tiff compression",
            imencode=logged("imencode", lambda ext, image, options: (True, Made())),
        ),
        "rgb_to_bgr": logged("rgb_to_bgr", lambda image: ("swapped", image)),
        "to_uint8": logged("to_uint8", lambda host: ("uint8", host)),
        "to_uint16": logged("to_uint16", lambda host: ("uint16", host)),
    }


@dataclass(frozen=True)
class Probe:
    """How the binding tests watch a body: `fakes()` gives the module
    globals to rebind for a call, and `values` the makers of argument values
    by parameter name (valid ones and ones a type test refuses); any other
    parameter gets a `Traced` named after it. The image has to be one the
    fakes accept."""

    fakes: Callable[[], dict[str, Any]]
    values: Mapping[str, tuple[Callable[[], Any], ...]] = field(default_factory=dict)

    def makers(self, name: str) -> tuple[Callable[[], Any], ...]:
        return self.values.get(name, (functools.partial(Traced, name),))


SHAPE_PROBE = Probe(_shape_fakes, {"image": (functools.partial(TracedImage, "image"),)})
FRAMEPACK_PROBE = Probe(
    _framepack_fakes,
    {
        "image": (functools.partial(Traced, "image"),),
        "ext": _choices(
            ".png",
            "PNG",
            "x.jpg",
            ".JPEG",
            "a.tif",
            ".tiff",
            "png.jpg",
            "tif.png",
            StrSubclass(".png"),
            None,
            b".png",
            7,
        ),
        "param": _choices(-1, 0, 9, 95, 2**70, True, False, None, 1.5, IntSubclass(3)),
        "swap_rb": (
            functools.partial(TracedTruth, True),
            functools.partial(TracedTruth, False),
            *_choices(True, False, None, 0, 1),
        ),
    },
)


# ---------------------------------------------------------------------------
# The registry of the public native functions
#
# One entry per published function: its signature (its SIGNATURES entry),
# the rest of what it reports about itself (its docstring's length, its
# last source line, the length of its `__code__`'s location table), a cheap
# call that succeeds on the stand-in, and the probe that shows what its body
# received. The suite's per-function lists are made from here (the
# introspection, binding, traceback, leak, monitoring, concurrency, crash and
# loading tests, and the failing calls of the catalogue that every function
# has), so a new entry covers a new function in all of them. Entries are in
# the order that their module's statements publish them.


@dataclass(frozen=True)
class Native:
    signature: Signature
    sample: tuple[Any, ...]  # the arguments after the image of a call that succeeds
    probe: Probe
    doc_length: int
    last_line: int
    linetable_length: int

    @property
    def name(self) -> str:
        return self.signature.name

    @property
    def module_name(self) -> str:
        return self.signature.module

    @property
    def module(self) -> types.ModuleType:
        return importlib.import_module(self.signature.module)

    @property
    def function(self) -> Any:
        return getattr(self.module, self.name)

    def call(self, image: Any) -> Any:
        """The sample call on `image` (a stand-in array of at least 6 x 8)."""
        return self.function(image, *self.sample)

    def sample_source(self, image: str = "image") -> str:
        """The sample call as source, for a fresh interpreter where `image` is defined."""
        return f"{self.name}({', '.join([image, *map(repr, self.sample)])})"


NATIVES = {
    "circle": Native(
        SIGNATURES["circle"],
        (3, 2, 2),
        SHAPE_PROBE,
        doc_length=414,
        last_line=24,
        linetable_length=95,
    ),
    "rectangle": Native(
        SIGNATURES["rectangle"],
        (1, 1, 4, 3),
        SHAPE_PROBE,
        doc_length=554,
        last_line=49,
        linetable_length=100,
    ),
    "framepack": Native(
        SIGNATURES["framepack"],
        (".png",),
        FRAMEPACK_PROBE,
        doc_length=431,
        last_line=50,
        linetable_length=310,
    ),
}


@dataclass(frozen=True)
class NativeModule:
    """An extension module built on the frame: the globals its import
    statements bind, in order; its functions come from NATIVES."""

    name: str
    path: str
    imports: tuple[str, ...]

    @property
    def short_name(self) -> str:
        return self.name.rpartition(".")[2]

    @property
    def module(self) -> types.ModuleType:
        return importlib.import_module(self.name)

    @property
    def package(self) -> str:
        return self.name.rpartition(".")[0]

    @property
    def functions(self) -> list[str]:
        return [name for name, native in NATIVES.items() if native.module_name == self.name]

    @property
    def statement_names(self) -> list[str]:
        """The names its statements bind, in source order."""
        return [*self.imports, *self.functions, "__test__"]


NATIVE_MODULES = {
    "tessaro.draw.shape": NativeModule("tessaro.draw.shape", SHAPE_PATH, ("cp",)),
    "tessaro.io.framepack": NativeModule(
        "tessaro.io.framepack",
        FRAMEPACK_PATH,
        ("cp", "cv2", "np", "rgb_to_bgr", "to_uint8", "to_uint16"),
    ),
}


def native_params() -> list[Any]:
    """Every registry entry, as pytest parameters named by the function."""
    import pytest

    return [pytest.param(native, id=name) for name, native in NATIVES.items()]


def function_params() -> list[Any]:
    """Every public native function, as pytest parameters named by it."""
    import pytest

    return [pytest.param(native.function, id=name) for name, native in NATIVES.items()]


def module_params() -> list[Any]:
    import pytest

    return [pytest.param(module, id=module.short_name) for module in NATIVE_MODULES.values()]


def public_functions() -> list[Any]:
    return [native.function for native in NATIVES.values()]
