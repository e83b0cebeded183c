"""Helpers shared by the test modules."""

from __future__ import annotations

import types
from collections.abc import Callable

# The file name of every traceback entry the extension modules add.
NATIVE_SOURCE_PREFIX = "src/tessaro_source/"


def native_entries(error: BaseException) -> list[tuple[str, str, int]]:
    """(function, file, line) of each traceback entry the extension modules added."""
    entries = []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename.startswith(NATIVE_SOURCE_PREFIX):
            entries.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return entries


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

    short_a, long_a, short_b, long_b = (stretch(n) for n in (rounds, 4 * rounds, rounds, 4 * rounds))
    return {
        name: (min(long_a[name], long_b[name]) - max(short_a[name], short_b[name])) / (3 * rounds)
        for name in amounts
    }


# A leak is at least one block per run, or one object of at least 16 bytes;
# half of either is the line between a leak and noise.
LEAK_BLOCKS_PER_ROUND = 0.5
LEAK_BYTES_PER_ROUND = 8.0


# The modules whose traceback entries count as CuPy's own: real CuPy's
# compiled modules, and the stand-in's Python code when it is `cupy`.
def cupy_module_names() -> tuple[str, ...]:
    import cupy

    return tuple({cupy.__name__, "cupy", "cupyx", "cupy_backends"})


def is_cupy_entry(tb: types.TracebackType) -> bool:
    """Whether a traceback entry belongs to the CuPy in use."""
    name = tb.tb_frame.f_globals.get("__name__", "")
    return any(name == m or name.startswith(m + ".") for m in cupy_module_names())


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
