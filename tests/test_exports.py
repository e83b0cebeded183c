"""Each built extension library exports its init entry point and nothing else,
and leaves the interpreter's own library to the process that loads it."""

from __future__ import annotations

import shutil
import subprocess

import pytest

import tessaro.draw._raster as raster
import tessaro.draw.shape as shape
import tessaro.io.framepack as framepack
import tessaro.utils._samples as samples


def binutils_listing(tool: str, *arguments: str) -> list[str]:
    """The output lines of a binutils tool; skips the test where it is missing."""
    path = shutil.which(tool)
    if path is None:
        pytest.skip(f"{tool} is not installed")
    done = subprocess.run([path, *arguments], check=True, capture_output=True, text=True)
    return done.stdout.splitlines()


def defined_dynamic_symbols(library: str) -> list[str]:
    # Each line is "address type name"; the name is the last field.
    listing = binutils_listing("nm", "-D", "--defined-only", library)
    return sorted(line.split()[-1] for line in listing if line.strip())


def needed_libraries(library: str) -> list[str]:
    # "... (NEEDED)  Shared library: [libstdc++.so.6]"
    listing = binutils_listing("readelf", "--dynamic", "--wide", library)
    return [line.rsplit("[", 1)[1].rstrip("]") for line in listing if "(NEEDED)" in line]


MODULES = pytest.mark.parametrize(
    ("module", "entry_point"),
    [
        (shape, "PyInit_shape"),
        (framepack, "PyInit_framepack"),
        (samples, "PyInit__samples"),
        (raster, "PyInit__raster"),
    ],
    ids=["shape", "framepack", "samples", "raster"],
)


@MODULES
def test_only_the_init_entry_point_is_exported(module, entry_point: str) -> None:
    assert defined_dynamic_symbols(module.__file__) == [entry_point]


@MODULES
def test_no_interpreter_library_is_needed(module, entry_point: str) -> None:
    # An extension module gets the C API from the interpreter that loads it;
    # a dependency on a libpython would tie it to one build of the interpreter.
    # (The conversion kernel links no library at all, so an empty list is fine;
    # the dynamic section itself must have been read.)
    assert binutils_listing("readelf", "--dynamic", "--wide", module.__file__)
    needed = needed_libraries(module.__file__)
    assert not [name for name in needed if name.startswith("libpython")], needed
