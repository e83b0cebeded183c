"""What profilers and other `sys.monitoring` tools see of the functions.

On CPython 3.13 each call of a published function (every entry of the
registry, `support.NATIVES`) fires the
events of a Python function with the function's own code object: PY_START
before binding, then PY_RETURN with the result, or PY_UNWIND once the
failure's traceback entry is in place. So `cProfile` shows each function as
a row with its file, first line and name, with the calls its body makes
under it. `sys.setprofile` and `sys.settrace`, which the interpreter delivers
through the same events, must see nothing of them, as before; and on 3.12,
which cannot fire such events, nothing fires at all.
"""

from __future__ import annotations

import cProfile
import ctypes
import json
import os
import pstats
import subprocess
import sys
import threading
import types
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import cupy as cp
import pytest

from support import (
    CIRCLE,
    DEF_LINES,
    NATIVES,
    PRELUDE,
    Boom,
    entry_lines,
    failure_params,
    native_entries,
)
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

MONITORING = sys.monitoring
EVENTS = MONITORING.events
FIRES = sys.version_info >= (3, 13)
needs_events = pytest.mark.skipif(not FIRES, reason="CPython 3.12 cannot fire these events")

FUNCTIONS = {name: native.function for name, native in NATIVES.items()}
OURS = {function.__code__: name for name, function in FUNCTIONS.items()}
# The imports of every function, for fresh interpreters.
IMPORTS = "; ".join(f"from {native.module_name} import {name}" for name, native in NATIVES.items())


def image() -> Any:
    return cp.zeros((6, 8, 3), dtype=cp.float32)


# The same successful call of each function: its sample call.
CALLS: dict[str, Callable[[Any], Any]] = {name: native.call for name, native in NATIVES.items()}


# ---------------------------------------------------------------------------
# A sys.monitoring tool of the tests' own


@dataclass
class Tool:
    """A tool that records the start, return and unwind events of our code
    objects as (event, function name, value): the offset for a start, the
    result for a return, the exception for an unwind. A hook for an event,
    called with the same arguments as the callback, decides what the
    callback returns for our code objects (or raises)."""

    id: int
    log: list[tuple[str, str, Any]] = field(default_factory=list)
    threads: list[int] = field(default_factory=list)

    def listen(
        self,
        events: int = EVENTS.PY_START | EVENTS.PY_RETURN | EVENTS.PY_UNWIND,
        **hooks: Callable[..., Any],
    ) -> None:
        for event, name in (
            (EVENTS.PY_START, "start"),
            (EVENTS.PY_RETURN, "return"),
            (EVENTS.PY_UNWIND, "unwind"),
        ):
            MONITORING.register_callback(self.id, event, self._callback(name, hooks.get(name)))
        MONITORING.set_events(self.id, events)

    def _callback(self, name: str, hook: Callable[..., Any] | None) -> Callable[..., Any]:
        def callback(code: types.CodeType, offset: int, *value: Any) -> Any:
            if code not in OURS:
                return None
            self.log.append((name, OURS[code], value[0] if value else offset))
            self.threads.append(threading.get_ident())
            return hook(code, offset, *value) if hook is not None else None

        return callback

    def names(self) -> list[tuple[str, str]]:
        return [(event, function) for event, function, _ in self.log]


@pytest.fixture
def tool() -> Iterator[Tool]:
    # Tool ids in use (a profiler or coverage measuring the suite) are skipped.
    for tool_id in (4, 3, 0, 5, 1, 2):
        try:
            MONITORING.use_tool_id(tool_id, "tessaro tests")
            break
        except ValueError:
            continue
    else:
        pytest.skip("no free sys.monitoring tool id")
    try:
        yield Tool(tool_id)
    finally:
        MONITORING.set_events(tool_id, 0)
        for code in OURS:
            MONITORING.set_local_events(tool_id, code, 0)
        for event in (EVENTS.PY_START, EVENTS.PY_RETURN, EVENTS.PY_UNWIND):
            MONITORING.register_callback(tool_id, event, None)
        MONITORING.free_tool_id(tool_id)


