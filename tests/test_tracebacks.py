"""Traceback entries of the extension modules.

A failing call of a public function gets exactly one entry for that
function, naming the module's source path, the failing line and the
function's traceback name; binding failures name the `def` line and
argument type-test failures add none. A failed module load gets one
"init <module>" entry and leaves nothing behind.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import traceback
import types

import cupy as cp
import numpy as np
import pytest

from support import (
    CIRCLE,
    FRAMEPACK,
    FRAMEPACK_PATH,
    NATIVE_MODULES,
    NATIVES,
    RECTANGLE,
    SHAPE_PATH,
    ArrayRaises,
    Failure,
    call_slot,
    failure_params,
    is_cupy_entry,
    own_entries,
    the_entry,
    tracebacks,
)
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

MODULES = {m.path: m.module for m in NATIVE_MODULES.values()}


def assert_entry(tb: types.TracebackType, path: str, line: int, name: str) -> None:
    code = tb.tb_frame.f_code
    assert (code.co_filename, code.co_name, code.co_qualname) == (path, name, name)
    assert tb.tb_lineno == line
    assert tb.tb_frame.f_lineno == line
    assert tb.tb_frame.f_globals is vars(MODULES[path])


def image(h: int = 4, w: int = 5, c: int = 3, dtype=np.float32):
    return cp.zeros((h, w, c), dtype=dtype)


def device_arrays(failure: Failure) -> list[tuple[object, np.ndarray]]:
    """Each device array the call is given, with a host copy of it."""
    values = [*failure.args, *failure.kwargs.values()]
    return [(v, cp.asnumpy(v).copy()) for v in values if isinstance(v, cp.ndarray)]


@pytest.mark.parametrize("failure", failure_params())
def test_failure_gets_one_entry_for_the_function(failure: Failure):
    arrays = device_arrays(failure)
    with pytest.raises(failure.error) as excinfo:
        failure.run()
    error = excinfo.value
    assert type(error) is failure.error
    if failure.message is not None:
        assert str(error) == failure.message
    # A failing call leaves the images it was given as they were.
    for array, before in arrays:
        np.testing.assert_array_equal(cp.asnumpy(array), before)
    found = tracebacks(error)
    if failure.line is None:
        # Refused before the body runs (an argument type test, or a key the
        # call slot checks first): no entry, the caller's frame is the last.
        assert own_entries(error, SHAPE_PATH) == own_entries(error, FRAMEPACK_PATH) == []
        assert found[-1].tb_frame.f_code in (Failure.run.__code__, call_slot.__code__)
        return
    entry = the_entry(error, failure.path)
    assert_entry(entry, failure.path, failure.line, failure.traceback_name)
    after = found[found.index(entry) + 1 :]
    if failure.follows == "cupy":
        # Failures raised inside CuPy carry CuPy's own entries after ours (its
        # compiled modules on a device, the stand-in's Python code here).
        assert after and all(is_cupy_entry(tb) for tb in after), [
            (tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name) for tb in after
        ]
    else:
        # The Python code that raised comes after our entry, and nothing else.
        assert [tb.tb_frame.f_code.co_name for tb in after] == list(failure.follows)
        if not after:
            last = traceback.extract_tb(error.__traceback__)[-1]
            assert (last.filename, last.lineno, last.name) == (
                failure.path,
                failure.line,
                failure.traceback_name,
            )
    # Only this module's source path appears: one entry, nothing else added.
    other = FRAMEPACK_PATH if failure.path == SHAPE_PATH else SHAPE_PATH
    assert own_entries(error, other) == []


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda: circle(object(), 1, 2, 3), f'File "{SHAPE_PATH}", line 20, in {CIRCLE}'),
        (lambda: rectangle(image(), 1), f'File "{SHAPE_PATH}", line 27, in {RECTANGLE}'),
        (lambda: framepack(image(), "gif"), f'File "{FRAMEPACK_PATH}", line 45, in {FRAMEPACK}'),
    ],
)
def test_printed_traceback_shows_file_line_and_name(call, text):
    with pytest.raises(Exception) as excinfo:
        call()
    printed = "".join(traceback.format_exception(excinfo.value))
    assert printed.count(text) == 1, printed


def test_pytest_report_shows_the_entry(tmp_path):
    test_file = tmp_path / "test_inner.py"
    test_file.write_text(
        textwrap.dedent("""
        import tessaro.testing
        tessaro.testing.use_cupy_or_standin()
        from tessaro.draw.shape import circle

        def test_fails():
            circle(object(), 1, 2, 3)
    """)
    )
    completed = subprocess.run(
        [
            sys.executable,
            "-P",
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "--tb=short",
            str(test_file),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 1, completed.stdout + completed.stderr
    assert f"{SHAPE_PATH}:20: in {CIRCLE}" in completed.stdout, completed.stdout


def test_stand_in_cupy_entries_follow_the_function():
    # The grid step hands CuPy a slice it rejects; CuPy's own frames come after.
    class Shaped:
        shape = ("rows", 5, 3)

    with pytest.raises(Exception) as excinfo:
        circle(Shaped(), 1, 2, 3)
    entries = traceback.extract_tb(excinfo.value.__traceback__)
    position = [entry.name for entry in entries].index(CIRCLE)
    assert entries[position].lineno == 21
    assert len(entries) > position + 1
    assert all(entry.filename.endswith(".py") for entry in entries[position + 1 :])


# ---------------------------------------------------------------------------
# The code object cache


def _code(call, path: str = SHAPE_PATH) -> types.CodeType:
    try:
        call()
    except Exception as error:
        return the_entry(error, path).tb_frame.f_code
    raise AssertionError("the call did not fail")


@pytest.mark.parametrize(
    ("path", "first", "second"),
    [
        (SHAPE_PATH, lambda: circle(), lambda: circle(image(), center_x=1)),
        (SHAPE_PATH, lambda: circle(object(), 1, 2, 3), lambda: circle(cp.zeros((4,)), 1, 2, 3)),
        (
            SHAPE_PATH,
            lambda: rectangle(image(), 0, 0, "x", 1),
            lambda: rectangle(image(), [], 0, 1, 1),
        ),
        (FRAMEPACK_PATH, lambda: framepack(image(), "bmp"), lambda: framepack(image(), "")),
    ],
    ids=["binding-4", "shape-20", "mask-47", "raise-45"],
)
def test_failures_at_one_line_share_a_code_object(path, first, second):
    errors = []
    for call in (first, second):
        with pytest.raises(Exception) as excinfo:
            call()
        errors.append(excinfo.value)
    tb_first, tb_second = (the_entry(error, path) for error in errors)
    assert tb_first.tb_frame.f_code is tb_second.tb_frame.f_code
    # Each failure still gets a frame of its own.
    assert tb_first.tb_frame is not tb_second.tb_frame


def test_failures_at_different_lines_or_modules_do_not_share():
    codes = {
        "circle-4": _code(lambda: circle()),
        "circle-20": _code(lambda: circle(object(), 1, 2, 3)),
        "circle-22": _code(lambda: circle(image(), "x", 2, 3)),
        "circle-23": _code(lambda: circle(image(), 1, 2, 3, (1, 2))),
        "rectangle-27": _code(lambda: rectangle()),
        "rectangle-45": _code(lambda: rectangle(object(), 0, 0, 1, 1)),
        "framepack-9": _code(lambda: framepack(), FRAMEPACK_PATH),
        "framepack-23": _code(lambda: framepack(ArrayRaises()), FRAMEPACK_PATH),
    }
    assert len({id(code) for code in codes.values()}) == len(codes)
    # Same line number in the two modules: each module has its own code object.
    assert codes["circle-23"].co_filename == SHAPE_PATH
    assert codes["framepack-23"].co_filename == FRAMEPACK_PATH


# ---------------------------------------------------------------------------
# Failed module loads (each in a fresh interpreter)

_CHILD_HELPERS = """
import importlib, json, sys, traceback, types
# The cupy the run chose (real CuPy on a device, else the stand-in).
import cupy as chosen_cupy

