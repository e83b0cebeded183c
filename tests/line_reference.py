"""The line rule, pixel by pixel in NumPy: the reference that the kernels'
run of columns per row (draw/raster_lines.cu) is held to.

Pixel (x, y) is painted by the segment between the end points rounded half
to even when the distance from (x + s, y + s) to it is below t / 2 (s = 0
for an odd t, 1/2 for an even one). In coordinates doubled, so that every
number is whole, with P = (2x + e, 2y + e) (e = 2s), A and B the doubled end
points, w = P - A, v = P - B, d = B - A, p = w·d and c = w × d:

    p <= 0:        |w|² < t²
    p >= |d|²:     |v|² < t²
    otherwise:     c² < t² |d|²

which is "distance² < t²" exactly, in float64 as long as every number stays
within 2**53 (checked), or in Python's integers with ``exact=True``.
"""

from __future__ import annotations

import numpy as np

EXACT_FLOATS = float(1 << 53)


def line_mask(
    segment, thickness: int, height: int, width: int, *, exact: bool = False
) -> np.ndarray:
    """The (height, width) bool mask of the pixels that `segment`, one row
    (x0, y0, x1, y1), paints at `thickness`. A NaN or infinite coordinate
    paints nothing."""
    ends = np.rint(np.asarray(segment, np.float64))
    if not np.isfinite(ends).all():
        return np.zeros((height, width), bool)
    t = thickness
    e = 1 - t % 2
    if exact:
        ax, ay, bx, by = (2 * int(v) for v in ends)
        xs = np.array([2 * x + e for x in range(width)], object)[None, :]
        ys = np.array([2 * y + e for y in range(height)], object)[:, None]
    else:
        ax, ay, bx, by = 2 * ends
        xs = (2 * np.arange(width) + e).astype(np.float64)[None, :]
        ys = (2 * np.arange(height) + e).astype(np.float64)[:, None]
    dx, dy = bx - ax, by - ay
    wx, wy = xs - ax, ys - ay
    vx, vy = xs - bx, ys - by
    length2 = dx * dx + dy * dy
    p = wx * dx + wy * dy
    c = wx * dy - wy * dx
    numbers = [wx * wx + wy * wy, vx * vx + vy * vy, c * c, p, t * t * length2]
    if not exact:
        largest = max(float(np.abs(n).max()) for n in numbers)
        if largest >= EXACT_FLOATS:
            raise ValueError(f"not exact in float64 ({largest:.3g}): use exact=True")
    near_a, near_b, across, p, limit = numbers
    painted = np.where(
        p <= 0, near_a < t * t, np.where(p >= length2, near_b < t * t, across < limit)
    )
    return painted.astype(bool)
