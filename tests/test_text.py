"""`tessaro.draw._text`: the host side of text drawing.

Every string's bitmap, placed where its record says, against what Pillow's
own ``ImageDraw.text`` draws at the same origin (negative origins, text
beyond the image's edges, glyphs reaching left of the origin or above it),
for Pillow's default font at three sizes and a TrueType file when the
machine has one; the boxes against ``ImageDraw.textbbox``; the cache (no
second rendering, its bound and eviction order, threads sharing it); the
refused arguments.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import threading
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import tessaro.draw._text as text
from tessaro.draw._text import CACHE_ENTRIES, RasterCache, layout, raster, resolve_font

H, W = 30, 40

# ASCII, digits and punctuation; glyphs that reach below the baseline, left
# of the origin (",", "/", "x" in the default font, "j" in DejaVu Sans) or
# above the top of the line ("Ǖ" in DejaVu Sans); a space only; nothing;
# characters the default font lacks (drawn as its missing-glyph box); two
# lines.
STRINGS = ["cup 1.00", "person 0.98", "g", "j", ",/x", "Å", "Ǖ", " ", "", "中文", "\t", "a\nb"]

# Inside, at a negative origin, and with the text mostly beyond each edge.
ORIGINS = [(0, 0), (5, 3), (-7, -4), (W - 3, H - 2), (-20, 10), (2, -15), (W - 1, 4), (9, H - 1)]


def find_truetype() -> str | None:
    """A DejaVu Sans file on this machine: Debian's, matplotlib's, or what
    fontconfig names."""
    candidates = ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"]
    try:
        import matplotlib  # type: ignore[import-not-found]
    except ImportError:
        pass
    else:
        data = matplotlib.get_data_path()
        candidates.append(os.path.join(data, "fonts", "ttf", "DejaVuSans.ttf"))
    if shutil.which("fc-match"):
        found = subprocess.run(
            ["fc-match", "-f", "%{file}", "DejaVu Sans"], capture_output=True, text=True, timeout=30
        ).stdout
        candidates.append(found)
    return next((c for c in candidates if c.endswith(".ttf") and os.path.isfile(c)), None)


TRUETYPE = find_truetype()
needs_truetype = pytest.mark.skipif(TRUETYPE is None, reason="no TrueType file on this machine")

# (the font argument, its size, a fresh Pillow font to draw the reference
# with): the reference does not use the object that resolve_font returns,
# so a wrong default font shows.
FONTS = [
    pytest.param(None, 8, lambda: ImageFont.load_default(8), id="default-8"),
    pytest.param(None, 16, lambda: ImageFont.load_default(16), id="default-16"),
    pytest.param(None, 31, lambda: ImageFont.load_default(31), id="default-31"),
    pytest.param(
        TRUETYPE,
        13,
        lambda: ImageFont.truetype(TRUETYPE, 13),
        id="truetype-13",
        marks=needs_truetype,
    ),
    pytest.param(
        TRUETYPE,
        31,
        lambda: ImageFont.truetype(TRUETYPE, 31),
        id="truetype-31",
        marks=needs_truetype,
    ),
]


def pillow_draws(string, origin, font):
    image = Image.new("L", (W, H))
    ImageDraw.Draw(image).text(origin, string, fill=255, font=font)
    return np.asarray(image)


def pillow_box(string, origin, font):
    return ImageDraw.Draw(Image.new("L", (1, 1))).textbbox(origin, string, font=font)


def placed(buffer, record):
    """The record's bitmap pasted into a black H x W image, clipped."""
    offset, width, height, x, y = (int(v) for v in record)
    bitmap = buffer[offset : offset + width * height].reshape(height, width)
    image = np.zeros((H, W), np.uint8)
    x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + width, W), min(y + height, H)
    if x0 < x1 and y0 < y1:
        image[y0:y1, x0:x1] = bitmap[y0 - y : y1 - y, x0 - x : x1 - x]
    return image