class Blocker:
    '''Meta-path finder that refuses the named modules.'''
    def __init__(self, *names):
        self.names = set(names)
    def find_spec(self, name, path=None, target=None):
        if name in self.names:
            raise ModuleNotFoundError(f"blocked {name}", name=name)
        return None

def describe(error, path):
    result = {
        "type": type(error).__name__,
        "message": str(error),
        "entries": [[f.filename, f.lineno, f.name]
                    for f in traceback.extract_tb(error.__traceback__) if f.filename == path],
    }
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != path:
        tb = tb.tb_next
    if tb is None:
        return result, None
    result["entry"] = [tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_frame.f_lineno,
                       tb.tb_frame.f_code.co_name]
    result["globals_name"] = tb.tb_frame.f_globals.get("__name__")
    return result, tb.tb_frame.f_globals
"""

_LOAD_CHILD = """
NAME, PATH = {name!r}, {path!r}
{set_up}
try:
    importlib.import_module(NAME)
except Exception as error:
    result, failed_namespace = describe(error, PATH)
    del error
else:
    result, failed_namespace = {{"type": None}}, None
result["left_in_sys_modules"] = NAME in sys.modules
result["cupy_is_chosen"] = sys.modules.get("cupy") is chosen_cupy
{restore}
module = importlib.import_module(NAME)
result["new_namespace"] = vars(module) is not failed_namespace
result["names"] = [k for k in vars(module) if not k.startswith("__")]
print(json.dumps(result))
"""

_BLOCK = "blocker = Blocker({names}); sys.meta_path.insert(0, blocker)\n"
_UNBLOCK = "sys.meta_path.remove(blocker)\n"

_FAKE_SIBLING = """
import {package}
real_sibling = importlib.import_module({module!r})
fake = types.ModuleType({module!r})
{fill}
sys.modules[{module!r}] = fake
{package}.{attr} = fake
"""
_RESTORE_SIBLING = """
sys.modules[{module!r}] = real_sibling
{package}.{attr} = real_sibling
"""

SHAPE_NAMES = NATIVE_MODULES["tessaro.draw.shape"].statement_names[:-1]
FRAMEPACK_NAMES = NATIVE_MODULES["tessaro.io.framepack"].statement_names[:-1]


def _sibling(module, fill):
    package, attr = module.rsplit(".", 1)
    return (
        _FAKE_SIBLING.format(package=package, module=module, attr=attr, fill=fill),
        _RESTORE_SIBLING.format(package=package, module=module, attr=attr),
    )


LOAD_FAILURES = [
    pytest.param(
        "tessaro.draw.shape",
        SHAPE_PATH,
        "del sys.modules['cupy']\n" + _BLOCK.format(names="'cupy'"),
        _UNBLOCK + "sys.modules['cupy'] = chosen_cupy\n",
        "ModuleNotFoundError",
        "blocked cupy",
        1,
        SHAPE_NAMES,
        id="shape-cupy",
    ),
    pytest.param(
        "tessaro.io.framepack",
        FRAMEPACK_PATH,
        "del sys.modules['cupy']\n" + _BLOCK.format(names="'cupy'"),
        _UNBLOCK + "sys.modules['cupy'] = chosen_cupy\n",
        "ModuleNotFoundError",
        "blocked cupy",
        1,
        FRAMEPACK_NAMES,
        id="framepack-cupy",
    ),
    pytest.param(
        "tessaro.io.framepack",
        FRAMEPACK_PATH,
        "sys.modules.pop('cv2', None)\n" + _BLOCK.format(names="'cv2'"),
        _UNBLOCK,
        "ModuleNotFoundError",
        "blocked cv2",
        2,
        FRAMEPACK_NAMES,
        id="framepack-cv2",
    ),
    pytest.param(
        "tessaro.io.framepack",
        FRAMEPACK_PATH,
        # cv2 itself needs numpy: load it first, then hide numpy.
        "import cv2\nreal_numpy = sys.modules.pop('numpy')\n" + _BLOCK.format(names="'numpy'"),
        _UNBLOCK + "sys.modules['numpy'] = real_numpy\n",
        "ModuleNotFoundError",
        "blocked numpy",
        3,
        FRAMEPACK_NAMES,
        id="framepack-numpy",
    ),
    pytest.param(
        "tessaro.io.framepack",
        FRAMEPACK_PATH,
        *_sibling("tessaro.color.bgr", "fake.bgr_to_rgb = None"),
        "ImportError",
        "cannot import name rgb_to_bgr",
        5,
        FRAMEPACK_NAMES,
        id="framepack-rgb_to_bgr",
    ),
    pytest.param(
        "tessaro.io.framepack",
        FRAMEPACK_PATH,
        *_sibling("tessaro.utils.dtypes", "fake.to_uint16 = real_sibling.to_uint16"),
        "ImportError",
        "cannot import name to_uint8",
        6,
        FRAMEPACK_NAMES,
        id="framepack-to_uint8",
    ),
    pytest.param(
        "tessaro.io.framepack",
        FRAMEPACK_PATH,
        *_sibling("tessaro.utils.dtypes", "fake.to_uint8 = real_sibling.to_uint8"),
        "ImportError",
        "cannot import name to_uint16",
        6,
        FRAMEPACK_NAMES,
        id="framepack-to_uint16",
    ),
]


@pytest.mark.parametrize(
    ("name", "path", "set_up", "restore", "error_type", "message", "line", "names"), LOAD_FAILURES
)
def test_failed_load_then_clean_load(
    run_python, name, path, set_up, restore, error_type, message, line, names
):
    completed = run_python(
        _CHILD_HELPERS + _LOAD_CHILD.format(name=name, path=path, set_up=set_up, restore=restore)
    )
    assert completed.returncode == 0, completed.stderr
    result = json.loads(completed.stdout)
    init_name = "init " + name
    assert (result["type"], result.get("message")) == (error_type, message)
    assert result["entries"] == [[path, line, init_name]]
    assert result["entry"] == [path, line, line, init_name]
    # The entry's frame has the failed module's namespace as its globals.
    assert result["globals_name"] == name
    assert result["left_in_sys_modules"] is False
    # Only the blocked dependency is missing; a loaded cupy stays loaded.
    assert result["cupy_is_chosen"] is (line != 1)
    # Once the cause is gone, a new import makes a new module and completes.
    assert result["new_namespace"] is True
    assert result["names"] == names


def test_calls_after_a_failed_load_report_their_own_entries(run_python):
    completed = run_python(
        _CHILD_HELPERS
        + textwrap.dedent("""
        del sys.modules['cupy']
        blocker = Blocker('cupy'); sys.meta_path.insert(0, blocker)
        try:
            import tessaro.draw.shape
        except ImportError:
            pass
        sys.meta_path.remove(blocker); sys.modules['cupy'] = chosen_cupy
        from tessaro.draw.shape import circle
        results = []
        for call in (lambda: circle(), lambda: circle(object(), 1, 2, 3)):
            try:
                call()
            except Exception as error:
                results.append(describe(error, "src/tessaro_source/draw/shape")[0]["entries"])
        print(json.dumps(results))
    """)
    )
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == [
        [[SHAPE_PATH, 4, CIRCLE]],
        [[SHAPE_PATH, 20, CIRCLE]],
    ]


# A load that fails while defining a function shares that function's `def`
# line with its binding failures. Only an allocation failure can make the
# definition fail, so this forks one child per allocation number, fails
# exactly that allocation during the load, and looks for the child whose
# load failed at the `def` line. That child then loads the module cleanly and
# checks that a binding failure carries the function's own name.
_DEF_LINE_CHILD = """
import importlib.util, json, os, sys, traceback
import _testcapi
import {other}  # the shared function type exists before the scan