# ---------------------------------------------------------------------------
# The events of one call


@needs_events
@pytest.mark.parametrize("name", list(CALLS))
def test_a_call_starts_and_returns_with_its_own_code_object(tool: Tool, name: str) -> None:
    seen: list[types.CodeType] = []
    tool.listen(start=lambda code, offset: seen.append(code))
    img = image()
    result = CALLS[name](img)
    assert tool.names() == [("start", name), ("return", name)]
    assert tool.log[0][2] == 0
    assert tool.log[1][2] is result
    assert seen == [FUNCTIONS[name].__code__]


@needs_events
@pytest.mark.parametrize("failure", failure_params())
def test_a_failing_call_unwinds_after_its_traceback_entry(tool: Tool, failure: Any) -> None:
    entries: list[list[tuple[str, str, int]]] = []
    tool.listen(unwind=lambda code, offset, exc: entries.append(native_entries(exc)))
    with pytest.raises(failure.error) as caught:
        failure.run()
    if failure.route == "slot" and failure.line is None:
        # Refused by the generic call slot before the call is made.
        assert tool.log == []
        return
    assert tool.names() == [("start", failure.name), ("unwind", failure.name)]
    assert tool.log[1][2] is caught.value
    own = [(failure.traceback_name, failure.path, failure.line)] if failure.line else []
    assert entries == [own]


def test_nothing_fires_without_a_listening_tool(tool: Tool) -> None:
    tool.listen(events=0)
    for call in CALLS.values():
        call(image())
    with pytest.raises(TypeError):
        circle()
    assert tool.log == []


@needs_events
def test_each_event_reaches_only_the_tools_that_listen_to_it(tool: Tool) -> None:
    tool.listen(events=EVENTS.PY_UNWIND)
    circle(image(), 3, 2, 2)
    with pytest.raises(TypeError):
        circle()
    assert tool.names() == [("unwind", "circle")]


@pytest.mark.skipif(FIRES, reason="3.13 fires the events")
def test_nothing_fires_on_3_12(tool: Tool) -> None:
    tool.listen()
    for call in CALLS.values():
        call(image())
    assert tool.log == []


# ---------------------------------------------------------------------------
# Callbacks that raise, return DISABLE or call the functions themselves


@needs_events
@pytest.mark.parametrize("event", ["start", "return"])
def test_a_raising_callback_fails_the_call_with_its_exception(tool: Tool, event: str) -> None:
    def hook(*args: Any) -> Any:
        raise Boom(event)

    tool.listen(**{event: hook})
    img = image()
    with pytest.raises(Boom) as caught:
        circle(img, 3, 2, 2)
    # One entry at the function's first line, as for a failing binding,
    # then the unwind event with the callback's exception.
    assert entry_lines(caught.value) == [(CIRCLE, DEF_LINES["circle"][1])]
    assert tool.names()[-1] == ("unwind", "circle")
    assert tool.log[-1][2] is caught.value
    # The body ran only when the start event went through.
    painted = bool(cp.asnumpy(img).any())
    assert painted == (event == "return")
    assert tool.names() == (
        [("start", "circle"), ("return", "circle"), ("unwind", "circle")]
        if event == "return"
        else [("start", "circle"), ("unwind", "circle")]
    )


@needs_events
def test_a_raising_unwind_callback_replaces_the_exception(tool: Tool) -> None:
    def hook(code: Any, offset: int, exc: BaseException) -> Any:
        raise LookupError("from the callback")

    tool.listen(unwind=hook)
    with pytest.raises(LookupError, match="from the callback"):
        circle()
    assert circle(image(), 3, 2, 2) is not None


