"""The records of line segments for the kernels' rule (draw/raster_lines.cu).

A segment ``(x0, y0, x1, y1)`` of thickness t paints pixel (x, y) when the
distance from the point (x + s, y + s) to the segment between its end points
rounded half to even (``numpy.rint``) is less than t / 2, with s = 0 for an
odd t and 1/2 for an even one. ``line_records`` turns N segments into the
kernels' records: the rows each can paint, then six integers from which the
kernel finds every row's run of columns exactly, in 64-bit integers (the
file's comment derives them).

What is not a plain segment:

- A row with a NaN or an infinite coordinate paints nothing (an infinite
  end point gives no direction): its record has no rows.
- Rounded end points beyond ±2**26 pixels are first clipped to the square
  of that half-width: to the segment's exact crossings of its sides,
  rounded half to even (in Python's integers, for those segments only). The
  line then runs within a pixel of the exact rule's, and a segment that
  misses the square paints nothing. Within the square the rule is exact.
- A thickness beyond 2**29 paints as 2**29 or 2**29 - 1, whichever has its
  parity: on an image up to 2**26 pixels across, every pixel is painted
  either way by a segment within that square.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

__all__ = ["check_thickness", "line_records"]

# The half-width of the square that the rounded end points are kept in, and
# the largest thickness that a record holds (even). With these, every number
# of the kernel's arithmetic stays under 2**62.
_REACH = 1 << 26
_THICKEST = 1 << 29

# Where the float64 square root of t² |d|² is below this, t² |d|² < 2**52 is
# exact in float64, and so is the ceiling of its root, which gives R.
_EXACT_ROOTS = float(1 << 26)


def check_thickness(thickness: object) -> int:
    """`thickness` as an int: it must be an int (not a bool) of at least 1."""
    if not isinstance(thickness, int) or isinstance(thickness, bool):
        raise TypeError(f"thickness must be an int, got {type(thickness).__name__}")
    if thickness < 1:
        raise ValueError(f"thickness must be at least 1, got {thickness}")
    return int(thickness)


def line_records(
    segments: np.ndarray[Any, Any], thickness: int, height: int
) -> np.ndarray[Any, Any]:
    """The (N, 8) int64 records of the (N, 4) float64 `segments` for an
    image of `height` rows.

    Columns: 0 and 1 the rows [top, bottom) that the segment can paint,
    clipped to [0, height] (0 and 0 for one that paints nothing); 2..7 the
    kernel's words: the end points doubled, less 1 for an even thickness
    (2 rint(x0) - e, 2 rint(y0) - e, 2 rint(x1) - e, 2 rint(y1) - e), the
    thickness t, and R, the largest integer with R² < t² |d|² for the
    difference d of those doubled end points (-1 for a zero-length
    segment). Each row in [top, bottom) holds pixels of the segment (which
    may lie beyond the image's columns): the rows are tight.
    """
    t = check_thickness(thickness)
    if t > _THICKEST:
        t = _THICKEST - (_THICKEST - t) % 2
    table = np.empty((len(segments), 8), np.int64)
    if len(segments) == 0:
        return table
    ends = np.rint(segments)
    blank = None
    # NaN makes the maximum NaN, which fails the test too.
    if not np.abs(ends).max() <= _REACH:
        ends, blank = _within_reach(ends)
    ends *= 2
    ends -= 1 - t % 2
    words = ends.astype(np.int64)
    table[:, 2:6] = words
    table[:, 6] = t
    dx = words[:, 2] - words[:, 0]
    dy = words[:, 3] - words[:, 1]
    dx *= dx
    dy *= dy
    dx += dy
    squares = dx * float(t * t)
    # R = ceil(sqrt(t² |d|²)) - 1, exact while t² |d|² < 2**52; beyond
    # (long and thick lines), in Python's integers.
    reach = table[:, 7]
    reach[:] = np.ceil(np.sqrt(squares, out=squares))
    reach -= 1
    if squares.max() >= _EXACT_ROOTS:
        big = squares >= _EXACT_ROOTS
        exact = dx[big].astype(object) * (t * t)
        reach[big] = np.frompyfunc(_below_root, 1, 1)(exact).astype(np.int64)
    # The rows y with 2y within t of the doubled end points' rows, or
    # between them: [floor((low - t) / 2) + 1, ceil((high + t) / 2)).
    top = np.minimum(words[:, 1], words[:, 3])
    top -= t
    top //= 2
    top += 1
    np.maximum(top, 0, out=top)
    bottom = np.maximum(words[:, 1], words[:, 3])
    bottom += t + 1
    bottom //= 2
    np.minimum(bottom, height, out=bottom)
    painting = top < bottom
    if blank is not None:
        painting &= ~blank
        table[blank, 2:] = 0
    np.multiply(top, painting, out=table[:, 0])
    np.multiply(bottom, painting, out=table[:, 1])
    return table


def _below_root(square: int) -> int:
    """The largest integer whose square is below `square` (> 0)."""
    return math.isqrt(square - 1)


def _within_reach(ends: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """`ends` (rounded; some beyond _REACH or not finite) with each segment
    that reaches beyond the square clipped to it, and which segments paint
    nothing: a NaN or infinite coordinate, or no part in the square.

    The clipped end points are the segment's crossings of the square's
    sides rounded half to even, computed exactly in Python's integers (the
    rounded coordinates are whole numbers): float64 would lose the crossing
    of a segment whose end points are far beyond it."""
    ends = ends.copy()
    finite = np.isfinite(ends).all(axis=1)
    blank = ~finite
    rows = np.flatnonzero(finite & ~(np.abs(ends) <= _REACH).all(axis=1))
    if len(rows):
        a = _whole(ends[rows, :2])
        d = _whole(ends[rows, 2:]) - a
        # The segment is a + u d for u in [0, 1]; on each axis it comes in
        # at u = (side_in - a) / d and goes out at (side_out - a) / d, kept
        # as numerator and positive denominator. A flat axis (d = 0) limits
        # nothing, or misses the square.
        flat = d == 0
        sign = np.where(d < 0, -1, 1)
        side_in = -_REACH * sign
        denominator = np.where(flat, 1, d * sign)
        come = np.where(flat, -1, (side_in - a) * sign)
        go = np.where(flat, denominator + 1, (-side_in - a) * sign)
        missed = (flat & ~((-_REACH <= a) & (a <= _REACH))).any(axis=1)
        enter = _extreme((0, 1), come, denominator, later=True)
        leave = _extreme((1, 1), go, denominator, later=False)
        missed |= enter[0] * leave[1] > leave[0] * enter[1]
        clipped = np.concatenate([_point(a, d, *enter), _point(a, d, *leave)], axis=1)
        ends[rows] = clipped.astype(np.float64)
        blank[rows[missed]] = True
    ends[blank] = 0
    return ends, blank


def _whole(values: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Whole float64 values as Python ints (an object array)."""
    whole: np.ndarray[Any, Any] = np.frompyfunc(int, 1, 1)(values)
    return whole


def _extreme(
    start: tuple[int, int], numerators: Any, denominators: Any, later: bool
) -> tuple[Any, Any]:
    """The largest (`later`) or smallest of `start` and the two axes'
    fractions numerator / denominator (denominators > 0), per segment."""
    n = np.full(len(numerators), start[0], object)
    m = np.full(len(numerators), start[1], object)
    for axis in (0, 1):
        nk, mk = numerators[:, axis], denominators[:, axis]
        beyond = nk * m > n * mk if later else nk * m < n * mk
        n, m = np.where(beyond, nk, n), np.where(beyond, mk, m)
    return n, m


def _point(a: Any, d: Any, n: Any, m: Any) -> Any:
    """a + (n / m) d rounded half to even, in integers (m > 0)."""
    numerator = a * m[:, None] + n[:, None] * d
    q, r = numerator // m[:, None], numerator % m[:, None]
    twice = 2 * r
    up = (twice > m[:, None]) | ((twice == m[:, None]) & (q % 2 == 1))
    return q + up
