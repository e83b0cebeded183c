"""`tessaro.draw.batch` at 1280 × 720 × 3 float32 on the NumPy stand-in for
CuPy: one call for a whole batch against what a user paints the same
picture with otherwise, one shape at a time. Each pair of sides is checked
to paint the same pixels before it is timed.

`opencv_rows`: the batch calls on a stand-in image, painted by the host
build (`tessaro.draw._raster`), against OpenCV's `cv2.rectangle` and
`cv2.circle` called once per shape on a NumPy image, uint8 and float32;
checked to paint the same pixels (the discs and rings within a tolerance)."""

from __future__ import annotations

import os
import timeit
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import cv2
import numpy as np

import standins
import tessaro.draw.batch as batch
import tessaro.draw.shape as shape
from arrays import peak_row
from report import Row, row
from tessaro.draw.batch import circles, rectangles
from tessaro.draw.shape import circle, rectangle
from tessaro.testing import numpy_cupy as cp
from timing import Comparison, calibrate, compare_calls, progress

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


def discs(
    rng: np.random.Generator,
) -> tuple[np.ndarray, np.ndarray, list[tuple[float, float, float]]]:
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


def one_call_per_disc(
    centers: np.ndarray, radii: np.ndarray, colors: list[Any]
) -> Callable[[Any], None]:
    rows = list(zip(centers.tolist(), radii.tolist(), colors))

    def paint(image: Any) -> None:
        for (cx, cy), r, color in rows:
            circle(image, cx, cy, r, color)

    return paint


def ring_masks_by_hand(
    centers: np.ndarray, radii: np.ndarray, colors: list[Any], t: int
) -> Callable[[Any], None]:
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
        (
            f"`rectangles`, {BOXES} filled boxes in one call",
            lambda im: rectangles(im, boxes, box_colors),
            f"{BOXES} `rectangle` calls",
            one_call_per_box(boxes, box_colors),
        ),
        (
            f"`rectangles`, {BOXES} outlines (thickness {THICKNESS}) in one call",
            lambda im: rectangles(im, boxes, box_colors, THICKNESS),
            f"{4 * BOXES} `rectangle` calls, four per outline",
            four_calls_per_outline(boxes, box_colors, THICKNESS),
        ),
        (
            f"`circles`, {DISCS} discs in one call",
            lambda im: circles(im, centers, radii, disc_colors),
            f"{DISCS} `circle` calls",
            one_call_per_disc(centers, radii, disc_colors),
        ),
        (
            f"`circles`, {DISCS} rings (thickness {THICKNESS}) in one call",
            lambda im: circles(im, centers, radii, disc_colors, THICKNESS),
            f"{DISCS} ring masks by hand over the whole image",
            ring_masks_by_hand(centers, radii, disc_colors, THICKNESS),
        ),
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
        comparison = compare_calls(
            lambda: rectangles(image, boxes, box_colors), lambda: by_slices(host), rounds=rounds * 3
        )
        rows.append(
            row(
                f"`rectangles`, {BOXES} filled boxes in one call, {size}, time",
                "one NumPy slice per box on a host image",
                comparison,
                None,
            )
        )

        progress(f"batch calls at {size}: peak memory")
        one_rectangle = (
            "one `rectangle` call",
            lambda: rectangle(image, *boxes[0].tolist(), box_colors[0]),
        )
        one_circle = (
            "one `circle` call",
            lambda: circle(image, *centers[0].tolist(), float(radii[0]), disc_colors[0]),
        )
        for (what, ours, _, _), (against, theirs) in zip(
            pairs, [one_rectangle] * 2 + [one_circle] * 2
        ):
            rows.append(
                peak_row(f"{what}, {size}, peak memory", against, lambda: ours(image), theirs, GOAL)
            )
    return rows


# ---------------------------------------------------------------------------
# Against OpenCV on the host: the batch calls on a stand-in image against
# `cv2.rectangle` and `cv2.circle` called once per shape on a NumPy image.

SHAPES = 100
HOST_GOAL = 1.0
# The goals hold on a machine with at least this many cores free for the
# host build's threads; with fewer the rows are reported.
FREE_CORES = 4
# The discs and rings are compared by their painted pixels: the two painted
# counts may differ by at most this share of OpenCV's count, and so may the
# number of pixels whose values differ. OpenCV's filled disc at an integer
# centre and radius is the same set, x² + y² <= r²; its one-pixel circles
# leave diagonal gaps between radii r and r - 1, which is where the rings
# differ (about 10 % of the pixels of these rings, most at the small radii;
# a ring one pixel too wide or too narrow moves the count by about half).
DISC_TOLERANCE = 0.02
RING_TOLERANCE = 0.15

