"""Benchmarks of tessaro's extension modules: `make bench`, or
`.venv/bin/python bench/run.py [--quick] [--only GROUP[,GROUP...]]`.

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

import argparse
import os
import time
from collections.abc import Callable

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
import overlays  # noqa: E402
from report import Row, machine, table  # noqa: E402
from timing import progress  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick", action="store_true", help="far fewer samples, to check that everything runs"
    )
    parser.add_argument(
        "--only", metavar="GROUP[,GROUP...]", help="run only these groups of rows (see --list)"
    )
    parser.add_argument("--list", action="store_true", help="name the groups and stop")
    options = parser.parse_args()
    quick = options.quick
    # Each group of rows, with the names --only knows it by: `batches` runs
    # the groups of bench/batches.py and bench/overlays.py, `opencv` the
    # rows of bench/batches.py against OpenCV alone, `overlay` those of
    # bench/overlays.py.
    groups: list[tuple[tuple[str, ...], Callable[[], list[Row]]]] = [
        (("glue", "micro"), lambda: micro.glue_rows(rounds=5 if quick else 31)),
        (("keywords", "micro"), lambda: micro.keyword_rows(rounds=5 if quick else 31)),
        (("failing", "micro"), lambda: micro.failing_call_rows(rounds=5 if quick else 21)),
        (("first-failure",), lambda: failures.first_failure_rows(processes=2 if quick else 12)),
        (("framepack",), lambda: arrays.framepack_rows(rounds=2 if quick else 41)),
        (("conversion",), lambda: conversion.full_size_rows(rounds=3 if quick else 21)),
        (("conversion",), lambda: conversion.small_image_rows(rounds=3 if quick else 31)),
        (("shapes",), lambda: arrays.shape_rows(rounds=3 if quick else 61)),
        (("shapes",), lambda: arrays.numpy_mask_rows(rounds=3 if quick else 61)),
        (("swap",), lambda: arrays.swap_rows(rounds=3 if quick else 41)),
        (("swap",), lambda: arrays.swap_thread_rows(rounds=3 if quick else 21)),
        (("batches", "standin-batches"), lambda: batches.batch_rows(rounds=2 if quick else 21)),
        (("batches", "opencv"), lambda: batches.opencv_rows(rounds=3 if quick else 21)),
        (("batches", "device-operations"), lambda: (batches.device_operation_notes(), [])[1]),
        (("batches", "overlay"), lambda: overlays.overlay_rows(rounds=3 if quick else 21)),
        (("imports",), lambda: imports.import_rows(processes=3 if quick else 25)),
    ]
    known = sorted({name for names, _ in groups for name in names})
    if options.list:
        print(", ".join(known))
        return
    wanted = set(options.only.split(",")) if options.only else set(known)
    if wanted - set(known):
        parser.error(
            f"unknown group(s) {', '.join(sorted(wanted - set(known)))}; known: {', '.join(known)}"
        )
    started = time.perf_counter()
    rows = []
    for names, rows_of in groups:
        if wanted & set(names):
            rows += rows_of()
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
    if batches.NOTES:
        print()
        print("Notes:")
        for note in batches.NOTES:
            print(f"- {note}")
    missed = [r for r in rows if r.verdict == "OVER"]
    print(f"{len(missed)} goal(s) missed." if missed else "All goals met.")
    progress(f"done in {elapsed:.0f} s" + (" (--quick: numbers not stable)" if quick else ""))


if __name__ == "__main__":
    main()
