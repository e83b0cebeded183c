"""The tasks that tests/test_workers.py runs in worker processes.

Like a user's worker module, this one imports tessaro's extension modules at
its top level and chooses no backend, so a worker can import it only once
the engine's own hook (an initializer, a worker plugin) has chosen one.
"""

from __future__ import annotations

import os

import cupy as cp

import tessaro.testing
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

# One frame per format and sample type: float JPEG, 16-bit PNG, 8-bit TIFF.
FORMATS = [(".jpg", 90, "float32"), (".png", -1, "float32"), (".tif", 8, "uint8")]


def encode_frame(index: int) -> bytes:
    """Frame `index` of a short sequence, as the bytes of a file."""
    ext, param, dtype = FORMATS[index % len(FORMATS)]
    image = cp.zeros((48, 64, 3), dtype=getattr(cp, dtype))
    full = 255 if dtype == "uint8" else 1.0
    circle(image, 8 + 4 * index, 24, 9.5, (full, full / 2, 0))
    rectangle(image, 40, 4 + index, 60, 20 + index, (0, full, full))
    return framepack(image, ext, param, swap_rb=True)


def backend() -> tuple[int, str]:
    """This process and the backend it chose."""
    return os.getpid(), tessaro.testing.use_cupy_or_standin()
