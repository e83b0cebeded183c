"""Loading the extension modules: create and execute steps, the namespace,
the shared function type, the interpreter record and the version check.

Anything that depends on the state of a whole process (load order, the first
create step, warnings at load, subinterpreters) runs in a fresh interpreter
through the `run_python` fixture.
"""

from __future__ import annotations

import builtins
import importlib
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tessaro.draw.shape as shape
import tessaro.io.framepack as framepack
from support import NATIVE_MODULES, SHARED_RUNTIME, last_json
from support import public_functions as all_functions

PLAIN_MODULE_KEYS = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]

# module name, name in the module definition, package, names bound by its
# statements (in source order), public functions: from the registry
MODULES = [
    pytest.param(m.name, m.short_name, m.package, m.statement_names, m.functions, id=m.short_name)
    for m in NATIVE_MODULES.values()
]

MODULE_NAMES = [pytest.param(m.name, id=m.short_name) for m in NATIVE_MODULES.values()]

SHORT_NAMES = {m.name: m.short_name for m in NATIVE_MODULES.values()}

# A function of each module, for the checks in fresh interpreters.
FIRST_FUNCTION = {m.name: m.functions[0] for m in NATIVE_MODULES.values()}


def public_functions(module: object) -> dict[str, object]:
    names = NATIVE_MODULES[module.__name__].functions
    return {name: getattr(module, name) for name in names}


# ---------------------------------------------------------------------------
# One module object per process


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_second_import_gives_the_same_module(name: str) -> None:
    first = importlib.import_module(name)
    assert importlib.import_module(name) is first
    assert sys.modules[name] is first


@pytest.mark.parametrize(
    "module", [m.module for m in NATIVE_MODULES.values()], ids=list(SHORT_NAMES.values())
)
def test_reimport_after_removal_from_sys_modules_keeps_everything(module: object) -> None:
    name = module.__name__
    before = {k: v for k, v in vars(module).items() if k != "__spec__"}
    functions = public_functions(module)
    module.user_marker = marker = object()
    try:
        del sys.modules[name]
        again = importlib.import_module(name)
        assert again is module
        assert sys.modules[name] is module
        assert again.user_marker is marker
        for fname, function in functions.items():
            assert getattr(again, fname) is function
        # The execute step did nothing: every binding is the very same object.
        after = {k: v for k, v in vars(again).items() if k not in ("__spec__", "user_marker")}
        assert after.keys() == before.keys()
        assert all(after[k] is before[k] for k in before)
    finally:
        sys.modules[name] = module
        vars(module).pop("user_marker", None)


@pytest.mark.parametrize(
    "module", [m.module for m in NATIVE_MODULES.values()], ids=list(SHORT_NAMES.values())
)
def test_reload_leaves_the_module_unchanged(module: object) -> None:
    # importlib.reload itself re-sets the spec-derived attributes from a new
    # spec; everything the execute step bound must stay the very same object.
    from_spec = {"__spec__", "__loader__", "__package__", "__file__"}
    before = dict(vars(module))
    assert importlib.reload(module) is module
    after = dict(vars(module))
    assert list(after) == list(before)
    assert all(after[k] is before[k] for k in before if k not in from_spec)
    assert all(after[k] == before[k] for k in ("__package__", "__file__"))
    for fname, function in public_functions(module).items():
        assert before[fname] is function


# ---------------------------------------------------------------------------
# The namespace


@pytest.mark.parametrize(("name", "short", "package", "statements", "functions"), MODULES)
def test_namespace_after_a_fresh_load(
    run_python, name: str, short: str, package: str, statements: list[str], functions: list[str]
) -> None:
    facts = last_json(
        run_python(
            f"""
            import builtins, json, sys
            import {name} as m
            spec = m.__spec__
            print(json.dumps({{
                "keys": list(vars(m)),
                "builtins_is_module": m.__builtins__ is builtins,
                "doc": m.__doc__,
                "test": repr(m.__test__),
                "test_type": type(m.__test__).__name__,
                "file_is_origin": m.__file__ == spec.origin,
                "loader_is_spec_loader": m.__loader__ is spec.loader,
                "package": m.__package__,
                "parent": spec.parent,
                "registered": sys.modules["{name}"] is m,
                "function_modules": [getattr(m, f).__module__ for f in {functions!r}],
                "function_globals": [getattr(m, f).__globals__ is vars(m) for f in {functions!r}],
            }}))
            """
        )
    )
    assert facts["keys"] == PLAIN_MODULE_KEYS + ["__file__", "__builtins__"] + statements
    assert facts["builtins_is_module"] is True
    assert facts["doc"] is None
    assert facts["test"] == "{}" and facts["test_type"] == "dict"
    assert facts["file_is_origin"] and facts["loader_is_spec_loader"]
    assert facts["package"] == facts["parent"] == package
    assert facts["registered"] is True
    assert facts["function_modules"] == [name] * len(functions)
    assert all(facts["function_globals"])