@needs_events
@pytest.mark.parametrize("event", ["start", "return"])
def test_disable_stops_the_event_until_events_restart(tool: Tool, event: str) -> None:
    tool.listen(**{event: lambda *args: MONITORING.DISABLE})
    for _ in range(3):
        circle(image(), 3, 2, 2)
    other = "return" if event == "start" else "start"
    assert tool.names().count((event, "circle")) == 1
    assert tool.names().count((other, "circle")) == 3
    # rectangle has its own state: the first call still fires.
    rectangle(image(), 1, 1, 4, 3)
    assert (event, "rectangle") in tool.names()
    MONITORING.restart_events()
    circle(image(), 3, 2, 2)
    assert tool.names().count((event, "circle")) == 2


def raise_boom() -> None:
    raise Boom


@needs_events
@pytest.mark.parametrize("target", ["python function", "circle"])
def test_disable_from_unwind_is_refused_as_for_a_python_function(tool: Tool, target: str) -> None:
    # PY_UNWIND cannot be disabled: the interpreter removes the callback and
    # fails the call with ValueError, the same for both.
    MONITORING.register_callback(
        tool.id, EVENTS.PY_UNWIND, lambda code, offset, exc: MONITORING.DISABLE
    )
    MONITORING.set_events(tool.id, EVENTS.PY_UNWIND)
    call = raise_boom if target == "python function" else circle
    with pytest.raises(ValueError, match="Cannot disable PY_UNWIND events"):
        call()
    with pytest.raises(Boom if target == "python function" else TypeError):
        call()
    assert circle(image(), 3, 2, 2) is not None


@needs_events
def test_calls_from_a_callback_fire_nothing(tool: Tool) -> None:
    # As for Python code that a callback runs: no events, so no recursion.
    inner = image()
    tool.listen(start=lambda code, offset: circle(inner, 3, 2, 2))
    circle(image(), 3, 2, 2)
    assert tool.names() == [("start", "circle"), ("return", "circle")]
    assert cp.asnumpy(inner).any()


# A failing call of each function: its sample call with None for the image.
FAILING_CALLS: dict[str, Callable[[], Any]] = {
    name: (lambda native=native: native.call(None)) for name, native in NATIVES.items()
}


@needs_events
@pytest.mark.parametrize("event", ["start", "return", "unwind"])
@pytest.mark.parametrize("outer", list(CALLS))
def test_calls_from_any_callback_fire_nothing_in_either_module(
    tool: Tool, outer: str, event: str
) -> None:
    # Each module has its own copy of the frame: a callback fired for one
    # module's function calls the functions of both modules.
    inner = image()

    def call_all(code: Any, offset: int, *value: Any) -> None:
        for call in CALLS.values():
            call(inner)

    tool.listen(**{event: call_all})
    if event == "unwind":
        with pytest.raises((AttributeError, TypeError)):
            FAILING_CALLS[outer]()
    else:
        CALLS[outer](image())
    assert tool.names() == [("start", outer), ("unwind" if event == "unwind" else "return", outer)]
    assert cp.asnumpy(inner).any()


# ---------------------------------------------------------------------------
# Events that a callback turns on or off during the call


ALL_EVENTS = EVENTS.PY_START | EVENTS.PY_RETURN | EVENTS.PY_UNWIND


def plain_success(img: Any) -> Any:
    return img


def plain_failure() -> None:
    raise TypeError("the plain twin fails")


# The events set before the call, those the start callback sets, and what a
# Python function then reports, for a call that returns and one that fails.
SWITCHES = {
    "all off": (ALL_EVENTS, 0, ["start"], ["start"]),
    "return off": (ALL_EVENTS, EVENTS.PY_START | EVENTS.PY_UNWIND, ["start"], ["start", "unwind"]),
    "unwind off": (ALL_EVENTS, EVENTS.PY_START | EVENTS.PY_RETURN, ["start", "return"], ["start"]),
    "return and unwind on": (EVENTS.PY_START, ALL_EVENTS, ["start", "return"], ["start", "unwind"]),
}