def origins_array(origins):
    return np.array(origins, np.int64).reshape(-1, 2)


@pytest.mark.parametrize(("name", "size", "reference_font"), FONTS)
def test_bitmaps_and_boxes_match_what_pillow_draws(name, size, reference_font):
    font = resolve_font(name, size)
    reference = reference_font()
    pairs = [(s, o) for s in STRINGS for o in ORIGINS]
    origins = origins_array([o for _, o in pairs])
    buffer, records, boxes = layout([s for s, _ in pairs], origins, font)

    assert buffer.dtype == np.uint8 and buffer.ndim == 1 and buffer.flags.c_contiguous
    for array, columns in ((records, 5), (boxes, 4)):
        assert array.dtype == np.int64 and array.shape == (len(pairs), columns)
        assert array.flags.c_contiguous
    for (string, origin), record, box in zip(pairs, records, boxes):
        expected = pillow_draws(string, origin, reference)
        np.testing.assert_array_equal(
            placed(buffer, record), expected, err_msg=f"{string!r} at {origin}"
        )
        assert tuple(box) == pillow_box(string, origin, reference), (string, origin)
        # The bitmap is the box: its top-left pixel is the box's corner.
        assert (record[3], record[4], record[3] + record[1], record[4] + record[2]) == tuple(box)
        # The cached raster is the same bitmap, placed relative to the origin.
        entry = raster(font, string)
        assert entry.bbox == pillow_box(string, (0, 0), reference)
        assert (entry.left + origin[0], entry.top + origin[1]) == (record[3], record[4])
        offset, width, height = (int(v) for v in record[:3])
        np.testing.assert_array_equal(
            entry.coverage, buffer[offset : offset + width * height].reshape(height, width)
        )

    # The table holds what it means to: some glyph that reaches left of its
    # origin, and (in DejaVu Sans) above it, and strings whose pixels lie
    # partly beyond the image.
    assert (records[:, 3] < origins[:, 0]).any()
    assert (records[:, 4] < origins[:, 1]).any() or name is None
    # Identical strings share one bitmap.
    for string in STRINGS:
        offsets = {int(r[0]) for (s, _), r in zip(pairs, records) if s == string}
        assert len(offsets) == 1, string


@pytest.mark.parametrize(
    ("string", "shape"),
    [("", (0, 0)), (" ", (0, None)), ("g", (None, None))],
    ids=["empty", "space", "g"],
)
def test_raster_of_one_string(string, shape):
    font = resolve_font(None, 16)
    entry = raster(font, string)
    x0, y0, x1, y1 = pillow_box(string, (0, 0), font)
    assert entry.bbox == (x0, y0, x1, y1)
    assert (entry.left, entry.top) == (x0, y0)
    coverage = entry.coverage
    assert coverage.dtype == np.uint8 and coverage.flags.c_contiguous
    assert not coverage.flags.writeable
    assert coverage.shape == (y1 - y0, x1 - x0)
    assert all(expected is None or got == expected for got, expected in zip(coverage.shape, shape))


def test_empty_batches():
    font = resolve_font(None, 16)
    buffer, records, boxes = layout([], np.zeros((0, 2), np.int64), font)
    assert (buffer.shape, records.shape, boxes.shape) == ((0,), (0, 5), (0, 4))
    assert buffer.dtype == np.uint8 and records.dtype == boxes.dtype == np.int64
    buffer, records, boxes = layout(["", ""], origins_array([(3, 4), (-1, 2)]), font)
    assert buffer.shape == (0,)
    assert records.tolist() == [[0, 0, 0, 3, 4], [0, 0, 0, -1, 2]]
    assert boxes.tolist() == [[3, 4, 3, 4], [-1, 2, -1, 2]]


def test_buffers_are_the_calls_own():
    font = resolve_font(None, 16)
    strings, origins = ["cup 1.00", "g"], origins_array([(0, 0), (1, 1)])
    first = layout(strings, origins, font)
    first[0][:] = 7
    first[1][:] = -1
    second = layout(strings, origins, font)
    assert not (second[0] == 7).all() and (second[1] >= 0).all()
    assert raster(font, "g").coverage.max() == 255


