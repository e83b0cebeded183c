"""Frames painted and encoded in worker processes."""

import tessaro.testing

# At module top level, so that it runs in every process that imports this
# module, a spawned worker too, before tessaro's modules import `cupy`.
tessaro.testing.use_cupy_or_standin()

import cupy as cp  # noqa: E402  (after the choice of backend)

from tessaro.draw.shape import circle  # noqa: E402
from tessaro.io.framepack import framepack  # noqa: E402


def encode_frame(index: int) -> bytes:
    """Frame `index`: an orange disc moving right, as the bytes of a JPEG file."""
    image = cp.zeros((120, 160, 3), dtype=cp.float32)
    circle(image, 20 + 10 * index, 60, 15, (1.0, 0.5, 0.0))
    return framepack(image, ".jpg", 90, swap_rb=True)
