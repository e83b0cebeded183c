"""`tessaro.draw.overlay` and the new kinds of `tessaro.draw.batch` at
1280 × 720 × 3 uint8 on the NumPy stand-in for CuPy, painted by the host
build (`tessaro.draw._raster`), against what a user draws the same frame
with otherwise, one shape at a time on a host image:

- `detections` of 50 labelled boxes against OpenCV's loop per box
  (`cv2.rectangle` for the outline and the filled tab, `cv2.putText`) and
  Pillow's (`ImageDraw.rectangle` for both, `ImageDraw.text` in the same
  default font), with the text cache warm, and once with it cold;
- 100 `lines` of thickness 2 in one call against `cv2.line` per segment;
- `keypoints` of 10 COCO-like skeletons against `cv2.line` per edge and
  `cv2.circle` per point.

Each pair's pictures are compared before it is timed, as far as they can
be: the fonts differ, so are the detections' tabs, and the line rules differ
by a few pixels at the ends and on the diagonals (see `overlay_rows`). What
the checks found goes to the notes under the table (`batches.NOTES`), with
the device operations of one call of each kind, counted by the stand-in.
"""

from __future__ import annotations

import zlib
from collections.abc import Callable
from typing import Any

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

import batches
import standins
import tessaro.draw.batch as batch
import tessaro.draw.overlay as overlay
from batches import FREE_CORES, HOST_GOAL, free_cores, paired
from report import Row, row
from tessaro.draw.batch import lines, masks, texts
from tessaro.draw.overlay import PALETTE, detections, keypoints
from tessaro.testing import numpy_cupy as cp
from timing import progress

HEIGHT, WIDTH = 720, 1280
SIZE = f"{WIDTH} × {HEIGHT} × 3"
NOTES = batches.NOTES

# ---------------------------------------------------------------------------
# The detections: 50 boxes in a grid of 10 × 5 cells, one box and its tab
# to a cell, so that no box, outline or tab lies over another and each
# tab's pixels can be checked on both sides.

DETECTIONS = 50
CELL_W, CELL_H = WIDTH // 10, HEIGHT // 5
LABELS = ("person", "car", "bicycle", "dog", "cup")
THICKNESS = 2
TEXT_SIZE = 16
# OpenCV's default font, FONT_HERSHEY_SIMPLEX, at the scale whose strings
# are as wide as the default font's at 16 (about 85 pixels for "person
# 0.98" in both).
CV_FONT, CV_SCALE = cv2.FONT_HERSHEY_SIMPLEX, 0.5
TAB_PADDING = 2
# The share of a tab's pixels that its text must change, on either side:
# a 16-pixel string changes about a third of its tab.
TEXT_SHARE = 0.15


def detection_scene(rng: np.random.Generator) -> tuple[np.ndarray, list[str], np.ndarray]:
    """50 boxes (integer corners, as int32), their labels and scores: each
    box 60 pixels or more a side, starting near its cell's top-left corner
    far enough down for its tab above it and far enough left for the
    widest tab ("bicycle 0.xx", 87 pixels) to end inside the cell."""
    cells = np.array([(c * CELL_W, r * CELL_H) for r in range(5) for c in range(10)])
    x0 = cells[:, 0] + rng.integers(2, 30, DETECTIONS)
    y0 = cells[:, 1] + rng.integers(26, 40, DETECTIONS)
    x1 = np.minimum(x0 + rng.integers(60, 120, DETECTIONS), cells[:, 0] + CELL_W - 2)
    y1 = np.minimum(y0 + rng.integers(60, 120, DETECTIONS), cells[:, 1] + CELL_H - 2)
    boxes = np.stack([x0, y0, x1, y1], axis=1).astype(np.int32)
    labels = [LABELS[i] for i in rng.integers(0, len(LABELS), DETECTIONS)]
    scores = rng.uniform(0.3, 1.0, DETECTIONS)
    return boxes, labels, scores


def luminance(rgb: np.ndarray) -> np.ndarray:
    """WCAG's relative luminance of (N, 3) colours in 0..1."""
    linear = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    result: np.ndarray = linear @ np.array([0.2126, 0.7152, 0.0722])
    return result


