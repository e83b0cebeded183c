"""Importing each extension module in a fresh interpreter against importing
a plain Python module with the same imports and function definitions, from
cached bytecode.

The plain modules (`plain_shape.py`, `plain_framepack.py`) are copied into
a package in a temporary folder and compiled there first. Each sample is a
new interpreter that imports every dependency (CuPy or its stand-in, OpenCV,
NumPy, the sibling modules and the parent packages) and then times the one
import that is measured, so only the module itself is counted: finding it,
loading it (a shared library or a .pyc) and running its top level.
"""

from __future__ import annotations

import compileall
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

from report import Row, time_text
from timing import Comparison, progress

HERE = Path(__file__).resolve().parent

CHILD = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, {folder!r})
    import tessaro.testing
    tessaro.testing.use_cupy_or_standin()
    import cupy, cv2, numpy
    import tessaro.color.bgr, tessaro.utils.dtypes, tessaro.draw, tessaro.io
    import plain_tessaro.draw, plain_tessaro.io
    start = time.perf_counter_ns()
    import {module}
    print(time.perf_counter_ns() - start)
    """
)

PAIRS = [
    ("tessaro.draw.shape", "plain_tessaro.draw.shape"),
    ("tessaro.io.framepack", "plain_tessaro.io.framepack"),
]


def plain_package(folder: Path) -> None:
    package = folder / "plain_tessaro"
    for sub in ("draw", "io"):
        (package / sub).mkdir(parents=True)
        (package / sub / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    shutil.copy(HERE / "plain_shape.py", package / "draw" / "shape.py")
    shutil.copy(HERE / "plain_framepack.py", package / "io" / "framepack.py")
    if not compileall.compile_dir(str(package), quiet=1):
        raise RuntimeError("the plain modules do not compile")


def import_time(folder: Path, module: str) -> float:
    completed = subprocess.run(
        [sys.executable, "-c", CHILD.format(folder=str(folder), module=module)],
        capture_output=True,
        text=True,
        check=True,
        env=os.environ,
    )
    return int(completed.stdout.strip()) * 1e-9


def import_rows(processes: int) -> list[Row]:
    rows = []
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-") as name:
        folder = Path(name)
        plain_package(folder)
        for native, plain in PAIRS:
            progress(f"import in a fresh interpreter: {native}, {processes} × 2 processes")
            comparison = Comparison()
            import_time(folder, native)  # warm the file system caches
            import_time(folder, plain)
            for round_ in range(processes):
                order = [(native, comparison.a), (plain, comparison.b)]
                for module, samples in order if round_ % 2 == 0 else reversed(order):
                    samples.append(import_time(folder, module))
            rows.append(
                Row(
                    f"import `{native}` (dependencies loaded)",
                    "plain Python module from its .pyc",
                    comparison.ratio,
                    comparison.spread,
                    None,
                    f"{time_text(statistics.median(comparison.a))}"
                    f" / {time_text(statistics.median(comparison.b))}",
                )
            )
    return rows