def events_of(
    tool: Tool,
    code: types.CodeType,
    run: Callable[[], Any],
    events: int,
    on_start: Callable[[], Any] = lambda: None,
) -> list[str]:
    """The events that `code` reports while `run` runs and the tool listens
    to `events`; its start callback calls `on_start`."""
    seen: list[str] = []

    def callback(name: str) -> Callable[..., Any]:
        def record(event_code: types.CodeType, offset: int, *value: Any) -> None:
            if event_code is code:
                seen.append(name)
                if name == "start":
                    on_start()

        return record

    for event, name in (
        (EVENTS.PY_START, "start"),
        (EVENTS.PY_RETURN, "return"),
        (EVENTS.PY_UNWIND, "unwind"),
    ):
        MONITORING.register_callback(tool.id, event, callback(name))
    MONITORING.set_events(tool.id, events)
    try:
        run()
    finally:
        MONITORING.set_events(tool.id, 0)
    return seen


def events_of_one_call(
    tool: Tool, code: types.CodeType, call: Callable[[], Any], before: int, after: int
) -> list[str]:
    """The events that `code` reports for one call, when the tool listens to
    `before` and its start callback switches it to `after`."""

    def run() -> None:
        try:
            call()
        except (AttributeError, TypeError):
            pass

    return events_of(tool, code, run, before, lambda: MONITORING.set_events(tool.id, after))


@needs_events
@pytest.mark.parametrize("switch", list(SWITCHES))
@pytest.mark.parametrize("outcome", ["return", "unwind"])
@pytest.mark.parametrize("name", list(CALLS))
def test_events_switched_from_the_start_callback_apply_to_the_same_call(
    tool: Tool, name: str, outcome: str, switch: str
) -> None:
    # The interpreter reads the events again before a Python function
    # returns or unwinds; so does each call of ours.
    before, after, returning, unwinding = SWITCHES[switch]
    if outcome == "return":
        img = image()
        plain = events_of_one_call(
            tool, plain_success.__code__, lambda: plain_success(img), before, after
        )
        native = events_of_one_call(
            tool, FUNCTIONS[name].__code__, lambda: CALLS[name](img), before, after
        )
    else:
        plain = events_of_one_call(tool, plain_failure.__code__, plain_failure, before, after)
        native = events_of_one_call(
            tool, FUNCTIONS[name].__code__, FAILING_CALLS[name], before, after
        )
    assert plain == (returning if outcome == "return" else unwinding)
    assert native == plain


class SwitchingShape:
    """An image whose `shape`, run by the body, turns a tool's events on."""

    def __init__(self, tool: Tool) -> None:
        self.tool = tool

    @property
    def shape(self) -> Any:
        MONITORING.set_events(self.tool.id, ALL_EVENTS)
        raise Boom


@needs_events
def test_a_call_that_started_unheard_fires_nothing_when_a_tool_starts_listening(tool: Tool) -> None:
    # A return or unwind event without its start would leave a profiler's
    # stack unbalanced; the call that follows fires both.
    tool.listen(events=0)
    with pytest.raises(Boom):
        circle(SwitchingShape(tool), 3, 2, 2)
    assert tool.log == []
    circle(image(), 3, 2, 2)
    assert tool.names() == [("start", "circle"), ("return", "circle")]


@needs_events
def test_threads_see_their_own_events(tool: Tool) -> None:
    # While one thread runs a callback (and waits in it), another thread's
    # calls fire their events as usual.
    in_callback, other_done = threading.Event(), threading.Event()
    waiting_thread: list[int] = []

    def start(code: Any, offset: int) -> None:
        if not waiting_thread:
            waiting_thread.append(threading.get_ident())
            in_callback.set()
            other_done.wait(timeout=60)

    tool.listen(start=start)

    def other() -> None:
        in_callback.wait(timeout=60)
        for _ in range(5):
            rectangle(image(), 1, 1, 4, 3)
        other_done.set()

    worker = threading.Thread(target=other)
    worker.start()
    circle(image(), 3, 2, 2)
    worker.join()
    assert in_callback.is_set() and other_done.is_set()
    mine = threading.get_ident()
    by_thread = {
        ident: [n for n, i in zip(tool.names(), tool.threads) if i == ident]
        for ident in set(tool.threads)
    }
    assert by_thread[mine] == [("start", "circle"), ("return", "circle")]
    assert by_thread[worker.ident] == [("start", "rectangle"), ("return", "rectangle")] * 5


