"""Helpers shared by the test modules."""

from __future__ import annotations

import types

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
