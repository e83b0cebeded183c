"""The frames that the worker examples encode.

This module imports tessaro's modules at its top level and chooses no
backend: the process that imports it has chosen one before (the main
script, a pool's initializer, a dask worker plugin).
"""

import cupy as cp

from tessaro.draw.shape import circle
from tessaro.io.framepack import framepack


def encode_frame(index: int) -> bytes:
    """Frame `index`, an orange disc moving right, as a JPEG file."""
    image = cp.zeros((120, 160, 3), dtype=cp.float32)
    circle(image, 20 + 10 * index, 60, 15, (1.0, 0.5, 0.0))
    return framepack(image, ".jpg", 90, swap_rb=True)