NAME, PATH, LINE, FUNCTION = {name!r}, {path!r}, {line!r}, {function!r}
{preload}
spec = importlib.util.find_spec(NAME)

failed_codes = []

def failed_load_entries(n):
    module = importlib.util.module_from_spec(spec)
    sys.modules[NAME] = module
    _testcapi.set_nomemory(n, n + 1)
    try:
        spec.loader.exec_module(module)
    except MemoryError as error:
        _testcapi.remove_mem_hooks()
        sys.modules.pop(NAME, None)
        tb = error.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == PATH:
                failed_codes.append(tb.tb_frame.f_code)
            tb = tb.tb_next
        return [[f.name, f.lineno] for f in traceback.extract_tb(error.__traceback__)
                if f.filename == PATH]
    finally:
        _testcapi.remove_mem_hooks()
    return None

def child(n):
    result = {{"n": n, "entries": failed_load_entries(n)}}
    if result["entries"] == [["init " + NAME, LINE]]:
        module = importlib.import_module(NAME)
        try:
            getattr(module, FUNCTION)()
        except TypeError as error:
            tb = error.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            code = tb.tb_frame.f_code
            result["binding"] = [code.co_filename, tb.tb_lineno, code.co_name]
            result["shares_init_code"] = code is failed_codes[0]
    return result

