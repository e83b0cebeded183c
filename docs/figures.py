"""The guide's pictures, drawn by tessaro itself when the docs are built.

Each picture is painted with ``tessaro.draw.shape`` (and, for comparison,
OpenCV's own drawing) and written with ``tessaro.io.framepack``, so that it
shows what the code does now. The files are kept in ``docs/figures/`` so that
the README can show them too; a build that draws a picture different from
the kept file rewrites the file and warns, which fails ``make docs``
(warnings are errors there) until the new file is committed.

Run on its own (``python docs/figures.py [FOLDER]``) it writes the pictures
to FOLDER, by default ``docs/figures/``.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

import tessaro.testing

FOLDER = Path(__file__).parent / "figures"

# Pixels of the small images are drawn as squares of this many pixels, with
# a grid line between them, so that single pixels can be counted.
CELL = 24
GRID = (0.82, 0.82, 0.82)
BACKGROUND = (1.0, 1.0, 1.0)
FILL = (0.16, 0.45, 0.80)
CORNER = (0.90, 0.20, 0.15)


def _magnify(image: Any) -> Any:
    """`image` (a device image) with each pixel a CELL x CELL square and grid lines between."""
    import cupy as cp
    from tessaro.draw.shape import rectangle

    height, width = image.shape[:2]
    big = cp.asarray(np.repeat(np.repeat(cp.asnumpy(image), CELL, axis=0), CELL, axis=1))
    for x in range(width + 1):
        rectangle(big, x * CELL - 1, 0, x * CELL + 1, height * CELL, GRID)
    for y in range(height + 1):
        rectangle(big, 0, y * CELL - 1, width * CELL, y * CELL + 1, GRID)
    return big


def _mark(big: Any, x: int, y: int) -> None:
    """Puts a dot in the middle of pixel (x, y) of a magnified image."""
    from tessaro.draw.shape import circle

    circle(big, x * CELL + CELL / 2 - 0.5, y * CELL + CELL / 2 - 0.5, CELL * 0.2, CORNER)


def _panel(rgb: np.ndarray, lines: list[str], width: int) -> np.ndarray:
    """A host RGB uint8 image: `rgb` (any sample type) with `lines` of text under it, `width` wide."""
    import cv2

    from tessaro.utils.dtypes import to_uint8

    line_height = 22
    height = rgb.shape[0] + 12 + line_height * len(lines)
    panel = np.full((height, width, 3), 255, np.uint8)
    left = (width - rgb.shape[1]) // 2
    panel[: rgb.shape[0], left : left + rgb.shape[1]] = to_uint8(rgb)
    for number, line in enumerate(lines):
        baseline = rgb.shape[0] + 8 + line_height * (number + 1) - 6
        cv2.putText(panel, line, (8, baseline), cv2.FONT_HERSHEY_SIMPLEX, 0.45, (0, 0, 0), 1, cv2.LINE_AA)
    return panel


def _side_by_side(panels: list[np.ndarray]) -> np.ndarray:
    height = max(panel.shape[0] for panel in panels)
    gap = np.full((height, 16, 3), 255, np.uint8)
    padded = []
    for panel in panels:
        extra = np.full((height - panel.shape[0], panel.shape[1], 3), 255, np.uint8)
        padded += [np.concatenate([panel, extra]), gap]
    return np.concatenate(padded[:-1], axis=1)


def corner() -> bytes:
    """tessaro's rectangle (bottom-right corner excluded) next to cv2.rectangle (included)."""
    import cupy as cp
    import cv2
    from tessaro.draw.shape import rectangle
    from tessaro.io.framepack import framepack

    height, width = 9, 13
    top_left, bottom_right = (2, 2), (10, 6)

    ours = cp.zeros((height, width, 3), dtype=cp.float32)
    ours[...] = cp.asarray(np.array(BACKGROUND, np.float32))
    rectangle(ours, *top_left, *bottom_right, FILL)

    theirs = np.empty((height, width, 3), np.float32)
    theirs[...] = BACKGROUND
    cv2.rectangle(theirs, top_left, bottom_right, FILL, thickness=-1)

    panels = []
    for image, lines in [
        (ours, ["rectangle(image, 2, 2, 10, 6, color)", "columns 2..9, rows 2..5: 8 x 4"]),
        (
            cp.asarray(theirs),
            ["cv2.rectangle(image, (2, 2), (10, 6), color, -1)", "columns 2..10, rows 2..6: 9 x 5"],
        ),
    ]:
        big = _magnify(image)
        _mark(big, *top_left)
        _mark(big, *bottom_right)
        panels.append(_panel(cp.asnumpy(big), lines, 400))
    return framepack(cp.asarray(_side_by_side(panels)), ".png", swap_rb=True)