# What run.py prints under the table: the rows left out and why, and what the
# pixel checks found.
NOTES: list[str] = []


def integer_shapes(rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """100 boxes of 20 to 200 pixels a side inside the image, and 100 discs
    of radius 3 to 40 centred anywhere on it, in integer pixels (int32), so
    that OpenCV takes the same numbers."""
    sides = rng.integers(20, 201, (SHAPES, 2))
    corners = (rng.uniform(0, 1, (SHAPES, 2)) * ([WIDTH, HEIGHT] - sides)).astype(np.int64)
    boxes = np.concatenate([corners, corners + sides], axis=1).astype(np.int32)
    centers = (rng.uniform(0, 1, (SHAPES, 2)) * [WIDTH, HEIGHT]).astype(np.int32)
    radii = rng.integers(3, 41, SHAPES).astype(np.int32)
    return boxes, centers, radii


def shape_colours(rng: np.random.Generator, dtype: Any) -> np.ndarray:
    """One colour per shape, (100, 3) of `dtype`, no channel 0, so that a
    pixel is painted exactly when one of its samples is not 0."""
    if np.dtype(dtype) == np.uint8:
        return rng.integers(1, 256, (SHAPES, 3)).astype(np.uint8)
    return rng.uniform(1 / 255, 1, (SHAPES, 3)).astype(dtype)


def opencv_boxes(
    boxes: np.ndarray, colors: np.ndarray, thickness: int
) -> Callable[[np.ndarray], None]:
    """The boxes with `cv2.rectangle`, whose corners are both inside: the
    filled box (x0, y0, x1, y1) is `cv2.rectangle((x0, y0), (x1 - 1, y1 - 1))`.
    OpenCV centres a thick line on the edge (thickness 2 is 3 pixels wide,
    rounded at the corners), so an outline of thickness t is t one-pixel
    rectangles, each one pixel further in: the same band. The corners are
    worked out beforehand, so that the loop is OpenCV's calls alone."""
    cols = [tuple(c) for c in colors.tolist()]
    if thickness < 0:
        calls = [
            ((x0, y0), (x1 - 1, y1 - 1), c, -1) for (x0, y0, x1, y1), c in zip(boxes.tolist(), cols)
        ]
    else:
        calls = [
            ((x0 + k, y0 + k), (x1 - 1 - k, y1 - 1 - k), c, 1)
            for (x0, y0, x1, y1), c in zip(boxes.tolist(), cols)
            for k in range(thickness)
        ]
    rectangle = cv2.rectangle

    def paint(image: np.ndarray) -> None:
        for p0, p1, c, t in calls:
            rectangle(image, p0, p1, c, t)

    return paint


def opencv_discs(
    centers: np.ndarray, radii: np.ndarray, colors: np.ndarray, thickness: int
) -> Callable[[np.ndarray], None]:
    """The discs with `cv2.circle` at the same integer centres and radii.
    A ring of thickness t is t one-pixel circles of radius r, r - 1, ...:
    the closest of OpenCV's pictures to the ring r - t < distance <= r (its
    own thickness 2 paints a band about 3 pixels wide)."""
    cols = [tuple(c) for c in colors.tolist()]
    rows = list(zip([tuple(p) for p in centers.tolist()], radii.tolist(), cols))
    if thickness < 0:
        calls = [(p, r, c, -1) for p, r, c in rows]
    else:
        calls = [(p, r - k, c, 1) for p, r, c in rows for k in range(thickness) if r - k >= 0]
    circle = cv2.circle

    def paint(image: np.ndarray) -> None:
        for p, r, c, t in calls:
            circle(image, p, r, c, t)

    return paint


def picture_difference(ours: np.ndarray, theirs: np.ndarray) -> tuple[int, int, int]:
    """Painted pixels on each side and pixels whose values differ."""
    return (
        int(np.count_nonzero(ours.any(axis=2))),
        int(np.count_nonzero(theirs.any(axis=2))),
        int(np.count_nonzero((ours != theirs).any(axis=2))),
    )


def free_cores() -> float:
    """The cores this process may use less those that other processes keep
    busy: the 1-minute load average, less this process's own thread."""
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count() or 1
    try:
        others = max(0.0, os.getloadavg()[0] - 1.0)
    except OSError:
        others = 0.0
    return usable - others


def paired(ours: Callable[[], Any], theirs: Callable[[], Any], rounds: int) -> Comparison:
    """`compare_calls` with as many calls per sample as make about 10 ms on
    the quicker side (a batch is a fraction of a millisecond)."""
    number = max(1, min(calibrate(timeit.Timer(ours), 0.01), calibrate(timeit.Timer(theirs), 0.01)))
    return compare_calls(ours, theirs, rounds=rounds, number=number)


@contextmanager
def threads_of(raster: Any, count: int | None) -> Iterator[int]:
    """The host build's pool at `count` threads (None: as it is), put back
    after; gives the count in force."""
    if count is None:
        yield raster.threads()
        return
    previous = raster.set_threads(count)
    try:
        yield raster.threads()
    finally:
        raster.set_threads(previous)


def raster_module(rows: str) -> Any:
    """tessaro.draw._raster, or None with a note that `rows` are skipped."""
    try:
        import tessaro.draw._raster as raster
    except ImportError as error:
        note = f"{rows}: skipped, tessaro.draw._raster does not import ({error})"
        progress(note)
        NOTES.append(note)
        return None
    return raster


def opencv_rows(rounds: int) -> list[Row]:
    raster = raster_module("the rows against OpenCV")
    if raster is None:
        return []
    rng = np.random.default_rng(27)
    boxes, centers, radii = integer_shapes(rng)
    size = f"{WIDTH} × {HEIGHT} × 3"
    free = free_cores()
    goal = HOST_GOAL if free >= FREE_CORES else None
    if goal is None:
        NOTES.append(
            f"the rows against OpenCV: about {free:.1f} cores free (fewer than "
            f"{FREE_CORES}), so their goals are reported only"
        )
    rows: list[Row] = []

    def kinds(
        colors: np.ndarray,
    ) -> list[tuple[str, Callable[[Any], Any], str, Callable[[Any], Any], float]]:
        # (what, the batch call, what it is measured against, OpenCV's loop,
        # the share of pixels that may differ)
        return [
            (
                f"`rectangles`, {SHAPES} filled boxes",
                lambda im: rectangles(im, boxes, colors),
                f"{SHAPES} `cv2.rectangle` calls, filled",
                opencv_boxes(boxes, colors, -1),
                0.0,
            ),
            (
                f"`rectangles`, {SHAPES} outlines (thickness {THICKNESS})",
                lambda im: rectangles(im, boxes, colors, THICKNESS),
                f"{THICKNESS * SHAPES} `cv2.rectangle` calls of thickness 1, "
                f"{THICKNESS} per outline",
                opencv_boxes(boxes, colors, THICKNESS),
                0.0,
            ),
            (
                f"`circles`, {SHAPES} discs",
                lambda im: circles(im, centers, radii, colors),
                f"{SHAPES} `cv2.circle` calls, filled",
                opencv_discs(centers, radii, colors, -1),
                DISC_TOLERANCE,
            ),
            (
                f"`circles`, {SHAPES} rings (thickness {THICKNESS})",
                lambda im: circles(im, centers, radii, colors, THICKNESS),
                f"{THICKNESS * SHAPES} `cv2.circle` calls of thickness 1, {THICKNESS} per ring",
                opencv_discs(centers, radii, colors, THICKNESS),
                RING_TOLERANCE,
            ),
        ]

    def measure(dtype: Any, count: int | None, row_goal: float | None) -> None:
        colors = shape_colours(np.random.default_rng(28), dtype)
        image = cp.zeros((HEIGHT, WIDTH, 3), dtype=dtype)
        host = np.zeros((HEIGHT, WIDTH, 3), dtype=dtype)
        with threads_of(raster, count) as threads:
            setting = f"{threads} thread{'s' if threads != 1 else ''}"
            setting += " (the default)" if count is None else ""
            for what, ours, against, theirs, tolerance in kinds(colors):
                name = (
                    f"{what} in one call, {np.dtype(dtype).name}, {size} on the stand-in, {setting}"
                )
                progress(f"{name}: against OpenCV")
                image[...] = 0
                host[...] = 0
                try:
                    ours(image)
                except (TypeError, ValueError) as error:
                    note = (
                        f"{name}: skipped, the image is refused ({type(error).__name__}: {error})"
                    )
                    progress(note)
                    NOTES.append(note)
                    continue
                theirs(host)
                painted_ours, painted_theirs, differing = picture_difference(
                    cp.asnumpy(image), host
                )
                limit = tolerance * painted_theirs
                assert abs(painted_ours - painted_theirs) <= limit and differing <= limit, (
                    f"{name}: {painted_ours} pixels painted against OpenCV's {painted_theirs}, "
                    f"{differing} differ"
                )
                if tolerance and count is None:
                    NOTES.append(
                        f"{what}, {np.dtype(dtype).name}: tessaro paints {painted_ours} pixels, "
                        f"OpenCV {painted_theirs}; {differing} differ "
                        f"({differing / painted_theirs:.1%}, at most {tolerance:.0%} allowed)"
                    )
                comparison = paired(lambda: ours(image), lambda: theirs(host), rounds)
                rows.append(row(f"{name}, time", against, comparison, row_goal))

    with standins.rebound(batch, shape, cp=cp):
        measure(np.uint8, None, goal)
        measure(np.uint8, 1, None)
        measure(np.float32, None, goal)
        rows += argument_check_rows(boxes, centers, radii, rounds)
    return rows


def argument_check_rows(
    boxes: np.ndarray, centers: np.ndarray, radii: np.ndarray, rounds: int
) -> list[Row]:
    """The batch calls with the kernel's launch replaced by a call that does
    nothing: the checks of the arguments and the building of the tables
    alone, against OpenCV's loop painting the same shapes."""
    if "_launch" not in batch.__dict__:
        note = "the argument checks against OpenCV: skipped, tessaro.draw.batch has no _launch"
        progress(note)
        NOTES.append(note)
        return []
    colors = shape_colours(np.random.default_rng(28), np.uint8)
    image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.uint8)
    host = np.zeros((HEIGHT, WIDTH, 3), dtype=np.uint8)
    size = f"{WIDTH} × {HEIGHT} × 3"
    pairs = [
        (
            f"`rectangles`, {SHAPES} filled boxes",
            lambda: rectangles(image, boxes, colors),
            f"{SHAPES} `cv2.rectangle` calls, filled",
            opencv_boxes(boxes, colors, -1),
        ),
        (
            f"`circles`, {SHAPES} discs",
            lambda: circles(image, centers, radii, colors),
            f"{SHAPES} `cv2.circle` calls, filled",
            opencv_discs(centers, radii, colors, -1),
        ),
    ]
    rows = []
    with standins.rebound(batch, _launch=lambda *args, **kwargs: None):
        for what, ours, against, theirs in pairs:
            name = (
                f"{what}, argument checks and tables alone (no launch), uint8, {size} "
                "on the stand-in"
            )
            progress(f"{name}: against OpenCV")
            try:
                ours()
            except (TypeError, ValueError) as error:
                note = f"{name}: skipped, the image is refused ({type(error).__name__}: {error})"
                progress(note)
                NOTES.append(note)
                continue
            comparison = paired(ours, lambda: theirs(host), rounds)
            rows.append(row(f"{name}, time", against, comparison, None))
    return rows