# ---------------------------------------------------------------------------
# Fonts


def test_default_font_is_pillows_default_at_the_size():
    font = resolve_font(None, 16)
    # Pillow's default font is its FreeType font (Aileron Regular) when
    # Pillow has FreeType; the suite's Pillow has.
    assert isinstance(font, ImageFont.FreeTypeFont) and font.size == 16
    assert font is resolve_font(None, 16)
    assert font is not resolve_font(None, 17) and resolve_font(None, 17).size == 17


@needs_truetype
def test_font_files_are_opened_once_per_path_and_size():
    font = resolve_font(TRUETYPE, 20)
    assert isinstance(font, ImageFont.FreeTypeFont) and font.size == 20
    assert font.path == TRUETYPE
    assert resolve_font(Path(TRUETYPE), 20) is font
    assert resolve_font(TRUETYPE, 21) is not font


def test_a_font_object_is_used_as_it_is():
    own = ImageFont.load_default(23)
    assert resolve_font(own, 5) is own


def test_a_missing_font_file_raises_pillows_error(tmp_path):
    with pytest.raises(OSError):
        resolve_font(tmp_path / "missing.ttf", 12)


# ---------------------------------------------------------------------------
# The cache


@pytest.fixture
def pillow_draws_counted(monkeypatch):
    """How many times ``ImageDraw.text`` has drawn, in a one-item list."""
    count = [0]
    original = ImageDraw.ImageDraw.text

    def counting(self, *args, **kwargs):
        count[0] += 1
        return original(self, *args, **kwargs)

    monkeypatch.setattr(ImageDraw.ImageDraw, "text", counting)
    return count


def test_cached_strings_are_not_drawn_again(pillow_draws_counted):
    font = resolve_font(None, 19)
    strings = [f"once {i}" for i in range(5)] * 3
    origins = origins_array([(i, 2 * i) for i in range(len(strings))])
    first = layout(strings, origins, font)
    assert pillow_draws_counted[0] == 5
    kept = raster(font, "once 3").coverage
    second = layout(strings, origins[::-1].copy(), font)
    assert pillow_draws_counted[0] == 5
    assert raster(font, "once 3").coverage is kept
    np.testing.assert_array_equal(first[0], second[0])
    # Another size is another font, so its strings are new.
    layout(strings, origins, resolve_font(None, 18))
    assert pillow_draws_counted[0] == 10


def test_cache_is_bounded_and_drops_the_least_recently_used():
    font = resolve_font(None, 9)
    strings = [f"lru {i}" for i in range(CACHE_ENTRIES)]
    layout(strings, np.zeros((len(strings), 2), np.int64), font)
    assert len(text.cache) == CACHE_ENTRIES
    # Using the oldest entry makes it the newest, so the one after it goes.
    raster(font, strings[0])
    layout(["lru one more"], np.zeros((1, 2), np.int64), font)
    assert len(text.cache) == CACHE_ENTRIES
    assert (font, strings[0]) in text.cache
    assert (font, strings[1]) not in text.cache
    assert all((font, s) in text.cache for s in strings[2:])


def test_cache_eviction_order_in_a_small_cache():
    font = resolve_font(None, 10)
    small = RasterCache(3)
    small.lookup(font, ["a", "b", "c"])
    small.lookup(font, ["a"])
    small.lookup(font, ["d"])
    assert [s for s in "abcd" if (font, s) in small] == ["a", "c", "d"]
    small.lookup(font, ["c", "e", "f"])
    assert [s for s in "acdef" if (font, s) in small] == ["c", "e", "f"]