crashed = []
for n in range(2000):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, json.dumps(child(n)).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    if not data:
        crashed.append([n, status])
        continue
    result = json.loads(data)
    if "binding" in result:
        break
else:
    result = None
print(json.dumps({{"result": result, "crashed": crashed}}))
"""


# What a module's load imports, besides cupy, imported first.
PRELOADS = {"tessaro.io.framepack": "import cv2, tessaro.color.bgr, tessaro.utils.dtypes"}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.parametrize(
    ("name", "path", "line", "function", "other", "preload"),
    [
        pytest.param(
            native.module_name,
            native.signature.path,
            native.signature.def_line,
            function,
            next(m for m in NATIVE_MODULES if m != native.module_name),
            PRELOADS.get(native.module_name, ""),
            id=function,
        )
        for function, native in NATIVES.items()
    ],
)
def test_load_failing_at_a_def_line_does_not_rename_binding_failures(
    run_python, name, path, line, function, other, preload
):
    pytest.importorskip("_testcapi")
    # One BLAS thread, so that forking the child is safe.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    completed = run_python(
        _DEF_LINE_CHILD.format(
            name=name, path=path, line=line, function=function, other=other, preload=preload
        ),
        env=env,
    )
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    result = report["result"]
    assert report["crashed"] == [], "children that failed one allocation and crashed"
    assert result is not None, "no allocation failure made the load fail at the def line"
    assert result["entries"] == [["init " + name, line]]
    assert result["binding"] == [path, line, f"{name}.{function}"]
    assert result["shares_init_code"] is False


# ---------------------------------------------------------------------------
# A `cupy` that is still being initialised

_INITIALIZING_CHILD = """
import ctypes, json, sys, types
import _frozen_importlib as bootstrap