def channel_order() -> bytes:
    """An RGB image with a red disc, encoded without and with swap_rb=True, as a viewer shows the files."""
    import cupy as cp
    import cv2
    from tessaro.draw.shape import circle, rectangle
    from tessaro.io.framepack import framepack

    rgb = cp.zeros((120, 200, 3), dtype=cp.float32)
    rectangle(rgb, 0, 0, 200, 120, (0.95, 0.95, 0.95))
    circle(rgb, 70, 60, 40, (1.0, 0.0, 0.0))
    rectangle(rgb, 125, 30, 185, 90, (0.0, 0.6, 0.0))

    panels = []
    for swap_rb, lines in [
        (False, ["framepack(rgb, '.png')", "red (1, 0, 0) is stored as blue"]),
        (True, ["framepack(rgb, '.png', swap_rb=True)", "red stays red"]),
    ]:
        encoded = framepack(rgb, ".png", swap_rb=swap_rb)
        # What a viewer shows: the file decoded (as BGR, OpenCV's order),
        # turned back to RGB for the panel.
        stored = cv2.imdecode(np.frombuffer(encoded, np.uint8), cv2.IMREAD_UNCHANGED)
        shown = stored[..., ::-1]
        panels.append(_panel(shown, lines, 330))
    return framepack(cp.asarray(_side_by_side(panels)), ".png", swap_rb=True)


def detections() -> bytes:
    """The frame of "Boxes on detections" (tasks.rst), drawn as there, at twice its size."""
    import cupy as cp
    from tessaro.draw.batch import circles, rectangles
    from tessaro.io.framepack import framepack

    frame = cp.full((240, 320, 3), 0.125, dtype=cp.float32)
    circles(frame, [(80, 75), (225, 150), (150, 200)], [30, 46, 17],
            [(0.75, 0.375, 0.25), (0.25, 0.5, 0.75), (0.625, 0.625, 0.25)])
    boxes = cp.asarray([(48, 43, 112, 107), (177, 102, 272, 197), (131, 181, 168, 218)],
                       dtype=cp.float32)
    scores = [0.91, 0.55, 0.83]
    boxes[:, 2:] += 1
    green, amber = (0.0, 1.0, 0.0), (1.0, 0.75, 0.0)
    colors = [green if score > 0.8 else amber for score in scores]
    rectangles(frame, boxes, colors, thickness=2)
    rectangles(frame, boxes[:, [0, 1, 0, 1]] + cp.asarray([0, -12, 40, 0], cp.float32), colors)
    big = np.repeat(np.repeat(cp.asnumpy(frame), 2, axis=0), 2, axis=1)
    return framepack(cp.asarray(big), ".png", swap_rb=True)


def first_picture() -> bytes:
    """The start page's example: the JPEG file it writes."""
    import cupy as cp
    from tessaro.draw.shape import circle, rectangle
    from tessaro.io.framepack import framepack

    image = cp.zeros((240, 320, 3), dtype=cp.float32)
    circle(image, 160, 120, 50, (1.0, 0.0, 0.0))
    rectangle(image, 20, 20, 120, 60, (0.0, 0.6, 1.0))
    return framepack(image, ".jpg", 90, swap_rb=True)


PICTURES: dict[str, Callable[[], bytes]] = {
    "corner.png": corner,
    "channel-order.png": channel_order,
    "detections.png": detections,
    "first-picture.jpg": first_picture,
}


def _pixels(encoded: bytes) -> np.ndarray:
    import cv2

    return cv2.imdecode(np.frombuffer(encoded, np.uint8), cv2.IMREAD_UNCHANGED)


def refresh(folder: Path = FOLDER) -> list[str]:
    """Draws every picture and writes those whose pixels differ from the file in `folder`.

    Returns the names of the files written.
    """
    written = []
    folder.mkdir(parents=True, exist_ok=True)
    for name, draw in PICTURES.items():
        encoded = draw()
        path = folder / name
        if path.exists() and np.array_equal(_pixels(path.read_bytes()), _pixels(encoded)):
            continue
        path.write_bytes(encoded)
        written.append(name)
    return written


def _on_builder_inited(app: Any) -> None:
    from sphinx.util import logging

    for name in refresh():
        logging.getLogger(__name__).warning(
            "docs/figures/%s did not show what the code draws now and has been rewritten: "
            "look at it and commit it",
            name,
        )


def setup(app: Any) -> dict[str, Any]:
    app.connect("builder-inited", _on_builder_inited)
    return {"parallel_read_safe": True, "parallel_write_safe": True}


if __name__ == "__main__":
    tessaro.testing.use_cupy_or_standin()
    for name in refresh(Path(sys.argv[1]) if len(sys.argv) > 1 else FOLDER):
        print(f"wrote {name}")