def test_namespaces_in_this_process() -> None:
    for module in (shape, framepack):
        assert module.__builtins__ is builtins
        assert module.__doc__ is None
        assert type(module.__test__) is dict and module.__test__ == {}
        assert "__path__" not in vars(module)
    # Each module holds its own `__test__` dict.
    assert shape.__test__ is not framepack.__test__


# ---------------------------------------------------------------------------
# The shared function type


def test_shared_runtime_module_holds_both_types() -> None:
    runtime = sys.modules[SHARED_RUNTIME]
    function_type = type(shape.circle)
    metatype = type(function_type)
    assert runtime.function_or_method is function_type
    assert all(type(f) is function_type for f in all_functions())
    held = [value for value in vars(runtime).values() if value is metatype]
    assert held, "the shared metatype is not in the shared runtime module"
    assert getattr(runtime, metatype.__name__) is metatype

    assert function_type.__name__ == "function_or_method"
    assert function_type.__module__ == SHARED_RUNTIME
    assert function_type.__bases__ == (object,)
    assert metatype.__bases__ == (type,)
    assert repr(function_type) == f"<class '{SHARED_RUNTIME}.function_or_method'>"


def test_shared_types_cannot_be_instantiated_or_changed() -> None:
    function_type = type(shape.circle)
    metatype = type(function_type)
    with pytest.raises(TypeError, match="cannot create"):
        function_type()
    with pytest.raises(TypeError):
        function_type.__new__(function_type)
    with pytest.raises(TypeError, match="cannot create"):
        metatype("made_here", (), {})
    with pytest.raises(TypeError):
        function_type.extra = 1
    with pytest.raises(TypeError):
        metatype.extra = 1
    assert not hasattr(function_type, "extra")


@pytest.mark.parametrize(
    "order",
    [
        pytest.param(["tessaro.draw.shape", "tessaro.io.framepack"], id="shape-first"),
        pytest.param(["tessaro.io.framepack", "tessaro.draw.shape"], id="framepack-first"),
    ],
)
def test_both_modules_share_one_function_type_in_either_order(run_python, order) -> None:
    facts = last_json(
        run_python(
            f"""
            import importlib, json, sys
            before = "{SHARED_RUNTIME}" in sys.modules
            first = importlib.import_module({order[0]!r})
            runtime = sys.modules["{SHARED_RUNTIME}"]
            kept = runtime.function_or_method
            second = importlib.import_module({order[1]!r})
            import tessaro.draw.shape as s, tessaro.io.framepack as f
            t = type(f.framepack)
            print(json.dumps({{
                "before": before,
                "same": t is type(s.circle) is type(s.rectangle) is kept,
                "registered": runtime.function_or_method is t,
                "metatype": type(t) is getattr(runtime, type(t).__name__),
                "module": t.__module__,
                "runtime_names": sorted(k for k in vars(runtime) if not k.startswith("__")),
            }}))
            """
        )
    )
    assert facts["before"] is False
    assert facts["same"] and facts["registered"] and facts["metatype"]
    assert facts["module"] == SHARED_RUNTIME
    # On 3.13 the modules share the mark of the threads that run monitoring
    # callbacks too.
    shared = {"function_or_method"} | ({"callback_mark"} if sys.version_info >= (3, 13) else set())
    assert len(facts["runtime_names"]) == len(shared) + 1
    assert shared <= set(facts["runtime_names"])


