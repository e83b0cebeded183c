"""Benchmarks of tessaro's extension modules: `make bench`, or
`.venv/bin/python bench/run.py [--quick]`.

Prints the machine and one table of ratios. Every ratio compares two sides
measured in the same run, interleaved, as the median of repeated samples
(see timing.py): the extension module's function against the same work
written in Python, against what a user would write instead, or against a
floor such as copying the same array. A ratio below 1 means the extension
is faster or smaller.
The goal column gives the largest ratio aimed at; rows without a goal are
reported for information. Progress goes to stderr. `--quick` takes far fewer
samples, to check that everything runs; its numbers are not stable.
"""

from __future__ import annotations

import os
import sys
import time

# One thread for NumPy's BLAS and for OpenCV, so that no worker thread of
# either competes with the measured one for the processor.
for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import tessaro.testing  # noqa: E402

BACKEND = tessaro.testing.use_cupy_or_standin()

import cv2  # noqa: E402

cv2.setNumThreads(1)

import arrays  # noqa: E402
import batches  # noqa: E402
import conversion  # noqa: E402
import failures  # noqa: E402
import imports  # noqa: E402
import micro  # noqa: E402
from report import machine, table  # noqa: E402
from timing import progress  # noqa: E402


def main() -> None:
    quick = "--quick" in sys.argv[1:]
    started = time.perf_counter()
    rows = []
    rows += micro.glue_rows(rounds=5 if quick else 31)
    rows += micro.keyword_rows(rounds=5 if quick else 31)
    rows += micro.failing_call_rows(rounds=5 if quick else 21)
    rows += failures.first_failure_rows(processes=2 if quick else 12)
    rows += arrays.framepack_rows(rounds=2 if quick else 41)
    rows += conversion.full_size_rows(rounds=3 if quick else 21)
    rows += conversion.small_image_rows(rounds=3 if quick else 31)
    rows += arrays.shape_rows(rounds=3 if quick else 61)
    rows += arrays.numpy_mask_rows(rounds=3 if quick else 61)
    rows += arrays.swap_rows(rounds=3 if quick else 41)
    rows += arrays.swap_thread_rows(rounds=3 if quick else 21)
    rows += batches.batch_rows(rounds=2 if quick else 21)
    rows += imports.import_rows(processes=3 if quick else 25)
    elapsed = time.perf_counter() - started

    print("Machine:")
    for line in machine(BACKEND):
        print(f"- {line}")
    print("- arrays of the 1920 × 1080 × 3 and 1280 × 720 × 3 rows: the NumPy stand-in for CuPy")
    print()
    print(table(rows))
    print()
    print(
        "ratio: median of the per-round ratios, extension / other side; 25–75 %: quartiles of "
        "those ratios (first-failure rows: median over the lines of the ratio of medians, and "
        "its range over the lines); medians: extension / other side."
    )
    missed = [r for r in rows if r.verdict == "OVER"]
    print(f"{len(missed)} goal(s) missed." if missed else "All goals met.")
    progress(f"done in {elapsed:.0f} s" + (" (--quick: numbers not stable)" if quick else ""))


if __name__ == "__main__":
    main()
