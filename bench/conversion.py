"""Sample conversion benchmarks: `to_uint8` and `to_uint16` at full size
against copying the same array (`np.copyto` into an array made beforehand:
the memory-bandwidth floor of any one-pass conversion), and on small images
against the original NumPy implementation that the kernel replaced (kept in
tests/dtypes_reference.py)."""

from __future__ import annotations

import sys
import timeit
from pathlib import Path
from typing import Any

import numpy as np

from report import Row, row
from tessaro.utils.dtypes import to_uint8, to_uint16
from timing import compare, compare_calls, progress

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import dtypes_reference

FLOOR_GOAL = 2.0
SMALL_GOAL = 1.0
HEIGHT, WIDTH = 1080, 1920


def image_of(dtype: Any, shape: tuple[int, ...]) -> np.ndarray:
    """Picture-like samples of `dtype`: 0..1 for floats (a few out of range),
    the type's whole range for integers, half set for bool."""
    rng = np.random.default_rng(7)
    unit = rng.random(shape)
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return (unit * 1.02 - 0.01).astype(dtype)
    if dtype.kind == "b":
        return unit < 0.5
    info = np.iinfo(dtype)
    return (unit * (float(info.max) - float(info.min)) + float(info.min)).astype(dtype)


# (source dtype, conversion): the float rows first; the integer rows cover
# narrowing, widening and the signed clip.
FULL_SIZE = [
    (np.float32, to_uint8),
    (np.float32, to_uint16),
    (np.float64, to_uint8),
    (np.float64, to_uint16),
    (np.float16, to_uint16),
    (np.uint16, to_uint8),
    (np.int16, to_uint8),
    (np.int16, to_uint16),
    (np.uint8, to_uint16),
    (np.int8, to_uint8),
    (np.int8, to_uint16),
    (np.int32, to_uint16),
    (np.uint32, to_uint16),
    (np.int64, to_uint8),
    (np.bool_, to_uint16),
]


def full_size_rows(rounds: int) -> list[Row]:
    rows = []
    for dtype, convert in FULL_SIZE:
        name = np.dtype(dtype).name
        progress(f"{convert.__name__} of {name} at 1920 × 1080 × 3 against a copy")
        image = image_of(dtype, (HEIGHT, WIDTH, 3))
        copy = np.empty_like(image)
        comparison = compare_calls(
            lambda: convert(image), lambda: np.copyto(copy, image), rounds=rounds, number=5
        )
        rows.append(
            row(
                f"`{convert.__name__}` of {name}, 1920 × 1080 × 3",
                "`np.copyto` of the same array",
                comparison,
                FLOOR_GOAL,
            )
        )
    return rows


SMALL = [
    ("64 × 64 × 3 float32", np.float32, (64, 64, 3), to_uint8),
    ("64 × 64 × 3 float32", np.float32, (64, 64, 3), to_uint16),
    ("64 × 64 × 3 uint16", np.uint16, (64, 64, 3), to_uint8),
    ("1 × 1 × 3 float32", np.float32, (1, 1, 3), to_uint8),
    ("1 × 1 × 3 float64", np.float64, (1, 1, 3), to_uint16),
    ("1 × 1 × 3 int16", np.int16, (1, 1, 3), to_uint16),
]


def small_image_rows(rounds: int) -> list[Row]:
    rows = []
    for label, dtype, shape, convert in SMALL:
        progress(f"{convert.__name__} of a {label} image against the original")
        image = image_of(dtype, shape)
        original = getattr(dtypes_reference, convert.__name__)
        assert np.array_equal(convert(image), original(image))
        comparison = compare(
            timeit.Timer(lambda: convert(image)),
            timeit.Timer(lambda: original(image)),
            rounds=rounds,
        )
        rows.append(
            row(
                f"`{convert.__name__}` of a {label} image",
                "the original NumPy implementation",
                comparison,
                SMALL_GOAL,
            )
        )
    return rows
