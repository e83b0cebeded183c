"""The sample conversions as they were first written, in NumPy: the
reference that the tests hold `tessaro.utils.dtypes` to, result for result.

Kept as it was; only the names are public here."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt


def to_uint8(array: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    return to_unsigned(array, np.dtype(np.uint8))


def to_uint16(array: npt.ArrayLike) -> npt.NDArray[np.uint16]:
    return to_unsigned(array, np.dtype(np.uint16))


def to_unsigned(array: npt.ArrayLike, target: np.dtype[Any]) -> npt.NDArray[Any]:
    if isinstance(array, np.ndarray) and array.dtype == target:
        return array
    source = np.asarray(array)
    if source.dtype == target:
        return source
    target_bits = target.itemsize * 8
    top = (1 << target_bits) - 1
    kind = source.dtype.kind

    if kind == "b":
        return np.where(source, top, 0).astype(target)

    if kind == "f":
        work = np.result_type(source.dtype, np.float32)
        values = np.nan_to_num(source.astype(work), nan=0.0, posinf=1.0, neginf=0.0)
        values = np.clip(values, 0.0, 1.0) * work.type(top)
        rounded: npt.NDArray[Any] = np.rint(values)
        return rounded.astype(target)

    if kind == "u":
        return rescale(source, source.dtype.itemsize * 8, target, target_bits)

    if kind == "i":
        # The positive range of an n-bit signed type holds n - 1 bits.
        return rescale(np.maximum(source, 0), source.dtype.itemsize * 8 - 1, target, target_bits)

    raise TypeError(f"cannot convert samples of dtype {source.dtype} to {target}")


def rescale(
    values: npt.NDArray[Any], source_bits: int, target: np.dtype[Any], target_bits: int
) -> npt.NDArray[Any]:
    """Map 0 .. 2**source_bits - 1 onto 0 .. 2**target_bits - 1 (values >= 0)."""
    if source_bits >= target_bits:
        shifted: npt.NDArray[Any] = values >> (source_bits - target_bits)
        return shifted.astype(target)
    # Widening: v * top / source_top rounded to nearest, in integers. No input
    # here has more than 15 value bits, so the product fits into 64 bits.
    source_top = (1 << source_bits) - 1
    top = (1 << target_bits) - 1
    wide = values.astype(np.uint64)
    scaled: npt.NDArray[Any] = (wide * top + source_top // 2) // source_top
    return scaled.astype(target)
