"""`tessaro.draw.overlay`: `detections` and `keypoints` against the calls of
`tessaro.draw.batch` they are made of, their colours (the palette by label,
the text's contrast), the refused arguments, and what they cost a device."""

from __future__ import annotations

import re
import zlib

import cupy as cp
import numpy as np
import pytest

from tessaro.draw import batch, overlay
from tessaro.draw.overlay import PALETTE, detections, keypoints

H, W = 60, 90


def assert_same(ours, theirs):
    np.testing.assert_array_equal(cp.asnumpy(ours), cp.asnumpy(theirs))


BOXES = np.array([[10.7, 25.2, 40, 50], [35, 5, 80, 30], [0, 0, 20, 12]])
LABELS = ["cup", "person", "cat"]
SCORES = [0.98, 0.5, 0.125]


def by_hand(image, boxes, labels, scores, colors, thickness=2, size=16, fill_alpha=0.0):
    """The calls `detections` is made of, one after another."""
    from tessaro.draw import _text

    if fill_alpha:
        batch.rectangles(image, boxes, colors, alpha=fill_alpha)
    batch.rectangles(image, boxes, colors, thickness)
    if labels is None and scores is None:
        return image
    strings = overlay._texts(labels, scores, len(boxes))
    font = _text.resolve_font(None, size)
    rows = np.asarray(colors, np.float64).reshape(len(boxes), -1)
    for i, text in enumerate(strings):
        _, _, (bbox,) = _text.layout([text], np.zeros((1, 2), np.int64), font)
        width, height = bbox[2] - bbox[0] + 4, bbox[3] - bbox[1] + 4
        x0, y0 = int(np.floor(boxes[i][0])), int(np.floor(boxes[i][1]))
        fits = y0 - height >= 0 and x0 >= 0 and x0 + width <= image.shape[1]
        top = y0 - height if fits else y0
        batch.rectangles(image, [(x0, top, x0 + width, top + height)], rows[i])
        tab = cp.asnumpy(cp.asarray(np.array(rows[i], dtype=image.dtype)))
        ink = overlay._text_colours(tab[None], batch._Stack(image, False))[0]
        batch.texts(image, [(x0 + 2 - bbox[0], top + 2 - bbox[1])], [text], ink, size=size)
    return image


@pytest.mark.parametrize("fill_alpha", [0.0, 0.4])
@pytest.mark.parametrize(
    ("labels", "scores"), [(LABELS, SCORES), (LABELS, None), (None, SCORES), (None, None)]
)
def test_detections_are_the_calls_they_are_made_of(labels, scores, fill_alpha):
    image, expected = cp.zeros((H, W, 3), cp.uint8), cp.zeros((H, W, 3), cp.uint8)
    colors = overlay._palette_colours(labels, len(BOXES), batch._Stack(image, False))
    detections(image, BOXES, labels, scores=scores, fill_alpha=fill_alpha)
    by_hand(expected, BOXES, labels, scores, colors, fill_alpha=fill_alpha)
    assert_same(image, expected)


def test_palette_by_label_and_text_by_contrast():
    image = np.zeros((H, W, 3), np.float32)
    detections(image, BOXES[:1], ["person"], thickness=1)
    colour = np.array(PALETTE[zlib.crc32(b"person") % 20]) / 255
    assert np.allclose(image[49, 20], colour.astype(np.float32))
    # A white tab takes black text, a black tab white text.
    stack = batch._Stack(np.zeros((2, 2, 3), np.uint8), False)
    assert overlay._text_colours(np.array([[255, 255, 255], [0, 0, 0]]), stack).tolist() == [
        [0, 0, 0],
        [255, 255, 255],
    ]
    grey = np.zeros((H, W), np.uint16)
    detections(grey, BOXES[:1], ["cat"], thickness=1)
    assert grey[49, 20] > 0