def label_colours(
    labels: list[str],
) -> tuple[list[tuple[int, int, int]], list[tuple[int, int, int]]]:
    """What `detections` paints by default on a uint8 RGB image: each
    label's palette colour, and black or white text, whichever contrasts
    more with it."""
    tabs = [PALETTE[zlib.crc32(label.encode()) % len(PALETTE)] for label in labels]
    lum = luminance(np.array(tabs, np.float64) / 255.0)
    white = 1.05 / (lum + 0.05) > (lum + 0.05) / 0.05
    inks = [(255, 255, 255) if w else (0, 0, 0) for w in white.tolist()]
    return tabs, inks


def outline_band(boxes: np.ndarray) -> np.ndarray:
    """The (H, W) mask of the outlines' pixels: each box less the box
    shrunk by the thickness."""
    band = np.zeros((HEIGHT, WIDTH), bool)
    for x0, y0, x1, y1 in boxes.tolist():
        band[y0:y1, x0:x1] = True
        band[y0 + THICKNESS : y1 - THICKNESS, x0 + THICKNESS : x1 - THICKNESS] = False
    return band


def pillow_tabs(
    strings: list[str], boxes: np.ndarray, font: Any
) -> tuple[list[tuple[int, int, int, int]], list[tuple[int, int]]]:
    """The tabs (x0, y0, x1, y1), right and bottom edges excluded, and the
    text origins of `detections`: the string's box at (0, 0) grown by 2,
    its bottom-left corner at the box's top-left (every tab fits above its
    box here)."""
    measure = ImageDraw.Draw(Image.new("L", (1, 1)))
    tabs, origins = [], []
    for s, (x0, y0, _, _) in zip(strings, boxes.tolist()):
        bx0, by0, bx1, by1 = (int(v) for v in measure.textbbox((0, 0), s, font=font))
        w, h = bx1 - bx0 + 2 * TAB_PADDING, by1 - by0 + 2 * TAB_PADDING
        tabs.append((x0, y0 - h, x0 + w, y0))
        origins.append((x0 + TAB_PADDING - bx0, y0 - h + TAB_PADDING - by0))
    return tabs, origins


def opencv_tabs(
    strings: list[str], boxes: np.ndarray
) -> tuple[list[tuple[int, int, int, int]], list[tuple[int, int]]]:
    """The same tabs as OpenCV's users size them, with `cv2.getTextSize`:
    the string's width and its height above and below the baseline, grown
    by 2; the text's origin (its baseline's left end) inside."""
    tabs, origins = [], []
    for s, (x0, y0, _, _) in zip(strings, boxes.tolist()):
        (w, h), base = cv2.getTextSize(s, CV_FONT, CV_SCALE, 1)
        tab_h = h + base + 2 * TAB_PADDING
        tabs.append((x0, y0 - tab_h, x0 + w + 2 * TAB_PADDING, y0))
        origins.append((x0 + TAB_PADDING, y0 - TAB_PADDING - base))
    return tabs, origins


def opencv_detections(
    boxes: np.ndarray,
    strings: list[str],
    tabs: list[Any],
    origins: list[Any],
    colours: list[Any],
    inks: list[Any],
    line_type: int = cv2.LINE_8,
) -> Callable[[np.ndarray], None]:
    """OpenCV's loop per box: the outline as two one-pixel rectangles, the
    second one pixel further in (the band of `detections`' thickness 2;
    OpenCV's own thickness 2 is centred on the edge and 3 pixels wide), the
    filled tab, the text. Everything is worked out beforehand, so that the
    loop is OpenCV's calls alone."""
    calls = []
    for (x0, y0, x1, y1), s, (tx0, ty0, tx1, ty1), o, c, ink in zip(
        boxes.tolist(), strings, tabs, origins, colours, inks
    ):
        calls.append(
            (
                (x0, y0),
                (x1 - 1, y1 - 1),
                (x0 + 1, y0 + 1),
                (x1 - 2, y1 - 2),
                (tx0, ty0),
                (tx1 - 1, ty1 - 1),
                s,
                o,
                c,
                ink,
            )
        )
    rectangle, put_text = cv2.rectangle, cv2.putText

    def paint(image: np.ndarray) -> None:
        for p0, p1, q0, q1, t0, t1, s, o, c, ink in calls:
            rectangle(image, p0, p1, c, 1)
            rectangle(image, q0, q1, c, 1)
            rectangle(image, t0, t1, c, -1)
            put_text(image, s, o, CV_FONT, CV_SCALE, ink, 1, line_type)

    return paint