# What is planted in an empty shared runtime module before the load: the
# name it is planted under, the code that makes it, and the word the
# refusal uses. A class of the function type's instance size, made by
# Python, has another metatype and none of its offsets, so it is refused as
# an incompatible layout, like a type of the wrong size.
FUNCTION_TYPE_SIZE = type(shape.circle).__basicsize__
FOREIGN_SHARED_TYPES = {
    "not-a-type": ("function_or_method", "42", "not a type"),
    "wrong-size": ("function_or_method", "int", "size"),
    "same-size class": (
        "function_or_method",
        "type('function_or_method', (), {'__slots__': tuple('s%d' % i for i in range("
        f"({FUNCTION_TYPE_SIZE} - object.__basicsize__) // 8))}})",
        "size",
    ),
    "python metatype": ("native_metatype", "type('native_metatype', (type,), {})", "size"),
}
if sys.version_info >= (3, 13):
    FOREIGN_SHARED_TYPES |= {
        "callback mark not a capsule": ("callback_mark", "42", "callback mark"),
        "callback mark another capsule": (
            "callback_mark",
            "__import__('datetime').datetime_CAPI",
            "callback mark",
        ),
    }


@pytest.mark.parametrize("kind", list(FOREIGN_SHARED_TYPES))
@pytest.mark.parametrize("name", MODULE_NAMES)
def test_a_foreign_shared_type_is_rejected_and_nothing_is_left_behind(
    run_python, name: str, kind: str
) -> None:
    planted_name, planted, word = FOREIGN_SHARED_TYPES[kind]
    facts = last_json(
        run_python(
            f"""
            import gc, importlib, json, sys, types
            runtime = types.ModuleType("{SHARED_RUNTIME}")
            runtime.{planted_name} = {planted}
            assert "{kind}" != "same-size class" or (
                runtime.{planted_name}.__basicsize__ == {FUNCTION_TYPE_SIZE})
            sys.modules["{SHARED_RUNTIME}"] = runtime
            try:
                importlib.import_module({name!r})
            except TypeError as e:
                error = str(e)
                entries = []
                tb = e.__traceback__
                while tb is not None:
                    code = tb.tb_frame.f_code
                    entries.append([code.co_name, code.co_filename, tb.tb_lineno])
                    tb = tb.tb_next
            else:
                error = None
            gc.collect()
            left = {name!r} in sys.modules
            del sys.modules["{SHARED_RUNTIME}"]
            m = importlib.import_module({name!r})
            function = getattr(m, {FIRST_FUNCTION[name]!r})
            runtime = sys.modules["{SHARED_RUNTIME}"]
            gc.collect()
            print(json.dumps({{
                "error": error,
                "entries": [e for e in entries if e[0].startswith("init ")],
                "left": left,
                "function_type": type(function) is runtime.function_or_method,
            }}))
            """
        )
    )
    assert facts["error"] is not None
    assert planted_name in facts["error"] and word in facts["error"]
    source = NATIVE_MODULES[name].path
    assert facts["entries"] == [[f"init {name}", source, 1]]
    assert facts["left"] is False
    # Once the shared runtime module is sane again, a new load succeeds and
    # uses the function type that module holds.
    assert facts["function_type"] is True


# ---------------------------------------------------------------------------
# The create step, driven directly


CREATE_VARIANTS_CODE = """
import _imp, importlib.util, json

real = importlib.util.find_spec("tessaro.draw.shape")
MISSING = object()


class Spec:
    # A module spec whose `origin` is the library's path for the import
    # machinery's own reads (it needs it to load the library) and, from the
    # create step's read on, whatever the case asks for.
    machinery_reads = None  # counted below

    def __init__(self, origin=MISSING, **attributes):
        self._later_origin = origin
        self._origin_reads = 0
        self.name = real.name
        for key, value in attributes.items():
            if value is not MISSING:
                setattr(self, key, value)

    @property
    def origin(self):
        self._origin_reads += 1
        if self.machinery_reads is None or self._origin_reads <= self.machinery_reads:
            return real.origin
        if self._later_origin is MISSING:
            raise AttributeError("origin")
        if isinstance(self._later_origin, Exception):
            raise self._later_origin
        return self._later_origin


# How often the machinery reads `origin` itself differs between versions
# (3.12 reads it twice): all reads less the create step's one.
probe = Spec()
_imp.create_dynamic(probe)
Spec.machinery_reads = probe._origin_reads - 1

loader = object()
cases = {
    "full": Spec(origin="/somewhere/shape.so", loader=loader, parent="tessaro.draw",
                 submodule_search_locations=["/pkg"]),
    "no-origin": Spec(loader=loader, parent="tessaro.draw"),
    "origin-none": Spec(origin=None, loader=loader, parent="tessaro.draw"),
    "search-locations-none": Spec(origin="/x.so", loader=loader, parent="tessaro.draw",
                                  submodule_search_locations=None),
    "bare": Spec(),
    "origin-raises": Spec(origin=ValueError("no origin today")),
}
out = {}
for case, spec in cases.items():
    try:
        module = _imp.create_dynamic(spec)
    except Exception as e:
        out[case] = {"error": type(e).__name__ + ": " + str(e)}
        continue
    ns = vars(module)
    out[case] = {
        "keys": sorted(k for k in ns if k not in ("__name__", "__doc__", "__spec__")),
        "name": module.__name__,
        "file": ns.get("__file__", "<absent>"),
        "loader_is_given": ns.get("__loader__") is loader,
        "package": ns.get("__package__"),
        "path": ns.get("__path__", "<absent>"),
        "executed": "circle" in ns,
    }
print(json.dumps(out))
"""


