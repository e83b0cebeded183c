"""The numbers of a function record that tracebacks and the code object
show are checked when the module compiles: a record whose location table
length does not fit its `def` line and step lines, or whose step lines do not
ascend below the `def` line, stops the build with a message that says what
to change, instead of compiling and failing at import.

Each case compiles one small record against the frame's headers with the
build's language and warning flags (g++, -fsyntax-only), so it needs g++, the
interpreter's headers and the source tree (the folder above this one, or
$TESSARO_SOURCE_DIR); without them it is skipped.
"""

from __future__ import annotations

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

from support import source_tree

SOURCE = source_tree()
COMPILER = shutil.which("g++")
PYTHON_INCLUDE = Path(sysconfig.get_paths()["include"])

pytestmark = pytest.mark.skipif(
    SOURCE is None or COMPILER is None or not (PYTHON_INCLUDE / "Python.h").is_file(),
    reason="needs g++, Python.h and tessaro's source tree (the folder above tests/, or "
    "$TESSARO_SOURCE_DIR)",
)

RECORD = """\
#include "frame/python.h"

#include "frame/module.h"

namespace {{

PyObject* body(PyObject*, tessaro::frame::FailureSite&) {{ return nullptr; }}

constexpr tessaro::frame::Parameter kParameters[] = {{{{.name = "x"}}}};
constexpr int kSteps[] = {{{steps}}};

constexpr tessaro::frame::Function kRecord = {{
    .name = "f",
    .traceback_name = "m.f",
    .source_path = "m",
    .parameters = kParameters,
    .locals = {{}},
    .return_annotation = nullptr,
    .def_line = {def_line},
    .step_lines = kSteps,
    .location_table_length = {length},
    .doc = nullptr,
    .body = body,
}};

}}  // namespace

const tessaro::frame::Statement* statement = &tessaro::frame::define<kRecord>;
"""


def compile_record(
    tmp_path: Path, def_line: int, steps: list[int], length: int
) -> subprocess.CompletedProcess[str]:
    source = tmp_path / "record.cpp"
    source.write_text(
        RECORD.format(def_line=def_line, steps=", ".join(map(str, steps)), length=length)
    )
    return subprocess.run(
        [
            str(COMPILER),
            "-std=c++20",
            "-Wall",
            "-Wextra",
            "-Werror",
            "-fsyntax-only",
            "-DTESSARO_EXACT_ARG_TYPES=1",
            f"-I{SOURCE}",
            "-isystem",
            str(PYTHON_INCLUDE),
            str(source),
        ],
        capture_output=True,
        text=True,
        check=False,
    )


# def 3 and steps 5, 6, 7 take 2 + 3 * 3 = 11 bytes; a step 40 lines down
# takes 5 (its delta is a 2-byte varint).
CASES = [
    pytest.param(3, [5, 6, 7], 11, None, id="smallest-length"),
    pytest.param(3, [5, 6, 7], 13, None, id="smallest-length-plus-2"),
    pytest.param(3, [5, 6, 7], 40, None, id="padded"),
    pytest.param(
        3,
        [5, 6, 7],
        10,
        "the location table length does not fit the def line and step lines",
        id="too-short",
    ),
    pytest.param(
        3,
        [43],
        6,
        "the location table length does not fit the def line and step lines",
        id="too-short-for-a-long-step",
    ),
    pytest.param(
        3, [5, 6, 7], 12, "the location table length is 1 byte more", id="smallest-plus-1"
    ),
    pytest.param(3, [5, 6, 7], 1100, "more entries than a table holds", id="too-long"),
    pytest.param(3, [6, 5], 40, "the step lines ascend below it", id="descending"),
    pytest.param(3, [5, 5], 40, "the step lines ascend below it", id="repeated"),
    pytest.param(3, [3, 5], 40, "the step lines ascend below it", id="on-the-def-line"),
    pytest.param(0, [5], 40, "the def line is positive", id="def-line-zero"),
]


@pytest.mark.parametrize(("def_line", "steps", "length", "message"), CASES)
def test_record_numbers_are_checked_when_compiling(tmp_path, def_line, steps, length, message):
    done = compile_record(tmp_path, def_line, steps, length)
    if message is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0
        # One assertion fails, the one that names what to change.
        assert done.stderr.count("static assertion failed") == 1, done.stderr
        assert message in done.stderr, done.stderr