def pillow_detections(
    boxes: np.ndarray,
    strings: list[str],
    tabs: list[Any],
    origins: list[Any],
    colours: list[Any],
    inks: list[Any],
    font: Any,
) -> Callable[[Image.Image], None]:
    """Pillow's loop per box on a PIL image: the outline of width 2 (drawn
    inwards from the given box, whose corners Pillow includes), the filled
    tab, the text."""
    calls = [
        ([x0, y0, x1 - 1, y1 - 1], [tx0, ty0, tx1 - 1, ty1 - 1], s, o, c, ink)
        for (x0, y0, x1, y1), s, (tx0, ty0, tx1, ty1), o, c, ink in zip(
            boxes.tolist(), strings, tabs, origins, colours, inks
        )
    ]

    def paint(image: Image.Image) -> None:
        draw = ImageDraw.Draw(image)
        for box, tab, s, o, c, ink in calls:
            draw.rectangle(box, outline=c, width=THICKNESS)
            draw.rectangle(tab, fill=c)
            draw.text(o, s, fill=ink, font=font)

    return paint


def text_shares(picture: np.ndarray, tabs: list[Any], colours: list[Any]) -> list[float]:
    """For each tab, the share of its pixels that are not the tab's colour:
    what its text changed."""
    shares = []
    for (x0, y0, x1, y1), c in zip(tabs, colours):
        inside = picture[y0:y1, x0:x1]
        shares.append(float((inside != np.array(c, np.uint8)).any(axis=2).mean()))
    return shares


def tab_mask(tabs: list[Any]) -> np.ndarray:
    mask = np.zeros((HEIGHT, WIDTH), bool)
    for x0, y0, x1, y1 in tabs:
        mask[y0:y1, x0:x1] = True
    return mask


def check_detections(
    name: str,
    ours: np.ndarray,
    ours_tabs: list[Any],
    theirs: np.ndarray,
    theirs_tabs: list[Any],
    colours: list[Any],
    band: np.ndarray,
) -> str:
    """What the two pictures share: outside both sides' tabs (the outlines
    and the black image) the same pixels, the outlines painted; inside each
    side's own tabs its text. Gives the note."""
    outside = ~(tab_mask(ours_tabs) | tab_mask(theirs_tabs))
    differ = int(np.count_nonzero((ours != theirs).any(axis=2) & outside))
    assert differ == 0, f"{name}: {differ} pixels outside the tabs differ"
    assert ours[band].any(axis=1).all(), f"{name}: outline pixels left unpainted"
    mine, other = text_shares(ours, ours_tabs, colours), text_shares(theirs, theirs_tabs, colours)
    assert min(mine) >= TEXT_SHARE and min(other) >= TEXT_SHARE, (
        f"{name}: a tab with too little text ({min(mine):.2f}, {min(other):.2f})"
    )
    return (
        f"the {int(band.sum())} outline pixels and the rest outside the tabs equal; text "
        f"changes {min(mine):.0%}–{max(mine):.0%} of each tab's pixels in tessaro's, "
        f"{min(other):.0%}–{max(other):.0%} in the other's"
    )


