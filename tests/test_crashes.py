"""Plain Python that once crashed the interpreter now raises or exits cleanly.

Each case runs in a fresh interpreter, so that a crash fails its test rather
than the whole run: the process must end with status 0 and print what the
case expects.
"""

from __future__ import annotations

import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import NATIVES, SHARED_RUNTIME, native_params

# The imports of every published function, for fresh interpreters.
IMPORTS = "; ".join(f"from {native.module_name} import {name}" for name, native in NATIVES.items())
# Their sample calls, as one list display on the image `image`.
SAMPLE_CALLS = f"[{', '.join(native.sample_source() for native in NATIVES.values())}]"


def clean_run(run_python, code: str) -> str:
    result = run_python(code)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "Fatal Python error" not in result.stderr
    return result.stdout


SUBCLASS_FORMS = {
    "type() call": "type('Sub', (F,), {})",
    "type.__new__": "type.__new__(type, 'Sub', (F,), {})",
    "class statement": "exec('class Sub(F): pass', {'F': F})",
    "metatype call": "type(F)('Sub', (), {})",
    "metatype.__new__": "type(F).__new__(type(F), 'Sub', (), {})",
}


@pytest.mark.parametrize("form", list(SUBCLASS_FORMS))
def test_making_a_class_with_the_shared_metatype_raises(run_python, form: str) -> None:
    out = clean_run(
        run_python,
        f"""
        from tessaro.draw.shape import circle
        F = type(circle)
        try:
            {SUBCLASS_FORMS[form]}
        except TypeError as e:
            print("TypeError", e)
        """,
    )
    assert out.startswith("TypeError ") and "native_metatype" in out


def test_subclassing_while_the_second_module_fetches_the_function_type(run_python) -> None:
    # A key planted in the shared runtime module's dict with the hash of the
    # function type's name: the second load's lookup of that name calls its
    # `__eq__`, which subclasses the function type right then.
    out = clean_run(
        run_python,
        f"""
        import sys
        from tessaro.draw.shape import circle
        registry = vars(sys.modules["{SHARED_RUNTIME}"])
        name = type(circle).__name__
        armed = [False]
        class Key:
            def __hash__(self):
                return hash(name)
            def __eq__(self, other):
                if armed[0]:
                    armed[0] = False
                    try:
                        type("Sub", (type(circle),), {{}})
                    except TypeError as e:
                        print("TypeError", e)
                return False
        function_type = registry.pop(name)
        registry[Key()] = None
        registry[name] = function_type
        armed[0] = True
        import tessaro.io.framepack as fm
        print(type(fm.framepack) is type(circle))
        """,
    )
    lines = out.splitlines()
    assert len(lines) == 2 and lines[0].startswith("TypeError ") and "native_metatype" in lines[0]
    assert lines[1] == "True"


RECURSIONS = {
    # The image's `shape` is a property that calls circle again, through C only.
    "circle through a property": """
        import functools
        from tessaro.draw.shape import circle
        class Image:
            pass
        image = Image()
        Image.shape = property(functools.partial(circle, image, 1, 1))
        call = lambda: circle(image, 1, 1, 1)
        """,
    # framepack's conversion calls framepack again, and the host copy is a C
    # function, so no Python frame lies between the levels.
    "framepack through its globals": """
        import types
        import numpy as np
        import tessaro.io.framepack as fm
        fm.cp = types.SimpleNamespace(asnumpy=np.asarray)
        fm.to_uint16 = fm.framepack
        image = np.zeros((2, 2, 3), dtype=np.float32)
        call = lambda: fm.framepack(image)
        """,
    # The same through a property, on a thread with a small stack: each level
    # counts against the interpreter's recursion limit, as the frames of the
    # same function written in Python do, long before the stack runs out.
    "circle through a property, on a thread with a 1 MiB stack": """
        import functools, threading
        from tessaro.draw.shape import circle
        class Image(dict):
            pass
        Image.shape = property(functools.partial(circle, center_x=0, center_y=0, radius=0))
        def call():
            raised = []
            def run():
                try:
                    circle(Image(), 0, 0, 0)
                except RecursionError as e:
                    raised.append(e)
            threading.stack_size(1 << 20)
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
            raise raised[0]
        """,
}


