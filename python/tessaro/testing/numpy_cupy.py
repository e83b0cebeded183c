"""A NumPy-backed stand-in for the part of CuPy that tessaro uses.

It lets tessaro's modules, its tests and its demo run on a machine without a
CUDA device. ``tessaro.testing.use_cupy_or_standin`` installs it as
``sys.modules["cupy"]`` when real CuPy cannot reach a device, so that
``import cupy`` (in Python code and in the extension modules alike) gives
this module.

What it provides:

- ``ndarray``: a ``numpy.ndarray`` subclass that marks arrays as living "on
  the device". Indexing, arithmetic, comparisons and masked assignment are
  NumPy's and keep the subclass, much as CuPy operations return CuPy arrays.
  ``get()`` copies to the host, as on a CuPy array.
- ``asnumpy(a)``: the device-to-host copy. It always returns a new plain
  ``numpy.ndarray``, never the subclass, so host and device arrays stay
  distinguishable.
- ``asarray``, ``array``, ``zeros``, ``ones``, ``empty``, ``zeros_like`` and
  ``arange``, returning ``ndarray``. Like CuPy's, ``asarray`` and ``array``
  copy host data rather than sharing it, so painting a device array never
  changes the host array that it was made from.
- ``mgrid``: ``mgrid[0:h, 0:w]`` is an integer ``ndarray`` of shape (2, h, w)
  holding the row indices and then the column indices.
- The dtype names ``uint8``, ``uint16``, ``int32``, ``int64``, ``float32``,
  ``float64`` and ``bool_``.

There is no ``cuda`` attribute: code that needs a real device can test for
it with ``hasattr(cupy, "cuda")``.
"""

from __future__ import annotations

from typing import Any

import numpy as _np
import numpy.typing as _npt

__all__ = [
    "ndarray",
    "asnumpy",
    "asarray",
    "array",
    "zeros",
    "ones",
    "empty",
    "zeros_like",
    "arange",
    "mgrid",
    "uint8",
    "uint16",
    "int32",
    "int64",
    "float32",
    "float64",
    "bool_",
]

uint8 = _np.uint8
uint16 = _np.uint16
int32 = _np.int32
int64 = _np.int64
float32 = _np.float32
float64 = _np.float64
bool_ = _np.bool_


class ndarray(_np.ndarray):
    """An array "on the device": NumPy's ndarray, marked by its type."""

    def get(self) -> _np.ndarray:
        """Copy the array to the host, as ``asnumpy`` does."""
        return asnumpy(self)


def _device(host: _np.ndarray) -> ndarray:
    return host.view(ndarray)


def asnumpy(a: Any) -> _np.ndarray:
    """Return a host copy of ``a`` as a plain ``numpy.ndarray``."""
    return _np.array(a, copy=True, subok=False)


def asarray(a: Any, dtype: _npt.DTypeLike | None = None) -> ndarray:
    """Return ``a`` as a device array: ``a`` itself when it already is one
    of the requested dtype, otherwise a copy."""
    if isinstance(a, ndarray) and (dtype is None or a.dtype == _np.dtype(dtype)):
        return a
    return array(a, dtype=dtype)


def array(a: Any, dtype: _npt.DTypeLike | None = None, copy: bool = True) -> ndarray:
    """Return a device array holding the data of ``a``."""
    if not copy:
        return asarray(a, dtype=dtype)
    return _device(_np.array(a, dtype=dtype, copy=True, subok=False))


def zeros(shape: Any, dtype: _npt.DTypeLike = float) -> ndarray:
    return _device(_np.zeros(shape, dtype=dtype))


def ones(shape: Any, dtype: _npt.DTypeLike = float) -> ndarray:
    return _device(_np.ones(shape, dtype=dtype))


def empty(shape: Any, dtype: _npt.DTypeLike = float) -> ndarray:
    return _device(_np.empty(shape, dtype=dtype))


def zeros_like(a: Any, dtype: _npt.DTypeLike | None = None) -> ndarray:
    return _device(_np.zeros_like(_np.asarray(a), dtype=dtype))


def arange(*args: Any, dtype: _npt.DTypeLike | None = None) -> ndarray:
    return _device(_np.arange(*args, dtype=dtype))


class _MGrid:
    """``mgrid[...]``: NumPy's dense coordinate grids, as a device array."""

    def __getitem__(self, key: Any) -> ndarray:
        return _device(_np.mgrid[key])

    def __repr__(self) -> str:
        return "<NumPy stand-in for cupy.mgrid>"


mgrid = _MGrid()