# The cupy the run chose, imported as the extension module would import it
# (with a working CuPy nothing has imported it yet).
import cupy as real
fake = types.ModuleType("cupy")
fake.mgrid = real.mgrid

class NoFlag:
    pass

KIND = {kind!r}
if KIND == "no __spec__":
    del fake.__spec__
elif KIND == "__spec__ is None":
    fake.__spec__ = None
elif KIND == "no flag":
    fake.__spec__ = NoFlag()
else:
    fake.__spec__ = types.SimpleNamespace(_initializing={flag})
sys.modules["cupy"] = fake

# The import system waits for a module that is being initialised through
# `_lock_unlock_module`: count the waits for `cupy`.
waits = []
original = bootstrap._lock_unlock_module
def recording(name):
    waits.append(name)
    return original(name)
bootstrap._lock_unlock_module = recording

# A plain lookup among the loaded modules, for comparison.
get_module = ctypes.pythonapi.PyImport_GetModule
get_module.restype = ctypes.py_object
get_module.argtypes = [ctypes.py_object]
get_module("cupy")
lookup_waits = waits.count("cupy")
waits.clear()

import tessaro.draw.shape as shape
bootstrap._lock_unlock_module = original
print(json.dumps({{"lookup_waits": lookup_waits, "load_waits": waits.count("cupy"),
                  "cp_is_fake": shape.cp is fake}}))
