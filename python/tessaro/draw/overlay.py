"""What a model gives, drawn in one call: a frame of detections, or of
keypoint skeletons.

``detections`` draws boxes with their labels and scores, ``keypoints``
skeletons of lines and discs. Each is one fused launch of the kernel of
``tessaro.draw.batch`` (its shapes painted in order, one upload each of
the shapes, their colours and the text's coverage), and paints exactly
what the calls of ``tessaro.draw.batch`` it is made of paint, one after
another. The module imports ``cupy`` when it loads, as
``tessaro.draw.batch`` does.
"""

from __future__ import annotations

import math
import zlib
from collections.abc import Sequence
from typing import Any

import cupy as cp
import numpy as np
import numpy.typing as npt

from tessaro.draw import batch
from tessaro.draw.batch import _coordinates, _integer, _Plan

__all__ = ["detections", "keypoints", "PALETTE"]

# Twenty clearly distinct colours, 8-bit RGB: a label's colour is
# PALETTE[zlib.crc32(label.encode()) % 20], the same in every frame and run.
PALETTE = (
    (230, 25, 75),
    (60, 180, 75),
    (255, 225, 25),
    (0, 130, 200),
    (245, 130, 48),
    (145, 30, 180),
    (70, 240, 240),
    (240, 50, 230),
    (210, 245, 60),
    (250, 190, 212),
    (0, 128, 128),
    (220, 190, 255),
    (170, 110, 40),
    (255, 250, 200),
    (128, 0, 0),
    (170, 255, 195),
    (128, 128, 0),
    (255, 215, 180),
    (0, 0, 128),
    (128, 128, 128),
)

# The text's distance from the edges of its tab, in pixels.
_TAB_PADDING = 2
# Beyond any image: where a tab of an infinite corner goes.
_FAR = float(1 << 40)


def detections(
    image: cp.ndarray,
    boxes: npt.ArrayLike,
    labels: Sequence[str] | None = None,
    *,
    scores: npt.ArrayLike | None = None,
    colors: npt.ArrayLike | None = None,
    thickness: int = 2,
    size: int = 16,
    text_color: npt.ArrayLike | None = None,
    fill_alpha: float = 0.0,
    frames: npt.ArrayLike | None = None,
) -> cp.ndarray:
    """Draw N detections into ``image`` in place and return it.

    ``boxes`` holds N rows ``(x0, y0, x1, y1)`` as for
    ``tessaro.draw.batch.rectangles``; ``labels`` N ``str`` or None;
    ``scores`` N numbers or None. In this order: with ``fill_alpha`` > 0,
    each whole box filled in its colour at that weight; then every outline
    (``thickness``); then, detection by detection, its tab and its text.
    The text is ``f"{label} {score:.2f}"`` with labels and scores, the label
    alone without scores, ``f"{score:.2f}"`` with scores alone; without
    either there is no tab. The tab is the text's ``textbbox`` at (0, 0)
    grown by 2 pixels, filled with the box's colour; its bottom-left corner
    goes at (floor(x0), floor(y0)) when the tab fits above the box inside
    the image, its top-left corner there otherwise. The text is black or
    white, whichever contrasts more with the tab (WCAG, channels 0 to 2
    read as R, G, B against the sample type's white; a tie is black),
    unless ``text_color`` is given. ``colors=None`` takes ``PALETTE``, by
    label (``zlib.crc32(label.encode()) % 20``) or, without labels, by
    position, scaled to the sample type's white (the integer maximum, 1.0
    for floats); on a grey image the colours' luminance.
    """
    plan = _Plan(image, frames is not None)
    stack = plan.stack
    corners, _ = _coordinates(
        boxes, "boxes", 4, "(top_left_x, top_left_y, bottom_right_x, bottom_right_y)"
    )
    count = len(corners)
    words = _labels(labels, count)
    values = _scores(scores, count)
    _integer(size, "size", 1)
    colours = _palette_colours(words, count, stack) if colors is None else colors
    if fill_alpha != 0.0:
        plan.add(*batch._box_part(plan, corners, colours, -1, fill_alpha, frames))
    else:
        batch._alpha(fill_alpha, stack)
    plan.add(*batch._box_part(plan, corners, colours, thickness, 1.0, frames))
    strings = _texts(words, values, count)
    if strings is not None and count:
        _tabs_and_texts(plan, corners, strings, colours, text_color, size, frames)
    plan.run()
    return image


