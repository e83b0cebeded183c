"""Each built extension library exports its init entry point and nothing else,
and leaves the interpreter's own library to the process that loads it."""

from __future__ import annotations

import shutil
import subprocess

import pytest

import tessaro.draw.shape as shape
import tessaro.io.framepack as framepack


def defined_dynamic_symbols(library: str) -> list[str]:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", library], check=True, capture_output=True, text=True
    ).stdout
    # Each line is "address type name"; the name is the last field.
    return sorted(line.split()[-1] for line in listing.splitlines() if line.strip())


def needed_libraries(library: str) -> list[str]:
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    listing = subprocess.run(
        [readelf, "--dynamic", "--wide", library], check=True, capture_output=True, text=True
    ).stdout
    # "... (NEEDED)  Shared library: [libstdc++.so.6]"
    return [line.rsplit("[", 1)[1].rstrip("]") for line in listing.splitlines() if "(NEEDED)" in line]


MODULES = pytest.mark.parametrize(
    ("module", "entry_point"),
    [(shape, "PyInit_shape"), (framepack, "PyInit_framepack")],
    ids=["shape", "framepack"],
)


@MODULES
def test_only_the_init_entry_point_is_exported(module, entry_point: str) -> None:
    assert defined_dynamic_symbols(module.__file__) == [entry_point]


@MODULES
def test_no_interpreter_library_is_needed(module, entry_point: str) -> None:
    # An extension module gets the C API from the interpreter that loads it;
    # a dependency on a libpython would tie it to one build of the interpreter.
    needed = needed_libraries(module.__file__)
    assert needed and not [name for name in needed if name.startswith("libpython")], needed
