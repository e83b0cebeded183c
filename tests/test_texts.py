"""`tessaro.draw.batch.texts` against Pillow drawing the same strings with
the same font, its blends against the formula, its background boxes, and
its refused arguments; and `lines` against the reference of its rule."""

from __future__ import annotations

import re
from pathlib import Path

import cupy as cp
import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

from tessaro.draw.batch import lines, rectangles, texts

H, W = 80, 240
STRINGS = ["cup 1.00", "person 0.98", "gÅ"]
ORIGINS = [(3, 2), (110.4, 30.5), (-3, 55)]  # the second rounds to (110, 30), half to even


def pillow_coverage(strings, origins, size=16, font=None):
    """Each string as Pillow draws it on an "L" image of the image's size."""
    font = font or ImageFont.load_default(size)
    planes = []
    for text, (x, y) in zip(strings, origins):
        plane = Image.new("L", (W, H))
        ImageDraw.Draw(plane).text((int(np.rint(x)), int(np.rint(y))), text, fill=255, font=font)
        planes.append(np.asarray(plane))
    return planes


def blend(host, weight, colour):
    """x + a * (c - x) in float32, a = coverage / 255 * alpha, for uint8."""
    x = host.astype(np.float32)
    c = np.float32(colour)
    a = weight.astype(np.float32)
    if host.ndim == 3:
        a = a[..., None]
    r = x + a * (c - x)
    return np.clip(np.rint(r), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("size", [10, 16, 23])
def test_text_is_pillows_own_rendering(size):
    image = cp.zeros((H, W), cp.uint8)
    texts(image, ORIGINS, STRINGS, 255, size=size)
    expected = np.maximum.reduce(pillow_coverage(STRINGS, ORIGINS, size))
    # White on black, each string over the ones before it: where strings do
    # not overlap, the pixels are Pillow's coverage.
    np.testing.assert_array_equal(cp.asnumpy(image), expected)


@pytest.mark.parametrize("alpha", [1.0, 0.6])
def test_text_blends_with_its_coverage(alpha):
    image = cp.asarray(np.full((H, W, 3), 90, np.uint8))
    colours = [(250, 0, 10), (0, 250, 30), (20, 20, 250)]
    texts(image, ORIGINS, STRINGS, colours, alpha=alpha)
    expected = np.full((H, W, 3), 90, np.uint8)
    for plane, colour in zip(pillow_coverage(STRINGS, ORIGINS), colours):
        weight = plane.astype(np.float32) / np.float32(255) * np.float32(alpha)
        where = plane > 0
        expected[where] = blend(expected, weight, colour)[where]
    np.testing.assert_array_equal(cp.asnumpy(image), expected)


def test_background_boxes_come_first_string_by_string():
    image = cp.zeros((H, W, 3), cp.uint8)
    texts(image, ORIGINS[:2], STRINGS[:2], 255, background=[(0, 0, 200), (0, 120, 0)], padding=3)
    expected = cp.zeros((H, W, 3), cp.uint8)
    font = ImageFont.load_default(16)
    draw = ImageDraw.Draw(Image.new("L", (1, 1)))
    for (x, y), text, back in zip(ORIGINS[:2], STRINGS[:2], [(0, 0, 200), (0, 120, 0)]):
        x0, y0, x1, y1 = draw.textbbox((int(np.rint(x)), int(np.rint(y))), text, font=font)
        rectangles(expected, [(x0 - 3, y0 - 3, x1 + 3, y1 + 3)], back)
        texts(expected, [(x, y)], [text], 255)
    np.testing.assert_array_equal(cp.asnumpy(image), cp.asnumpy(expected))


def test_a_font_file_at_a_size():
    path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    if not Path(path).exists():
        pytest.skip("no TrueType file on this machine")
    image = cp.zeros((H, W), cp.uint8)
    texts(image, ORIGINS[:1], STRINGS[:1], 255, font=path, size=19)
    expected = pillow_coverage(STRINGS[:1], ORIGINS[:1], font=ImageFont.truetype(path, 19))[0]
    np.testing.assert_array_equal(cp.asnumpy(image), expected)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda im: texts(im, [(1, 2)], "cup"), TypeError, "strings must be a sequence of str"),
        (lambda im: texts(im, [(1, 2)], [3]), TypeError, "strings must be a sequence of str"),
        (lambda im: texts(im, [(1, 2)], ["a", "b"]), ValueError, "strings must be N = 1"),
        (lambda im: texts(im, [(1, 2)], ["a"], size=1.5), TypeError, "size must be an int"),
        (lambda im: texts(im, [(1, 2)], ["a"], size=0), ValueError, "size must be at least 1"),
        (
            lambda im: texts(im, [(1, 2)], ["a"], padding=-1),
            ValueError,
            "padding must be at least 0",
        ),
        (lambda im: texts(im, [(1, 2)], ["a"], font=3), TypeError, "font must be None"),
        (lambda im: texts(im, [(1, 2, 3)], ["a"]), ValueError, "origins must be (N, 2)"),
        (lambda im: texts(im.astype(np.bool_), [(1, 2)], ["a"]), ValueError, "texts need"),
    ],
)
def test_refused_texts(call, error, message):
    image = cp.zeros((H, W, 3), cp.uint8)
    with pytest.raises(error, match=re.escape(message)):
        call(image)
    assert not cp.asnumpy(image).any()


# ---------------------------------------------------------------------------
# Lines through the kernel, against the rule's reference


@pytest.mark.parametrize("thickness", [1, 2, 3, 6])
def test_lines_paint_the_reference_rule_in_order(thickness):
    from line_reference import line_mask

    rng = np.random.default_rng(thickness)
    segments = np.concatenate(
        [
            rng.uniform(-10, 130, (12, 1)),
            rng.uniform(-10, 50, (12, 1)),
            rng.uniform(-10, 130, (12, 1)),
            rng.uniform(-10, 50, (12, 1)),
        ],
        1,
    )
    segments[0] = (20, 20, 20, 20)  # a dot
    segments[1] = (5, 5, 100, 5)  # horizontal
    colours = rng.uniform(1, 250, (12, 3))
    image = cp.zeros((H, W, 3), cp.uint8)
    lines(image, segments, colours, thickness)
    expected = np.zeros((H, W, 3), np.uint8)
    for segment, colour in zip(segments, colours):
        expected[line_mask(segment, thickness, H, W)] = colour.astype(np.uint8)
    np.testing.assert_array_equal(cp.asnumpy(image), expected)


def test_refused_lines():
    image = cp.zeros((H, W), cp.uint8)
    for call, error, message in [
        (lambda: lines(image, [(1, 2, 3)]), ValueError, "segments must be (N, 4)"),
        (lambda: lines(image, [(1, 2, 3, 4)], thickness=0), ValueError, "thickness must be"),
        (lambda: lines(image, [(1, 2, 3, 4)], thickness=True), TypeError, "thickness must be"),
        (lambda: lines(image, [(1, 2, 3, 4)], thickness=2.0), TypeError, "thickness must be"),
    ]:
        with pytest.raises(error, match=re.escape(message)):
            call()
    assert not cp.asnumpy(image).any()