# ---------------------------------------------------------------------------
# The mark of a thread that runs callbacks


def thread_dict() -> dict[Any, Any]:
    """The interpreter's dict of this thread's state, which C code shares."""
    get = ctypes.pythonapi.PyThreadState_GetDict
    get.restype = ctypes.c_void_p
    get.argtypes = ()
    return ctypes.cast(get(), ctypes.py_object).value  # type: ignore[no-any-return]


class CollidingKey:
    """A key with the hash of `text` whose `==` raises while it is armed."""

    def __init__(self, text: str) -> None:
        self.hash = hash(text)
        self.armed = False

    def __hash__(self) -> int:
        return self.hash

    def __eq__(self, other: object) -> bool:
        if self.armed:
            raise Boom("compared")
        return self is other


@needs_events
@pytest.mark.parametrize("armed", ["throughout", "while callbacks run"])
def test_a_raising_key_in_the_thread_dict_changes_no_event(tool: Tool, armed: str) -> None:
    # The mark was once an entry of the thread dict under this key, and a
    # key of the same hash whose `==` raises failed the calls, or left the
    # mark set so that the thread's calls fired nothing from then on. A
    # Python function is not affected by what the thread dict holds.
    key = CollidingKey("_tessaro_frame_abi1.running_callbacks")
    shared = thread_dict()
    shared[key] = None
    calls = 3

    def arm() -> None:
        key.armed = True

    def run(call: Callable[[], Any]) -> Callable[[], None]:
        def calls_in_a_row() -> None:
            key.armed = armed == "throughout"
            for _ in range(calls):
                call()
                key.armed = armed == "throughout"

        return calls_in_a_row

    img = image()
    try:
        plain = events_of(
            tool, plain_success.__code__, run(lambda: plain_success(img)), ALL_EVENTS, arm
        )
        native = {
            name: events_of(
                tool, FUNCTIONS[name].__code__, run(lambda call=call: call(img)), ALL_EVENTS, arm
            )
            for name, call in CALLS.items()
        }
    finally:
        key.armed = False
        del shared[key]
    assert plain == ["start", "return"] * calls
    assert native == dict.fromkeys(CALLS, plain)


@needs_events
def test_threads_come_and_go_with_their_own_marks(tool: Tool, fast_switching: None) -> None:
    # Each short-lived thread (a thread state made and destroyed, at an
    # address that a later one may reuse) sees its own calls' events; the
    # calls that its callbacks make, of the other module, fire nothing.
    inner = {"circle": lambda: framepack(image()), "framepack": lambda: circle(image(), 3, 2, 2)}
    calls = 10
    seen: list[tuple[int, str, str]] = []  # one append per event, whole under the GIL

    def callback(event: str) -> Callable[..., Any]:
        def record(code: types.CodeType, offset: int, *value: Any) -> None:
            if code in OURS:
                seen.append((threading.get_ident(), event, OURS[code]))
                if event == "start":
                    inner[OURS[code]]()

        return record

    for event, name in ((EVENTS.PY_START, "start"), (EVENTS.PY_RETURN, "return")):
        MONITORING.register_callback(tool.id, event, callback(name))
    MONITORING.set_events(tool.id, EVENTS.PY_START | EVENTS.PY_RETURN)
    errors: list[BaseException] = []

    def work(name: str) -> None:
        try:
            for _ in range(calls):
                CALLS[name](image())
        except BaseException as error:
            errors.append(error)

    for _ in range(6):
        batch = {
            threading.Thread(target=work, args=(name,)): name for name in inner for _ in range(2)
        }
        for thread in batch:
            thread.start()
        for thread in batch:
            thread.join()
        assert errors == []
        # Idents are unique among the threads of one batch only.
        by_thread: dict[int | None, list[tuple[str, str]]] = {}
        for ident, event, name in seen:
            by_thread.setdefault(ident, []).append((event, name))
        assert by_thread == {
            thread.ident: [("start", name), ("return", name)] * calls
            for thread, name in batch.items()
        }
        seen.clear()