def keypoints(
    image: cp.ndarray,
    points: npt.ArrayLike,
    *,
    edges: Sequence[tuple[int, int]] = (),
    visible: npt.ArrayLike | None = None,
    colors: npt.ArrayLike = 1.0,
    radius: float = 3,
    thickness: int = 2,
    frames: npt.ArrayLike | None = None,
) -> cp.ndarray:
    """Draw N skeletons of K keypoints into ``image`` in place and return it.

    ``points`` is (N, K, 2), one row of K points ``(x, y)`` per instance;
    ``visible`` (N, K) booleans (all by default); ``colors`` by the rank
    rules of ``tessaro.draw.batch`` over the N instances. A line of
    ``thickness`` (``tessaro.draw.batch.lines``' rule) for each pair
    ``(a, b)`` of ``edges`` whose two ends are visible, then a disc of
    ``radius`` (``circles``' disc) at each visible point: lines first, then
    discs.
    """
    plan = _Plan(image, frames is not None)
    stack = plan.stack
    host, _ = batch._real(points, "points")
    if host.size == 0 and host.ndim < 3:
        host = host.reshape(0, 0, 2)
    if host.ndim != 3 or host.shape[2] != 2:
        raise ValueError(
            f"points must be (N, K, 2): N rows of K points (x, y), got shape {host.shape}"
        )
    batch._check_real(host, "points")
    count, joints = host.shape[:2]
    shown = _visible(visible, count, joints)
    pairs = _edges(edges, joints)
    indices = batch._frames(frames, count, stack)
    every = np.broadcast_to(np.asarray(indices), (count,))
    colours, per_shape = batch._colours(colors, count, stack.channels, stack.image)
    rows = cp.asnumpy(colours)
    if not per_shape:
        rows = np.repeat(rows, max(count, 1), axis=0)
    if stack.channels is None:
        # A grey image's colours go on as one number per shape.
        rows = rows[:, 0]
    # The lines: instance by instance, edge by edge, both ends visible.
    ends = shown[:, pairs[:, 0]] & shown[:, pairs[:, 1]]
    instance, edge = np.nonzero(ends)
    segments = np.concatenate(
        [host[instance, pairs[edge, 0]], host[instance, pairs[edge, 1]]], axis=1
    )
    if len(segments):
        plan.add(
            *batch._line_part(
                plan,
                segments,
                rows[instance],
                thickness,
                1.0,
                every[instance] if frames is not None else None,
            )
        )
    else:
        from tessaro.draw import _lines

        _lines.check_thickness(thickness)
    owner, joint = np.nonzero(shown)
    if len(owner):
        plan.add(
            *batch._disc_part(
                plan,
                host[owner, joint],
                radius,
                rows[owner],
                -1,
                1.0,
                every[owner] if frames is not None else None,
            )
        )
    plan.run()
    return image


# ---------------------------------------------------------------------------
# Arguments


def _labels(labels: Sequence[str] | None, count: int) -> list[str] | None:
    if labels is None:
        return None
    if isinstance(labels, str) or not isinstance(labels, Sequence):
        raise TypeError(f"labels must be a sequence of str, got {type(labels).__name__}")
    words = list(labels)
    if len(words) != count:
        raise ValueError(f"labels must be N = {count} labels, got {len(words)}")
    for word in words:
        if not isinstance(word, str):
            raise TypeError(f"labels must be str, got {type(word).__name__}")
    return words


def _scores(scores: npt.ArrayLike | None, count: int) -> list[float] | None:
    if scores is None:
        return None
    host, _ = batch._real(scores, "scores")
    if host.shape != (count,):
        raise ValueError(f"scores must be N = {count} numbers, got shape {host.shape}")
    batch._check_real(host, "scores")
    values: list[float] = host.astype(np.float64).tolist()
    if any(math.isnan(v) for v in values):
        raise ValueError("scores must not be NaN")
    return values


def _texts(words: list[str] | None, values: list[float] | None, count: int) -> list[str] | None:
    if words is None and values is None:
        return None
    if values is None:
        assert words is not None
        return words
    if words is None:
        return [f"{v:.2f}" for v in values]
    return [f"{w} {v:.2f}" for w, v in zip(words, values)]


def _visible(visible: npt.ArrayLike | None, count: int, joints: int) -> np.ndarray[Any, Any]:
    if visible is None:
        return np.ones((count, joints), bool)
    shown = cp.asnumpy(visible) if isinstance(visible, cp.ndarray) else np.asarray(visible)
    if shown.dtype != np.bool_:
        raise TypeError(f"visible must be booleans, got dtype {shown.dtype}")
    if shown.shape != (count, joints):
        raise ValueError(f"visible must be (N, K) = ({count}, {joints}), got shape {shown.shape}")
    return shown


def _edges(edges: Sequence[tuple[int, int]], joints: int) -> np.ndarray[Any, Any]:
    pairs = np.asarray(edges)
    if pairs.size == 0:
        return np.zeros((0, 2), np.int64)
    if pairs.ndim != 2 or pairs.shape[1] != 2 or pairs.dtype.kind not in "iu":
        raise ValueError(f"edges must be pairs (a, b) of ints, got shape {pairs.shape}")
    if pairs.min() < 0 or pairs.max() >= joints:
        raise ValueError(f"edges must name points in [0, K) = [0, {joints})")
    return pairs.astype(np.int64)


