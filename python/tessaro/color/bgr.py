"""Red/blue channel order of GPU images."""

from __future__ import annotations

from typing import Any

__all__ = ["rgb_to_bgr"]


def rgb_to_bgr(image: Any) -> Any:
    """Return ``image`` with its first and third channels swapped.

    ``image`` is an array laid out (H, W, C), normally a CuPy array; the
    channel axis is the last one. The rules:

    - With 3 or more channels, the result is a new array of the same type,
      shape and dtype in which channels 0 and 2 have traded places, so RGB
      becomes BGR and BGR becomes RGB. Every other channel keeps its place,
      so RGBA becomes BGRA. ``image`` itself is not changed.
    - A 2-D image (H, W), and an image with fewer than 3 channels, has no
      red and blue pair to swap: ``image`` itself is returned, not a copy.

    The swap is a single index operation on the array, so a CuPy array is
    reordered on its device and nothing is copied to the host.
    """
    shape = image.shape
    if len(shape) < 3 or shape[-1] < 3:
        return image
    order = [2, 1, 0, *range(3, shape[-1])]
    return image[..., order]