def device_operation_notes() -> None:
    """What a call costs a device, counted on the stand-in (which counts
    each operation as CuPy runs it): kernel launches, copies to the device
    and reads back, of one batch call for N shapes against N single calls.
    Added to NOTES as one line per call."""
    if not hasattr(cp, "count_operations"):
        NOTES.append("device operations: not counted (the backend is not the stand-in)")
        return
    rng = np.random.default_rng(7)
    image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.uint8)
    for count in (1, 100, 1000):
        sides = rng.uniform(20, 200, (count, 2))
        corners = rng.uniform(0, 1, (count, 2)) * ([WIDTH, HEIGHT] - sides)
        boxes = np.concatenate([corners, corners + sides], axis=1).astype(np.float32)
        colours = rng.uniform(0, 255, (count, 3))
        radii = rng.uniform(3, 40, count)
        calls = [
            ("filled boxes", lambda: rectangles(image, boxes, colours)),
            ("outlines", lambda: rectangles(image, boxes, colours, THICKNESS)),
            ("discs", lambda: circles(image, corners, radii, colours)),
            ("rings", lambda: circles(image, corners, radii, colours, THICKNESS)),
        ]
        for name, call in calls:
            with cp.count_operations() as counted:
                call()
            NOTES.append(
                f"device operations of one call, {count} {name}: {counted.launches} "
                f"launches, {counted.uploads} uploads, {counted.reads} reads"
            )
    for name, call in [
        ("rectangle", lambda: rectangle(image, 10, 10, 60, 50, (1, 2, 3))),
        ("circle", lambda: circle(image, 40, 40, 20, (1, 2, 3))),
    ]:
        with cp.count_operations() as counted:
            call()
        NOTES.append(
            f"device operations of one `{name}` call: {counted.launches} launches, "
            f"{counted.uploads} uploads, {counted.reads} reads"
        )