@pytest.mark.parametrize("case", list(RECURSIONS))
def test_a_function_reaching_itself_through_c_raises_recursion_error(run_python, case: str) -> None:
    out = clean_run(
        run_python,
        textwrap.dedent(RECURSIONS[case])
        + textwrap.dedent("""
        try:
            call()
        except RecursionError as e:
            print("RecursionError", e)
        """),
    )
    assert (
        out.strip()
        == "RecursionError maximum recursion depth exceeded while calling a Python object"
    )


# Runs `call` on a thread with a stack of `kib` KiB and raises what it raised.
ON_SMALL_STACK = """
    import threading
    def on_stack(call, kib):
        raised = []
        def run():
            try:
                call()
            except BaseException as e:
                raised.append(e)
        threading.stack_size(kib * 1024)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        if raised:
            raise raised[0]
    """

# Routes with Python code between the levels as well, where the
# interpreter's own limit may be the one that is reached first.
ROUTES = {case: code for case, code in RECURSIONS.items() if "thread" not in case} | {
    # The same through a property written in Python.
    "circle through a Python property": """
        from tessaro.draw.shape import circle
        class Image:
            @property
            def shape(self):
                return circle(Image(), 1, 1, 1)
        call = lambda: circle(Image(), 1, 1, 1)
        """,
    # The radius's `**` calls circle again.
    "circle through the radius's __pow__": """
        import cupy as cp
        from tessaro.draw.shape import circle
        image = cp.zeros((4, 4, 3), dtype=cp.float32)
        class Radius:
            def __pow__(self, other):
                return circle(image, 1, 1, Radius())
            __rpow__ = __pow__
        call = lambda: circle(image, 1, 1, Radius())
        """,
    # The channel swap is framepack again, through a C-only partial.
    "framepack through rgb_to_bgr": """
        import functools
        import numpy as np
        import tessaro.io.framepack as fm
        fm.rgb_to_bgr = functools.partial(fm.framepack, swap_rb=True)
        image = np.zeros((2, 2, 3), dtype=np.float32)
        call = lambda: fm.framepack(image, swap_rb=True)
        """,
}


# 128 KiB is the default thread stack of musl-based systems: there the levels
# must be refused before the stack runs out, as on a large stack.
@pytest.mark.parametrize("kib", [64, 128])
@pytest.mark.parametrize("case", ROUTES)
def test_a_function_reaching_itself_on_a_small_thread_stack_raises_recursion_error(
    run_python, case: str, kib: int
) -> None:
    out = clean_run(
        run_python,
        textwrap.dedent(ON_SMALL_STACK)
        + textwrap.dedent(ROUTES[case])
        + textwrap.dedent(f"""
        try:
            on_stack(call, {kib})
        except RecursionError as e:
            print("RecursionError", e)
        """),
    )
    assert out.startswith("RecursionError maximum recursion depth exceeded")


@pytest.mark.parametrize("kib", [32, 64, 128])
def test_single_calls_succeed_on_a_small_thread_stack(run_python, kib: int) -> None:
    out = clean_run(
        run_python,
        textwrap.dedent(ON_SMALL_STACK)
        + textwrap.dedent(f"""
        import cupy as cp
        from tessaro.draw.shape import circle, rectangle
        from tessaro.io.framepack import framepack
        {IMPORTS}
        sizes = []
        def calls():
            image = cp.zeros((16, 16, 3), dtype=cp.float32)
            circle(image, 5, 5, 3)
            rectangle(image, 1, 1, 4, 4)
            {SAMPLE_CALLS}
            for ext in (".png", ".jpg", ".tiff"):
                for swap_rb in (False, True):
                    sizes.append(len(framepack(image, ext, swap_rb=swap_rb)))
        on_stack(calls, {kib})
        print(len(sizes), min(sizes) > 0)
        """),
    )
    assert out.strip() == "6 True"


DAEMON_PAINTERS = """
import threading, time
import cupy as cp
from tessaro.draw.shape import circle, rectangle

def paint():
    image = cp.zeros((32, 32, 3), dtype=cp.float32)
    while True:
        circle(image, 10, 10, 5)
        rectangle(image, 1, 1, 20, 20)
        try:
            circle(image, 1, 2)
        except TypeError:
            pass

for _ in range(8):
    threading.Thread(target=paint, daemon=True).start()
time.sleep(0.1)
print("main thread ends")
"""


