"""`tessaro.draw.batch` at 1280 × 720 × 3 float32 on the NumPy stand-in for
CuPy: one call for a whole batch against what a user paints the same
picture with otherwise, one shape at a time. Each pair of sides is checked
to paint the same pixels before it is timed."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

import standins
import tessaro.draw.batch as batch
import tessaro.draw.shape as shape
from arrays import peak_row
from report import Row, row
from tessaro.draw.batch import circles, rectangles
from tessaro.draw.shape import circle, rectangle
from tessaro.testing import numpy_cupy as cp
from timing import compare_calls, progress

HEIGHT, WIDTH = 720, 1280
GOAL = 0.1
BOXES, DISCS, THICKNESS = 100, 50, 2


def detections(rng: np.random.Generator) -> tuple[np.ndarray, list[tuple[float, float, float]]]:
    """100 boxes of 20 to 200 pixels a side, anywhere on the image, as a
    detector gives them (float32), and a colour for each."""
    sides = rng.uniform(20, 200, (BOXES, 2))
    corners = rng.uniform(0, 1, (BOXES, 2)) * ([WIDTH, HEIGHT] - sides)
    boxes = np.concatenate([corners, corners + sides], axis=1).astype(np.float32)
    return boxes, [tuple(c) for c in rng.uniform(0, 1, (BOXES, 3)).tolist()]


def discs(rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray, list[tuple[float, float, float]]]:
    """50 discs of radius 5 to 40, and a colour for each."""
    centers = rng.uniform(0, 1, (DISCS, 2)) * [WIDTH, HEIGHT]
    radii = rng.uniform(5, 40, DISCS)
    return centers, radii, [tuple(c) for c in rng.uniform(0, 1, (DISCS, 3)).tolist()]


def one_call_per_box(boxes: np.ndarray, colors: list[Any]) -> Callable[[Any], None]:
    rows = boxes.tolist()

    def paint(image: Any) -> None:
        for (x0, y0, x1, y1), color in zip(rows, colors):
            rectangle(image, x0, y0, x1, y1, color)

    return paint


def four_calls_per_outline(boxes: np.ndarray, colors: list[Any], t: int) -> Callable[[Any], None]:
    """An outline as four thin filled rectangles, one per side."""
    rows = boxes.tolist()

    def paint(image: Any) -> None:
        for (x0, y0, x1, y1), color in zip(rows, colors):
            rectangle(image, x0, y0, x1, y0 + t, color)
            rectangle(image, x0, y1 - t, x1, y1, color)
            rectangle(image, x0, y0, x0 + t, y1, color)
            rectangle(image, x1 - t, y0, x1, y1, color)

    return paint


def one_call_per_disc(centers: np.ndarray, radii: np.ndarray, colors: list[Any]) -> Callable[[Any], None]:
    rows = list(zip(centers.tolist(), radii.tolist(), colors))

    def paint(image: Any) -> None:
        for (cx, cy), r, color in rows:
            circle(image, cx, cy, r, color)

    return paint


def ring_masks_by_hand(centers: np.ndarray, radii: np.ndarray, colors: list[Any],
                       t: int) -> Callable[[Any], None]:
    """A ring as one writes it with CuPy's arrays, as `circle` writes a disc:
    the squared distance over the whole image, the disc less the inner disc,
    one masked assignment."""
    rows = list(zip(centers.tolist(), radii.tolist(), colors))

    def paint(image: Any) -> None:
        h, w = image.shape[:2]
        for (cx, cy), r, color in rows:
            y, x = cp.mgrid[0:h, 0:w]
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            image[(d2 <= r**2) & (d2 > (abs(r) - t) ** 2)] = color

    return paint


def numpy_slices(boxes: np.ndarray, colors: list[Any]) -> Callable[[np.ndarray], None]:
    """The boxes' own pixels written with NumPy, one slice per box, on a
    host image: what the work itself costs on the processor."""
    extents = np.clip(np.ceil(boxes), 0, [WIDTH, HEIGHT, WIDTH, HEIGHT]).astype(int).tolist()
    values = [np.array(c, np.float32) for c in colors]

    def paint(image: np.ndarray) -> None:
        for (x0, y0, x1, y1), value in zip(extents, values):
            image[y0:y1, x0:x1] = value

    return paint


def batch_rows(rounds: int) -> list[Row]:
    rng = np.random.default_rng(26)
    boxes, box_colors = detections(rng)
    centers, radii, disc_colors = discs(rng)
    image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.float32)
    check = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.float32)
    size = f"{WIDTH} × {HEIGHT} × 3"
    # (what, the batch call, what it is measured against, the other side)
    pairs: list[tuple[str, Callable[[Any], Any], str, Callable[[Any], Any]]] = [
        (f"`rectangles`, {BOXES} filled boxes in one call",
         lambda im: rectangles(im, boxes, box_colors),
         f"{BOXES} `rectangle` calls", one_call_per_box(boxes, box_colors)),
        (f"`rectangles`, {BOXES} outlines (thickness {THICKNESS}) in one call",
         lambda im: rectangles(im, boxes, box_colors, THICKNESS),
         f"{4 * BOXES} `rectangle` calls, four per outline",
         four_calls_per_outline(boxes, box_colors, THICKNESS)),
        (f"`circles`, {DISCS} discs in one call",
         lambda im: circles(im, centers, radii, disc_colors),
         f"{DISCS} `circle` calls", one_call_per_disc(centers, radii, disc_colors)),
        (f"`circles`, {DISCS} rings (thickness {THICKNESS}) in one call",
         lambda im: circles(im, centers, radii, disc_colors, THICKNESS),
         f"{DISCS} ring masks by hand over the whole image",
         ring_masks_by_hand(centers, radii, disc_colors, THICKNESS)),
    ]
    rows = []
    with standins.rebound(batch, shape, cp=cp):
        for what, ours, against, theirs in pairs:
            progress(f"{what} at {size} on the stand-in")
            image[...] = 0.0
            check[...] = 0.0
            ours(image)
            theirs(check)
            assert np.array_equal(cp.asnumpy(image), cp.asnumpy(check)), what
            comparison = compare_calls(lambda: ours(image), lambda: theirs(image), rounds=rounds)
            rows.append(row(f"{what}, {size}, time", against, comparison, GOAL))

        progress(f"rectangles at {size}: against NumPy slices on the host")
        host = np.zeros((HEIGHT, WIDTH, 3), np.float32)
        by_slices = numpy_slices(boxes, box_colors)
        by_slices(host)
        image[...] = 0.0
        rectangles(image, boxes, box_colors)
        assert np.array_equal(cp.asnumpy(image), host)
        comparison = compare_calls(lambda: rectangles(image, boxes, box_colors),
                                   lambda: by_slices(host), rounds=rounds * 3)
        rows.append(row(f"`rectangles`, {BOXES} filled boxes in one call, {size}, time",
                        "one NumPy slice per box on a host image", comparison, None))

        progress(f"batch calls at {size}: peak memory")
        one_rectangle = ("one `rectangle` call",
                         lambda: rectangle(image, *boxes[0].tolist(), box_colors[0]))
        one_circle = ("one `circle` call",
                      lambda: circle(image, *centers[0].tolist(), float(radii[0]),
                                     disc_colors[0]))
        for (what, ours, _, _), (against, theirs) in zip(pairs, [one_rectangle] * 2 +
                                                                 [one_circle] * 2):
            rows.append(peak_row(f"{what}, {size}, peak memory", against,
                                 lambda: ours(image), theirs, GOAL))
    return rows