# ---------------------------------------------------------------------------
# cProfile


def profile(run: Callable[[], None]) -> dict[tuple[str, int, str], Any]:
    profiler = cProfile.Profile()
    profiler.enable()
    try:
        run()
    finally:
        profiler.disable()
    return pstats.Stats(profiler).stats  # type: ignore[attr-defined]


def row(function: Any) -> tuple[str, int, str]:
    code = function.__code__
    return (code.co_filename, code.co_firstlineno, code.co_name)


def callees(stats: dict[tuple[str, int, str], Any], caller: tuple[str, int, str]) -> set[Any]:
    return {key for key, (_, _, _, _, callers) in stats.items() if caller in callers}


@needs_events
def test_cprofile_shows_a_row_per_function_with_its_callees() -> None:
    calls = 7

    def loop() -> None:
        for _ in range(calls):
            for native in NATIVES.values():
                native.function(image(), *native.sample)  # called from here, for the rows

    stats = profile(loop)
    for name, function in FUNCTIONS.items():
        key = row(function)
        # The file and first line of the function's traceback entries.
        assert key[:2] == DEF_LINES[name]
        primitive_calls, total_calls, _, _, callers = stats[key]
        assert (primitive_calls, total_calls) == (calls, calls)
        assert set(callers) == {row(loop)}
        assert callees(stats, key), name
    # CuPy's and the sibling module's Python functions, as a float image
    # goes to PNG.
    assert {"asnumpy", "to_uint16"} <= {key[2] for key in callees(stats, row(framepack))}


class RaisingShape:
    """An image whose `shape`, Python code run by the body, raises."""

    @property
    def shape(self) -> Any:
        raise Boom


@needs_events
def test_cprofile_stays_consistent_across_failing_calls() -> None:
    calls = 5

    def after() -> None:
        pass

    def loop() -> None:
        for _ in range(calls):
            for failing in (lambda: circle(RaisingShape(), 1, 2, 3), lambda: circle()):
                try:
                    failing()
                except (Boom, TypeError):
                    pass
                after()
            circle(image(), 3, 2, 2)

    stats = profile(loop)
    _, total_calls, _, _, callers = stats[row(circle)]
    assert total_calls == 3 * calls
    # A call that failed left the profiler's stack as it found it: what the
    # loop calls next is charged to the loop, not to `circle`.
    assert set(stats[row(after)][4]) == {row(loop)}
    assert set(stats[row(RaisingShape.shape.fget)][4]) == {row(circle)}


@pytest.mark.skipif(FIRES, reason="3.13 fires the events")
def test_cprofile_has_no_rows_for_the_functions_on_3_12() -> None:
    stats = profile(lambda: [call(image()) for call in CALLS.values()])
    assert not any(row(function) in stats for function in FUNCTIONS.values())


# ---------------------------------------------------------------------------
# sys.setprofile and sys.settrace


