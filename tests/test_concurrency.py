"""Several threads calling `circle`, `rectangle` and `framepack` at once (and
every function of the registry, `support.NATIVES`, by its sample call).

The modules keep per-process state (the constant pool, the code object cache
of the traceback entries, values that function objects make on first read)
and rely on the interpreter's lock alone. Eight threads, each with its own
images, run a mix of succeeding and failing calls with the switch interval
at its minimum, and some of the calls run Python code in the middle of the
body (an image whose `shape` and item assignment yield the processor). Every
thread must see exactly what a single thread sees, and nothing may crash.
"""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Callable
from typing import Any

import cupy as cp

from support import NATIVES, entry_lines, failures, last_json
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

THREADS = 8
ROUNDS = 40


class YieldingImage:
    """An image whose `shape` and item assignment run Python code that lets
    other threads in, in the middle of the body."""

    def __init__(self, array: Any) -> None:
        self.array = array

    @property
    def shape(self) -> tuple[int, ...]:
        time.sleep(0)
        return tuple(self.array.shape)

    def __setitem__(self, mask: Any, color: Any) -> None:
        time.sleep(0)
        self.array[mask] = color


def failure(call: Callable[[], Any]) -> tuple[str, str, list[tuple[str, int]]]:
    """The exception type, message and the extension's traceback entries."""
    try:
        call()
    except Exception as error:
        return type(error).__name__, str(error), entry_lines(error)
    raise AssertionError("the call did not fail")


def work(seed: int) -> list[Any]:
    """One thread's calls; returns everything they gave back."""
    h, w = 24 + seed % 5, 32 + seed % 7
    results: list[Any] = []
    image = cp.zeros((h, w, 3), dtype=cp.float32)
    plain = cp.zeros((h, w, 3), dtype=cp.uint8)
    yielding = YieldingImage(cp.zeros((h, w, 3), dtype=cp.float32))
    # An image of its own for each function's sample call.
    samples = {name: cp.zeros((h, w, 3), dtype=cp.float32) for name in NATIVES}
    for round_ in range(ROUNDS):
        for name, native in NATIVES.items():
            result = native.call(samples[name])
            results.append(result if isinstance(result, bytes) else result is samples[name])
        k = seed + round_
        color = ((k % 7) / 7, (k % 5) / 5, (k % 3) / 3)
        assert circle(image, k % w, k % h, 3 + k % 4, color) is image
        assert rectangle(plain, k % w, k % h, k % w + 5, k % h + 4, (k % 256, 7, 9)) is plain
        assert circle(yielding, k % w, (2 * k) % h, 4, color=color) is yielding
        assert (
            rectangle(
                yielding,
                top_left_x=1,
                top_left_y=k % h,
                bottom_right_x=k % w,
                bottom_right_y=h,
                color=color,
            )
            is yielding
        )
        results.append(framepack(plain, [".png", ".tif", ".jpg"][k % 3], swap_rb=bool(k % 2)))
        results.append(failure(lambda: circle(image, 1, 2)))
        results.append(failure(lambda: circle(yielding, 1, 2, 3, (1.0, 2.0))))
        results.append(failure(lambda: rectangle(image, 0, 0, "x", 4)))
        results.append(failure(lambda: framepack(plain, ".bmp")))
        results.append(failure(lambda: framepack(plain, param=True)))
        results.append(failure(lambda: framepack(plain, "pngx")))
    results += [
        cp.asnumpy(image).tobytes(),
        cp.asnumpy(plain).tobytes(),
        cp.asnumpy(yielding.array).tobytes(),
    ]
    results += [cp.asnumpy(sample).tobytes() for sample in samples.values()]
    return results


def test_threads_see_what_one_thread_sees(fast_switching: None) -> None:
    seeds = list(range(THREADS))
    expected = {seed: work(seed) for seed in seeds}
    barrier = threading.Barrier(THREADS)
    got: dict[int, list[Any]] = {}
    errors: list[BaseException] = []

    def run(seed: int) -> None:
        try:
            barrier.wait()
            got[seed] = work(seed)
        except BaseException as error:  # reported below, with the thread's seed
            errors.append(error)

    threads = [threading.Thread(target=run, args=(seed,)) for seed in seeds]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert sorted(got) == seeds
    for seed in seeds:
        assert got[seed] == expected[seed], seed


# In a fresh interpreter nothing has failed yet, so the threads make the code
# objects of the traceback entries and fill the cache while racing. They run
# every failing call of the shared catalogue that adds an entry and leaves
# the module globals alone.
FIRST_FAILURES = """
import json, sys, threading, time
sys.path.insert(0, {tests_dir!r})
from support import failures, is_native

sites = [(f.run, f.line) for f in failures() if f.line is not None and not f.globals]
sys.setswitchinterval(1e-6)
barrier = threading.Barrier({threads})
seen = {{}}
problems = []

def entry(error):
    tb = error.__traceback__
    while tb is not None:
        if is_native(tb):
            return tb.tb_frame.f_code, tb.tb_lineno
        tb = tb.tb_next
    return None, None

def run(seed):
    barrier.wait()
    for i in range(len(sites)):
        call, line = sites[(i * (seed + 1) + seed) % len(sites)]
        try:
            call()
        except Exception as error:
            code, got = entry(error)
            if got != line or code.co_firstlineno != line:
                problems.append([seed, line, got])
            seen.setdefault((code.co_filename, code.co_name, line), set()).add(id(code))
            seen.setdefault("codes", []).append(code)
        else:
            problems.append([seed, line, "no failure"])

threads = [threading.Thread(target=run, args=(seed,)) for seed in range({threads})]
for t in threads:
    t.start()
for t in threads:
    t.join()
shared = all(len(ids) == 1 for key, ids in seen.items() if key != "codes")
print(json.dumps({{"problems": problems, "keys": len(seen) - 1, "shared": shared}}))
"""


def test_first_failures_from_many_threads_at_once(run_python) -> None:
    result = run_python(FIRST_FAILURES.format(threads=THREADS, tests_dir=os.path.dirname(__file__)))
    facts = last_json(result)
    assert facts["problems"] == []
    # One code object per (function, line), whichever thread made it first.
    sites = {
        (f.path, f.traceback_name, f.line)
        for f in failures()
        if f.line is not None and not f.globals
    }
    assert facts["keys"] == len(sites)
    assert facts["shared"] is True