def detection_rows(rounds: int, goal: float | None) -> list[Row]:
    from tessaro.draw import _text

    rng = np.random.default_rng(32)
    boxes, labels, scores = detection_scene(rng)
    strings = [f"{label} {score:.2f}" for label, score in zip(labels, scores.tolist())]
    colours, inks = label_colours(labels)
    font = ImageFont.load_default(TEXT_SIZE)
    ours_tabs, ours_origins = pillow_tabs(strings, boxes, font)
    cv_tabs, cv_origins = opencv_tabs(strings, boxes)
    band = outline_band(boxes)
    by_opencv = opencv_detections(boxes, strings, cv_tabs, cv_origins, colours, inks)
    by_opencv_aa = opencv_detections(
        boxes, strings, cv_tabs, cv_origins, colours, inks, cv2.LINE_AA
    )
    by_pillow = pillow_detections(boxes, strings, ours_tabs, ours_origins, colours, inks, font)

    image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.uint8)
    host = np.zeros((HEIGHT, WIDTH, 3), np.uint8)
    picture = Image.new("RGB", (WIDTH, HEIGHT))

    def ours() -> None:
        detections(image, boxes, labels, scores=scores)

    def cold() -> None:
        _text.cache.clear()
        detections(image, boxes, labels, scores=scores)

    what = f"`detections`, {DETECTIONS} boxes with labels and scores in one call, uint8, {SIZE}"
    progress(f"{what}: pixel checks")
    ours()
    painted = cp.asnumpy(image)
    # Every tab is the palette colour of its label, its text black or white.
    assert all(
        np.array_equal(painted[y1 - 1, x0], c) for (x0, _, _, y1), c in zip(ours_tabs, colours)
    ), "a tab of another colour"
    by_opencv(host)
    NOTES.append(
        f"{what}, against OpenCV's loop: "
        + check_detections(
            "detections against OpenCV", painted, ours_tabs, host, cv_tabs, colours, band
        )
        + f" (OpenCV's tabs are sized by `cv2.getTextSize`, its text is "
        f"FONT_HERSHEY_SIMPLEX at scale {CV_SCALE}, so the tabs' insides differ)"
    )
    by_pillow(picture)
    theirs = np.asarray(picture)
    note = check_detections(
        "detections against Pillow", painted, ours_tabs, theirs, ours_tabs, colours, band
    )
    differ = (painted != theirs).any(axis=2)
    largest = int(np.abs(painted.astype(int) - theirs.astype(int)).max())
    if differ.any():
        whole = (
            f"{int(differ.sum())} pixels of the whole picture differ, by at most {largest} "
            "(the same font: the text's blending alone)"
        )
    else:
        whole = "the whole pictures are equal (the same font, blended alike)"
    NOTES.append(f"{what}, against Pillow's loop: {note}; the same tabs, and {whole}")

    rows = []
    progress(f"{what}: against OpenCV and Pillow")
    comparison = paired(ours, lambda: by_opencv(host), rounds)
    rows.append(
        row(
            f"{what}, text cache warm, time",
            f"{DETECTIONS} × (2 `cv2.rectangle` outlines, 1 filled tab, 1 `cv2.putText`)",
            comparison,
            goal,
        )
    )
    comparison = paired(ours, lambda: by_pillow(picture), rounds)
    rows.append(
        row(
            f"{what}, text cache warm, time",
            f"{DETECTIONS} × (`ImageDraw.rectangle` outline and filled tab, "
            "`ImageDraw.text`) on a PIL image",
            comparison,
            goal,
        )
    )
    comparison = paired(cold, lambda: by_pillow(picture), rounds)
    rows.append(
        row(
            f"{what}, text cache cold (cleared before each call), time",
            f"{DETECTIONS} × (`ImageDraw.rectangle` outline and filled tab, "
            "`ImageDraw.text`) on a PIL image",
            comparison,
            None,
        )
    )
    comparison = paired(ours, lambda: by_opencv_aa(host), rounds)
    rows.append(
        row(
            f"{what}, text cache warm, time",
            "the OpenCV loop with `cv2.putText(..., cv2.LINE_AA)`",
            comparison,
            None,
        )
    )
    rows += front_rows(
        f"`detections`, {DETECTIONS} boxes with labels and scores",
        ours,
        "the OpenCV loop",
        lambda: by_opencv(host),
        rounds,
    )
    return rows


def front_rows(
    what: str, ours: Callable[[], Any], against: str, theirs: Callable[[], Any], rounds: int
) -> list[Row]:
    """The call with the kernel's launch replaced by a call that does
    nothing: the front-end's Python alone (the arguments, the records, the
    text's layout), against the same peer."""
    name = f"{what}, the front alone (no launch), uint8, {SIZE}"
    progress(f"{name}: against {against}")
    with standins.rebound(batch, _launch=lambda *args, **kwargs: None):
        comparison = paired(ours, theirs, rounds)
    return [row(f"{name}, time", against, comparison, None)]


# ---------------------------------------------------------------------------
# Lines and skeletons