def test_create_step_copies_the_spec_attributes(run_python) -> None:
    out = last_json(run_python(CREATE_VARIANTS_CODE))
    base = ["__loader__", "__package__"]
    assert out["full"] == {
        "keys": sorted(base + ["__file__", "__path__"]),
        "name": "tessaro.draw.shape",
        "file": "/somewhere/shape.so",
        "loader_is_given": True,
        "package": "tessaro.draw",
        "path": ["/pkg"],
        "executed": False,
    }
    assert out["no-origin"]["keys"] == sorted(base)
    assert out["no-origin"]["file"] == "<absent>"
    # Present but None is copied as None.
    assert out["origin-none"]["keys"] == sorted(base + ["__file__"])
    assert out["origin-none"]["file"] is None
    assert out["search-locations-none"]["path"] == "<absent>"
    assert out["search-locations-none"]["file"] == "/x.so"
    # Missing loader and parent leave the plain module's None values.
    assert out["bare"]["keys"] == sorted(base)
    assert out["bare"]["package"] is None and not out["bare"]["loader_is_given"]
    assert out["origin-raises"] == {"error": "ValueError: no origin today"}


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_executing_a_second_module_object_is_refused(run_python, name: str) -> None:
    short = SHORT_NAMES[name]
    facts = last_json(
        run_python(
            f"""
            import _imp, importlib, importlib.util, json, sys
            spec = importlib.util.find_spec({name!r})
            first = _imp.create_dynamic(spec)
            second = _imp.create_dynamic(spec)
            distinct = first is not second
            _imp.exec_dynamic(first)
            loaded = dict(vars(first))
            try:
                _imp.exec_dynamic(second)
            except RuntimeError as e:
                error = str(e)
                init_entries = []
                tb = e.__traceback__
                while tb is not None:
                    if tb.tb_frame.f_code.co_name.startswith("init "):
                        init_entries.append(tb.tb_frame.f_code.co_name)
                    tb = tb.tb_next
            else:
                error = None
                init_entries = []
            again = _imp.exec_dynamic(first)
            unchanged = vars(first).keys() == loaded.keys() and all(
                vars(first)[k] is v for k, v in loaded.items())
            print(json.dumps({{
                "distinct": distinct,
                "error": error,
                "init_entries": init_entries,
                "unchanged": unchanged,
                "again": again,
                "second_keys": sorted(k for k in vars(second) if not k.startswith("__")),
                "registered": sys.modules.get({name!r}) is first,
                "import_gives_first": importlib.import_module({name!r}) is first,
                "create_gives_first": _imp.create_dynamic(spec) is first,
            }}))
            """
        )
    )
    assert facts["distinct"] is True
    assert facts["error"] == (
        f"Module '{short}' has already been imported. Re-initialisation is not supported."
    )
    assert facts["init_entries"] == []
    assert facts["unchanged"] is True
    assert facts["again"] == 0
    assert facts["second_keys"] == []
    assert facts["registered"] and facts["import_gives_first"] and facts["create_gives_first"]


# ---------------------------------------------------------------------------
# One interpreter per process

SUBINTERP_MESSAGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