def test_detections_refuse_before_painting():
    image = cp.zeros((H, W, 3), cp.uint8)
    for call, error, message in [
        (lambda: detections(image, BOXES, ["a", 2, "c"]), TypeError, "labels must be str"),
        (lambda: detections(image, BOXES, "abc"), TypeError, "labels must be a sequence"),
        (
            lambda: detections(image, BOXES, scores=[0.1, float("nan"), 0.2]),
            ValueError,
            "scores must not be NaN",
        ),
        (lambda: detections(image, BOXES, scores=[0.1]), ValueError, "scores must be N = 3"),
        (lambda: detections(image, BOXES, LABELS, size=0), ValueError, "size must be"),
    ]:
        with pytest.raises(error, match=re.escape(message)):
            call()
    assert not cp.asnumpy(image).any()


SKELETON = [(0, 1), (1, 2), (2, 3), (1, 4)]


@pytest.mark.parametrize(("frames", "grey"), [(None, False), ([1, 0], False), (None, True)])
def test_keypoints_are_lines_then_discs(frames, grey):
    rng = np.random.default_rng(3)
    points = rng.uniform(5, 55, (2, 5, 2))
    visible = np.array([[1, 1, 1, 0, 1], [1, 0, 1, 1, 1]], bool)
    colours = [200, 90] if grey else [(200, 10, 10), (10, 200, 10)]
    shape = ((2,) if frames else ()) + ((H, W) if grey else (H, W, 3))
    image, expected = cp.zeros(shape, cp.uint8), cp.zeros(shape, cp.uint8)
    keypoints(
        image,
        points,
        edges=SKELETON,
        visible=visible,
        colors=colours,
        radius=3,
        thickness=2,
        frames=frames,
    )
    segments, owners = [], []
    for n in range(2):
        for a, b in SKELETON:
            if visible[n, a] and visible[n, b]:
                segments.append((*points[n, a], *points[n, b]))
                owners.append(n)
    picks = np.array(owners)
    batch.lines(
        expected,
        segments,
        np.array(colours)[picks],
        2,
        frames=None if frames is None else np.array(frames)[picks],
    )
    owner, joint = np.nonzero(visible)
    batch.circles(
        expected,
        points[owner, joint],
        3,
        np.array(colours)[owner],
        frames=None if frames is None else np.array(frames)[owner],
    )
    assert_same(image, expected)


def test_keypoints_refused():
    image = cp.zeros((H, W, 3), cp.uint8)
    points = np.zeros((1, 3, 2))
    for call, error, message in [
        (lambda: keypoints(image, np.zeros((1, 3))), ValueError, "points must be (N, K, 2)"),
        (lambda: keypoints(image, points, edges=[(0, 3)]), ValueError, "edges must name points"),
        (
            lambda: keypoints(image, points, visible=np.ones((1, 2), bool)),
            ValueError,
            "visible must be (N, K) = (1, 3)",
        ),
        (
            lambda: keypoints(image, points, visible=np.ones((1, 3))),
            TypeError,
            "visible must be booleans",
        ),
        (lambda: keypoints(image, points, thickness=0), ValueError, "thickness must be"),
    ]:
        with pytest.raises(error, match=re.escape(message)):
            call()


counted = pytest.mark.skipif(not hasattr(cp, "count_operations"), reason="counts need the stand-in")


@counted
def test_a_frame_of_detections_or_skeletons_is_one_launch():
    image = cp.zeros((H, W, 3), cp.uint8)
    rng = np.random.default_rng(1)
    corners = rng.uniform(0, 60, (40, 2))
    boxes = np.concatenate([corners, corners + 20], 1)
    labels = [["cup", "person", "cat"][i % 3] for i in range(40)]
    with cp.count_operations() as c:
        detections(image, boxes, labels, scores=rng.uniform(0, 1, 40), fill_alpha=0.3)
    assert (c.launches, c.reads) == (1, 0) and c.uploads <= 3
    with cp.count_operations() as c:
        keypoints(image, rng.uniform(0, 60, (10, 17, 2)), edges=[(i, i + 1) for i in range(16)])
    assert (c.launches, c.reads) == (1, 0) and c.uploads <= 2