@pytest.mark.parametrize("tool_listens", [False, True])
def test_setprofile_and_settrace_see_nothing_of_the_call(tool: Tool, tool_listens: bool) -> None:
    # The interpreter delivers both through the same events, as its own
    # tools; their handlers would report the calling frame as called and
    # returning. They see the Python code the body runs, as before.
    if tool_listens:
        tool.listen()
    caller = sys._getframe()
    seen: list[tuple[str, str, bool]] = []

    def hook(kind: str) -> Callable[..., Any]:
        def record(frame: types.FrameType, event: str, arg: Any) -> Any:
            seen.append((kind, event, frame is caller))
            return record if kind == "trace" else None

        return record

    img = image()
    old_profile, old_trace = sys.getprofile(), sys.gettrace()
    sys.setprofile(hook("profile"))
    sys.settrace(hook("trace"))
    try:
        circle(img, 3, 2, 2)
        framepack(img)
    finally:
        sys.settrace(old_trace)
        sys.setprofile(old_profile)
    assert not [entry for entry in seen if entry[2] and entry[1] in ("call", "return")]
    assert ("profile", "call", False) in seen and ("trace", "call", False) in seen
    if tool_listens and FIRES:
        assert ("start", "circle") in tool.names()


# ---------------------------------------------------------------------------
# The code objects under sys.monitoring, and coverage


@needs_events
def test_local_events_on_the_code_objects(tool: Tool, run_python: Any) -> None:
    # The code objects have instructions of their own; a tool may instrument
    # them like any other. Calls stay correct, and running the code object
    # itself still just raises.
    tool.listen()
    every_local_event = 0
    for name in (
        "PY_START",
        "PY_RESUME",
        "PY_RETURN",
        "PY_YIELD",
        "CALL",
        "LINE",
        "INSTRUCTION",
        "JUMP",
        "BRANCH",
        "STOP_ITERATION",
    ):
        every_local_event |= getattr(EVENTS, name)
    for code in OURS:
        MONITORING.set_local_events(tool.id, code, every_local_event)
    for name, call in CALLS.items():
        call(image())
        assert tool.names()[-2:] == [("start", name), ("return", name)]
    proc = run_python(f"""
        import sys, types
        {IMPORTS}
        M = sys.monitoring
        M.use_tool_id(3, "local events")
        M.register_callback(3, M.events.LINE, lambda code, line: M.DISABLE)
        M.register_callback(3, M.events.INSTRUCTION, lambda code, offset: None)
        for function in ({", ".join(NATIVES)},):
            code = function.__code__
            M.set_local_events(3, code, {every_local_event})
            try:
                types.FunctionType(code, {{}})(*range(code.co_argcount))
            except RuntimeError as error:
                print(type(error).__name__)
        """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["RuntimeError"] * len(NATIVES)


SCRIPT = f"""\
import cupy as cp
{IMPORTS}

image = cp.zeros((6, 8, 3), dtype=cp.float32)
for _ in range(3):
    results = [{", ".join(native.sample_source() for native in NATIVES.values())}]
print(all(result is not None for result in results))
"""


def test_coverage_with_its_sys_monitoring_core(tmp_path: Any) -> None:
    # In a process of its own, as coverage measures a whole program. A file
    # at the functions' source path makes coverage decide to measure their
    # code objects, so it sets local events on them too.
    pytest.importorskip("coverage")
    script = tmp_path / "program.py"
    script.write_text(PRELUDE + SCRIPT)
    for path, _ in DEF_LINES.values():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("")
    env = {**os.environ, "COVERAGE_CORE": "sysmon"}

    def coverage(*args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "coverage", *args],
            cwd=tmp_path,
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )

    # CuPy is not the program's code, wherever it is found (on the device
    # path it is a package outside site-packages).
    cupy_files = os.path.join(os.path.dirname(os.path.abspath(cp.__file__)), "*")
    run = coverage("run", "--debug=sys", f"--omit={cupy_files}", str(script))
    assert run.returncode == 0, run.stderr
    assert "True" in run.stdout.splitlines()
    assert "core: SysMonitor" in run.stdout + run.stderr
    report = coverage("json", "-o", "-")
    assert report.returncode == 0, report.stderr
    files = json.loads(report.stdout)["files"]
    assert list(files) == ["program.py"]
    assert files["program.py"]["summary"]["missing_lines"] == 0