"""


@pytest.mark.parametrize(
    ("kind", "flag", "requested"),
    [
        ("flag", "True", True),
        ("flag", "1", True),
        ("flag", "'yes'", True),
        ("flag", "False", False),
        ("flag", "None", False),
        ("flag", "0", False),
        ("no flag", None, False),
        ("__spec__ is None", None, False),
        ("no __spec__", None, False),
    ],
)
def test_initialising_cupy_is_requested_from_the_import_system(run_python, kind, flag, requested):
    completed = run_python(_INITIALIZING_CHILD.format(kind=kind, flag=flag))
    assert completed.returncode == 0, completed.stderr
    result = json.loads(completed.stdout)
    # The lookup among loaded modules may itself wait once for an initialising
    # module; asking the import system for it again waits once more.
    assert result["load_waits"] == result["lookup_waits"] + (1 if requested else 0)
    assert result["lookup_waits"] == (1 if requested else 0)
    # Either way the module in sys.modules is the one bound as `cp`.
    assert result["cp_is_fake"] is True


_BROKEN_SPEC_CHILD = """
import json, sys, traceback, types

class BrokenSpec(types.ModuleType):
    @property
    def __spec__(self):
        if {where!r} == "__spec__":
            raise LookupError("no spec here")
        return self

    @property
    def _initializing(self):
        raise LookupError("no flag here")

fake = BrokenSpec("cupy")
sys.modules["cupy"] = fake

def outcome(load):
    try:
        load()
    except LookupError as error:
        ours = [[e.name, e.lineno] for e in traceback.extract_tb(error.__traceback__)
                if e.filename.startswith("src/")]
        return [str(error), ours]
    return None

def import_statement():
    import cupy

def load_shape():
    import tessaro.draw.shape

print(json.dumps({{"statement": outcome(import_statement), "load": outcome(load_shape),
                  "left": "tessaro.draw.shape" in sys.modules}}))
"""


@pytest.mark.parametrize(
    ("where", "message"), [("__spec__", "no spec here"), ("_initializing", "no flag here")]
)
def test_a_loaded_cupy_whose_spec_raises_fails_the_load_as_an_import_statement_does(
    run_python, where, message
):
    # Reading the loaded module's `__spec__` and its `_initializing` flag is
    # part of the lookup among loaded modules, in the interpreter's own
    # `import` as in the load, so the load does what the statement does:
    # CPython 3.13 lets the error of a broken spec pass through, 3.12 clears
    # it and takes the module.
    completed = run_python(_BROKEN_SPEC_CHILD.format(where=where))
    assert completed.returncode == 0, completed.stderr
    result = json.loads(completed.stdout)
    if sys.version_info >= (3, 13):
        assert result["statement"] == [message, []]
    if result["statement"] is None:
        assert result["load"] is None and result["left"] is True
    else:
        assert result["load"] == [message, [["init tessaro.draw.shape", 1]]]
        assert result["left"] is False