# Runs `import NAME` in a legacy (shared-GIL) subinterpreter and returns the
# exception text, or "ok".
SUBINTERP_HELPER = """
import _testcapi, os, tempfile

def import_in_subinterpreter(name):
    fd, path = tempfile.mkstemp()
    os.close(fd)
    code = (
        "try:\\n"
        f"    import {name}\\n"
        "    result = 'ok'\\n"
        "except BaseException as e:\\n"
        "    result = type(e).__name__ + ': ' + str(e)\\n"
        f"open({path!r}, 'w').write(result)\\n"
    )
    status = _testcapi.run_in_subinterp(code)
    with open(path) as f:
        result = f.read()
    os.unlink(path)
    return status, result
"""


@pytest.fixture
def subinterpreters(run_python):
    pytest.importorskip("_testcapi")

    def run(code: str) -> object:
        return last_json(run_python(SUBINTERP_HELPER + code))

    return run


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_a_second_interpreter_is_refused(subinterpreters, name: str) -> None:
    facts = subinterpreters(
        f"""
import json, importlib
m = importlib.import_module({name!r})
status, result = import_in_subinterpreter({name!r})
# The main interpreter keeps its working module.
same = importlib.import_module({name!r}) is m
print(json.dumps({{"status": status, "result": result, "same": same}}))
"""
    )
    assert facts["status"] == 0
    assert facts["result"] == f"ImportError: {SUBINTERP_MESSAGE}"
    assert facts["same"] is True


def test_each_deliverable_keeps_its_own_interpreter_record(subinterpreters) -> None:
    facts = subinterpreters(
        """
import json
import tessaro.draw.shape as shape
# framepack's create step runs first in the subinterpreter, which binds it
# there, whatever the rest of that load does.
status, sub_framepack = import_in_subinterpreter("tessaro.io.framepack")
try:
    import tessaro.io.framepack
    main_framepack = "ok"
except ImportError as e:
    main_framepack = "ImportError: " + str(e)
_, sub_shape = import_in_subinterpreter("tessaro.draw.shape")
import cupy as cp
image = cp.zeros((3, 3, 3))
painted = shape.circle(image, 1, 1, 0) is image and float(cp.asnumpy(image).sum()) == 3.0
print(json.dumps({"sub_framepack": sub_framepack, "main_framepack": main_framepack,
                  "sub_shape": sub_shape, "painted": painted}))
"""
    )
    # Whatever the subinterpreter made of the rest of the load, its create
    # step was not refused.
    assert SUBINTERP_MESSAGE not in facts["sub_framepack"]
    assert facts["main_framepack"] == f"ImportError: {SUBINTERP_MESSAGE}"
    assert facts["sub_shape"] == f"ImportError: {SUBINTERP_MESSAGE}"
    assert facts["painted"] is True


# ---------------------------------------------------------------------------
# The version check, against a pretended 3.14 runtime


def mismatch_message(name: str) -> str:
    # The installed modules were compiled for the minor version running here.
    compiled = "%d.%d" % sys.version_info[:2]
    return (
        f"compile time Python version {compiled} of module '{name}' does not match runtime "
        "version 3.14"
    )


@pytest.fixture(scope="module")
def fake_314_library(tmp_path_factory) -> Path:
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the Py_Version override")
    folder = tmp_path_factory.mktemp("pyversion")
    source = folder / "py_version.c"
    source.write_text("const unsigned long Py_Version = 0x030E00F0;\n")
    library = folder / "libpy_version.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-o", str(library), str(source)],
        check=True,
        capture_output=True,
    )
    return library