# ---------------------------------------------------------------------------
# Colours


def _white(dtype: np.dtype[Any]) -> float:
    """The sample type's white: its integer maximum, or 1.0 for floats."""
    return float(np.iinfo(dtype).max) if dtype.kind in "iu" else 1.0


def _luminance(rgb: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """WCAG's relative luminance of (..., 3) colours in 0..1."""
    linear = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    result: np.ndarray[Any, Any] = linear @ np.array([0.2126, 0.7152, 0.0722])
    return result


_PALETTE_INDEX: dict[str, int] = {}


def _palette_index(label: str) -> int:
    """The palette's entry of `label`: ``zlib.crc32(label.encode()) % 20``,
    kept per label (a dict that only grows by labels' count)."""
    index = _PALETTE_INDEX.get(label)
    if index is None:
        index = zlib.crc32(label.encode()) % len(PALETTE)
        if len(_PALETTE_INDEX) < 65536:
            _PALETTE_INDEX[label] = index
    return index


def _palette_colours(words: list[str] | None, count: int, stack: Any) -> np.ndarray[Any, Any]:
    """The palette's colour of each detection, scaled to the sample type's
    white; on a grey image their luminance."""
    if words is None:
        picks = np.arange(count) % len(PALETTE)
    else:
        picks = np.array([_palette_index(w) for w in words], np.int64)
    rgb = np.array(PALETTE, np.float64)[picks] / 255.0
    if stack.channels is None:
        grey: np.ndarray[Any, Any] = _luminance(rgb) * _white(stack.dtype)
        return grey
    colours = np.zeros((count, stack.channels))
    shared = min(3, stack.channels)
    colours[:, :shared] = rgb[:, :shared] * _white(stack.dtype)
    return colours


def _text_colours(tabs: np.ndarray[Any, Any], stack: Any) -> np.ndarray[Any, Any]:
    """Black or white for each tab colour (the tabs' samples), whichever has
    the higher WCAG contrast; a tie goes to black."""
    white = _white(stack.dtype)
    values = np.asarray(tabs, np.float64).reshape(len(tabs), -1) / white
    rgb = values[:, :3] if values.shape[1] >= 3 else np.repeat(values[:, :1], 3, axis=1)
    lum = _luminance(np.clip(rgb, 0.0, 1.0))
    black = (lum + 0.05) / 0.05
    whites = 1.05 / (lum + 0.05)
    level = np.where(whites > black, white, 0.0)
    ink: np.ndarray[Any, Any] = np.repeat(level[:, None], max(values.shape[1], 1), axis=1)
    return ink.reshape((len(tabs),) + ((stack.channels,) if stack.channels is not None else ()))


def _tabs_and_texts(
    plan: _Plan,
    corners: np.ndarray[Any, Any],
    strings: list[str],
    colours: npt.ArrayLike,
    text_color: npt.ArrayLike | None,
    size: int,
    frames: object,
) -> None:
    """Each detection's tab and text, one after the other."""
    from tessaro.draw import _text

    stack = plan.stack
    count = len(strings)
    font = _text.resolve_font(None, size)
    zero = np.zeros((count, 2), np.int64)
    at_zero = _text.layout(strings, zero, font)
    boxes = at_zero[2]
    with np.errstate(invalid="ignore"):
        x0 = np.floor(corners[:, 0].astype(np.float64))
        y0 = np.floor(corners[:, 1].astype(np.float64))
    # NaN corners as 0, infinite ones far beyond the image (whole numbers).
    x0 = np.clip(np.where(np.isnan(x0), 0.0, x0), -_FAR, _FAR).astype(np.int64)
    y0 = np.clip(np.where(np.isnan(y0), 0.0, y0), -_FAR, _FAR).astype(np.int64)
    width = boxes[:, 2] - boxes[:, 0] + 2 * _TAB_PADDING
    height = boxes[:, 3] - boxes[:, 1] + 2 * _TAB_PADDING
    above = (y0 - height >= 0) & (y0 <= stack.height) & (x0 >= 0) & (x0 + width <= stack.width)
    top = np.where(above, y0 - height, y0)
    tabs = np.stack([x0, top, x0 + width, top + height], axis=1)
    origins = np.stack([x0 + _TAB_PADDING - boxes[:, 0], top + _TAB_PADDING - boxes[:, 1]], axis=1)
    tab_records, tab_colours = batch._box_part(plan, tabs, colours, -1, 1.0, frames)
    if text_color is None:
        rows = np.asarray(cp.asnumpy(tab_colours))
        if len(rows) == 1:
            rows = np.repeat(rows, count, axis=0)
        ink: npt.ArrayLike = _text_colours(rows, stack)
    else:
        ink = text_color
    records, ink_colours, _ = batch._text_part(
        plan, origins, strings, ink, font, 1.0, frames, at_zero
    )
    batch._interleave(plan, (tab_records, tab_colours), (records, ink_colours))