@pytest.mark.parametrize("capacity", [7, CACHE_ENTRIES], ids=["evicting", "default"])
def test_threads_sharing_the_cache_get_correct_results(monkeypatch, capacity):
    # A cache smaller than the strings in use makes the threads miss, render
    # and evict at the same time as others hit.
    monkeypatch.setattr(text, "cache", RasterCache(capacity))
    font = resolve_font(None, 15)
    pool = [f"obj {i} 0.{i:02d}" for i in range(12)] + ["g", "", " "]
    expected = {s: pillow_draws(s, (2, 20), ImageFont.load_default(15)) for s in pool}
    failures = []
    start = threading.Barrier(8)

    def work(seed):
        rng = np.random.default_rng(seed)
        start.wait()
        for _ in range(60):
            strings = [pool[i] for i in rng.integers(0, len(pool), 6)]
            buffer, records, _ = layout(strings, origins_array([(2, 20)] * 6), font)
            for string, record in zip(strings, records):
                if not np.array_equal(placed(buffer, record), expected[string]):
                    failures.append((seed, string))

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert len(text.cache) <= capacity


# ---------------------------------------------------------------------------
# Refused arguments

REFUSED = [
    (lambda: resolve_font(None, 16.0), TypeError, "size must be an int, got float"),
    (lambda: resolve_font(None, True), TypeError, "size must be an int, got bool"),
    (lambda: resolve_font(None, "16"), TypeError, "size must be an int, got str"),
    (lambda: resolve_font(None, 0), ValueError, "size must be at least 1, got 0"),
    (lambda: resolve_font(None, -4), ValueError, "size must be at least 1, got -4"),
    (
        lambda: resolve_font(ImageFont.load_default(12), 0),
        ValueError,
        "size must be at least 1, got 0",
    ),
    (
        lambda: resolve_font(b"/fonts/a.ttf", 16),
        TypeError,
        "font must be None, a path to a TrueType/OpenType file or a "
        "PIL.ImageFont.FreeTypeFont, got bytes",
    ),
    (
        lambda: resolve_font(ImageFont.load_default_imagefont(), 16),
        TypeError,
        "font must be None, a path to a TrueType/OpenType file or a "
        "PIL.ImageFont.FreeTypeFont, got ImageFont",
    ),
    (
        lambda: resolve_font(3, 16),
        TypeError,
        "font must be None, a path to a TrueType/OpenType file or a "
        "PIL.ImageFont.FreeTypeFont, got int",
    ),
    (
        lambda: layout("cup", np.zeros((3, 2), np.int64), resolve_font(None, 16)),
        TypeError,
        "strings must be a sequence of str, got str",
    ),
    (
        lambda: layout(["cup", 1], np.zeros((2, 2), np.int64), resolve_font(None, 16)),
        TypeError,
        "strings must be a sequence of str, got an item of type int",
    ),
    (
        lambda: layout([b"cup"], np.zeros((1, 2), np.int64), resolve_font(None, 16)),
        TypeError,
        "strings must be a sequence of str, got an item of type bytes",
    ),
    (
        lambda: layout(iter(["cup"]), np.zeros((1, 2), np.int64), resolve_font(None, 16)),
        TypeError,
        "strings must be a sequence of str, got list_iterator",
    ),
    (
        lambda: layout(["cup"], np.zeros((1, 2)), resolve_font(None, 16)),
        TypeError,
        "origins must be an int64 array, got dtype float64",
    ),
    (
        lambda: layout(["cup"], [(0, 0)], resolve_font(None, 16)),
        TypeError,
        "origins must be an int64 array, got list",
    ),
    (
        lambda: layout(["cup"], np.zeros((2, 2), np.int64), resolve_font(None, 16)),
        ValueError,
        "origins must be (N, 2) with N = 1, got shape (2, 2)",
    ),
    (
        lambda: layout(["cup"], np.zeros(2, np.int64), resolve_font(None, 16)),
        ValueError,
        "origins must be (N, 2) with N = 1, got shape (2,)",
    ),
]


@pytest.mark.parametrize(("call", "error", "message"), REFUSED, ids=[m for _, _, m in REFUSED])
def test_refused_arguments(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