@pytest.fixture
def run_on_314(run_python, fake_314_library):
    """Runs code in a fresh interpreter whose `Py_Version` reads 3.14.0."""
    import os

    # Libraries already preloaded (a sanitizer runtime) must stay first.
    preload = [path for path in os.environ.get("LD_PRELOAD", "").split(":") if path]
    env = dict(os.environ, LD_PRELOAD=":".join([*preload, str(fake_314_library)]))
    probe = run_python(
        """
        import ctypes
        print(hex(ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version").value))
        """,
        env=env,
    )
    if probe.returncode != 0 or probe.stdout.strip() != "0x30e00f0":
        pytest.skip("this interpreter's Py_Version cannot be overridden (statically linked?)")

    def run(code: str) -> subprocess.CompletedProcess[str]:
        return run_python(code, env=env)

    return run


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_version_mismatch_warns_and_loads(run_on_314, name: str) -> None:
    facts = last_json(
        run_on_314(
            f"""
            import importlib, json, warnings
            import cupy as cp
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                m = importlib.import_module({name!r})
            if {name!r} == "tessaro.io.framepack":
                packed = m.framepack(cp.zeros((2, 2, 3), dtype=cp.uint8))
                works = packed[:8] == b"\\x89PNG\\r\\n\\x1a\\n"
            else:
                image = cp.zeros((3, 3, 3))
                works = m.circle(image, 1, 1, 0) is image and float(cp.asnumpy(image).sum()) == 3.0
            print(json.dumps({{
                "warnings": [[w.category.__name__, str(w.message)] for w in caught],
                "works": works,
            }}))
            """
        )
    )
    assert facts["warnings"] == [["RuntimeWarning", mismatch_message(name)]]
    assert facts["works"] is True


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_version_mismatch_as_error_fails_the_load_cleanly(run_on_314, name: str) -> None:
    facts = last_json(
        run_on_314(
            f"""
            import importlib, json, sys, traceback, warnings
            warnings.simplefilter("error", RuntimeWarning)
            try:
                importlib.import_module({name!r})
            except RuntimeWarning as e:
                error = str(e)
                names = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
            else:
                error, names = None, []
            left = {name!r} in sys.modules
            warnings.simplefilter("ignore")
            m = importlib.import_module({name!r})
            print(json.dumps({{
                "error": error,
                "entry_names": names,
                "left": left,
                "loaded_later": sys.modules[{name!r}] is m and "__test__" in vars(m),
            }}))
            """
        )
    )
    assert facts["error"] == mismatch_message(name)
    assert not [n for n in facts["entry_names"] if n.startswith("init")]
    assert facts["left"] is False
    assert facts["loaded_later"] is True


def test_the_running_interpreter_never_warns(run_python) -> None:
    proc = run_python(
        """
        import warnings
        warnings.filterwarnings("error", message="compile time Python version")
        import tessaro.draw.shape, tessaro.io.framepack
        print("loaded")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("loaded")


@pytest.mark.parametrize(
    ("blocked", "alias", "module", "line"),
    [
        ("cupy", "cp", "tessaro.draw.shape", 1),
        ("cv2", "cv2", "tessaro.io.framepack", 2),
        ("numpy", "np", "tessaro.io.framepack", 3),
    ],
)
def test_none_in_sys_modules_blocks_the_dependency(run_python, blocked, alias, module, line):
    # A None entry is the import system's "do not import" marker, never a module.
    result = run_python(
        f"""
        import importlib, sys, traceback
        # Every dependency loaded first, so that only the blocked one is
        # missing (a working CuPy is not loaded before this).
        import cupy, cv2, numpy
        saved = sys.modules[{blocked!r}]
        sys.modules[{blocked!r}] = None
        try:
            importlib.import_module({module!r})
        except ModuleNotFoundError as error:
            entry = traceback.extract_tb(error.__traceback__)[-1]
            print(entry.name, entry.lineno)
        else:
            print("loaded")
        sys.modules[{blocked!r}] = saved
        print(type(vars(importlib.import_module({module!r}))[{alias!r}]).__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == [f"init {module} {line}", "module"]


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_a_failed_exec_module_by_hand_leaves_nothing_for_the_next_import(run_python, name):
    # importlib.util's own steps, called by hand, do not take a half-made
    # module out of sys.modules again as the import statement does; the
    # execute step does it, so the next import starts afresh.
    function = FIRST_FUNCTION[name]
    result = run_python(
        f"""
        import importlib, importlib.util, sys
        import cupy
        saved = sys.modules["cupy"]
        sys.modules["cupy"] = None
        spec = importlib.util.find_spec({name!r})
        failed = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(failed)
        except ModuleNotFoundError as error:
            print("failed:", error)
        print("registered:", {name!r} in sys.modules)
        sys.modules["cupy"] = saved
        module = importlib.import_module({name!r})
        print("new module:", module is not failed)
        print("cp:", module.cp is saved)
        print("function:", type(module.{function}).__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "failed: import of cupy halted; None in sys.modules",
        "registered: False",
        "new module: True",
        "cp: True",
        "function: function_or_method",
    ]