SEGMENTS = 100
# OpenCV's `cv2.line` of thickness 2 is about 3 pixels across (a polygon of
# width 2 around the segment, its edge pixels included, and round caps);
# `lines`' thickness 2 is exactly 2, centred on pixel corners rather than
# centres. So the two pictures are compared by where they paint: every
# painted pixel of either side lies within one pixel (its 8 neighbours) of
# the other side's picture, but for this share of them; and tessaro's count
# of painted pixels is within this range of OpenCV's (about 2/3, more with
# the caps and, for the skeletons, the discs, which are the same pixels).
NEAR_SHARE = 0.99
LINE_COUNTS = (0.6, 0.85)
PEOPLE, JOINTS, RADIUS = 10, 17, 3
# COCO's skeleton, 0-based: legs, hips, torso, arms, face.
COCO_EDGES = (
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
)
# A standing person's 17 keypoints in a unit box (x right, y down): nose,
# eyes, ears, shoulders, elbows, wrists, hips, knees, ankles.
COCO_POSE = np.array(
    [
        (0.50, 0.08),
        (0.46, 0.06),
        (0.54, 0.06),
        (0.42, 0.08),
        (0.58, 0.08),
        (0.36, 0.22),
        (0.64, 0.22),
        (0.30, 0.38),
        (0.70, 0.38),
        (0.28, 0.52),
        (0.72, 0.52),
        (0.40, 0.55),
        (0.60, 0.55),
        (0.39, 0.76),
        (0.61, 0.76),
        (0.38, 0.96),
        (0.62, 0.96),
    ]
)


def line_segments(rng: np.random.Generator) -> np.ndarray:
    """100 segments of 20 to 300 pixels at any angle inside the image, in
    integer pixels (int32), so that OpenCV takes the same numbers."""
    length = rng.uniform(20, 300, SEGMENTS)
    angle = rng.uniform(0, 2 * np.pi, SEGMENTS)
    delta = np.stack([np.cos(angle), np.sin(angle)], axis=1) * length[:, None]
    start = rng.uniform(0, 1, (SEGMENTS, 2)) * ([WIDTH, HEIGHT] - np.abs(delta)) + np.maximum(
        -delta, 0
    )
    ends = np.concatenate([start, start + delta], axis=1)
    return np.clip(np.rint(ends), 0, [WIDTH - 1, HEIGHT - 1] * 2).astype(np.int32)


