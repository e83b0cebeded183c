"""Testing and CPU-preview aids.

``use_cupy_or_standin()`` decides what ``import cupy`` gives for the rest of
the process: real CuPy when it can reach a CUDA device, otherwise the
NumPy-backed stand-in ``tessaro.testing.numpy_cupy``. Call it before any
tessaro extension module is imported, because those modules import ``cupy``
once, when they load.
"""

from __future__ import annotations

import sys

__all__ = ["CUPY_DEVICE", "STANDIN", "use_cupy_or_standin"]

CUPY_DEVICE = "cupy (CUDA device)"
STANDIN = "NumPy stand-in for CuPy (no CUDA device)"

_EXTENSIONS = ("tessaro.draw.shape", "tessaro.io.framepack")


def _cupy_with_device() -> bool:
    """True when real CuPy imports and can run a kernel on a device."""
    try:
        import cupy

        if cupy.cuda.runtime.getDeviceCount() <= 0:
            return False
        return bool((cupy.arange(3) * 2).get().tolist() == [0, 2, 4])
    except Exception:
        return False


def use_cupy_or_standin() -> str:
    """Make ``import cupy`` give a CuPy that works here, and say which.

    If CuPy imports and a CUDA device runs a tiny kernel, CuPy stays as it
    is and "cupy (CUDA device)" is returned. Otherwise the stand-in
    ``tessaro.testing.numpy_cupy`` is put into ``sys.modules["cupy"]`` (and
    whatever part of a failed CuPy import was left there is removed), and
    "NumPy stand-in for CuPy (no CUDA device)" is returned.

    Calling it again gives the same answer and changes nothing. Raises
    RuntimeError if the stand-in would be installed after a tessaro
    extension module has already loaded with another ``cupy``.
    """
    from . import numpy_cupy

    if sys.modules.get("cupy") is numpy_cupy:
        return STANDIN
    if _cupy_with_device():
        return CUPY_DEVICE

    loaded = [name for name in _EXTENSIONS if name in sys.modules]
    if loaded:
        raise RuntimeError(
            "use_cupy_or_standin() must run before these modules are imported: "
            + ", ".join(loaded)
        )
    for name in [n for n in sys.modules if n == "cupy" or n.startswith("cupy.")]:
        del sys.modules[name]
    sys.modules["cupy"] = numpy_cupy
    return STANDIN
