"""Helpers shared by the test modules."""

from __future__ import annotations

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