def skeletons(rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """10 people of 150 to 400 pixels, the pose jittered by a few percent,
    in integer pixels (int32), and which keypoints are visible (about 1 in
    10 hidden)."""
    heights = rng.uniform(150, 400, PEOPLE)
    pose = COCO_POSE[None] + rng.normal(0, 0.02, (PEOPLE, JOINTS, 2))
    spans = np.stack([heights * 0.5, heights], axis=1)
    corners = rng.uniform(0, 1, (PEOPLE, 2)) * ([WIDTH, HEIGHT] - spans)
    points = np.rint(corners[:, None] + pose * spans[:, None]).astype(np.int32)
    visible = rng.uniform(0, 1, (PEOPLE, JOINTS)) > 0.1
    return points, visible


def colours_of(rng: np.random.Generator, count: int) -> np.ndarray:
    """One uint8 colour per shape, no channel 0, so that a pixel is
    painted exactly when one of its samples is not 0."""
    return rng.integers(1, 256, (count, 3)).astype(np.uint8)


def opencv_lines(segments: np.ndarray, colours: np.ndarray) -> Callable[[np.ndarray], None]:
    calls = [
        ((x0, y0), (x1, y1), c)
        for (x0, y0, x1, y1), c in zip(segments.tolist(), [tuple(c) for c in colours.tolist()])
    ]
    line = cv2.line

    def paint(image: np.ndarray) -> None:
        for p0, p1, c in calls:
            line(image, p0, p1, c, THICKNESS)

    return paint


def opencv_skeletons(
    points: np.ndarray, visible: np.ndarray, colours: np.ndarray
) -> Callable[[np.ndarray], None]:
    """`cv2.line` for each edge with both ends visible, then `cv2.circle`
    filled for each visible point, in the order `keypoints` paints them
    (every line, person by person, then every disc), so that where two
    people overlap the same one shows."""
    cols = [tuple(c) for c in colours.tolist()]
    where = [[tuple(p) for p in person] for person in points.tolist()]
    shown = visible.tolist()
    edges = [
        ((where[n][a], where[n][b]), cols[n])
        for n in range(PEOPLE)
        for a, b in COCO_EDGES
        if shown[n][a] and shown[n][b]
    ]
    discs = [(where[n][k], cols[n]) for n in range(PEOPLE) for k in range(JOINTS) if shown[n][k]]
    line, circle = cv2.line, cv2.circle

    def paint(image: np.ndarray) -> None:
        for (p0, p1), c in edges:
            line(image, p0, p1, c, THICKNESS)
        for p, c in discs:
            circle(image, p, RADIUS, c, -1)

    return paint


def disc_mask(points: np.ndarray, visible: np.ndarray) -> np.ndarray:
    """The pixels of the discs, x² + y² <= r² about each visible point."""
    y, x = np.ogrid[0:HEIGHT, 0:WIDTH]
    mask = np.zeros((HEIGHT, WIDTH), bool)
    for px, py in points[visible].tolist():
        mask |= (x - px) ** 2 + (y - py) ** 2 <= RADIUS**2
    return mask


def grown(mask: np.ndarray) -> np.ndarray:
    """`mask` and the 8 neighbours of its pixels."""
    rows = mask.copy()
    rows[1:] |= mask[:-1]
    rows[:-1] |= mask[1:]
    both = rows.copy()
    both[:, 1:] |= rows[:, :-1]
    both[:, :-1] |= rows[:, 1:]
    return both


def line_check(what: str, ours: np.ndarray, theirs: np.ndarray) -> str:
    """The checks of a picture of lines against OpenCV's (see NEAR_SHARE);
    gives the note."""
    mine, other = ours.any(axis=2), theirs.any(axis=2)
    count, their_count = int(mine.sum()), int(other.sum())
    near_theirs = float((mine & grown(other)).sum() / count)
    near_ours = float((other & grown(mine)).sum() / their_count)
    inside = float((mine & other).sum() / count)
    low, high = LINE_COUNTS
    assert min(near_theirs, near_ours) >= NEAR_SHARE and low <= count / their_count <= high, (
        f"{what}: {count} pixels painted against OpenCV's {their_count}; "
        f"{near_theirs:.1%} of them near OpenCV's, {near_ours:.1%} of OpenCV's near them"
    )
    return (
        f"tessaro paints {count} pixels, OpenCV {their_count} ({count / their_count:.3f} of "
        f"them, {low:g}–{high:g} allowed); {inside:.1%} of tessaro's are OpenCV's too, and "
        f"{near_theirs:.1%} of tessaro's and {near_ours:.1%} of OpenCV's lie within one "
        f"pixel of the other's picture (at least {NEAR_SHARE:.0%} needed)"
    )


def line_rows(rounds: int, goal: float | None) -> list[Row]:
    rng = np.random.default_rng(33)
    segments = line_segments(rng)
    colours = colours_of(rng, SEGMENTS)
    by_opencv = opencv_lines(segments, colours)
    image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.uint8)
    host = np.zeros((HEIGHT, WIDTH, 3), np.uint8)

    def ours() -> None:
        lines(image, segments, colours, THICKNESS)

    what = f"`lines`, {SEGMENTS} segments (thickness {THICKNESS}) in one call, uint8, {SIZE}"
    progress(f"{what}: against OpenCV")
    ours()
    by_opencv(host)
    NOTES.append(f"{what}, against `cv2.line`: " + line_check(what, cp.asnumpy(image), host))
    comparison = paired(ours, lambda: by_opencv(host), rounds)
    rows = [
        row(
            f"{what}, time",
            f"{SEGMENTS} `cv2.line` calls of thickness {THICKNESS}",
            comparison,
            goal,
        )
    ]
    rows += front_rows(
        f"`lines`, {SEGMENTS} segments",
        ours,
        "the `cv2.line` loop",
        lambda: by_opencv(host),
        rounds,
    )
    return rows


def keypoint_rows(rounds: int, goal: float | None) -> list[Row]:
    rng = np.random.default_rng(34)
    points, visible = skeletons(rng)
    colours = colours_of(rng, PEOPLE)
    by_opencv = opencv_skeletons(points, visible, colours)
    image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.uint8)
    host = np.zeros((HEIGHT, WIDTH, 3), np.uint8)

    def ours() -> None:
        keypoints(
            image,
            points,
            edges=COCO_EDGES,
            visible=visible,
            colors=colours,
            radius=RADIUS,
            thickness=THICKNESS,
        )

    edges = sum(1 for n in range(PEOPLE) for a, b in COCO_EDGES if visible[n, a] and visible[n, b])
    dots = int(visible.sum())
    what = (
        f"`keypoints`, {PEOPLE} skeletons of {JOINTS} points ({edges} lines, {dots} discs) "
        f"in one call, uint8, {SIZE}"
    )
    progress(f"{what}: against OpenCV")
    ours()
    by_opencv(host)
    painted = cp.asnumpy(image)
    note = line_check(what, painted, host)
    discs = disc_mask(points, visible)
    disc_differ = int(np.count_nonzero((painted != host).any(axis=2) & discs))
    assert disc_differ == 0, f"{what}: {disc_differ} pixels of the discs differ"
    NOTES.append(
        f"{what}, against OpenCV: {note}; the {int(discs.sum())} pixels of the discs are equal"
    )
    comparison = paired(ours, lambda: by_opencv(host), rounds)
    rows = [
        row(
            f"{what}, time",
            f"{edges} `cv2.line` calls of thickness {THICKNESS}, {dots} `cv2.circle` "
            f"calls, filled, radius {RADIUS}",
            comparison,
            goal,
        )
    ]
    rows += front_rows(
        f"`keypoints`, {PEOPLE} skeletons", ours, "the OpenCV loop", lambda: by_opencv(host), rounds
    )
    return rows


