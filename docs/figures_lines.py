"""The guide's picture of the line rule, drawn by tessaro: one of the pictures
of docs/figures.py (``lines_rule``, for ``lines.png``).

Three panels, thickness 1, 2 and 3, each with the same few segments painted
by ``tessaro.draw.batch.lines`` on a small image, magnified, and over the
pixels the segment as the rule sees it (its end points at pixel centres for
an odd thickness, shifted half a pixel up and left, onto pixel corners, for
an even one), its rounded end points, and the outline of the points within
t/2 of it: a pixel is painted when its centre lies inside that outline.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

# The small image of each panel and the segments painted on it.
WIDTH, HEIGHT = 18, 14
SEGMENTS = [(2, 11, 6, 11), (2, 7, 12, 2), (10, 11, 13, 6), (15, 11, 15, 11)]
INK = (0.10, 0.10, 0.12)
OUTLINE = (0.95, 0.60, 0.10)
CENTRE = (0.55, 0.55, 0.55)
PAINTED = (0.62, 0.78, 0.95)


def lines_rule(lines: Callable[..., Any] | None = None) -> bytes:
    """The PNG of the three panels; `lines` paints as ``lines(image,
    segments, colors, thickness=t)`` (by default tessaro.draw.batch.lines)."""
    import cupy as cp

    import figures
    from tessaro.draw.batch import circles
    from tessaro.io.framepack import framepack

    if lines is None:
        from tessaro.draw.batch import lines
    cell = figures.CELL
    panels = []
    for thickness, text in [
        (1, ["thickness 1: the pixels whose centres", "lie within 1/2 of the segment"]),
        (2, ["thickness 2: within 1 of the segment,", "which runs on pixel corners"]),
        (3, ["thickness 3: within 3/2; a segment of", "length 0 is a disc"]),
    ]:
        small = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.float32)
        small[...] = cp.asarray(np.array(figures.BACKGROUND, np.float32))
        lines(small, np.array(SEGMENTS, np.float64), PAINTED, thickness=thickness)
        big = figures._magnify(small)
        # Where the segment of the rule lies on the magnified image: pixel
        # (x, y)'s centre is at x * cell + cell / 2 - 1/2, and an even
        # thickness moves the segment half a pixel up and left. A line of
        # even thickness is centred half a pixel below and right of its
        # integer end points, hence the last - 1/2.
        shift = cell / 2 - 0.5 - (cell / 2 if thickness % 2 == 0 else 0) - 0.5
        over = np.array(SEGMENTS, np.float64) * cell + shift
        _outline(big, over, thickness * cell, lines)
        centres = [
            (x * cell + cell / 2 - 0.5, y * cell + cell / 2 - 0.5)
            for y in range(HEIGHT)
            for x in range(WIDTH)
        ]
        circles(big, centres, 1.5, CENTRE)
        lines(big, over, INK, thickness=2)
        ends = over.reshape(-1, 2) + 0.5
        circles(big, ends, cell * 0.16, figures.CORNER)
        panels.append(figures._panel(cp.asnumpy(big), text, WIDTH * cell + 16))
    return framepack(cp.asarray(figures._side_by_side(panels)), ".png", swap_rb=True)


def _outline(big: Any, segments: np.ndarray, width: int, lines: Callable[..., Any]) -> None:
    """Paints, over `big`, the outline of the points within width / 2 of each
    segment: the pixels of a line 2 wider that a line 2 narrower leaves."""
    import cupy as cp

    outer = cp.zeros(big.shape[:2], dtype=cp.uint8)
    inner = cp.zeros(big.shape[:2], dtype=cp.uint8)
    lines(outer, segments, 1, thickness=width + 2)
    lines(inner, segments, 1, thickness=width - 2)
    ring = (outer == 1) & (inner == 0)
    big[ring] = cp.asarray(np.array(OUTLINE, np.float32))
