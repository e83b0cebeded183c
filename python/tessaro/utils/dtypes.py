"""Conversion of host image arrays to unsigned 8-bit and 16-bit samples.

Both functions follow one set of rules, with MAX = 255 for ``to_uint8`` and
MAX = 65535 for ``to_uint16``:

- An array that already has the target dtype is returned as it is: the
  same object, not a copy.
- ``bool``: False becomes 0 and True becomes MAX.
- Floating point: samples are read on the scale 0.0 to 1.0. Each is
  multiplied by MAX, rounded to the nearest integer (halves to even) and
  clipped to 0..MAX. NaN becomes 0, +inf becomes MAX and -inf becomes 0.
  The arithmetic runs in the input's precision, at least single precision.
- Unsigned integers are rescaled by bit depth, so that 0 stays 0 and the
  input type's maximum becomes MAX. From a wider type the low bits are
  dropped (uint16 -> uint8 is ``v >> 8``, uint32 -> uint16 is ``v >> 16``);
  from a narrower type the value is scaled by MAX / (2**bits - 1), which for
  uint8 -> uint16 is exactly ``v * 257``.
- Signed integers: negative samples are clipped to 0 first. The remaining
  range 0 .. 2**(bits - 1) - 1 is then rescaled by its own bit depth, one bit
  less than the type's width, in the same way as unsigned samples. From a
  wider range the low bits are dropped (int16 -> uint8 is ``v >> 7``);
  into a wider range the value is scaled by MAX / (2**(bits - 1) - 1) and
  rounded to the nearest integer (int8 -> uint8 maps 127 to 255 and 64 to
  129). All of this is exact integer arithmetic.
- Any other dtype (complex, object, strings, datetimes) raises TypeError.

The input is anything ``numpy.asarray`` accepts; the result is a new NumPy
array of the same shape and axis order, except in the pass-through case (and
a 0-d input of numbers gives a NumPy scalar, as NumPy's own arithmetic on it
does). The conversion is one pass of the native kernel
``tessaro.utils._samples`` over the samples, which releases the interpreter
lock for all but the smallest arrays.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _samples

__all__ = ["to_uint8", "to_uint16"]


def to_uint8(array: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    """Return ``array`` with unsigned 8-bit samples (0..255).

    An array that is already ``uint8`` is returned unchanged (the same
    object). Otherwise: bool gives 0 or 255; floating samples are read as
    0.0..1.0, multiplied by 255, rounded and clipped (NaN gives 0); unsigned
    integers are rescaled by bit depth (uint16 -> uint8 is ``v >> 8``);
    signed integers are clipped below at 0 and rescaled by the bit depth of
    their positive range (int16 -> uint8 is ``v >> 7``, int8 -> uint8 maps
    0..127 to 0..255). The module docstring gives the full rules.
    """
    return _to_unsigned(array, np.dtype(np.uint8))


def to_uint16(array: npt.ArrayLike) -> npt.NDArray[np.uint16]:
    """Return ``array`` with unsigned 16-bit samples (0..65535).

    An array that is already ``uint16`` is returned unchanged (the same
    object). Otherwise: bool gives 0 or 65535; floating samples are read as
    0.0..1.0, multiplied by 65535, rounded and clipped (NaN gives 0);
    unsigned integers are rescaled by bit depth (uint8 -> uint16 is
    ``v * 257``, uint32 -> uint16 is ``v >> 16``); signed integers are
    clipped below at 0 and rescaled by the bit depth of their positive range
    (int32 -> uint16 is ``v >> 15``, int16 -> uint16 maps 0..32767 to
    0..65535). The module docstring gives the full rules.
    """
    return _to_unsigned(array, np.dtype(np.uint16))


def _to_unsigned(array: npt.ArrayLike, target: np.dtype[Any]) -> npt.NDArray[Any]:
    if isinstance(array, np.ndarray) and array.dtype == target:
        return array
    source = np.asarray(array)
    if source.dtype == target:
        return source
    kind = source.dtype.kind
    if kind not in "buif":
        raise TypeError(f"cannot convert samples of dtype {source.dtype} to {target}")
    if not source.dtype.isnative:
        # The kernel reads native samples only; swapping keeps every value.
        source = source.astype(source.dtype.newbyteorder("="))
    # The result has the source's shape and axis order, as NumPy's own
    # element-wise operations give it.
    result = np.empty_like(source, dtype=target)
    _samples.convert(source, result)
    if result.ndim == 0 and kind != "b":
        # A 0-d input gives a NumPy scalar, as a NumPy expression on it does;
        # bool samples give a 0-d array, as `np.where` does.
        scalar: npt.NDArray[Any] = result[()]
        return scalar
    return result