# ---------------------------------------------------------------------------
# Device operations


def device_operation_notes() -> None:
    """The device operations of one call of each kind on a uint8 image with
    host inputs, counted by the stand-in, as one note per call."""
    if not hasattr(cp, "count_operations"):
        NOTES.append("overlay device operations: not counted (the backend is not the stand-in)")
        return
    rng = np.random.default_rng(35)
    image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.uint8)
    boxes, labels, scores = detection_scene(rng)
    points, visible = skeletons(rng)
    origins = rng.uniform(0, 1, (DETECTIONS, 2)) * [WIDTH - 100, HEIGHT - 20]
    strings = [f"{label} {score:.2f}" for label, score in zip(labels, scores.tolist())]
    shapes = np.zeros((5, HEIGHT, WIDTH), bool)
    for i, (x0, y0, x1, y1) in enumerate(boxes[:5].tolist()):
        shapes[i, y0:y1, x0:x1] = True
    calls = [
        (
            f"`detections`, {DETECTIONS} boxes with labels and scores",
            lambda: detections(image, boxes, labels, scores=scores),
        ),
        (
            f"`lines`, {SEGMENTS} segments",
            lambda: lines(image, line_segments(rng), colours_of(rng, SEGMENTS), THICKNESS),
        ),
        (
            f"`texts`, {DETECTIONS} strings with backgrounds",
            lambda: texts(image, origins, strings, (255, 255, 255), background=(0, 0, 0)),
        ),
        ("`masks`, 5 masks of the whole image", lambda: masks(image, shapes, colours_of(rng, 5))),
        (
            f"`keypoints`, {PEOPLE} skeletons of {JOINTS} points",
            lambda: keypoints(
                image, points, edges=COCO_EDGES, visible=visible, colors=colours_of(rng, PEOPLE)
            ),
        ),
    ]
    for name, call in calls:
        try:
            with cp.count_operations() as counted:
                call()
        except ImportError as error:
            NOTES.append(f"device operations of one {name} call: not counted ({error})")
            continue
        NOTES.append(
            f"device operations of one {name} call: {counted.launches} launches, "
            f"{counted.uploads} uploads, {counted.reads} reads"
        )


# ---------------------------------------------------------------------------


def overlay_rows(rounds: int) -> list[Row]:
    if batches.raster_module("the overlay rows") is None:
        return []
    free = free_cores()
    goal = HOST_GOAL if free >= FREE_CORES else None
    if goal is None:
        NOTES.append(
            f"the overlay rows: about {free:.1f} cores free (fewer than {FREE_CORES}), "
            "so their goals are reported only"
        )
    rows: list[Row] = []
    with standins.rebound(batch, overlay, cp=cp):
        lines_missing = missing_lines()
        for name, rows_of in (
            ("detections", detection_rows),
            ("lines", line_rows),
            ("keypoints", keypoint_rows),
        ):
            try:
                if name != "detections" and lines_missing:
                    raise ImportError(lines_missing)
                rows += rows_of(rounds, goal)
            except ImportError as error:
                # `lines`, `texts` and what is made of them need modules
                # that a tree may not have yet.
                note = f"the `{name}` rows: skipped, {error}"
                progress(note)
                NOTES.append(note)
        device_operation_notes()
    return rows


def missing_lines() -> str:
    """Why `lines` cannot be measured in this tree, or "" when it paints:
    its modules may be missing, or its kernel may not paint lines yet."""
    probe = np.zeros((3, 3), np.uint8)
    try:
        lines(probe, [(0, 1, 2, 1)], 1)
    except ImportError as error:
        return str(error)
    if not probe.any():
        return "`lines` paints nothing in this tree (its kernel has no line rule yet)"
    return ""
