"""The guide's pictures, drawn by tessaro itself when the docs are built.

Each picture is painted with ``tessaro.draw``'s modules (``shape``,
``batch``, ``overlay``; for comparison, OpenCV's own drawing) and written
with ``tessaro.io.framepack``, so that it shows what the code does now; the
line rule's picture is drawn by ``docs/figures_lines.py``. The files are
kept in ``docs/figures/`` so that the README can show them too; a build
that draws a picture different from the kept file rewrites the file and
warns, which fails ``make docs``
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
    """A host RGB uint8 image, `width` wide: `rgb` (any sample type) with
    `lines` of text under it."""
    import cv2

    from tessaro.utils.dtypes import to_uint8

    line_height = 22
    height = rgb.shape[0] + 12 + line_height * len(lines)
    panel = np.full((height, width, 3), 255, np.uint8)
    left = (width - rgb.shape[1]) // 2
    panel[: rgb.shape[0], left : left + rgb.shape[1]] = to_uint8(rgb)
    for number, line in enumerate(lines):
        baseline = rgb.shape[0] + 8 + line_height * (number + 1) - 6
        cv2.putText(
            panel, line, (8, baseline), cv2.FONT_HERSHEY_SIMPLEX, 0.45, (0, 0, 0), 1, cv2.LINE_AA
        )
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
    """An RGB image with a red disc, encoded without and with swap_rb=True,
    as a viewer shows the files."""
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


def _street() -> Any:
    """The frame of "Boxes on detections" (tasks.rst) with its detections, drawn as there."""
    import cupy as cp

    from tessaro.draw.batch import circles, rectangles
    from tessaro.draw.overlay import detections

    frame = cp.zeros((240, 320, 3), dtype=cp.uint8)
    sky = [(90 + y // 2, 150 + y // 3, 230) for y in range(170)]
    rectangles(frame, [(0, y, 320, y + 1) for y in range(170)], sky)
    rectangles(frame, [(0, 170, 320, 240)], (96, 112, 80))
    circles(
        frame,
        [(49, 88), (156, 100), (204, 196), (268, 196), (122, 184)],
        [11, 9, 13, 13, 7],
        [(235, 190, 160), (200, 150, 120), (40, 40, 40), (40, 40, 40), (130, 90, 50)],
    )
    rectangles(
        frame,
        [
            (36, 100, 63, 168),
            (146, 110, 167, 164),
            (182, 150, 292, 196),
            (200, 126, 268, 152),
            (84, 180, 120, 200),
        ],
        [(200, 60, 60), (60, 110, 190), (190, 40, 40), (160, 30, 30), (130, 90, 50)],
    )
    boxes = [(30, 74, 68, 172), (141, 88, 171, 168), (178, 122, 296, 210), (80, 174, 132, 204)]
    detections(frame, boxes, ["person", "person", "car", "dog"], scores=[0.98, 0.87, 0.91, 0.66])
    return frame


def detections() -> bytes:
    """The frame of "Boxes on detections" (tasks.rst), at twice its size."""
    import cupy as cp

    from tessaro.io.framepack import framepack

    big = np.repeat(np.repeat(cp.asnumpy(_street()), 2, axis=0), 2, axis=1)
    return framepack(cp.asarray(big), ".png", swap_rb=True)


# COCO's 17 keypoints (nose, eyes, ears, shoulders, elbows, wrists, hips,
# knees, ankles; left before right) and its skeleton, as in tasks.rst.
COCO_EDGES = [
    (15, 13),
    (13, 11),
    (16, 14),
    (14, 12),
    (11, 12),
    (5, 11),
    (6, 12),
    (5, 6),
    (5, 7),
    (6, 8),
    (7, 9),
    (8, 10),
    (1, 2),
    (0, 1),
    (0, 2),
    (1, 3),
    (2, 4),
    (3, 5),
    (4, 6),
]
POSE = [
    (0, 14),
    (5, 9),
    (-5, 9),
    (10, 12),
    (-10, 12),
    (20, 36),
    (-20, 36),
    (26, 62),
    (-26, 62),
    (28, 86),
    (-28, 86),
    (12, 88),
    (-12, 88),
    (14, 122),
    (-14, 122),
    (15, 156),
    (-15, 156),
]


def keypoints_and_masks() -> bytes:
    """The frame of "Keypoints and masks" (tasks.rst), drawn as there, at twice its size."""
    import cupy as cp

    from tessaro.draw.batch import circles, lines, masks, rectangles
    from tessaro.draw.overlay import PALETTE, keypoints
    from tessaro.io.framepack import framepack

    frame = cp.zeros((240, 320, 3), dtype=cp.uint8)
    wall = [(200 - y // 3, 190 - y // 3, 170 - y // 4) for y in range(240)]
    rectangles(frame, [(0, y, 320, y + 1) for y in range(240)], wall)
    scale = np.array([1.2, 1.0, 0.85])[:, None, None]
    points = np.array(POSE, float) * scale + np.array([(70, 30), (165, 55), (255, 80)])[:, None]
    points[0, [7, 9]] = (100, 45), (110, 20)
    visible = np.ones((3, 17), bool)
    visible[2, 15] = False
    stack = cp.zeros((3, 240, 320), dtype=cp.uint8)
    starts, ends = zip(*COCO_EDGES)
    limbs = np.concatenate([points[:, starts], points[:, ends]], axis=2).reshape(-1, 4)
    lines(stack, limbs, 1, thickness=11, frames=np.repeat([0, 1, 2], len(COCO_EDGES)))
    torsos = np.concatenate([points[:, 6] - (0, 16), points[:, [5, 11], [0, 1]]], axis=1)
    rectangles(stack, torsos, 1, frames=[0, 1, 2])
    circles(stack, points[:, 0], [19, 16, 14], 1, frames=[0, 1, 2])
    colours = [PALETTE[3], PALETTE[1], PALETTE[4]]
    masks(frame, stack > 0, colours, alpha=0.5)
    keypoints(frame, points, edges=COCO_EDGES, visible=visible, colors=colours)
    big = np.repeat(np.repeat(cp.asnumpy(frame), 2, axis=0), 2, axis=1)
    return framepack(cp.asarray(big), ".png", swap_rb=True)


def lines_rule() -> bytes:
    """The line rule of tessaro.draw.batch.lines (api/batch.rst), from docs/figures_lines.py."""
    import figures_lines

    return figures_lines.lines_rule()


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
    "keypoints-masks.png": keypoints_and_masks,
    "lines.png": lines_rule,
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