def test_daemon_threads_still_painting_at_exit_end_cleanly(run_python) -> None:
    # The interpreter ends such threads from inside their calls when it
    # exits; each run must still end with status 0.
    runs = 20
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run_python(DAEMON_PAINTERS), range(runs)))
    failed = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode != 0]
    assert failed == []
    assert all(r.stdout.strip() == "main thread ends" for r in results)


def test_a_foreign_function_type_planted_before_the_second_load_is_refused(run_python) -> None:
    out = clean_run(
        run_python,
        f"""
        import gc, sys
        import tessaro.draw.shape as shape
        runtime = sys.modules["{SHARED_RUNTIME}"]
        F = type(shape.circle)
        slots = tuple("s%d" % i for i in range((F.__basicsize__ - object.__basicsize__) // 8))
        foreign = type("function_or_method", (), {{"__slots__": slots}})
        assert foreign.__basicsize__ == F.__basicsize__
        runtime.function_or_method = foreign
        try:
            import tessaro.io.framepack
        except TypeError as e:
            print("TypeError", e)
        gc.collect()
        runtime.function_or_method = F
        import tessaro.io.framepack as fm
        gc.collect()
        print(type(fm.framepack) is F)
        """,
    )
    assert out.splitlines() == [
        "TypeError Shared type function_or_method has the wrong size, try recompiling the module",
        "True",
    ]


def test_running_an_introspection_code_object_raises(run_python) -> None:
    out = clean_run(
        run_python,
        f"""
        import types
        {IMPORTS}
        for function in ({", ".join(NATIVES)},):
            try:
                types.FunctionType(function.__code__, {{}})(*[None] * function.__code__.co_argcount)
            except RuntimeError as e:
                print(function.__name__, "RuntimeError", e)
        """,
    )
    assert out.splitlines() == [
        f"{name} RuntimeError No active exception to reraise" for name in NATIVES
    ]


# Arguments that break whatever the body does with them: no attributes,
# operations that raise or recurse, numbers past every range, a container
# that holds itself.
HOSTILE = """
class Raises:
    def __getattr__(self, name):
        raise RuntimeError(name)
    def __index__(self):
        raise RuntimeError("index")
    def __bool__(self):
        raise RuntimeError("bool")
    def __eq__(self, other):
        raise RuntimeError("eq")
    __hash__ = None
    def __sub__(self, other):
        raise RuntimeError("sub")
    __rsub__ = __add__ = __radd__ = __pow__ = __rpow__ = __lt__ = __le__ = __gt__ = __ge__ = __sub__
    def __iter__(self):
        raise RuntimeError("iter")

class Recurses:
    def __getattr__(self, name):
        return getattr(self, name)
    def __sub__(self, other):
        return self - other
    __rsub__ = __add__ = __radd__ = __pow__ = __rpow__ = __lt__ = __le__ = __gt__ = __ge__ = __sub__

looped = []
looped.append(looped)
HOSTILE = [None, object(), Raises(), Recurses(), 2**200, -2**200, float("nan"), looped, "", b""]
"""


@pytest.mark.parametrize("native", native_params())
def test_hostile_arguments_in_every_position_raise_or_return(run_python, native) -> None:
    # Each argument of the sample call in turn, by position and by keyword,
    # replaced by each hostile value: every call raises or returns.
    out = clean_run(
        run_python,
        HOSTILE
        + textwrap.dedent(f"""
        import cupy as cp
        from {native.module_name} import {native.name} as f
        names = {native.signature.names!r}
        calls = 0
        for index in range({1 + len(native.sample)}):
            for value in HOSTILE:
                for by_keyword in (False, True):
                    arguments = [cp.zeros((6, 8, 3), dtype=cp.float32), *{native.sample!r}]
                    arguments[index] = value
                    try:
                        if by_keyword:
                            f(**dict(zip(names, arguments)))
                        else:
                            f(*arguments)
                    except Exception:
                        pass
                    calls += 1
        print(calls)
        """),
    )
    assert out.strip() == str((1 + len(native.sample)) * 10 * 2)
